BUILD ?= build
JOBS ?= $(shell nproc)
BUILD_TYPE ?= Release
# Extra configure arguments for every build directory (e.g. -DTAVRIN_WERROR=ON).
CMAKE_ARGS ?=
SANITIZE_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
# The multi-threaded areas the ThreadSanitizer build checks.
TSAN_AREAS := runtime;server;worker;http;mcp;workspace

.PHONY: all deps configure build test-clients test fault sanitize tsan bench run clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The independent clients the transport tests drive (MCP, HTTP event stream) and the reference
# tokenizer of the token-count oracle, pinned by their lock files; installed again only when a
# manifest changes.
NODE_CLIENTS := tests/mcp/clients tests/mcp/inspector tests/mcp/langchain tests/http tests/coordination/oracle
%/node_modules/.package-lock.json: %/package.json %/package-lock.json
	cd $* && npm ci --no-audit --no-fund

test-clients: $(addsuffix /node_modules/.package-lock.json,$(NODE_CLIENTS))

# Everything but the long fault runs (crash rounds, load, fuzzing): those are `make fault`.
test: build test-clients
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 600 -LE fault-slow

# Every fault test; FAULT_LABELS=fault-slow runs only those `make test` leaves out.
FAULT_LABELS ?= ^fault-
fault: build
	cd $(BUILD) && ctest --output-on-failure -L '$(FAULT_LABELS)'

# The tests of `make test` under AddressSanitizer and UndefinedBehaviorSanitizer, and the tests of
# the multi-threaded areas under ThreadSanitizer; each in a build directory of its own, lightly
# optimised with little debug information. Every process a test starts writes its reports into
# <build>/sanitizer-reports, and a report there fails the run.
sanitize: deps test-clients
	rm -rf $(SANITIZE_BUILD)/sanitizer-reports
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DTAVRIN_SANITIZE=ON -DTAVRIN_BENCH_HELPERS=OFF $(CMAKE_ARGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	bash scripts/sanitizer-tests.sh $(SANITIZE_BUILD) -j $(JOBS) -LE fault-slow

tsan: deps test-clients
	rm -rf $(TSAN_BUILD)/sanitizer-reports
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DTAVRIN_TSAN=ON -DTAVRIN_BENCH_HELPERS=OFF \
	  -DTAVRIN_REFERENCE_CLIENT=OFF "-DTAVRIN_TEST_AREAS=$(TSAN_AREAS)" $(CMAKE_ARGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	bash scripts/sanitizer-tests.sh $(TSAN_BUILD) -j $(JOBS)

bench: build
	bench/run

run: build
	bash scripts/run.sh $(BUILD)/tavrin

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(TSAN_BUILD)
