# Python 3.12 comes from pyenv; the machine's default python3 is another version.
PY312 := $(shell for p in "$$(pyenv root 2>/dev/null)"/versions/3.12*/bin/python3.12 \
            $(HOME)/.pyenv/versions/3.12*/bin/python3.12 /root/.pyenv/versions/3.12*/bin/python3.12 \
            /usr/local/bin/python3.12 /usr/bin/python3.12; do \
            [ -x "$$p" ] && "$$p" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null && { echo "$$p"; break; }; \
          done)
VENV := .venv
PY := $(VENV)/bin/python
STAMP := $(VENV)/.deps-stamp
SOURCES := $(shell find src -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.py' \)) CMakeLists.txt pyproject.toml
BUILD_STAMP := build/.install-stamp
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all venv build test demo bench clean sanitize san-build

all: build

$(PY):
	@test -n "$(PY312)" || { echo "Python 3.12 not found (expected under pyenv)"; exit 1; }
	$(PY312) -m venv $(VENV)

$(STAMP): $(PY) requirements.txt requirements-dev.txt
	$(PY) -m pip install -q --disable-pip-version-check -r requirements-dev.txt
	touch $@

venv: $(STAMP)

# The build folder persists, so CMake rebuilds only what changed.
$(BUILD_STAMP): $(STAMP) $(SOURCES)
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -q --disable-pip-version-check \
		--no-build-isolation --no-deps .
	@mkdir -p build && touch $@

build: $(BUILD_STAMP)

test: build
	$(PY) -m pytest -q

demo: build
	$(PY) examples/demo.py && $(PY) examples/matrix_demo.py && $(PY) examples/expressions_demo.py

bench: build
	@for f in bench/*.py; do echo "== $$f"; $(PY) $$f || exit 1; done

# Address and undefined-behaviour sanitizers: the modules are built into a
# folder of their own (CMake directly, no wheel) and the whole suite runs
# against them, the sanitizer runtime preloaded into .venv's interpreter and
# the sanitized package first on the path; .venv and build stay as they are.
# PYTHONMALLOC=malloc lets the sanitizer see Python objects' memory too;
# libstdc++ is preloaded with the runtime, whose exception interceptor needs
# it from the start (the interpreter itself does not link it).
SAN_DIR := build-san
SAN_SITE := $(abspath $(SAN_DIR)/site)
SAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g

# Ninja rebuilds only what changed, so the build runs on every call.
san-build: $(STAMP)
	@test -f $(SAN_DIR)/cmake/build.ninja || cmake -S . -B $(SAN_DIR)/cmake -G Ninja \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_C_FLAGS="$(SAN_FLAGS)" -DCMAKE_CXX_FLAGS="$(SAN_FLAGS)" \
		-DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
		-DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" \
		-DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR="$$($(PY) -m pybind11 --cmakedir)" \
		-DCMAKE_INSTALL_PREFIX=$(SAN_SITE)
	cmake --build $(SAN_DIR)/cmake -j $(JOBS)
	@cmake --install $(SAN_DIR)/cmake > /dev/null
	@cp src/duvedeza/*.py $(SAN_SITE)/duvedeza/

# Reports go to files (pytest captures the standard streams of a test that
# dies) and are shown when the run fails.
SAN_LOGS := $(abspath $(SAN_DIR)/reports)

sanitize: san-build
	@rm -rf $(SAN_LOGS) && mkdir -p $(SAN_LOGS)
	ASAN_OPTIONS=detect_leaks=0:log_path=$(SAN_LOGS)/asan \
		UBSAN_OPTIONS=print_stacktrace=1:log_path=$(SAN_LOGS)/ubsan PYTHONMALLOC=malloc \
		LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
		PYTHONPATH=$(SAN_SITE) \
		$(PY) -m pytest -q -p no:cacheprovider $(PYTEST_ARGS) \
		|| { cat $(SAN_LOGS)/* 2>/dev/null | head -200; exit 1; }
	@if [ -n "$$(ls $(SAN_LOGS))" ]; then cat $(SAN_LOGS)/* | head -200; exit 1; fi

clean:
	rm -rf build $(SAN_DIR) $(VENV)
