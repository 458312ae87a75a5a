"""One interpreter per process: a second interpreter is refused at creation.

Each case runs in a fresh process, since the interpreter the module records
is process-wide. The second interpreter is a subinterpreter of the legacy
kind (it shares the main interpreter's GIL and object allocator and does
not check extensions for multi-interpreter support), so that the host's
import lets the module reach its create step; the subinterpreter writes
the outcome of its import (exception type and message) to a file, which
the process reports on stdout as JSON.
"""

from __future__ import annotations

import importlib.util
import json

import pytest

from conftest import missing, run_python

REFUSAL = "Interpreter change detected - this module can only be loaded into one interpreter per process."

FACILITIES = ("_interpreters", "_testinternalcapi", "_testcapi")
if not any(importlib.util.find_spec(name) for name in FACILITIES):
    missing("this interpreter has no way to run code in a subinterpreter "
            "(_interpreters, _testinternalcapi and _testcapi are all missing)",
            allow_module_level=True)

PRELUDE = r'''
import json
import sys
import types

MODULE = "wendlestock.analysis.program_flow.graph"
report = {}


def in_subinterpreter(code, config="legacy"):
    """Runs `code` in a new subinterpreter; returns the facility used."""
    try:
        import _interpreters
    except ImportError:
        _interpreters = None
    if _interpreters is not None:
        interp = _interpreters.create(config)
        try:
            failure = _interpreters.run_string(interp, code)
        finally:
            _interpreters.destroy(interp)
        assert failure is None, failure
        return "_interpreters"
    if config != "legacy":
        raise RuntimeError("only the legacy configuration is available")
    try:
        import _testinternalcapi
        run = _testinternalcapi.run_in_subinterp_with_config
    except (ImportError, AttributeError):
        import _testcapi
        assert _testcapi.run_in_subinterp(code) == 0
        return "_testcapi"
    config = types.SimpleNamespace(
        use_main_obmalloc=True, allow_fork=True, allow_exec=True, allow_threads=True,
        allow_daemon_threads=True, check_multi_interp_extensions=False, gil="shared")
    assert run(code, config) == 0
    return "_testinternalcapi"


def import_in_subinterpreter(path, config="legacy"):
    """The outcome of importing the module in a subinterpreter."""
    code = (
        "try:\n"
        f"    import {MODULE} as graph\n"
        "    result = ['ok', graph.__file__, graph.find_unreachable_nodes({'A': 1}, [], ['A', 'B'], ['A'])]\n"
        "except BaseException as exc:\n"
        "    result = [type(exc).__name__, str(exc)]\n"
        "import json\n"
        f"with open({path!r}, 'w') as out:\n"
        "    json.dump(result, out)\n"
    )
    facility = in_subinterpreter(code, config)
    with open(path) as f:
        return facility, json.load(f)


def import_here():
    try:
        import wendlestock.analysis.program_flow.graph as graph
    except BaseException as exc:
        return [type(exc).__name__, str(exc)]
    return ["ok", graph.find_unreachable_nodes({"A": 1}, [], ["A", "B"], ["A"])]
'''


def run_case(tmp_path, body: str) -> dict:
    code = PRELUDE + f"\nPATH = {str(tmp_path / 'outcome.json')!r}\n" + body + "\nprint(json.dumps(report))\n"
    proc = run_python(code)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_second_interpreter_is_refused_after_a_successful_import(tmp_path):
    report = run_case(tmp_path, """
report["main"] = import_here()
report["facility"], report["sub"] = import_in_subinterpreter(PATH)
# The main interpreter's module is untouched by the refusal.
report["main again"] = import_here()
""")
    assert report["main"] == ["ok", ["B"]]
    assert report["sub"] == ["ImportError", REFUSAL], report["facility"]
    assert report["main again"] == ["ok", ["B"]]


def test_second_interpreter_is_refused_after_a_failed_import(tmp_path):
    report = run_case(tmp_path, """
# A sibling model module without the names the module imports: the first
# creation (which records this interpreter) succeeds, execution fails.
import wendlestock.analysis.program_flow.edges
broken = types.ModuleType("wendlestock.analysis.program_flow.models")
sys.modules[broken.__name__] = broken
report["main"] = import_here()
report["graph in sys.modules"] = MODULE in sys.modules
report["facility"], report["sub"] = import_in_subinterpreter(PATH)
""")
    assert report["main"] == ["ImportError", "cannot import name BranchNode"]
    assert report["graph in sys.modules"] is False
    assert report["sub"] == ["ImportError", REFUSAL], report["facility"]


def test_every_later_subinterpreter_is_refused(tmp_path):
    report = run_case(tmp_path, """
report["main"] = import_here()
report["subs"] = [import_in_subinterpreter(PATH)[1] for _ in range(3)]
""")
    assert report["main"] == ["ok", ["B"]]
    assert report["subs"] == [["ImportError", REFUSAL]] * 3


def test_a_subinterpreter_that_imports_first_is_the_one_interpreter(tmp_path):
    """Whichever interpreter creates the module first is recorded: after a
    subinterpreter has imported it, the main interpreter is refused."""
    report = run_case(tmp_path, """
report["facility"], report["sub"] = import_in_subinterpreter(PATH)
report["main"] = import_here()
""")
    assert report["sub"][0] == "ok", report
    assert report["sub"][2] == ["B"]
    assert report["main"] == ["ImportError", REFUSAL]


def test_the_host_refuses_an_isolated_subinterpreter_before_creation(tmp_path):
    """An isolated subinterpreter (its own GIL, extensions checked) never
    reaches the create step: the host refuses a module that declares no
    support for several interpreters, and records nothing for it, so the
    main interpreter's own first import afterwards succeeds."""
    if importlib.util.find_spec("_interpreters") is None:
        missing("_interpreters is needed for an isolated subinterpreter")
    report = run_case(tmp_path, """
report["facility"], report["sub"] = import_in_subinterpreter(PATH, config="isolated")
report["main"] = import_here()
""")
    assert report["sub"][0] == "ImportError"
    assert report["sub"][1] != REFUSAL
    assert "subinterpreter" in report["sub"][1]
    assert report["main"] == ["ok", ["B"]]
