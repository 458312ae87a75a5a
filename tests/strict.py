"""The one comparer that holds the native passes against `reference`.

A run of either implementation is captured as an `Ending`: what the call
returned or raised, the caller's objects right afterwards (a snapshot the
test chooses), the log of operations its recorders wrote, and a map of the
identities of the objects reachable from the run's own inputs. `check`
then demands that two endings agree in every detail a caller can observe:

- a result: equal with `==`, of the same type, and for a list each element
  the very object of the run's inputs that the reference returned (found at
  the same place among them), where the reference returned an input object;
- an exception: the exact type, `str`, `args`, every attribute the built-in
  exception types define (`.name` and `.obj` of AttributeError and
  NameError, `.name`, `.path` and `.name_from` of ImportError, ...), the
  instance's own attributes (`__notes__` among them), `__cause__`,
  `__context__` (compared the same way, recursively) and
  `__suppress_context__`;
- its traceback: the native module adds exactly one entry (file
  "wendlestock/analysis/program_flow/graph", function
  "wendlestock.analysis.program_flow.graph.<pass>") where the reference's
  pass frame stands, every entry of Python code above it and of the caller
  below it is the same (function, file, line), and the module's line is
  the one the reference's failing statement is marked with (`# line N` in
  reference.py) unless the case states its own line;
- the text `traceback.format_exception` prints, once the two pass entries
  are written alike (so a "Did you mean" hint must match too);
- then the snapshots and the logs.

Objects of the two runs are never the same objects, so an object that is
not a plain value is compared by where it sits among the run's inputs, or
failing that by a structural picture (`picture`) that is free of
identities. Nothing here assumes the module's shortcuts are compiled in.

Its last sections hold the harness of the mid-pass scenarios that
test_fast_paths.py and test_hostile.py register (`scenario`, `check_scenario`).
"""

from __future__ import annotations

import builtins
import collections
import dis
import enum
import functools
import gc
import importlib
import re
import sys
import traceback
import types
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import reference
from conftest import MODULE, SOURCE_FILE

PASSES = ("build_fall_through_edges", "compute_convergence_nodes", "find_unreachable_nodes")
REFERENCE_FILE = str(Path(reference.__file__).resolve())
_MARK = re.compile(r"#\s*line\s+(\d+)\s*$")


def _read_marks() -> dict[int, int]:
    marks = {}
    with open(REFERENCE_FILE, encoding="utf-8") as source:
        for number, text in enumerate(source, 1):
            found = _MARK.search(text)
            if found:
                marks[number] = int(found.group(1))
    return marks


MARKS = _read_marks()


def native_line(reference_line: int) -> int:
    """The line the module reports for a failure of reference.py's `reference_line`."""
    assert reference_line in MARKS, f"reference.py line {reference_line} carries no '# line N' mark"
    return MARKS[reference_line]


# ---- pictures and identities ---------------------------------------------

_ATOMS = (type(None), bool, int, float, complex, str, bytes)
_LEAVES = (type, types.ModuleType, types.FunctionType, types.BuiltinFunctionType, types.MethodType,
           types.CodeType, types.FrameType, types.TracebackType, types.GeneratorType, functools.partial,
           types.CoroutineType)


def _fields(obj: Any, builtin_slots: bool = True) -> dict[str, Any]:
    """The instance dict and the filled slots of obj, read without running
    its code (without the slots of built-in classes if not `builtin_slots`)."""
    fields: dict[str, Any] = {}
    try:
        own = object.__getattribute__(obj, "__dict__")
    except Exception:  # noqa: BLE001 - no dict, or an odd one
        own = None
    if type(own) is dict:
        fields.update((k, v) for k, v in own.items() if type(k) is str)
    for klass in type(obj).__mro__:
        if not builtin_slots and klass.__module__ == "builtins":
            continue
        for name, member in vars(klass).items():
            if type(member) is types.MemberDescriptorType and name not in fields:
                try:
                    fields[name] = member.__get__(obj, type(obj))
                except AttributeError:
                    pass
    return fields


