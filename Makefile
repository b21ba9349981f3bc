# make test  - install what is missing, build, type-check, run unit tests and pytest
# make run   - build the module alone, then run the example host on 127.0.0.1:8080
# make bench - build and run the benchmarks
# make bench-road - the gateway's whole road beside nginx and direct-to-mock
# make fuzz  - build the libFuzzer harnesses (clang) and run each for FUZZ_SECONDS
# make fuzz-check - compile, as the fuzz build does, what its compiler once refused (CI)

BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
VENV := .venv
PY := $(VENV)/bin/python
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DGATEWAY_WERROR=ON
endif

.PHONY: setup configure build module test typecheck unit pytest pytest-parallel pytest-alone run bench bench-road clean sanitize sanitize-unit sanitize-unit-build fuzz fuzz-build fuzz-check

setup:
	./scripts/setup.sh

# A tree configured with the same command is not configured again (each of
# CI's steps asks for it); the build configures again by itself when a
# CMakeLists.txt or a globbed folder changes.
CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DPython3_EXECUTABLE=$(abspath $(PY)) $(CMAKE_FLAGS)

CONFIGURE_QUOTED = '$(subst ','\'',$(strip $(CONFIGURE)))'

configure: setup
	@if [ -f $(BUILD)/build.ninja ] && [ "$$(cat $(BUILD)/.configured 2>/dev/null)" = $(CONFIGURE_QUOTED) ]; then \
	  echo "configure: $(BUILD) is configured"; \
	else \
	  printf '%s\n' $(CONFIGURE_QUOTED) && $(CONFIGURE) && printf '%s\n' $(CONFIGURE_QUOTED) > $(BUILD)/.configured; \
	fi

build: configure
	cmake --build $(BUILD) -j $$(nproc)

# The module and the two libraries it links, all the example host imports:
# a first `make run` waits for no test, fuzz replayer or benchmark (`build`
# makes those, for `make test`).
module: configure
	cmake --build $(BUILD) -j $$(nproc) --target tes_gateway_native

# A run that finds no test fails, as one whose tests fail does.
unit: build
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $$(nproc)

# pytest in two passes: the tests in parallel (pytest-xdist; the tests of
# one `xdist_group` one after another on one worker, such as those that
# measure a gateway's peak memory), then those marked `alone` (they measure
# time or processor use, or pin a gateway to chosen processors) one at a
# time, so that nothing of the run disturbs what they measure. Most tests
# wait on timers and sockets rather than compute: twice as many workers as
# usable processors, at most one per GiB of memory.
PYTEST_WORKERS ?= $(shell n=$$(( $$(nproc) * 2 )); \
  m=$$(awk '/^MemTotal:/ { print int($$2 / 1048576) }' /proc/meminfo); \
  [ "$$n" -gt "$$m" ] && n=$$m; [ "$$n" -lt 2 ] && n=2; echo $$n)
PYTEST = GATEWAY_BUILD_DIR=$(abspath $(BUILD)) $(PYTEST_ENV) $(PY) -m pytest -q

# Both passes run the tests in a shuffled order (pytest-randomly), so that
# no test leans on another having run before it on the same worker; the
# seed is printed first, and PYTEST_SEED=N replays that order.
ifeq ($(origin PYTEST_SEED),undefined)
PYTEST_SEED := $(shell od -An -N4 -tu4 /dev/urandom | tr -d ' ')
endif

PYTEST_ORDER = -p randomly --randomly-seed=$(PYTEST_SEED) --randomly-dont-reset-seed
PYTEST_PARALLEL = $(PYTEST) -n $(PYTEST_WORKERS) --dist loadgroup -m "not alone" $(PYTEST_ORDER) tests/py
PYTEST_ALONE = $(PYTEST) -p no:xdist -m alone $(PYTEST_ORDER) tests/py
PYTEST_SEED_NOTE = @echo "pytest: test order seed $(PYTEST_SEED) (replay with PYTEST_SEED=$(PYTEST_SEED))"

pytest: build
	$(PYTEST_SEED_NOTE)
	$(PYTEST_PARALLEL)
	$(PYTEST_ALONE)

