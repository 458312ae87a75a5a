# Set-up and everyday commands. `make demo` and `make test` work on a fresh
# machine: they find Python 3.13, create .venv and install the package.

SHELL := /bin/bash
VENV := .venv
VPY := $(VENV)/bin/python
SOURCES := $(wildcard src/graph/*.cpp src/graph/*.hpp src/wendlestock/*/*.py src/wendlestock/*/*/*.py \
             src/wendlestock/*.py src/wendlestock/*/*/*.pyi) CMakeLists.txt pyproject.toml

.PHONY: all install demo test test-fast test-asan bench callgrind mutation clean

all: install

# The interpreter and the tools the build and the tests need.
$(VENV)/.created:
	@py="$$(tools/find-python.sh)" || exit 1; \
	echo "Using $$py"; \
	"$$py" -m venv $(VENV)
	$(VPY) -m pip install --quiet --upgrade pip
	$(VPY) -m pip install --quiet "scikit-build-core>=0.10" "cmake>=3.20" ninja
	touch $@

# The package itself, rebuilt whenever a source changes. The build directory
# is kept so that a rebuild compiles only what changed.
$(VENV)/.installed: $(VENV)/.created $(SOURCES)
	$(VPY) -m pip install --quiet --no-build-isolation \
	    -C build-dir=build/release ".[test]"
	touch $@

install: $(VENV)/.installed

demo: install
	$(VPY) examples/demo.py

# Every test: the suite against the installed module, then the same suite
# against an AddressSanitizer + UndefinedBehaviorSanitizer build.
test: test-fast test-asan

test-fast: install
	$(VPY) -m pytest -q

test-asan: install
	tools/run-asan-tests.sh

# Benchmarks are not tests: they time the passes against a pure-Python
# version of the same semantics and print tables.
bench: install
	$(VPY) -m pip install --quiet "networkx>=3.2"
	$(VPY) bench/run.py

callgrind: install
	$(VPY) bench/callgrind.py

# Mutation testing of the C++ (not part of `make test`): a seeded sample of
# universalmutator's mutants of src/graph, each built and run against the
# suite. MUTATION_ARGS passes options, e.g. MUTATION_ARGS="--seed 7 --size 300".
mutation: install
	$(VPY) -m pip install --quiet "universalmutator==1.14.1"
	$(VPY) tools/mutation/run.py $(MUTATION_ARGS)

clean:
	rm -rf build $(VENV) .pytest_cache .hypothesis