_EXACT_VALUE = ((str, str.__str__), (int, int.__int__), (float, float.__float__), (bytes, bytes.__bytes__))


def _is_pass_function(obj: Any) -> bool:
    """A pass of either implementation (a function of reference.py, or one
    of the module's own function objects)."""
    if type(obj) is types.FunctionType:
        return obj.__module__ == reference.__name__ and obj.__name__ in PASSES
    native = sys.modules.get(MODULE)
    return native is not None and type(obj) is type(native.build_fall_through_edges)


def picture(obj: Any, _seen: frozenset = frozenset()) -> Any:
    """A structural picture of obj, free of identities and of addresses, and
    the same for the two runs' counterparts (the pass modules included)."""
    if type(obj) in _ATOMS:
        return obj
    if isinstance(obj, types.ModuleType):
        return ("module", "<pass module>" if obj.__name__ in (reference.__name__, MODULE) else obj.__name__)
    if isinstance(obj, type):
        return ("type", obj.__module__, obj.__qualname__)
    if isinstance(obj, enum.Enum):
        return ("enum", type(obj).__qualname__, obj.name)
    if _is_pass_function(obj):
        return ("pass function", obj.__name__)
    if isinstance(obj, _LEAVES):
        return (type(obj).__name__, getattr(obj, "__qualname__", getattr(obj, "__name__", "?")))
    if id(obj) in _seen:
        return "<cycle>"
    seen = _seen | {id(obj)}
    kind = type(obj).__qualname__
    if isinstance(obj, BaseException):
        return ("exception", kind, str(obj), picture(obj.args, seen))
    for base, exact in _EXACT_VALUE:
        if isinstance(obj, base):
            # The value as the base type holds it: comparing pictures runs
            # no __eq__ of the subclass.
            return (kind, exact(obj))
    if isinstance(obj, (list, tuple)):
        return (kind, tuple(picture(x, seen) for x in obj))
    if isinstance(obj, dict):
        return (kind, tuple((picture(k, seen), picture(v, seen)) for k, v in obj.items()))
    if isinstance(obj, (set, frozenset)):
        return (kind, tuple(sorted(repr(picture(x, seen)) for x in obj)))
    fields = _fields(obj)
    return (kind, tuple(sorted((k, picture(v, seen)) for k, v in fields.items())))


class Identities:
    """Where each object reachable from a run's roots sits: the path of
    referents (`gc.get_referents`, which runs no Python code) by which a
    breadth-first walk first meets it. Two runs that built the same inputs
    give their counterparts the same paths. Classes, modules, functions and
    the like are not entered."""

    LIMIT = 20000

    def __init__(self, roots: Iterable[object]) -> None:
        self.roots = list(roots)  # held so that no id is reused meanwhile
        self.paths: dict[int, tuple] = {}
        queue = collections.deque((obj, (i,)) for i, obj in enumerate(self.roots))
        while queue and len(self.paths) < self.LIMIT:
            obj, path = queue.popleft()
            if id(obj) in self.paths:
                continue
            self.paths[id(obj)] = path
            if isinstance(obj, _LEAVES) or type(obj) in _ATOMS or isinstance(obj, (set, frozenset)):
                continue
            queue.extend((child, path + (j,)) for j, child in enumerate(self._children(obj)))

    @staticmethod
    def _children(obj: object) -> list:
        # Exact lists, tuples and dicts in their own order (so that a path
        # reads as indices); anything else as the collector sees it.
        if type(obj) in (list, tuple):
            return list(obj)
        if type(obj) is dict:
            return [x for item in dict.items(obj) for x in item]
        return gc.get_referents(obj)

    def where(self, obj: object) -> tuple | None:
        return self.paths.get(id(obj))

    def describe(self, obj: object) -> Any:
        """An input object by its place, anything else by its picture."""
        if type(obj) in _ATOMS or isinstance(obj, (type, types.ModuleType)):
            return picture(obj)
        path = self.where(obj)
        return ("input at", path) if path is not None else picture(obj)


