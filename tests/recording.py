"""Objects that record the operations made on them.

Every recorder writes one short line to a shared `Log` for each operation
that the passes can make on a caller's object: attribute reads and writes,
calls, `len`, subscription, `in`, iteration, truth, hashing and `==`. Two
runs over equal inputs (the native module and `reference`) must produce the
same lines in the same order.

The lines read like the Python expression that caused them:

    len(order)            order[0]              nodes.get
    nodes.get('A')        bool(node A)          'A' in term
    iter(edges)           next(edges)           e1.source
    bn.convergence_node = 'B'                   hash(K)     K == 'B'

An attribute read is logged by `__getattribute__`, so looking up a method
(`nodes.get`, `edges.append`) shows as its own line before the call.
Attributes whose name starts with an underscore are not logged: the
recorders keep their own state there, and tests read it through `peek`.

`Log.on(line, action)` runs `action` right after `line` is logged, so a test
can make an object raise, or mutate the caller's containers, at one precise
operation. `Log(fail_at=k)` raises `Injected` at the k-th line.
"""

from __future__ import annotations

import collections
from collections.abc import Callable, Iterable
from typing import Any

import pytest

from conftest import MODULE, SOURCE_FILE, traceback_entries


class Injected(Exception):
    """The failure that `Log(fail_at=k)` raises."""


class Log:
    def __init__(self, fail_at: int | None = None) -> None:
        self.entries: list[str] = []
        self.fail_at = fail_at
        self._actions: dict[str, Callable[[], object]] = {}

    def on(self, entry: str, action: Callable[[], object]) -> None:
        self._actions[entry] = action

    def note(self, entry: str) -> None:
        self.entries.append(entry)
        if len(self.entries) == self.fail_at:
            raise Injected(f"at {entry}")
        action = self._actions.get(entry)
        if action is not None:
            action()


def raiser(exc: BaseException) -> Callable[[], None]:
    def action() -> None:
        raise exc

    return action


def show(value: object) -> str:
    if isinstance(value, Recorder):
        return object.__getattribute__(value, "_label")
    return repr(value)


def peek(obj: object, name: str) -> Any:
    """Reads an attribute of a recorder without logging it."""
    return object.__getattribute__(obj, name)


class Recorder:
    """Logs every read and write of a public attribute."""

    def __init__(self, log: Log, label: str) -> None:
        object.__setattr__(self, "_log", log)
        object.__setattr__(self, "_label", label)

    def _note(self, entry: str) -> None:
        self._log.note(entry)

    def __getattribute__(self, name: str) -> Any:
        if not name.startswith("_"):
            object.__getattribute__(self, "_note")(f"{object.__getattribute__(self, '_label')}.{name}")
        return object.__getattribute__(self, name)

    def __setattr__(self, name: str, value: object) -> None:
        self._note(f"{self._label}.{name} = {show(value)}")
        object.__setattr__(self, name, value)

    def __repr__(self) -> str:
        return self._label


class RecObject(Recorder):
    """A model object (node, edge, branch, FlowEdgeType) with logged reads.

    Its truth value is logged too, since nodes are tested for truth.
    """

    def __init__(self, log: Log, label: str, *, truth: bool = True, **attrs: object) -> None:
        super().__init__(log, label)
        object.__setattr__(self, "_truth", truth)
        for name, value in attrs.items():
            object.__setattr__(self, name, value)

    def __bool__(self) -> bool:
        self._note(f"bool({self._label})")
        return self._truth


def edge(log: Log, label: str, source: object, target: object, edge_type: object,
         range_members: Iterable[object] = (), location: object = None) -> RecObject:
    """An edge whose `range_members` is itself recorded (as "range <label>")."""
    members = RecSequence(log, f"range {label}", range_members)
    return RecObject(log, label, source=source, target=target, edge_type=edge_type,
                     range_members=members, location=location)


class RecKey(Recorder):
    """A hashable value (a name, an edge type) whose hash and `==` are logged.

    By default it equals itself, any RecKey with the same label and the str
    equal to its label, and hashes like that str, so it can stand in for a
    paragraph name. `eq` replaces the comparison: it gets the other operand
    and returns what `__eq__` returns.
    """

    def __init__(self, log: Log, label: str, *, eq: Callable[[object], object] | None = None,
                 hash_value: int | None = None) -> None:
        super().__init__(log, label)
        object.__setattr__(self, "_eq", eq)
        object.__setattr__(self, "_hash", hash(label) if hash_value is None else hash_value)

    def __eq__(self, other: object) -> object:
        self._note(f"{self._label} == {show(other)}")
        if self._eq is not None:
            return self._eq(other)
        if other is self:
            return True
        if isinstance(other, RecKey):
            return peek(other, "_label") == self._label
        if type(other) is str:
            return other == self._label
        return NotImplemented

    def __hash__(self) -> int:
        self._note(f"hash({self._label})")
        return self._hash


class RecIterator(Recorder):
    """Iterates a live list by position, so items added meanwhile are seen."""

    def __init__(self, log: Log, label: str, items: list[object]) -> None:
        super().__init__(log, label)
        object.__setattr__(self, "_items", items)
        object.__setattr__(self, "_pos", 0)

    def __iter__(self) -> RecIterator:
        return self

    def __next__(self) -> object:
        self._note(f"next({self._label})")
        if self._pos >= len(self._items):
            raise StopIteration
        item = self._items[self._pos]
        object.__setattr__(self, "_pos", self._pos + 1)
        return item


