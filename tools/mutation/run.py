#!/usr/bin/env python3
"""Mutation testing of the C++ extension.

    tools/mutation/run.py [--build shipped|generic|both] [--seed N] [--size N] [--workers N] [--timeout S]
    tools/mutation/run.py --rescore build/mutation/<build>/results.json [--rerun]

Generates every mutant of every C++ source under src/graph with
universalmutator, draws a seeded sample spread over all files, builds each
mutant of the sample out of tree and runs the whole test suite against it
(stopping at the first failing test). The seed is drawn at random unless
given, and printed: no list of equivalent mutants can be fitted to one
sample.

Two builds can be mutated (--build, both by default, one after the other
with the same sample):

- shipped: the module as it ships (every shortcut family taken), built as
  the counting test build (CMake GRAPH_COUNT_HITS=ON) and run with
  GRAPH_EXPECT_HIT_COUNTS=1, so that tests/test_engagement.py fails a
  mutant that turns a shortcut off instead of letting it pass;
- generic: CMake GRAPH_SHORTCUTS=OFF, the module's definition, also
  counting, and run with GRAPH_EXPECT_NO_SHORTCUTS=1, so that a mutant
  that makes it take a shortcut fails too.

Both keep their asserts (NDEBUG undefined), as the sanitizer stage of
`make test` does, and both are linked with
-ffunction-sections -fdata-sections -Wl,--gc-sections,
so that code a build never calls (in the generic build, the shortcut
families, which every build compiles) is left out of its binary and a
mutant of it is an identical binary, not a survivor. src/graph/hit_counts.cpp
(the counting build's instrumentation, no part of the module) is not
mutated.

A mutant is

- killed      when the suite fails (or the interpreter dies),
- timed out   when the suite does not finish within the per-mutant timeout
              (counted as detected: the suite noticed a hang),
- survived    when the whole suite passes,
- identical   when its build is byte-for-byte the unmutated module (a change
              in a comment or in code the compiler discards): equivalent by
              construction, not run,
- unbuildable when it does not compile; it does not count, and the next
              mutant of the same file takes its place in the sample, so the
              sample holds --size mutants that build.

Survivors listed in tools/mutation/equivalent.toml are reported as
equivalent with the reason given there and leave the score; every other
survivor is printed with its diff. An entry names one mutant by its
`diff`, or every mutant of a `line` (its text, in the files a glob names)
that replaces it with the text `to` (or one of a list of texts; with
anything, where `to` is left out), and may be limited to one `build`. An entry must say why no test can tell the mutant from the
module, in a form that can be checked:

    kind = "unreachable"        and  why = "..."       (the code never runs so)
    kind = "behaviour-equal"    and  argument = "..."  (it runs, to the same effect)

and the run refuses a list with an entry of any other form. Entries that
match no mutant the tool makes of the current sources are reported (remove
them), and so are listed mutants that the suite killed.

Each worker owns a copy of the tree in a temporary directory with its own
configured CMake build; a mutant is written into that copy, rebuilt
incrementally, and its module laid out as an importable site (as
tools/build-variant.sh does) that is put first on PYTHONPATH. The run checks
that the suite imported the mutant's module, not the installed one.

Output: build/mutation/<build>/report.md (every survivor with its diff)
and build/mutation/<build>/results.json; a summary on stdout.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import dataclasses
import difflib
import fnmatch
import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import tomllib
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
MODULE_DIR = Path("wendlestock/analysis/program_flow")
SOURCE_GLOBS = ("src/graph/**/*.cpp", "src/graph/**/*.hpp", "src/graph/**/*.h")
# The counting build's instrumentation: not the module.
NOT_MUTATED = {"src/graph/hit_counts.cpp"}
EQUIVALENT_FILE = REPO / "tools/mutation/equivalent.toml"
EQUIVALENCE_KINDS = {"unreachable": "why", "behaviour-equal": "argument"}
BUILDS = ("shipped", "generic")
SHAPES = ("continue ends loop", "assert", "after return", "before #error")
# What a sample must reach for the run to pass: of the mutants that are not
# identical binaries, killed or listed; of the non-equivalent ones, killed.
TARGET_KILLED_OR_LISTED = 90.0
TARGET_SCORE = 95.0
# Code a build never calls is dropped from its binary. The asserts stay in,
# as in the sanitizer build that `make test` runs: an invariant the code
# states is part of what detects a mutant there, so it is here too.
SECTION_FLAGS = ["-DCMAKE_CXX_FLAGS=-ffunction-sections -fdata-sections",
                 "-DCMAKE_CXX_FLAGS_RELEASE=-O3",
                 "-DCMAKE_SHARED_LINKER_FLAGS=-Wl,--gc-sections",
                 "-DCMAKE_MODULE_LINKER_FLAGS=-Wl,--gc-sections"]

# Runs pytest and fails the session (exit 99) when the module it imported is
# not the one in the site given as the first argument.
RUNNER = r"""
import importlib.util
import sys

import pytest

site = sys.argv[1]
# Where the import would come from, without importing the extension (a
# mutant may well fail to import; that is the suite's business).
spec = importlib.util.find_spec("wendlestock.analysis.program_flow.graph")
if spec is None or not spec.origin.startswith(site + "/"):
    print(f"mutation: the module resolves to {spec and spec.origin}, not the mutant", file=sys.stderr)
    sys.exit(99)


class UsesMutant:
    def pytest_sessionfinish(self, session, exitstatus):
        module = sys.modules.get("wendlestock.analysis.program_flow.graph")
        if module is not None and not module.__file__.startswith(site + "/"):
            print(f"\nmutation: the tests imported {module.__file__}, not the mutant", file=sys.stderr)
            session.exitstatus = 99


