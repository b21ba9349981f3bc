# make test  - install what is missing, build, run unit tests and pytest
# make run   - build, then run the example host on 127.0.0.1:8080
# make bench - build and run the benchmarks

BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
VENV := .venv
PY := $(VENV)/bin/python
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DGATEWAY_WERROR=ON
endif

.PHONY: setup configure build test unit pytest run bench clean sanitize

setup:
	./scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DPython3_EXECUTABLE=$(abspath $(PY)) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $$(nproc)

unit: build
	cd $(BUILD) && ctest --output-on-failure -j $$(nproc)

pytest: build
	GATEWAY_BUILD_DIR=$(abspath $(BUILD)) $(PYTEST_ENV) $(PY) -m pytest -q tests/py

test: unit pytest

run: build
	GATEWAY_BUILD_DIR=$(abspath $(BUILD)) $(PY) examples/host.py

bench: build
	./scripts/bench.sh $(BUILD)

# The interpreter is not built with the sanitizers, so their run time is
# preloaded for the Python tests; the interpreter's own leaks are not ours.
sanitize:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DGATEWAY_SANITIZE=ON -DGATEWAY_BUILD_BENCH=OFF" \
	  PYTEST_ENV="LD_PRELOAD='$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)' ASAN_OPTIONS=detect_leaks=0"

clean:
	rm -rf $(BUILD)
