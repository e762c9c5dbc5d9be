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

.PHONY: all venv build test demo bench clean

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

clean:
	rm -rf build $(VENV)