# ---- one run ---------------------------------------------------------------


@dataclass
class Ending:
    value: Any = None
    error: BaseException | None = None
    # The traceback as the call left it: an exception object that both runs
    # raise (a scenario's shared instance) gathers the second run's entries
    # in front of the first's.
    tb: types.TracebackType | None = None
    state: Any = None
    log: Any = None
    identities: Identities = field(default_factory=lambda: Identities(()))
    # The `Run` a scenario's body returned, if it left the call to `play`.
    run: Any = None

    @property
    def raised(self) -> bool:
        return self.error is not None


def _entries_of(log: Any) -> Any:
    if log is None:
        return None
    entries = getattr(log, "entries", log)
    return list(entries)


def capture(call: Callable[[], object], *, roots: Iterable[object] = (), snapshot: Callable[[], object] | None = None,
            log: Any = None, collect: bool = False) -> Ending:
    """Runs `call` once and keeps what a caller could observe afterwards.

    The log is copied and the snapshot taken right after the call (after a
    garbage collection with `collect`); `roots` (the run's inputs) are walked
    for identities only then, so that the walk keeps nothing alive during
    the call."""
    ending = Ending()
    try:
        ending.value = call()
    except BaseException as exc:  # noqa: BLE001 - every ending is compared
        ending.error = exc
        ending.tb = exc.__traceback__
    if collect:
        gc.collect()
    ending.log = _entries_of(log)
    if snapshot is not None:
        ending.state = picture(snapshot())
    ending.identities = Identities([*roots, ending.value])
    return ending


def run_pass(module: types.ModuleType, function: str, *args: object, snapshot: Callable[[], object] | None = None,
             log: Any = None, roots: Iterable[object] = ()) -> Ending:
    """Calls one pass of `module` with `args`; the arguments are the roots."""
    return capture(lambda: getattr(module, function)(*args), roots=[*args, *roots], snapshot=snapshot, log=log)


# ---- the comparison -----------------------------------------------------------


@functools.cache
def is_reference_frame(filename: str) -> bool:
    return filename.endswith("reference.py") and str(Path(filename).resolve()) == REFERENCE_FILE


def _walk(tb: types.TracebackType | None, stop: types.TracebackType | None = None):
    while tb is not None and tb is not stop:
        yield tb
        tb = tb.tb_next


def _own_traceback(ending: Ending, other: Ending) -> types.TracebackType | None:
    """The entries of `ending`'s own run: where both runs raised the very same
    exception object, the later run's chain ends where the earlier one's begins."""
    if ending.error is not other.error or other.tb is None:
        return ending.tb
    mine = list(_walk(ending.tb))
    if not any(tb is other.tb for tb in mine):
        return ending.tb
    copy = None
    for tb in reversed(list(_walk(ending.tb, other.tb))):
        copy = types.TracebackType(copy, tb.tb_frame, tb.tb_lasti, tb.tb_lineno)
    return copy


def _entries(tb: types.TracebackType | None, native: bool) -> list[tuple]:
    """The traceback, outermost first, with the pass's entry written alike
    for both implementations: ("pass", qualified name, native line). The
    reference's own helpers (frames of reference.py that are not a pass)
    are left out: they are the pass's insides."""
    entries = []
    for tb in _walk(tb):
        code = tb.tb_frame.f_code
        name, filename, line = code.co_name, code.co_filename, tb.tb_lineno
        if native and filename == SOURCE_FILE:
            entries.append(("pass", name, line))
        elif not native and is_reference_frame(filename):
            if name in PASSES:
                entries.append(("pass", f"{MODULE}.{name}", native_line(line)))
        else:
            entries.append((name, filename, line))
    return entries


def entries_written_alike(exc: BaseException, module: types.ModuleType) -> list[tuple]:
    """The traceback entries of `exc` raised by a pass of `module` (either
    implementation), outermost first, the pass's own written alike:
    ("pass", qualified name, module line)."""
    return _entries(exc.__traceback__, module.__name__ == MODULE)


