# Two commands: `make` (install what is missing, configure, build, fill dist/)
# and `make test` (build, then run every test under Wine: the normal build, then the checked
# build with undefined-behaviour traps and C++ library assertions). `make bench` builds, then
# runs the benchmarks under Wine and writes their table to build/bench/results.md. `make fuzz`
# builds, then runs the fuzz targets for longer (FUZZ_SECONDS each, default 60; FUZZ_SEED).
BUILD_DIR ?= build
CHECKED_DIR ?= build-checked
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CTEST = ctest --output-on-failure -j $(JOBS) --timeout 600

.PHONY: all deps configure build checked test bench fuzz clean

all: build

deps:
	@sh scripts/install-deps.sh

$(BUILD_DIR)/build.ninja: | deps
	cmake --preset default -B $(BUILD_DIR)

$(CHECKED_DIR)/build.ninja: | deps
	cmake --preset checked -B $(CHECKED_DIR)

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

checked: deps $(CHECKED_DIR)/build.ninja
	cmake --build $(CHECKED_DIR) -j $(JOBS)

test: build checked
	$(CTEST) --test-dir $(BUILD_DIR)
	$(CTEST) --test-dir $(CHECKED_DIR)

bench: build
	sh bench/run.sh $(BUILD_DIR)

fuzz: build
	sh tests/reliability/fuzz/run.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(CHECKED_DIR) dist