sys.exit(pytest.main(sys.argv[2:], plugins=[UsesMutant()]))
"""
WRONG_MODULE = 99


@dataclasses.dataclass
class Mutant:
    file: str  # path relative to the repository
    index: int  # universalmutator's number within the file
    text: str  # the whole mutated file
    diff: str = ""
    line: int = 0
    status: str = "pending"
    detail: str = ""
    seconds: float = 0.0
    equivalent_reason: str = ""

    @property
    def name(self) -> str:
        return f"{self.file}#{self.index}"


# ---- generating and sampling ---------------------------------------------


def source_files() -> list[str]:
    found = set()
    for pattern in SOURCE_GLOBS:
        found.update(p.relative_to(REPO).as_posix() for p in REPO.glob(pattern))
    return sorted(found - NOT_MUTATED)


def generate(file: str, out: Path, mutate: str) -> list[Mutant]:
    """Every distinct mutant universalmutator makes of `file`."""
    target = out / file.replace("/", "__")
    target.mkdir(parents=True)
    proc = subprocess.run(
        [mutate, str(REPO / file), "cpp", "--noCheck", "--mutantDir", str(target)],
        cwd=target,
        capture_output=True,
        text=True,
    )
    if proc.returncode != 0:
        raise SystemExit(f"mutation: universalmutator failed on {file}:\n{proc.stdout}\n{proc.stderr}")
    original = (REPO / file).read_text()
    seen = {original}
    mutants = []
    pattern = re.compile(r"\.mutant\.(\d+)\.")
    for path in sorted(target.iterdir(), key=lambda p: int(pattern.search(p.name).group(1))):
        text = path.read_text()
        if text in seen:
            continue
        seen.add(text)
        mutants.append(Mutant(file, int(pattern.search(path.name).group(1)), text))
    return mutants


def quotas(counts: dict[str, int], size: int, minimum: int = 2) -> dict[str, int]:
    """Splits `size` over the files: at least `minimum` each (where a file has
    that many), the rest in proportion to how many mutants a file has."""
    quota = {f: min(minimum, n) for f, n in counts.items()}
    rest = size - sum(quota.values())
    spare = {f: n - quota[f] for f, n in counts.items()}
    total_spare = sum(spare.values())
    if rest > 0 and total_spare > 0:
        shares = {f: rest * s / total_spare for f, s in spare.items()}
        for f in shares:
            quota[f] += min(spare[f], int(shares[f]))
        left = size - sum(quota.values())
        for f in sorted(shares, key=lambda f: (-(shares[f] - int(shares[f])), f)):
            if left <= 0:
                break
            if quota[f] < counts[f]:
                quota[f] += 1
                left -= 1
    return quota


def describe(mutant: Mutant, original: str) -> None:
    lines = difflib.unified_diff(
        original.splitlines(keepends=True),
        mutant.text.splitlines(keepends=True),
        fromfile=f"a/{mutant.file}",
        tofile=f"b/{mutant.file}",
        n=2,
    )
    mutant.diff = "".join(lines)
    hunk = re.search(r"^@@ -(\d+)", mutant.diff, re.M)
    mutant.line = int(hunk.group(1)) + 2 if hunk else 0
    # The changed line itself, as near as a 2-line context allows.
    for number, (a, b) in enumerate(
        zip(original.splitlines(), mutant.text.splitlines()), start=1
    ):
        if a != b:
            mutant.line = number
            break


def diff_key(diff: str) -> str:
    """A mutant's diff without headers and whitespace: stable while the lines
    around it do not change, whatever their numbers."""
    body = [
        line[0] + " ".join(line[1:].split())
        for line in diff.splitlines()
        if line and not line.startswith(("---", "+++", "@@"))
    ]
    return "\n".join(body)


def normalised(text: str) -> str:
    return " ".join(text.split())


def changed_lines(diff: str) -> tuple[str, str]:
    """The line a mutant replaces and what replaces it (each whitespace-
    normalised; the first is empty for an inserted line)."""
    body = [l for l in diff.splitlines() if l[:1] in "+-" and not l.startswith(("---", "+++"))]
    old = " ".join(normalised(l[1:]) for l in body if l.startswith("-"))
    new = " ".join(normalised(l[1:]) for l in body if l.startswith("+"))
    return old, new


# A function definition's head in this code base's layout: the name (or
# Class::name) at the start of a line, at most one indent deep, after a
# line that holds only its return type.
DEFINITION_HEAD = re.compile(r"^ {0,4}(?:[A-Za-z_]\w*::)*(~?[A-Za-z_]\w*)\(")
RETURN_TYPE_LINE = re.compile(r"^ {0,4}(?:(?:static|inline|constexpr|extern)\s+)*[A-Za-z_][\w:<>\s\*&]*$")
NOT_FUNCTIONS = {"if", "for", "while", "switch", "return", "sizeof"}
# A constructor's or destructor's head, which has no return type: Class::Class(
# or Class::~Class(.
SPECIAL_MEMBER_HEAD = re.compile(r"^([A-Za-z_]\w*)::(~?\1)\(")


def enclosing_function(original: str, line: int) -> str | None:
    """The name of the function whose body holds `line` (from 1) of the
    file, or None."""
    lines = original.splitlines()
    for i in range(min(line, len(lines)) - 1, 0, -1):
        head = DEFINITION_HEAD.match(lines[i])
        if head and head.group(1) not in NOT_FUNCTIONS and RETURN_TYPE_LINE.match(lines[i - 1]):
            return head.group(1)
        special = SPECIAL_MEMBER_HEAD.match(lines[i])
        if special:
            return special.group(2)
        if lines[i].startswith("}") and i < line - 1:
            return None  # the end of an earlier top-level body
    return None


def status_check_mutated(old: str, new: str, functions: set[str]) -> bool:
    """Whether `new` is `old` with the `< 0` after a call of one of
    `functions` turned into `!= 0`."""
    for match in re.finditer(r"\b([A-Za-z_]\w*)\(", old):
        if match.group(1) not in functions:
            continue
        depth, i = 0, match.end() - 1
        while i < len(old):
            depth += {"(": 1, ")": -1}.get(old[i], 0)
            if depth == 0:
                break
            i += 1
        test = re.compile(r"\s*<\s*0\b").match(old, i + 1)
        if test is None:
            continue
        if normalised(old[:i + 1] + " != 0" + old[test.end():]) == new:
            return True
    return False


def status_return_mutated(old: str, new: str) -> bool:
    """Whether `new` is the return statement `old` with a success value 0
    made 1 or (0+1), or an error value -1 made -(1+1)."""
    if not old.startswith("return "):
        return False
    for pattern, replacements in ((r"(?<![\w.-])0(?![\w.])", ("1", "(0+1)")),
                                  (r"(?<![\w.])-1(?![\w.])", ("-(1+1)",))):
        for match in re.finditer(pattern, old):
            for replacement in replacements:
                if normalised(old[:match.start()] + replacement + old[match.end():]) == new:
                    return True
    return False


def continue_ends_loop(mutant: Mutant, original: str) -> bool:
    """Whether the mutant inserts `continue;` as the last statement of a
    for or while loop's body: just before the brace that closes it."""
    old, new = changed_lines(mutant.diff)
    lines = original.splitlines()
    if old or new != "continue;" or not 1 <= mutant.line <= len(lines):
        return False
    if lines[mutant.line - 1].strip() != "}":
        return False
    # The brace's opening line: the nearest line above at the same indent.
    indent = len(lines[mutant.line - 1]) - len(lines[mutant.line - 1].lstrip())
    for text in reversed(lines[:mutant.line - 1]):
        if text.strip() and len(text) - len(text.lstrip()) == indent:
            return re.match(r"\s*(for|while)\b.*\{$", text) is not None
    return False


