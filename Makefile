# Two commands: `make demo` and `make test`. Everything else is CMake.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# make install: the eight programs, lssvm and lssvm_data into $(DESTDIR)$(PREFIX)/bin,
# the README and docs/ into $(DESTDIR)$(PREFIX)/share/doc/lssvm-cg.
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all build test demo bench bench-select bench-mpi sanitize clean install package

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
	@$(BUILD)/bench/lssvm_engine_bench
	@/usr/bin/python3 bench/select_bench.py $(BUILD)

# lssvm select against the eight programs' loop and GridSearchCV, on one core each
# (make bench-select SELECT_BENCH_ARGS='--points 1000 --quick' for a short run).
bench-select: build
	@/usr/bin/python3 bench/select_bench.py $(BUILD) $(SELECT_BENCH_ARGS)

# The MPI product on 1 and 2 ranks, next to this machine's two-process factor.
bench-mpi: build
	@$(BUILD)/bench/lssvm_mpi_bench

sanitize:
	@cmake -S . -B build-san -DCMAKE_BUILD_TYPE=Debug -DLSSVM_SANITIZE=ON -DLSSVM_MPI=OFF >/dev/null
	@cmake --build build-san -j $(JOBS)
	cd build-san && ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 ctest --output-on-failure -j $(JOBS)

install: build
	@cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX="$(PREFIX)" >/dev/null
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD)

# A Debian package of the same files under /usr, written into $(BUILD).
package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) build-san