def _attribute_read(exc: BaseException, tb: types.TracebackType | None) -> tuple[str, object] | None:
    """The attribute name and the object of the read that failed in the
    reference's pass frame, if the failure came from Python code that the
    read ran (a property, `__getattr__`, `__getattribute__`).

    The module reads attributes with PyObject_GetAttr, which gives such an
    AttributeError the `.name` and `.obj` of the read when it has neither;
    the interpreter does the same for an attribute read of Python code,
    except once it has specialised the instruction for a property (or a
    `__getattribute__` written in Python), which then lets the exception
    through as raised. The reference is warm, so its answer depends on what
    ran before; this gives the unspecialised one."""
    if not isinstance(exc, AttributeError) or exc.name is not None or exc.obj is not None:
        return None
    frames = [t for t in _walk(tb) if is_reference_frame(t.tb_frame.f_code.co_filename)
              and t.tb_frame.f_code.co_name in PASSES]
    if not frames or frames[-1].tb_next is None:
        return None
    tb = frames[-1]
    frame = tb.tb_frame
    instructions = list(dis.get_instructions(frame.f_code))
    at = next((i for i, ins in enumerate(instructions) if ins.offset == tb.tb_lasti), None)
    if at is None or at == 0 or instructions[at].opname != "LOAD_ATTR":
        return None
    receiver = instructions[at - 1]
    if receiver.opname in ("LOAD_FAST", "LOAD_FAST_CHECK"):
        obj = frame.f_locals[receiver.argval]
    elif receiver.opname == "LOAD_FAST_LOAD_FAST":
        obj = frame.f_locals[receiver.argval[1]]
    elif receiver.opname == "LOAD_GLOBAL":
        name = receiver.argval
        obj = frame.f_globals[name] if name in frame.f_globals else getattr(builtins, name)
    else:
        return None
    return instructions[at].argval, obj


_HEADER = re.compile(r'^  File "(?P<file>[^"]*)", line (?P<line>\d+), in (?P<name>.*)$')


def _printed(exc: BaseException, tb: types.TracebackType | None, native: bool) -> list[str]:
    """`traceback.format_exception`, with the pass's entry printed alike for
    both (no source line under it) and the reference's helpers left out."""
    out: list[str] = []
    dropping = False
    for line in "".join(traceback.format_exception(type(exc), exc, tb)).splitlines():
        header = _HEADER.match(line)
        if header:
            filename, number, name = header["file"], int(header["line"]), header["name"]
            dropping = False
            if native and filename == SOURCE_FILE:
                out.append(f'  File "<pass>", line {number}, in {name}')
                dropping = True
                continue
            if not native and is_reference_frame(filename):
                if name in PASSES:
                    out.append(f'  File "<pass>", line {native_line(number)}, in {MODULE}.{name}')
                dropping = True
                continue
            out.append(line)
            continue
        if dropping and line.startswith("    "):
            continue
        dropping = False
        out.append(line)
    return out


_CHAIN = {"__traceback__", "__context__", "__cause__", "__suppress_context__", "args", "__dict__",
          "with_traceback", "add_note"}


def _builtin_attributes(kind: type) -> list[str]:
    """The data attributes the built-in exception types of kind's MRO define."""
    names = []
    for klass in kind.__mro__:
        if klass.__module__ != "builtins":
            continue
        for name, member in vars(klass).items():
            if name in _CHAIN or name in names:
                continue
            if type(member) in (types.MemberDescriptorType, types.GetSetDescriptorType):
                names.append(name)
    return names


def _attribute(exc: BaseException, name: str) -> Any:
    try:
        return ("value", object.__getattribute__(exc, name))
    except AttributeError as missing:
        return ("missing", str(missing))