def in_block(mutant: Mutant, original: str, opening: str) -> bool:
    """Whether the mutant changes a line of, or inserts one into, the body
    of a block whose opening line (ending in `{`) has the text `opening`,
    whitespace aside: the lines after it up to the brace that closes it,
    at the opening line's indent. The opening line itself is not part of
    it."""
    lines = original.splitlines()
    old, _ = changed_lines(mutant.diff)
    for start, text in enumerate(lines):
        if normalised(text) != normalised(opening) or not text.rstrip().endswith("{"):
            continue
        indent = len(text) - len(text.lstrip())
        end = next((i for i in range(start + 1, len(lines))
                    if lines[i].strip().startswith("}") and len(lines[i]) - len(lines[i].lstrip()) == indent),
                   None)
        if end is None:
            continue
        # Lines from 1: the body is start + 2 .. end; an insertion is
        # reported at the line it comes before, which may be the brace.
        last = end + 1 if not old else end
        if start + 2 <= mutant.line <= last:
            return True
    return False


def after_return(mutant: Mutant, original: str) -> bool:
    """Whether the mutant inserts a statement just after a return, break or
    continue statement that has a line of its own (in this code base's
    layout, always inside a braced block): nothing can reach it."""
    old, new = changed_lines(mutant.diff)
    lines = original.splitlines()
    if old or not new or not 2 <= mutant.line <= len(lines) + 1:
        return False
    before = lines[mutant.line - 2].strip()
    return (before in ("return;", "break;", "continue;") or before.startswith("return ")) and before.endswith(";")


def before_error(mutant: Mutant, original: str) -> bool:
    """Whether the mutant inserts a line just before an #error directive: a
    build that compiled it would meet the #error too, so no build that
    builds compiles it."""
    old, new = changed_lines(mutant.diff)
    lines = original.splitlines()
    if old or not new or not 1 <= mutant.line <= len(lines):
        return False
    return lines[mutant.line - 1].strip().startswith("#error")


def in_assert(mutant: Mutant, original: str) -> bool:
    """Whether the mutant changes (not inserts) a line of an assert(...)
    statement: nothing of it is left in a build with NDEBUG, as the module
    ships."""
    old, _ = changed_lines(mutant.diff)
    lines = original.splitlines()
    if not old or not 1 <= mutant.line <= len(lines):
        return False
    # The statement's first line: back to the line after the previous
    # statement's end.
    start = mutant.line - 1
    while start > 0 and not lines[start - 1].rstrip().endswith((";", "{", "}")) \
            and not lines[start - 1].lstrip().startswith(("//", "#")):
        start -= 1
    statement = " ".join(l.strip() for l in lines[start:])
    if not statement.startswith("assert("):
        return False
    # The mutated line lies before the statement's closing `);`.
    end = start
    while end < len(lines) and not lines[end].rstrip().endswith(");"):
        end += 1
    return start <= mutant.line - 1 <= end


@dataclasses.dataclass
class Equivalent:
    number: int  # its place in the file, from 1
    file: str  # a path, or for a `line` entry a glob (fnmatch) of paths
    diff: str | None  # one mutant, by its diff
    line: str | None  # or every mutant of a line with this text ...
    to: tuple[str, ...] | None  # ... that replaces it with one of these texts (None: with anything)
    status: frozenset[str]  # or these functions' success and error values (see below)
    shape: str | None  # or a named shape of mutant: SHAPES
    function: str | None  # or every mutant within the body of this function ("*": anywhere in the file)
    block: str | None  # or every mutant within the body of the block that a line with this text opens
    kind: str
    reason: str
    build: str | None  # None: either build

    def applies(self, build: str) -> bool:
        return self.build is None or self.build == build

    def matches(self, mutant: Mutant, original: str) -> bool:
        if self.diff is not None:
            return mutant.file == self.file and diff_key(mutant.diff) == diff_key(self.diff)
        if not fnmatch.fnmatchcase(mutant.file, self.file):
            return False
        old, new = changed_lines(mutant.diff)
        if self.function == "*":
            return fnmatch.fnmatchcase(mutant.file, self.file)
        if self.function is not None:
            return enclosing_function(original, mutant.line) == self.function
        if self.block is not None:
            return in_block(mutant, original, self.block) and (self.to is None or (bool(old) and new in map(normalised, self.to)))
        if self.shape == "continue ends loop":
            return continue_ends_loop(mutant, original)
        if self.shape == "assert":
            return in_assert(mutant, original)
        if self.shape == "after return":
            return after_return(mutant, original)
        if self.shape == "before #error":
            return before_error(mutant, original)
        if self.status:
            # A call's `< 0` test made `!= 0`, or, in
            # the body of one of the functions, a returned 0 made 1 or
            # (0+1), or a returned -1 made -(1+1).
            return bool(old) and (status_check_mutated(old, new, self.status)
                                  or (status_return_mutated(old, new)
                                      and enclosing_function(original, mutant.line) in self.status))
        return old == normalised(self.line) and (self.to is None or new in map(normalised, self.to))

    def describe(self) -> str:
        if self.function is not None:
            return f"entry {self.number} ({self.file}: all of {self.function})"
        if self.block is not None:
            to = f" -> {' or '.join(map(repr, self.to))}" if self.to else ""
            return f"entry {self.number} ({self.file}: the body of {self.block!r}{to})"
        if self.shape:
            return f"entry {self.number} ({self.file}: {self.shape})"
        if self.status:
            return f"entry {self.number} ({self.file}: the status values of {', '.join(sorted(self.status))})"
        if self.diff is not None:
            first = next((l for l in self.diff.splitlines() if l.startswith("+")), "").strip()
            return f"entry {self.number} ({self.file}: {first})"
        to = ' or '.join(map(repr, self.to)) if self.to else "'anything'"
        return f"entry {self.number} ({self.file}: {self.line!r} -> {to})"


