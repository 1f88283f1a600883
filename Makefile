# The project's commands. Each installs what it needs first.
PYTHON ?= python3
JOBS ?= $(shell nproc)
BUILD := build/main
ASAN_BUILD := build/asan
BENCH_BUILD := build/bench
CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=$(shell command -v $(PYTHON))

.PHONY: deps build test test-cpp test-python test-asan demo bench clean

deps:
	@bash scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

test-python: build
	@ZELKOR_MODULE_DIR=$(CURDIR)/$(BUILD)/python $(PYTHON) -m pytest -q tests/python

# C++ and Python tests under AddressSanitizer and UBSan. Python itself is not
# instrumented, so the sanitizer runtimes are preloaded into it and leak
# checking stays off there (the interpreter keeps memory until exit).
ASAN_RT = $(shell $(CXX) -print-file-name=libasan.so) $(shell $(CXX) -print-file-name=libubsan.so)
test-asan: deps
	@cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) -DZELKOR_SANITIZE=ON -DZELKOR_BUILD_PYTHON=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure
	@LD_PRELOAD="$(ASAN_RT)" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ZELKOR_MODULE_DIR=$(CURDIR)/$(ASAN_BUILD)/python $(PYTHON) -m pytest -q -p no:cacheprovider tests/python

test: test-cpp test-python test-asan

demo: deps
	@$(PYTHON) -m pip install -q --no-build-isolation .
	@d=$$(mktemp -d) && $(PYTHON) examples/quickstart.py $$d/db; rc=$$?; rm -rf $$d; exit $$rc

bench: deps
	@bash bench/install-peers
	@cmake -S . -B $(BENCH_BUILD) $(CMAKE_FLAGS) -DZELKOR_BUILD_TESTS=OFF -DZELKOR_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS)
	@bash bench/run $(BENCH_BUILD)

clean:
	rm -rf build