def _same_exception(native: BaseException, ref: BaseException, n_tb: types.TracebackType | None,
                    r_tb: types.TracebackType | None, n_ids: Identities, r_ids: Identities,
                    where: str, line: int | None, seen: set) -> None:
    assert (id(native), id(ref)) not in seen, f"{where}: a cycle of chained exceptions"
    seen.add((id(native), id(ref)))
    assert type(native) is type(ref), f"{where}: {type(native)!r} is not {type(ref)!r}: {native!r} / {ref!r}"
    assert str(native) == str(ref), f"{where}: message {str(native)!r} != {str(ref)!r}"
    assert [n_ids.describe(a) for a in native.args] == [r_ids.describe(a) for a in ref.args], \
        f"{where}: args {native.args!r} != {ref.args!r}"
    read = _attribute_read(ref, r_tb)
    for name in _builtin_attributes(type(ref)):
        got, want = _attribute(native, name), _attribute(ref, name)
        if read is not None and name in ("name", "obj"):
            want = ("value", read[0] if name == "name" else read[1])
        if got[0] == want[0] == "value":
            got, want = ("value", n_ids.describe(got[1])), ("value", r_ids.describe(want[1]))
        assert got == want, f"{where}: .{name} is {got!r}, the reference's {want!r}"
    own_native = {k: n_ids.describe(v) for k, v in _fields(native, False).items()}
    own_ref = {k: r_ids.describe(v) for k, v in _fields(ref, False).items()}
    assert own_native == own_ref, f"{where}: own attributes (__notes__ ...) {own_native!r} != {own_ref!r}"
    assert native.__suppress_context__ == ref.__suppress_context__, f"{where}: __suppress_context__"

    got, want = _entries(n_tb, True), _entries(r_tb, False)
    if line is not None:
        passes = [i for i, entry in enumerate(want) if entry[0] == "pass"]
        assert passes, f"{where}: the reference raised outside a pass: {want}"
        kind, name, _ = want[passes[0]]
        want[passes[0]] = (kind, name, line)
    if where == "exception":
        assert sum(entry[0] == "pass" for entry in want) >= 1, f"{where}: not raised through a pass: {want}"
    assert got == want, f"{where}: traceback entries\n native:    {got}\n reference: {want}"
    printed_native, printed_ref = _printed(native, n_tb, True), _printed(ref, r_tb, False)
    if line is not None:
        # The stated line stands in for the marked one in the printed form too.
        first = next(i for i, text in enumerate(printed_ref) if text.startswith('  File "<pass>"'))
        printed_ref[first] = re.sub(r"line \d+,", f"line {line},", printed_ref[first], count=1)
    assert printed_native == printed_ref, \
        f"{where}: printed traceback\n native:\n" + "\n".join(printed_native) + \
        "\n reference:\n" + "\n".join(printed_ref)

    for link in ("__cause__", "__context__"):
        a, b = getattr(native, link), getattr(ref, link)
        assert (a is None) == (b is None), f"{where}.{link}: {a!r} / {b!r}"
        if a is not None:
            _same_exception(a, b, a.__traceback__, b.__traceback__, n_ids, r_ids, f"{where}.{link}", None, seen)


def check(native: Ending, ref: Ending, *, line: int | None = None, compare_value: bool = True) -> None:
    """The native run's ending is the reference's, in every detail.

    `line` states the module's traceback line for the case where the marks
    of reference.py cannot give it."""
    if ref.error is None:
        assert native.error is None, f"the module raised {native.error!r}, the reference returned {ref.value!r}"
        if compare_value:
            assert type(native.value) is type(ref.value), f"result {native.value!r} != {ref.value!r}"
            assert native.value == ref.value, f"result {native.value!r} != {ref.value!r}"
            if isinstance(ref.value, list):
                for i, (got, want) in enumerate(zip(native.value, ref.value)):
                    place = ref.identities.where(want)
                    if place is not None and place[0] < len(ref.identities.roots) - 1:
                        assert native.identities.where(got) == place, \
                            f"result[{i}] is not the input object the reference returns ({want!r} at {place})"
    else:
        assert native.error is not None, f"the module returned {native.value!r}, the reference raised {ref.error!r}"
        _same_exception(native.error, ref.error, _own_traceback(native, ref), _own_traceback(ref, native),
                        native.identities, ref.identities, "exception", line, set())
    assert native.state == ref.state, f"the caller's objects afterwards\n native:    {native.state}\n" \
                                      f" reference: {ref.state}"
    assert native.log == ref.log, f"the operations\n native:    {native.log}\n reference: {ref.log}"