def load_equivalents() -> list[Equivalent]:
    """The entries of equivalent.toml; refuses the file when an entry lacks
    a checkable reason."""
    if not EQUIVALENT_FILE.exists():
        return []
    data = tomllib.loads(EQUIVALENT_FILE.read_text())
    entries, problems = [], []
    for number, e in enumerate(data.get("equivalent", []), start=1):
        kind = e.get("kind")
        field = EQUIVALENCE_KINDS.get(kind)
        reason = e.get(field, "") if field else ""
        where = f"entry {number} ({e.get('file', '?')})"
        if field is None:
            problems.append(f"{where}: kind must be one of {', '.join(map(repr, EQUIVALENCE_KINDS))}, not {kind!r}")
        elif not isinstance(reason, str) or not reason.strip():
            problems.append(f"{where}: kind {kind!r} needs its reason as `{field}`")
        if "reason" in e:
            problems.append(f"{where}: `reason` is not a checkable reason; say `kind` and `why` or `argument`")
        if not e.get("file") or sum(e.get(k) is not None
                                    for k in ("diff", "line", "status", "shape", "function", "block")) != 1:
            problems.append(f"{where}: needs `file` and one of `diff`, `line`, `status`, `shape`, `function` "
                            "or `block`")
        if e.get("shape") not in (None, *SHAPES):
            problems.append(f"{where}: a shape is one of {', '.join(map(repr, SHAPES))}")
        if e.get("status") is not None and not (isinstance(e["status"], list) and e["status"]
                                                and all(isinstance(n, str) for n in e["status"])):
            problems.append(f"{where}: `status` is a list of function names")
        if e.get("to") is not None and e.get("line") is None and e.get("block") is None:
            problems.append(f"{where}: `to` goes with `line` or `block`")
        to = e.get("to")
        if isinstance(to, str):
            to = [to]
        if to is not None and not (isinstance(to, list) and to and all(isinstance(t, str) for t in to)):
            problems.append(f"{where}: `to` is a text or a list of texts")
        if e.get("diff") is not None and any(c in e.get("file", "") for c in "*?["):
            problems.append(f"{where}: a `diff` entry names one file")
        if e.get("build") not in (None, *BUILDS):
            problems.append(f"{where}: build must be one of {', '.join(BUILDS)}")
        unknown = set(e) - {"file", "diff", "line", "to", "status", "shape", "function", "block", "kind", "why",
                            "argument", "build"}
        if unknown:
            problems.append(f"{where}: unknown keys {sorted(unknown)}")
        if not problems:
            entries.append(Equivalent(number, e["file"], e.get("diff"), e.get("line"), to and tuple(to),
                                      frozenset(e.get("status", ())), e.get("shape"), e.get("function"),
                                      e.get("block"), kind, reason, e.get("build")))
    if problems:
        raise SystemExit("mutation: tools/mutation/equivalent.toml refused:\n  " + "\n  ".join(problems))
    return entries


def listed_as(entries: list[Equivalent], mutant: Mutant, build: str, original: str) -> Equivalent | None:
    return next((e for e in entries if e.applies(build) and e.matches(mutant, original)), None)


def stale_equivalents(entries: list[Equivalent], made: dict[str, list[Mutant]],
                      originals: dict[str, str]) -> list[Equivalent]:
    """The entries that match no mutant the tool makes of the current
    sources (of the files this run mutates)."""
    for file, mutants in made.items():
        for m in mutants:
            if not m.diff:
                describe(m, originals[file])
    stale = []
    for e in entries:
        files = [f for f in made if fnmatch.fnmatchcase(f, e.file)] if e.diff is None else [e.file]
        if e.diff is not None and e.file not in made:
            if not (REPO / e.file).exists():
                stale.append(e)
            continue
        if not any(e.matches(m, originals[f]) for f in files for m in made.get(f, [])):
            stale.append(e)
    return stale


# ---- workers ---------------------------------------------------------------