# Each pass by itself (CI times them apart; give both the same PYTEST_SEED).
pytest-parallel: build
	$(PYTEST_SEED_NOTE)
	$(PYTEST_PARALLEL)

pytest-alone: build
	$(PYTEST_SEED_NOTE)
	$(PYTEST_ALONE)

# The example host and the tests' control planes against the module's stubs
# (stubs/tes_gateway_native.pyi); the files and settings are in pyproject.toml.
typecheck: setup
	$(PY) -m mypy

test: typecheck unit pytest

run: module
	GATEWAY_BUILD_DIR=$(abspath $(BUILD)) $(PY) examples/host.py

bench: build
	./scripts/bench.sh $(BUILD)

# Installs nginx (the bare-proxy baseline) when it is missing, then loads
# direct-to-mock, nginx and the gateway in turn; BENCH_ROAD_ARGS="--quick"
# only checks that every tool works.
bench-road: build
	./scripts/setup.sh --nginx
	$(PY) bench/road/run.py $(BUILD) $(BENCH_ROAD_ARGS)

# The interpreter is not built with the sanitizers, so their run time is
# preloaded for the Python tests; the interpreter's own leaks are not ours.
# UBSan stops at its first report, so that a report fails the test.
sanitize: export UBSAN_OPTIONS = halt_on_error=1:print_stacktrace=1
sanitize:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DGATEWAY_SANITIZE=ON -DGATEWAY_BUILD_BENCH=OFF" \
	  PYTEST_ENV="LD_PRELOAD='$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)' ASAN_OPTIONS=detect_leaks=0"

# What CI affords on two cores: the unit tests of the plain C++ layer (in
# shards side by side: many wait on timers) and every fuzz harness over its
# seeds and kept findings, under ASan and UBSan,
# in the same build directory as `make sanitize`. Both link the plain layer
# alone, so that the run-time library is not built a second time here. Warnings are not errors
# here, as in `make sanitize`: GCC's flow warnings misfire on the
# instrumented code, and the normal build holds the warnings to account.
# (`sanitize-unit-build` builds them without running them.)
sanitize-unit-build:
	$(MAKE) configure BUILD=build-asan \
	  CMAKE_FLAGS="-DGATEWAY_SANITIZE=ON -DGATEWAY_BUILD_BENCH=OFF -DGATEWAY_WERROR=OFF"
	cmake --build build-asan -j $$(nproc) --target unit_tests fuzzers

sanitize-unit: export UBSAN_OPTIONS = halt_on_error=1:print_stacktrace=1
sanitize-unit: sanitize-unit-build
	./scripts/gtest_shards.sh build-asan/unit_tests $$(nproc)
	cd build-asan && ctest --output-on-failure --no-tests=error -j $$(nproc) -R '^fuzz_corpus[.]'

# The fuzz build is its own configuration (clang, ASan, UBSan, libFuzzer) in
# its own directory; the harnesses and their seeds are in tests/fuzz.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= $(shell nproc)

FUZZ_CONFIGURE = CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DGATEWAY_FUZZ=ON -DGATEWAY_BUILD_TESTS=OFF -DGATEWAY_BUILD_BENCH=OFF \
	  -DPython3_EXECUTABLE=$(abspath $(PY))

fuzz-build:
	./scripts/setup.sh --fuzz
	$(FUZZ_CONFIGURE)
	cmake --build $(FUZZ_BUILD) -j $(FUZZ_JOBS) --target fuzzers

# CI's check of the fuzz build: the files its compiler once refused, and the
# harness that links them, compiled as the fuzz build compiles them.
fuzz-check:
	./scripts/setup.sh --fuzz
	$(FUZZ_CONFIGURE)
	cmake --build $(FUZZ_BUILD) -j $(FUZZ_JOBS) --target fuzz_build_check

# Every harness for FUZZ_SECONDS each (FUZZ_HARNESS="a b" for some only);
# each runs whatever another finds, and any finding fails the run at its end.
fuzz: fuzz-build
	./tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_HARNESS)

clean:
	rm -rf $(BUILD)