def check_clean(native: Ending) -> None:
    """The looser expectation: the module ended with a result or an ordinary
    exception (how the pass keeps its private data is its own affair)."""
    assert native.error is None or isinstance(native.error, Exception), repr(native.error)


# ---- mid-pass scenarios ---------------------------------------------------------
#
# A scenario is a function `body(module, log)` that builds fresh inputs for
# one implementation of the passes and either returns a `Run` (the harness
# then calls that pass, whose arguments are the roots of the identities) or
# calls the passes itself and returns what the caller would look at. Each
# registers with `@scenario(...)`; a test module runs its own with
# `check_scenario`, the body once on each implementation, every model name
# of both namespaces restored before and after each run.

# The names of the pass modules' namespaces that scenarios rebind, delete or
# lend to the builtins.
MODEL_NAMES = ("FlowEdge", "FlowEdgeType", "INTERNAL_EDGE_TYPES", "deque", "FlowNode", "BranchNode")


@dataclass
class Run:
    function: str
    args: tuple
    # The caller's objects whose picture is compared afterwards.
    observe: tuple = ()


@dataclass(frozen=True)
class Scenario:
    name: str
    body: Callable[[types.ModuleType, list], object]
    # "exact": the same ending in every detail (`check`); "clean": any
    # result or Exception (`check_clean`); an exception type's name: both
    # runs raise it, and nothing more is compared.
    expect: str = "exact"
    # (type, message, line) of the exception, stated for both runs: the
    # module's traceback line, and the line the reference's failing
    # statement is marked with.
    raises: tuple[type[BaseException], str, int] | None = None
    home: str = ""  # the test module that registered it


SCENARIOS: dict[str, Scenario] = {}


def scenario(name: str | None = None, *, expect: str = "exact", raises=None):
    """Registers `body` under `name` (its own name by default), as a scenario
    of the test module that calls this."""
    home = sys._getframe(1).f_globals["__name__"]

    def register(body):
        case = Scenario(name or body.__name__, body, expect, raises, home)
        assert case.name not in SCENARIOS, f"two scenarios named {case.name!r}"
        SCENARIOS[case.name] = case
        return body

    return register


def scenarios_of(home: str) -> list[Scenario]:
    """The scenarios the test module `home` registered, in their order."""
    return [case for case in SCENARIOS.values() if case.home == home]


def _pass_modules() -> tuple[types.ModuleType, types.ModuleType]:
    return importlib.import_module(MODULE), reference


_ORIGINALS: dict[types.ModuleType, dict[str, object]] = {}


def restore_namespaces() -> None:
    """Puts back every model name of both pass modules as they were at the
    first call, drops the keys a scenario added to a namespace, and the
    names it lent to the builtins."""
    if not _ORIGINALS:
        # Read at the first use, not at import: a test that imports this
        # file in a child process may import the module its own way later.
        _ORIGINALS.update({module: {name: vars(module)[name] for name in MODEL_NAMES}
                           for module in _pass_modules()})
    for module, values in _ORIGINALS.items():
        namespace = vars(module)
        # A key of a scenario's own (a str subclass) goes first, by identity,
        # so that restoring a name does not ask its __eq__.
        for key in [k for k in namespace if type(k) is not str]:
            del namespace[key]
        for name, value in values.items():
            setattr(module, name, value)
    for name in MODEL_NAMES:
        vars(builtins).pop(name, None)