def tree_files() -> list[str]:
    """The files of the working tree that git does not ignore (outside a
    git checkout: all but build output and caches)."""
    proc = subprocess.run(
        ["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
        cwd=REPO,
        capture_output=True,
    )
    if proc.returncode == 0:
        return [f for f in proc.stdout.decode().split("\0") if f and (REPO / f).is_file()]
    skip = {"build", ".venv", ".git", "__pycache__", ".pytest_cache", ".hypothesis"}
    return [p.relative_to(REPO).as_posix() for p in REPO.rglob("*")
            if p.is_file() and not skip & set(p.relative_to(REPO).parts) and p.suffix != ".so"]


def kill_group(proc: subprocess.Popen) -> None:
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def run_limited(cmd: list[str], *, cwd: Path, env: dict[str, str], timeout: float) -> tuple[int | None, str]:
    """Runs `cmd` in its own process group; (exit status or None on timeout, output)."""
    with tempfile.TemporaryFile("w+") as out:
        proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            status = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            kill_group(proc)
            proc.wait()
            status = None
        # Whatever the suite left running in its group goes too.
        kill_group(proc)
        out.seek(0)
        return status, out.read()


def counting(tree: Path, build: str) -> bool:
    """Whether the build counts the shortcut families' hits: both do, where
    the sources have the option (the shipped build to show each family
    engaging, the generic one to show that none does)."""
    return "GRAPH_COUNT_HITS" in (tree / "CMakeLists.txt").read_text()


def build_options(tree: Path, build: str) -> list[str]:
    options = ["-DGRAPH_SHORTCUTS=ON" if build == "shipped" else "-DGRAPH_SHORTCUTS=OFF"]
    if counting(tree, build):
        options.append("-DGRAPH_COUNT_HITS=ON")
    return options + SECTION_FLAGS


class Worker:
    def __init__(self, number: int, root: Path, files: list[str], args: argparse.Namespace) -> None:
        self.number = number
        self.tree = root / f"worker-{number}" / "tree"
        self.build = root / f"worker-{number}" / "cmake"
        self.site = root / f"worker-{number}" / "site"
        self.basetemp = root / f"worker-{number}" / "pytest"
        self.args = args
        for f in files:
            dest = self.tree / f
            dest.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(REPO / f, dest)
        self.pristine_hash = ""

    def env(self) -> dict[str, str]:
        env = dict(os.environ)
        for key in ("LD_PRELOAD", "PYTHONMALLOC", "PYTHONPATH"):
            env.pop(key, None)
        env["PYTHONPATH"] = str(self.site)
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        env["GRAPH_EXPECT_MODULE_DIR"] = str(self.site)
        env.pop("GRAPH_EXPECT_HIT_COUNTS", None)
        env.pop("GRAPH_EXPECT_NO_SHORTCUTS", None)
        if counting(self.tree, self.args.build):
            env["GRAPH_EXPECT_HIT_COUNTS"] = "1"
            if self.args.build == "generic":
                env["GRAPH_EXPECT_NO_SHORTCUTS"] = "1"
        return env

    def configure(self) -> None:
        bindir = Path(self.args.python).parent
        cmake = str(bindir / "cmake") if (bindir / "cmake").exists() else "cmake"
        ninja = str(bindir / "ninja") if (bindir / "ninja").exists() else shutil.which("ninja")
        self.cmake = cmake
        proc = subprocess.run(
            [cmake, "-S", str(self.tree), "-B", str(self.build), "-G", "Ninja",
             f"-DCMAKE_MAKE_PROGRAM={ninja}", f"-DPython_EXECUTABLE={self.args.python}",
             "-DCMAKE_BUILD_TYPE=Release", *build_options(self.tree, self.args.build)],
            capture_output=True, text=True,
        )
        if proc.returncode != 0:
            raise SystemExit(f"mutation: configuring worker {self.number} failed:\n{proc.stdout}\n{proc.stderr}")
        shutil.rmtree(self.site, ignore_errors=True)
        shutil.copytree(self.tree / "src/wendlestock", self.site / "wendlestock",
                        ignore=shutil.ignore_patterns("__pycache__", "*.so"))
        ok, output = self.compile()
        if not ok:
            raise SystemExit(f"mutation: the unmutated tree does not build:\n{output}")
        self.pristine_hash = self.install_module()

    def compile(self) -> tuple[bool, str]:
        status, output = run_limited([self.cmake, "--build", str(self.build), "-j", "2"],
                                     cwd=self.tree, env=self.env(), timeout=self.args.build_timeout)
        return status == 0, output

    def undefined_own_symbols(self) -> list[str]:
        (built,) = self.build.glob("graph*.so")
        proc = subprocess.run(["nm", "-D", "--undefined-only", "--demangle", str(built)],
                              capture_output=True, text=True)
        return [l.strip().removeprefix("U").strip() for l in proc.stdout.splitlines() if "graph::" in l]

    def install_module(self) -> str:
        (built,) = self.build.glob("graph*.so")
        dest = self.site / MODULE_DIR / built.name
        data = built.read_bytes()
        tmp = dest.with_suffix(".tmp")
        tmp.write_bytes(data)
        tmp.replace(dest)
        return hashlib.sha256(data).hexdigest()

    def run_suite(self, timeout: float) -> tuple[int | None, str, float]:
        shutil.rmtree(self.tree / ".hypothesis", ignore_errors=True)
        cmd = [self.args.python, "-c", RUNNER, str(self.site), "tests", "-x", "-q", "-p", "no:cacheprovider",
               f"--basetemp={self.basetemp}", f"--hypothesis-seed={self.args.seed}"]
        start = time.monotonic()
        status, output = run_limited(cmd, cwd=self.tree, env=self.env(), timeout=timeout)
        return status, output, time.monotonic() - start

    def evaluate(self, mutant: Mutant) -> None:
        path = self.tree / mutant.file
        original = path.read_text()
        start = time.monotonic()
        try:
            path.write_text(mutant.text)
            ok, output = self.compile()
            if not ok:
                mutant.status = "unbuildable"
                errors = [l for l in output.splitlines() if "error" in l]
                mutant.detail = errors[0].strip() if errors else output.strip()[-200:]
                return
            missing = self.undefined_own_symbols()
            if missing:
                # Links, as a module may, but cannot load: a function the
                # mutant commented out is still called.
                mutant.status = "unbuildable"
                mutant.detail = f"undefined symbol {missing[0]}"
                return
            if self.install_module() == self.pristine_hash:
                mutant.status = "identical"
                return
            status, output, _ = self.run_suite(self.timeout)
            if status is None:
                mutant.status = "timed out"
            elif status == 0:
                mutant.status = "survived"
            elif status == WRONG_MODULE:
                raise SystemExit(f"mutation: the suite did not import the mutant:\n{output[-2000:]}")
            else:
                mutant.status = "killed"
                mutant.detail = first_failure(status, output)
        finally:
            path.write_text(original)
            mutant.seconds = time.monotonic() - start


def first_failure(status: int, output: str) -> str:
    if status < 0:
        return f"interpreter died ({signal.Signals(-status).name})"
    for line in output.splitlines():
        if line.startswith(("FAILED ", "ERROR ")):
            return line.split(" - ")[0]
    if "Fatal Python error" in output or "Segmentation fault" in output:
        return "interpreter died"
    return f"pytest exit {status}"


# ---- the run -----------------------------------------------------------------


class Schedule:
    """Hands out the sample: per file, mutants in seeded order until the
    file's quota of buildable mutants is filled."""

    def __init__(self, candidates: dict[str, list[Mutant]], quota: dict[str, int]) -> None:
        self.lock = threading.Lock()
        self.candidates = candidates
        self.next_index = {f: quota[f] for f in quota}
        self.pending = [m for f in sorted(quota) for m in candidates[f][: quota[f]]]
        self.tried: list[Mutant] = list(self.pending)
        self.short: dict[str, int] = {}
        # Interleave the files so that every worker sees a mix of them.
        random.Random(0).shuffle(self.pending)

    def take(self) -> Mutant | None:
        with self.lock:
            return self.pending.pop() if self.pending else None

    def replace(self, mutant: Mutant) -> None:
        """`mutant` did not build: the file's next candidate takes its place,
        or, once the file has none left, the next one of the file with the
        most mutants that still has some (so the sample keeps its size, and
        which mutants it holds does not depend on timing)."""
        with self.lock:
            f = mutant.file
            if self.next_index[f] >= len(self.candidates[f]):
                self.short[f] = self.short.get(f, 0) + 1
                left = [g for g in self.candidates if self.next_index[g] < len(self.candidates[g])]
                if not left:
                    return
                f = max(left, key=lambda g: (len(self.candidates[g]), g))
            i = self.next_index[f]
            self.next_index[f] = i + 1
            self.pending.append(self.candidates[f][i])
            self.tried.append(self.candidates[f][i])


def rerun_survivors(data: dict, args: argparse.Namespace) -> None:
    """Builds each survivor of an earlier run again and runs the suite as it
    is now against it, in place: a survivor the suite now detects becomes
    killed (or timed out)."""
    survivors = [m for m in data["mutants"] if m["status"] in ("survived", "equivalent")]
    if not survivors:
        return
    mutate = shutil.which("mutate", path=str(Path(args.python).parent)) or shutil.which("mutate")
    args.build = data["build"]
    root = Path(tempfile.mkdtemp(prefix="mutation-rerun-"))
    try:
        texts = {}
        for file in sorted({m["file"] for m in survivors}):
            texts.update({(file, m.index): m.text for m in generate(file, root / "mutants", mutate)})
        workers = [Worker(i, root, tree_files(), args) for i in range(min(args.workers, len(survivors)))]
        with concurrent.futures.ThreadPoolExecutor(len(workers)) as pool:
            list(pool.map(Worker.configure, workers))
        status, output, baseline = workers[0].run_suite(timeout=1800)
        if status != 0:
            raise SystemExit(f"mutation: the unmutated suite does not pass against the {args.build} build")
        for w in workers:
            w.timeout = args.timeout or max(120.0, 4 * baseline)
        queue = list(survivors)
        lock = threading.Lock()

        def work(worker: Worker) -> None:
            while True:
                with lock:
                    if not queue:
                        return
                    m = queue.pop()
                mutant = Mutant(m["file"], m["index"], texts[(m["file"], m["index"])])
                worker.evaluate(mutant)
                print(f"  rerun {args.build} {mutant.status:9} {mutant.file}:{m['line']} {mutant.detail}", flush=True)
                if mutant.status != "survived":
                    m["status"], m["detail"] = mutant.status, mutant.detail

        with concurrent.futures.ThreadPoolExecutor(len(workers)) as pool:
            for future in [pool.submit(work, w) for w in workers]:
                future.result()
    finally:
        shutil.rmtree(root, ignore_errors=True)


def rescore(path: Path, args: argparse.Namespace) -> int:
    """Judges the survivors of an earlier run (its results.json) against the
    equivalence list as it is now, for sources unchanged since the run, and
    prints the figures again; with --rerun, each survivor is first run
    again against the suite as it is now."""
    data = json.loads(path.read_text())
    equivalents = load_equivalents()
    originals: dict[str, str] = {}
    changed = set()
    for m in data["mutants"]:
        if m["file"] not in originals:
            originals[m["file"]] = (REPO / m["file"]).read_text()
        old, _ = changed_lines(m["diff"])
        if old and old not in normalised(originals[m["file"]]):
            changed.add(m["file"])
    if changed:
        raise SystemExit(f"mutation: {', '.join(sorted(changed))} changed since the run; rescoring needs its sources")
    if args.rerun:
        rerun_survivors(data, args)
    counts = dict.fromkeys(("killed", "timed out", "survived", "equivalent", "identical"), 0)
    survivors = []
    for m in data["mutants"]:
        status = m["status"]
        if status == "unbuildable":
            continue
        mutant = Mutant(m["file"], m["index"], "", m["diff"], m["line"])
        if status in ("survived", "equivalent"):
            status = "equivalent" if listed_as(equivalents, mutant, data["build"], originals[m["file"]]) else "survived"
            if status == "survived":
                survivors.append(mutant)
        counts[status] += 1
    detected = counts["killed"] + counts["timed out"]
    differing = detected + counts["survived"] + counts["equivalent"]
    counted = detected + counts["survived"]
    accounted, score = figures(detected, counts["survived"], counts["equivalent"])
    print(f"mutation: {data['build']} build, seed {data['seed']}, sample of {sum(counts.values())}, "
          f"judged by the equivalence list as it is now")
    print(f"mutation: killed {counts['killed']}, timed out {counts['timed out']}, survived {counts['survived']}, "
          f"equivalent {counts['equivalent']} (listed) + {counts['identical']} (identical binary)")
    print(f"mutation: killed or listed: {accounted:.1f} % of the "
          f"{differing} mutants that are not identical binaries ({detected + counts['equivalent']}/{differing})")
    print(f"mutation: mutation score {score:.1f} % of the non-equivalent mutants "
          f"({detected}/{counted})")
    for m in survivors:
        print(f"\n  survived ({data['build']} build) {m.name}, line {m.line}:\n"
              + "\n".join("    " + l for l in m.diff.rstrip("\n").splitlines()))
    return below_targets(data["build"], accounted, score)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", choices=(*BUILDS, "both"), default="both",
                        help="which build to mutate (default both, one after the other)")
    parser.add_argument("--seed", type=int, default=None, help="seed of the sample (default: drawn at random)")
    parser.add_argument("--size", type=int, default=200, help="buildable mutants in the sample (default 200)")
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 4, help="parallel workers (default: one per core)")
    parser.add_argument("--timeout", type=float, default=0, help="seconds per mutant's test run (default: 4 x the unmutated run, at least 120)")
    parser.add_argument("--build-timeout", type=float, default=600)
    parser.add_argument("--python", default=str(REPO / ".venv/bin/python"), help="interpreter with the test extras (default .venv)")
    parser.add_argument("--out", default=str(REPO / "build/mutation"), help="report directory (default build/mutation)")
    parser.add_argument("--only", nargs="*", default=None, help="restrict to these source files (paths relative to the repository)")
    parser.add_argument("--rescore", type=Path, default=None, metavar="RESULTS_JSON",
                        help="judge an earlier run's survivors by the equivalence list as it is now, and print its figures")
    parser.add_argument("--rerun", action="store_true",
                        help="with --rescore: first run each survivor again against the suite as it is now")
    args = parser.parse_args()
    if args.rescore is not None:
        args.python = str(Path(os.path.abspath(args.python)))
        return rescore(args.rescore, args)
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1, 10**6)
    # Keep the venv's own path (not its symlink's target): it is what makes the
    # interpreter find the venv's packages.
    args.python = str(Path(os.path.abspath(args.python)))
    builds = list(BUILDS) if args.build == "both" else [args.build]
    print(f"mutation: seed {args.seed} (rerun this sample with --seed {args.seed}); builds: {', '.join(builds)}",
          flush=True)
    equivalents = load_equivalents()

    mutate = shutil.which("mutate", path=str(Path(args.python).parent)) or shutil.which("mutate")
    if mutate is None:
        raise SystemExit("mutation: universalmutator's `mutate` not found (pip install universalmutator)")
    try:
        from importlib.metadata import version

        tool = f"universalmutator {version('universalmutator')}"
    except Exception:
        tool = "universalmutator"

    files = source_files()
    if args.only:
        files = [f for f in files if f in set(args.only)]
    root = Path(tempfile.mkdtemp(prefix="mutation-"))
    status = 0
    try:
        generated = root / "mutants"
        with concurrent.futures.ThreadPoolExecutor(min(args.workers, len(files) or 1)) as pool:
            made = dict(zip(files, pool.map(lambda f: generate(f, generated, mutate), files)))
        originals = {f: (REPO / f).read_text() for f in files}
        stale = stale_equivalents(equivalents, made, originals)
        for e in stale:
            print(f"mutation: {e.describe()} of tools/mutation/equivalent.toml matches no mutant of the "
                  f"current sources: remove it", flush=True)
        counts = {f: len(m) for f, m in made.items()}
        quota = quotas(counts, args.size)
        tree = tree_files()
        for build in builds:
            build_args = argparse.Namespace(**vars(args))
            build_args.build = build
            started = time.monotonic()
            # The same sample for every build: fresh copies of the mutants,
            # in the seeded order of each file.
            candidates = {}
            for f, mutants in made.items():
                order = [dataclasses.replace(m) for m in mutants]
                random.Random(f"{args.seed}:{f}").shuffle(order)
                candidates[f] = order
            print(f"mutation: {build} build: {tool}: {sum(counts.values())} mutants of {len(files)} files; "
                  f"sample of {sum(quota.values())} (seed {args.seed}), {args.workers} workers", flush=True)
            schedule, baseline = run_build(build_args, root / build, tree, candidates, quota, originals)
            elapsed = time.monotonic() - started
            out = Path(args.out) / build
            out.mkdir(parents=True, exist_ok=True)
            figures = write_report(out, schedule, build_args, tool, counts, quota, baseline, elapsed, equivalents,
                                   stale, originals)
            status = max(status, below_targets(build, *figures))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return status


