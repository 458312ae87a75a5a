"""Shared helpers for the test suite."""

from __future__ import annotations

import importlib
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent
sys.path.insert(0, str(TESTS))
# The helpers' own asserts explain themselves as a test's do.
pytest.register_assert_rewrite("strict", "recording")

MODULE = "wendlestock.analysis.program_flow.graph"

# Under CI=true (.ci/run), every tool a test needs has been installed, so a
# missing one is a failure of the set-up, not a reason to run less.
IN_CI = os.environ.get("CI", "").lower() == "true"
SOURCE_FILE = "wendlestock/analysis/program_flow/graph"


def traceback_entries(exc: BaseException) -> list[tuple[str, str, int]]:
    """(function name, file name, line) of every entry, outermost first."""
    entries = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        entries.append((code.co_name, code.co_filename, tb.tb_lineno))
        tb = tb.tb_next
    return entries


def module_entries(exc: BaseException) -> list[tuple[str, int]]:
    """(function name, line) of the entries the native module added."""
    return [(name, line) for name, filename, line in traceback_entries(exc) if filename == SOURCE_FILE]


def missing(reason: str, *, allow_module_level: bool = False):
    """Skips the test for a missing tool, or fails it under CI=true."""
    if IN_CI:
        pytest.fail(f"{reason} (required under CI=true)", pytrace=False)
    pytest.skip(reason, allow_module_level=allow_module_level)


def require_module(name: str, reason: str, *, allow_module_level: bool = False):
    """Imports and returns `name`, or ends the test as `missing` does."""
    try:
        return importlib.import_module(name)
    except ImportError:
        missing(reason, allow_module_level=allow_module_level)


def run_python(code: str, *, env: dict[str, str] | None = None, check: bool = True) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter (the one running the tests)."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=300,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


def pytest_sessionstart(session):
    """With GRAPH_EXPECT_MODULE_DIR set (a variant build's site), the suite
    must be testing that build and not an installed copy."""
    expected = os.environ.get("GRAPH_EXPECT_MODULE_DIR")
    if expected:
        import wendlestock.analysis.program_flow.graph as graph

        if not graph.__file__.startswith(os.path.join(expected, "")):
            pytest.exit(f"expected the module from {expected}, imported {graph.__file__}", returncode=3)


@pytest.fixture(params=["native", "reference"])
def impl(request):
    """The module, then tests/reference.py: a test with expectations of its
    own runs them against both, so that the reference every comparison
    trusts is held to them too."""
    if request.param == "native":
        return importlib.import_module(MODULE)
    return importlib.import_module("reference")


@pytest.fixture
def namespaces():
    """Every model name of both pass modules as imported, before the test,
    after it, and whenever the test calls the returned function."""
    import strict

    strict.restore_namespaces()
    yield strict.restore_namespaces
    strict.restore_namespaces()


@pytest.fixture
def both(namespaces):
    """Runs a scenario's body on the module and on the reference, each from
    the original namespaces; returns the two endings (strict.Ending)."""
    import strict

    return strict.play_both


@pytest.fixture(scope="session")
def graph():
    import wendlestock.analysis.program_flow.graph as graph

    return graph