def play(body: Callable[[types.ModuleType, list], object], module: types.ModuleType) -> Ending:
    """Runs a scenario's body on one implementation and captures its ending;
    the log and the snapshot are read after a garbage collection, so that
    what the run left to the collector has been freed by then."""
    log: list = []
    roots: list = []
    observed: list = []
    runs: list[Run] = []

    def call():
        made = body(module, log)
        if type(made) is not Run:
            return made
        runs.append(made)
        roots.extend(made.args)
        observed.append(made.observe)
        return getattr(module, made.function)(*made.args)

    # What existed before the run is no garbage of it: frozen, it is left out
    # of the collection, which then costs what the run made, not the size
    # of the whole test session's heap.
    gc.freeze()
    try:
        ending = capture(call, roots=roots, snapshot=lambda: observed[0] if observed else None, log=log,
                         collect=True)
    finally:
        gc.unfreeze()
    ending.run = runs[0] if runs else None
    return ending


def play_both(body: Callable[[types.ModuleType, list], object]) -> tuple[Ending, Ending]:
    """The body on the module, then on the reference, each from the original
    namespaces; returns the two endings."""
    endings = []
    for module in _pass_modules():
        restore_namespaces()
        try:
            endings.append(play(body, module))
        finally:
            restore_namespaces()
    return endings[0], endings[1]


def pass_entry(ending: Ending, other: Ending, native: bool) -> tuple[str, int]:
    """(qualified name, module line) of the first pass entry of the ending's
    own traceback; the reference's line is read through its marks."""
    entries = [entry for entry in _entries(_own_traceback(ending, other), native) if entry[0] == "pass"]
    assert entries, f"{ending.error!r} was not raised through a pass"
    return entries[0][1], entries[0][2]


def check_scenario(case: Scenario) -> tuple[Ending, Ending]:
    """Holds the module's ending of `case` against the reference's, as the
    case expects; returns the two endings."""
    native, ref = play_both(case.body)
    for ending, other, native_side in ((native, ref, True), (ref, native, False)):
        if ending.raised:
            # Raised by the pass, not by a body that failed to build its inputs.
            pass_entry(ending, other, native_side)
    if case.expect == "exact":
        check(native, ref, line=None if case.raises is None else case.raises[2])
    elif case.expect == "clean":
        # How a pass keeps its private data is its own affair: any result
        # or ordinary exception will do.
        check_clean(native)
    else:
        assert native.raised and ref.raised, (native.error, ref.error)
        assert type(native.error).__name__ == type(ref.error).__name__ == case.expect
    if case.raises is not None:
        kind, message, line = case.raises
        for ending, other, native_side in ((native, ref, True), (ref, native, False)):
            side = "module" if native_side else "reference"
            assert type(ending.error) is kind, f"{side}: {ending.error!r}"
            assert str(ending.error) == message, f"{side}: {ending.error!r}"
            name, at = pass_entry(ending, other, native_side)
            function = ending.run.function if ending.run is not None else name[len(MODULE) + 1:]
            assert name == f"{MODULE}.{function}" and function in PASSES, f"{side}: {name}"
            assert at == line, f"{side}: the pass entry's line is {at}, not {line}"
    return native, ref


def compare_passes(function: str, build: Callable[[types.ModuleType], tuple], *, line: int | None = None,
                   snapshot: Callable[[tuple], object] | None = None, log: Callable[[tuple], Any] | None = None,
                   modules: tuple[types.ModuleType, types.ModuleType] | None = None) -> tuple[Ending, Ending]:
    """Builds the arguments for each implementation (`build(module)`), runs
    the pass on each and checks the two endings; returns them."""
    if modules is None:
        modules = (sys.modules[MODULE], reference)
    endings = []
    for module in modules:
        args = build(module)
        endings.append(run_pass(module, function, *args,
                                snapshot=None if snapshot is None else functools.partial(snapshot, args),
                                log=None if log is None else log(args)))
    check(*endings, line=line)
    return endings[0], endings[1]