def run_build(args, root: Path, tree: list[str], candidates, quota, originals) -> tuple[Schedule, float]:
    """Builds and tests the sample against one build; the schedule holds
    every mutant tried, with its outcome."""
    # Every worker gets its copy and its build; the first one also runs
    # the unmutated suite, which must pass and which sets the timeout.
    workers = [Worker(i, root, tree, args) for i in range(args.workers)]
    with concurrent.futures.ThreadPoolExecutor(args.workers) as pool:
        list(pool.map(Worker.configure, workers))
    status, output, baseline = workers[0].run_suite(timeout=1800)
    if status != 0:
        print(output[-4000:])
        raise SystemExit(f"mutation: the unmutated suite does not pass against the {args.build} build (exit {status})")
    timeout = args.timeout or max(120.0, 4 * baseline)
    for w in workers:
        w.timeout = timeout
    args.effective_timeout = timeout
    print(f"mutation: {args.build} build: unmutated suite passes in {baseline:.0f} s; "
          f"timeout per mutant {timeout:.0f} s", flush=True)

    schedule = Schedule(candidates, quota)
    done = 0
    done_lock = threading.Lock()
    total = sum(quota.values())

    def work(worker: Worker) -> None:
        nonlocal done
        while (mutant := schedule.take()) is not None:
            describe(mutant, originals[mutant.file])
            worker.evaluate(mutant)
            if mutant.status == "unbuildable":
                schedule.replace(mutant)
                continue
            with done_lock:
                done += 1
                print(f"  [{done:3}/{total}] {args.build} {mutant.status:9} {mutant.file}:{mutant.line} "
                      f"({mutant.seconds:.0f} s) {mutant.detail}", flush=True)
                if mutant.status == "survived":
                    # At once, so that a run stopped early still shows what it found.
                    print(textwrap.indent(mutant.diff, "      "), flush=True)

    with concurrent.futures.ThreadPoolExecutor(args.workers) as pool:
        for future in [pool.submit(work, w) for w in workers]:
            future.result()
    return schedule, baseline


