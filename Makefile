# The two commands of the README: `make run` and `make test`. Both set up a fresh machine first.
PRESET ?= dev
BUILD_DIR := build/$(PRESET)
SETUP_STAMP := build/.setup-stamp

.PHONY: all setup build run test test-unit bench asan clean

all: build

# Set-up runs again whenever the script changes; it is cheap when nothing is missing.
$(SETUP_STAMP): scripts/setup
	@bash scripts/setup
	@mkdir -p build && touch $@

setup: $(SETUP_STAMP)

$(BUILD_DIR)/build.ninja: $(SETUP_STAMP) CMakeLists.txt CMakePresets.json
	@cmake --preset $(PRESET) >/dev/null

build: $(BUILD_DIR)/build.ninja
	@cmake --build $(BUILD_DIR)

run: build
	@$(BUILD_DIR)/src/quelt-data $(ARGS)

# Builds, starts the servers the tests need, runs every suite, stops the servers.
test: build
	@bash scripts/test $(BUILD_DIR)

test-unit: build
	@ctest --test-dir $(BUILD_DIR) -L unit --output-on-failure -j$$(nproc)

bench:
	@$(MAKE) --no-print-directory PRESET=release build
	@bash scripts/bench build/release

asan:
	@$(MAKE) --no-print-directory PRESET=asan build
	@ctest --test-dir build/asan -L unit --output-on-failure -j$$(nproc)

clean:
	rm -rf build