class RecSequence(Recorder):
    """A list: `len`, `[i]`, `in`, iteration and `append` are logged."""

    def __init__(self, log: Log, label: str, items: Iterable[object] = ()) -> None:
        super().__init__(log, label)
        object.__setattr__(self, "_data", list(items))

    def __len__(self) -> int:
        self._note(f"len({self._label})")
        return len(self._data)

    def __getitem__(self, index: object) -> object:
        self._note(f"{self._label}[{show(index)}]")
        return self._data[index]

    def __contains__(self, item: object) -> bool:
        self._note(f"{show(item)} in {self._label}")
        return item in self._data

    def __iter__(self) -> RecIterator:
        self._note(f"iter({self._label})")
        return RecIterator(self._log, self._label, self._data)

    def append(self, item: object) -> None:
        self._note(f"{self._label}.append({show(item)})")
        self._data.append(item)


class RecMapping(Recorder):
    """A dict: `get`, `[key]`, `len`, `in` and iteration (of keys) are logged."""

    def __init__(self, log: Log, label: str, data: Iterable[tuple[object, object]] | dict = ()) -> None:
        super().__init__(log, label)
        object.__setattr__(self, "_data", dict(data))

    def get(self, *args: object) -> object:
        self._note(f"{self._label}.get({', '.join(map(show, args))})")
        return self._data.get(*args)

    def __getitem__(self, key: object) -> object:
        self._note(f"{self._label}[{show(key)}]")
        return self._data[key]

    def __len__(self) -> int:
        self._note(f"len({self._label})")
        return len(self._data)

    def __contains__(self, key: object) -> bool:
        self._note(f"{show(key)} in {self._label}")
        return key in self._data

    def __iter__(self) -> RecIterator:
        self._note(f"iter({self._label})")
        return RecIterator(self._log, self._label, list(self._data))


class RecSet(RecSequence):
    """A set as the passes use one: `in` (and iteration) only."""


class RecFactory(Recorder):
    """A stand-in for `FlowEdge`: logs each call with its arguments in order
    and returns a recorded edge labelled "source->target"."""

    def __call__(self, *args: object, **kwargs: object) -> RecObject:
        shown = [show(a) for a in args] + [f"{k}={show(v)}" for k, v in kwargs.items()]
        self._note(f"{self._label}({', '.join(shown)})")
        label = f"{show(kwargs.get('source'))}->{show(kwargs.get('target'))}".replace("'", "")
        return RecObject(self._log, label, **kwargs)


def recording_deque(log: Log, label: str = "queue") -> type:
    """A subclass of `collections.deque` that logs what the search does with it."""

    class RecDeque(collections.deque):
        def __init__(self, *args: object) -> None:
            log.note(f"deque({', '.join(map(show, args))})")
            super().__init__(*args)

        def __bool__(self) -> bool:
            log.note(f"bool({label})")
            return super().__len__() > 0

        def __len__(self) -> int:
            log.note(f"len({label})")
            return super().__len__()

        def popleft(self) -> object:
            log.note(f"{label}.popleft()")
            return super().popleft()

        def append(self, item: object) -> None:
            log.note(f"{label}.append({show(item)})")
            super().append(item)

    return RecDeque


# The pass's own traceback entry, for tests that look at one implementation
# at a time (the comparison of the two is strict.py's).

def raised(func: Callable[..., object], *args: object) -> BaseException:
    with pytest.raises(BaseException) as info:
        func(*args)
    return info.value


def _split(exc: BaseException, is_pass_frame: Callable[[str, str], bool]):
    entries = traceback_entries(exc)
    marks = [i for i, (name, filename, _) in enumerate(entries) if is_pass_frame(name, filename)]
    assert len(marks) == 1, entries
    return entries[: marks[0]], entries[marks[0]], entries[marks[0] + 1:]


def check_traceback(exc: BaseException, function: str, line: int) -> list[tuple[str, str, int]]:
    """Checks that the pass added exactly one entry, for `function` at `line`,
    below the caller's entries; returns the entries above it (the Python code
    that raised, innermost last).

    Raised by the module, the entry is its own (file SOURCE_FILE, function
    the qualified name); raised by reference.py, it is the pass's frame
    there, whose line is read through its `# line N` marks, and the frames
    of reference.py's helpers above it are the pass's insides."""
    entries = traceback_entries(exc)
    if not any(filename == SOURCE_FILE for _, filename, _ in entries):
        return _check_reference_traceback(exc, function, line)
    qualname = f"{MODULE}.{function}"
    before, entry, after = _split(exc, lambda name, filename: filename == SOURCE_FILE)
    assert entry == (qualname, SOURCE_FILE, line)
    assert before, "the caller's own frames come first"
    assert all(filename != SOURCE_FILE for _, filename, _ in before + after)
    return after


def _check_reference_traceback(exc: BaseException, function: str, line: int) -> list[tuple[str, str, int]]:
    import strict

    before, (_, _, at), after = _split(
        exc, lambda name, filename: name == function and strict.is_reference_frame(filename))
    assert strict.native_line(at) == line, f"reference.py line {at} is marked {strict.native_line(at)}, not {line}"
    assert before, "the caller's own frames come first"
    return [entry for entry in after if not strict.is_reference_frame(entry[1])]


class Boom(Exception):
    """Raised by `Hostile`."""


class Hostile:
    """Every protocol the passes use on a caller's object raises Boom:
    length, subscription, `in`, iteration, truth, `==`, hashing and the read
    of any attribute it lacks (`get`, `append`, `location` ...)."""

    def __len__(self) -> int:
        raise Boom("len")

    def __getitem__(self, key: object) -> object:
        raise Boom("getitem")

    def __contains__(self, item: object) -> bool:
        raise Boom("contains")

    def __iter__(self):
        raise Boom("iter")

    def __bool__(self) -> bool:
        raise Boom("bool")

    def __eq__(self, other: object) -> bool:
        raise Boom("eq")

    def __hash__(self) -> int:
        raise Boom("hash")

    def __getattr__(self, name: str) -> object:
        raise Boom(name)