def write_report(out: Path, schedule: Schedule, args, tool, counts, quota, baseline, elapsed,
                 equivalents: list[Equivalent], stale: list[Equivalent], originals: dict[str, str]) -> None:
    mutants = sorted(schedule.tried, key=lambda m: (m.file, m.line, m.index))
    killed_but_listed = []
    for m in mutants:
        entry = listed_as(equivalents, m, args.build, originals[m.file]) if m.diff else None
        if entry is None:
            continue
        if m.status == "survived":
            m.status, m.equivalent_reason = "equivalent", f"{entry.kind}: {entry.reason}"
        elif m.status in ("killed", "timed out"):
            killed_but_listed.append((m, entry))
    by = {s: [m for m in mutants if m.status == s] for s in
          ("killed", "timed out", "survived", "equivalent", "identical", "unbuildable")}
    sample = [m for m in mutants if m.status != "unbuildable"]
    differing = [m for m in sample if m.status != "identical"]
    detected = len(by["killed"]) + len(by["timed out"])
    counted = detected + len(by["survived"])
    accounted, score = figures(detected, len(by["survived"]), len(by["equivalent"]))
    raw = 100.0 * detected / len(sample) if sample else 100.0

    summary = [
        f"{args.build} build, seed {args.seed}, sample of {len(sample)} buildable mutants "
        f"({len(by['unbuildable'])} unbuildable ones replaced), {args.workers} workers, "
        f"timeout {args.effective_timeout:.0f} s per mutant",
        f"run time {elapsed / 60:.1f} min (unmutated suite {baseline:.0f} s)",
        f"killed {len(by['killed'])}, timed out {len(by['timed out'])}, survived {len(by['survived'])}, "
        f"equivalent {len(by['equivalent'])} (listed) + {len(by['identical'])} (identical binary)",
        f"killed or listed: {accounted:.1f} % of the {len(differing)} mutants that are not identical binaries "
        f"({detected + len(by['equivalent'])}/{len(differing)})",
        f"mutation score {score:.1f} % of the non-equivalent mutants ({detected}/{counted}); "
        f"{raw:.1f} % of the whole sample",
    ]
    short = {f: n for f, n in schedule.short.items() if n}
    if short:
        summary.append("files with fewer buildable mutants than their quota (made up from the largest file): "
                       + ", ".join(f"{f} ({n})" for f, n in sorted(short.items())))
    for m, e in killed_but_listed:
        if e.diff is not None or (e.line is not None and e.to is not None):
            summary.append(f"{e.describe()} is listed as equivalent, but the suite killed {m.name}: "
                           "remove the entry")
        else:
            # An entry of many mutants: its claim must hold for each; the
            # suite caught one, which the claim got wrong (or an assert of
            # the mutation build caught a change the shipped build drops).
            summary.append(f"{e.describe()} also matches {m.name}, which the suite killed: check that its "
                           "claim holds for that mutant, or narrow the entry")
    for e in stale:
        summary.append(f"{e.describe()} matches no mutant of the current sources: remove the entry")

    lines = ["# Mutation testing of src/graph", "", f"Tool: {tool}, all mutants of every file, "
             "sampled per file with the seed; a mutant that does not build is replaced by the "
             "file's next one.", ""]
    lines += [f"- {s}" for s in summary]
    lines += ["", "| file | mutants | sample | killed | timed out | survived | equivalent | identical | unbuildable |",
              "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]
    for f in sorted(counts):
        mine = [m for m in mutants if m.file == f]
        c = {s: sum(m.status == s for m in mine) for s in by}
        lines.append(f"| {f} | {counts[f]} | {sum(m.status != 'unbuildable' for m in mine)} | {c['killed']} | "
                     f"{c['timed out']} | {c['survived']} | {c['equivalent']} | {c['identical']} | {c['unbuildable']} |")

    def section(title: str, items: list[Mutant], with_diff: bool, extra=lambda m: "") -> None:
        lines.extend(["", f"## {title} ({len(items)})", ""])
        for m in items:
            lines.append(f"### {m.name}, line {m.line}{extra(m)}")
            if with_diff:
                lines.extend(["", "```diff", m.diff.rstrip("\n"), "```", ""])

    section("Survived", by["survived"], True)
    section("Equivalent (listed in tools/mutation/equivalent.toml)", by["equivalent"], True,
            lambda m: f": {m.equivalent_reason}")
    section("Timed out", by["timed out"], True)
    section("Identical binary", by["identical"], True)
    lines.extend(["", f"## Killed ({len(by['killed'])})", ""])
    lines.extend(f"- {m.name}, line {m.line}: {m.detail}" for m in by["killed"])
    lines.extend(["", f"## Unbuildable ({len(by['unbuildable'])})", ""])
    lines.extend(f"- {m.name}, line {m.line}" for m in by["unbuildable"])
    (out / "report.md").write_text("\n".join(lines) + "\n")
    (out / "results.json").write_text(json.dumps(
        {"build": args.build, "seed": args.seed, "size": len(sample), "tool": tool, "seconds": round(elapsed),
         "score": round(score, 2), "killed_or_listed": round(accounted, 2), "mutants": [
             {k: v for k, v in dataclasses.asdict(m).items() if k != "text"} for m in mutants]},
        indent=1) + "\n")

    print("mutation: " + "\nmutation: ".join(summary))
    for m in by["survived"]:
        print(f"\n  survived ({args.build} build) {m.name}, line {m.line}:\n"
              + "\n".join("    " + l for l in m.diff.rstrip("\n").splitlines()))
    print(f"mutation: report in {out / 'report.md'}", flush=True)
    return accounted, score


def figures(detected: int, survived: int, equivalent: int) -> tuple[float, float]:
    """The two figures of a sample (identical binaries left out): the
    killed-or-listed share of the mutants, and the score (killed share) of
    the non-equivalent ones; 100 % of nothing."""
    differing = detected + survived + equivalent
    counted = detected + survived
    return (100.0 * (detected + equivalent) / differing if differing else 100.0,
            100.0 * detected / counted if counted else 100.0)


def below_targets(build: str, accounted: float, score: float) -> int:
    """1 (and says so) when a build's figures miss the targets, else 0."""
    if accounted >= TARGET_KILLED_OR_LISTED and score >= TARGET_SCORE:
        return 0
    print(f"mutation: the {build} build is below the targets (killed or listed {accounted:.1f} % against "
          f"{TARGET_KILLED_OR_LISTED:.0f} %, score {score:.1f} % against {TARGET_SCORE:.0f} %)", flush=True)
    return 1


if __name__ == "__main__":
    sys.exit(main())
