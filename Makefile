BUILD ?= build
JOBS ?= $(shell nproc)
BUILD_TYPE ?= Release

.PHONY: all deps configure build test-clients test fault bench run clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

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

fault: build
	cd $(BUILD) && ctest --output-on-failure -L '^fault-'

bench: build
	bench/run

run: build
	bash scripts/run.sh $(BUILD)/tavrin

clean:
	rm -rf $(BUILD)
