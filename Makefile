BUILD ?= build
JOBS ?= $(shell nproc)
BUILD_TYPE ?= Release

.PHONY: all deps configure build test test-clients fault bench run clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Everything but the long fault runs (crash rounds, load, fuzzing): those are `make fault`.
test: build test-clients
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 600 -LE fault-slow

# Independent clients the transport tests drive, pinned by their lock files.
test-clients:
	cd tests/http && npm ci --no-audit --no-fund

fault: build
	cd $(BUILD) && ctest --output-on-failure -L '^fault-'

bench: build
	bench/run

run: build
	bash scripts/run.sh $(BUILD)/tavrin

clean:
	rm -rf $(BUILD)
