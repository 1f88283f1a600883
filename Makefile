# The project's commands. Each installs what it needs first.
PYTHON ?= python3
JOBS ?= $(shell nproc)
BUILD := build/main
ASAN_BUILD := build/asan
TSAN_BUILD := build/tsan
BENCH_BUILD := build/bench
FUZZ_BUILD := build/fuzz
WHEEL_DIR := build/wheel
# Each fuzz target runs under `make fuzz` for FUZZ_SECONDS or until
# FUZZ_EXECS executions (-1: no bound), JOBS targets at a time.
FUZZ_SECONDS ?= 180
FUZZ_EXECS ?= -1
CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=$(shell command -v $(PYTHON))

.PHONY: help deps build test test-cpp test-python test-asan test-tsan test-tsan-all demo wheel bench fuzz fuzz-keep clean

# A bare `make` lists the commands; it installs and builds nothing.
help:
	@echo "make demo     install what is missing, pip install ., run the quickstart"
	@echo "make test     install what is missing, build, run every C++ and Python test"
	@echo "make build    release build in $(BUILD)"
	@echo "make test-asan  the tests under AddressSanitizer and UBSan"
	@echo "make test-tsan  the block cache's test under ThreadSanitizer"
	@echo "make test-tsan-all  the storage, query, text indexer, index and kernel tests under ThreadSanitizer"
	@echo "make wheel    a manylinux wheel in $(WHEEL_DIR)/dist, tested in a fresh virtualenv"
	@echo "make bench    the benchmarks against their peers"
	@echo "make fuzz     every libFuzzer target for FUZZ_SECONDS (default $(FUZZ_SECONDS)) or FUZZ_EXECS runs each, JOBS at once"
	@echo "make fuzz-keep  keep what the last make fuzz grew, minimized, in tests/fuzz/corpus/<target>/grown"
	@echo "make clean    remove build/"

deps:
	@bash scripts/install-deps

# Warnings fail both builds. Only in the sanitizer build, GCC 12's
# uninitialised-read warnings stay warnings (CMakeLists.txt says why).
build: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DZELKOR_WERROR=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

test-python: build
	@ZELKOR_MODULE_DIR=$(CURDIR)/$(BUILD)/python $(PYTHON) -m pytest -q tests/python

# C++ and Python tests under AddressSanitizer and UBSan. CTest runs pytest
# too (tests/python/CMakeLists.txt preloads the sanitizer runtimes into the
# uninstrumented interpreter).
test-asan: deps
	@cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) -DZELKOR_SANITIZE=ON -DZELKOR_BUILD_PYTHON=ON -DZELKOR_WERROR=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure

# ThreadSanitizer, which cannot share a build with ASan, in a build of its
# own. CI runs the block cache's test alone, which builds in seconds: the
# storage, query, text indexer, index and kernel tests take too long under
# it for CI's time (README, Commands) and run with test-tsan-all, which
# builds them and the libraries they link (the block cache's cases are
# among the storage tests').
TSAN_FLAGS = $(CMAKE_FLAGS) -DZELKOR_TSAN=ON -DZELKOR_BUILD_PYTHON=OFF -DZELKOR_WERROR=ON
test-tsan: deps
	@cmake -S . -B $(TSAN_BUILD) $(TSAN_FLAGS) -DZELKOR_TSAN_TESTS=storage >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target block_cache_tsan_tests
	@ctest --test-dir $(TSAN_BUILD) -R '^block_cache_tsan$$' --output-on-failure

test-tsan-all: deps
	@cmake -S . -B $(TSAN_BUILD) $(TSAN_FLAGS) -DZELKOR_TSAN_TESTS="storage;query;quarlen/indexer;index;kernel" >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target tsan_tests
	@ctest --test-dir $(TSAN_BUILD) -j $(JOBS) -E '^block_cache_tsan$$' --output-on-failure

# CTest runs the Python tests as well; test-python runs them alone.
test: test-cpp test-asan test-tsan

demo: deps
	@$(PYTHON) -m pip install -q --no-build-isolation .
	@d=$$(mktemp -d) && $(PYTHON) examples/quickstart.py $$d/db; rc=$$?; rm -rf $$d; exit $$rc

# The wheel is built by pip in build/pip (its own CMake tree, so only the
# first build is a full one), repaired by auditwheel into a manylinux wheel
# that bundles the shared libraries it links, then installed into a fresh
# virtualenv that runs the quickstart (tests/python/test_wheel.py). Not part
# of `make test`: a second full build would double CI's build time.
wheel: deps
	@bash scripts/install-deps --wheel
	@rm -rf $(WHEEL_DIR)
	@$(PYTHON) -m pip wheel -q --no-deps --no-build-isolation -w $(WHEEL_DIR)/raw .
	@PATH="$$($(PYTHON) -c 'import sysconfig; print(sysconfig.get_path("scripts"))'):$$PATH" \
	  $(PYTHON) -m auditwheel repair -w $(WHEEL_DIR)/dist $(WHEEL_DIR)/raw/*.whl
	@ZELKOR_WHEEL=$$(ls $(WHEEL_DIR)/dist/*.whl) $(PYTHON) -m pytest -q -p no:cacheprovider --noconftest tests/python/test_wheel.py
	@ls $(WHEEL_DIR)/dist/*.whl

bench: deps
	@bash bench/install-peers
	@cmake -S . -B $(BENCH_BUILD) $(CMAKE_FLAGS) -DZELKOR_BUILD_TESTS=OFF -DZELKOR_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS)
	@bash bench/run $(BENCH_BUILD)

# Coverage-guided fuzzing with clang's libFuzzer; never part of `make test`,
# which only replays each target's seed corpus and its kept grown corpus.
fuzz: deps
	@CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZELKOR_FUZZ=ON -DZELKOR_BUILD_PYTHON=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	@JOBS=$(JOBS) FUZZ_EXECS=$(FUZZ_EXECS) bash scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz-keep:
	@bash scripts/fuzz-keep-grown $(FUZZ_BUILD)

clean:
	rm -rf build
