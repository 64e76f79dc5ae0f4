# Two commands: `make demo` and `make test`. Everything else is CMake.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build test demo bench sanitize clean

all: build

build:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	@bash examples/demo.sh $(BUILD)
	@printf '\n==== The same data sets with the Python package (examples/python_demo.py) ====\n\n'
	@LSSVM_BIN_DIR=$(abspath $(BUILD)) /usr/bin/python3 examples/python_demo.py

bench: build
	@$(BUILD)/bench/lssvm_bench

sanitize:
	@cmake -S . -B build-san -DCMAKE_BUILD_TYPE=Debug -DLSSVM_SANITIZE=ON >/dev/null
	@cmake --build build-san -j $(JOBS)
	cd build-san && ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) build-san
