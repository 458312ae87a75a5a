"""Seeded generator of COBOL-shaped flow graphs, in a model-neutral form.

A `Program` holds plain strings and tuples only; `flavours.build` turns it
into the model objects of one flavour. Everything is drawn from a
`random.Random(seed)`, so a (size, seed) pair always gives the same program.

The shape follows what a statement scanner produces for a batch COBOL
program:

- paragraphs in source order, named like "P00017-POST-LEDGER" (exact `str`),
  with an "-EXIT" paragraph closing some of the PERFORM THRU ranges;
- 15 to 25 % of the paragraphs end in a terminator: most with an
  unconditional GO TO (an explicit edge), the rest with STOP RUN or GOBACK;
- PERFORM edges, a quarter of them PERFORM THRU with a range of 2 to 6
  consecutive paragraphs (target included, as the scanner lists them);
  conditional GO TO and GO TO DEPENDING ON edges; now and then a SORT input or
  output procedure range and an ALTER;
- a few external edges whose kinds are not internal (CALL to another
  program, EXIT PROGRAM), which reachability must skip;
- one to three branch decisions in every paragraph;
- one entry point (the first paragraph) or a few (ENTRY points further down).

Most transfers go forward a short way, as in top-down structured code; one in
four goes anywhere in the program (shared utility paragraphs, loops back).
The same `str` objects are used for a name wherever it appears, as a scanner
resolving names through its symbol table would hand them out.
"""

from __future__ import annotations

import math
import random
import statistics
from dataclasses import dataclass, field

__all__ = ["Program", "generate", "fall_through_pairs", "portfolio", "SIZES"]

#: The program sizes (paragraph counts) of the single-program benchmarks.
SIZES = (10**3, 10**4, 10**5, 10**6)

_VERBS = (
    "POST", "READ", "WRITE", "CHECK", "CALC", "INIT", "OPEN", "CLOSE", "EDIT",
    "FORMAT", "LOAD", "SAVE", "VALIDATE", "PRINT", "UPDATE", "MOVE", "SORT",
    "MERGE", "BUILD", "CLEAR", "ROUND", "ACCUM", "SELECT", "PROCESS",
)
_NOUNS = (
    "LEDGER", "ACCOUNT", "CUSTOMER", "TOTALS", "HEADER", "DETAIL", "RECORD",
    "BALANCE", "REPORT", "MASTER", "TABLE", "INPUT", "OUTPUT", "TRAILER",
    "INVOICE", "PAYMENT", "RATES", "BRANCH", "CONTROL", "SUMMARY", "ERROR",
    "DATES", "INTEREST", "AUDIT",
)
_BRANCH_KINDS = ("IF",) * 7 + ("EVALUATE",) * 2 + ("SEARCH",)


@dataclass
class Program:
    """One generated program, model-neutral."""

    names: list[str]
    #: Names of the paragraphs that end in a terminator, in source order.
    terminating: list[str]
    #: Explicit edges in scan order: (source, target, kind, range members);
    #: kind is the name of a `FlowEdgeType` member.
    edges: list[tuple[str, str, str, tuple[str, ...]]]
    #: Branch decisions in scan order: (parent paragraph, kind).
    branches: list[tuple[str, str]]
    entry_points: list[str]
    #: Source line of each paragraph's header, parallel to `names`.
    lines: list[int] = field(default_factory=list)
    #: Section of each paragraph (None outside sections), parallel to `names`.
    sections: list[str | None] = field(default_factory=list)

    def __len__(self) -> int:
        return len(self.names)


def fall_through_pairs(program: Program) -> list[tuple[str, str]]:
    """The (source, target) pairs that the fall-through pass must append.

    Every generated paragraph has a node, so only terminators break the chain.
    """
    ends = set(program.terminating)
    names = program.names
    return [(names[i], names[i + 1]) for i in range(len(names) - 1) if names[i] not in ends]


def _target(rnd, expo, i: int, n: int) -> int:
    """A paragraph index a transfer from paragraph i goes to."""
    if rnd() < 0.75:
        # Forward a short way: an exponential offset, mean about 20.
        t = i + 1 + int(expo(0.05))
        if t < n:
            return t
    return int(rnd() * n)


def generate(size: int, seed: int = 1) -> Program:
    """A program of `size` paragraphs (size >= 1)."""
    if size < 1:
        raise ValueError("a program has at least one paragraph")
    rng = random.Random(f"wendlestock-bench:{size}:{seed}")
    # Bound methods and int(rnd() * k) in place of choice/randint: the
    # generator takes seconds at a million paragraphs, not a minute.
    rnd = rng.random
    expo = rng.expovariate
    n = size
    width = max(5, len(str(n - 1)))
    verbs, nouns, kinds = _VERBS, _NOUNS, _BRANCH_KINDS

    # Names. Some paragraphs are the "-EXIT" paragraph closing the one before.
    names: list[str] = []
    previous_exit = True
    for i in range(n):
        if not previous_exit and rnd() < 0.12:
            previous_exit = True
            base = names[i - 1].split("-", 1)[1]
            names.append(f"P{i:0{width}d}-{base}-EXIT")
        else:
            previous_exit = False
            verb = verbs[int(rnd() * len(verbs))]
            noun = nouns[int(rnd() * len(nouns))]
            names.append(f"P{i:0{width}d}-{verb}-{noun}")

    # Sections of a few hundred paragraphs, as large programs have them.
    sections: list[str | None] = []
    section = None
    for i in range(n):
        if i % 400 == 0 and n > 400:
            section = f"S{i // 400:04d}-SECTION"
        sections.append(section)

    # Terminators: an exact share drawn once per program.
    share = rng.uniform(0.15, 0.25)
    count = round(share * n)
    ends = sorted(rng.sample(range(n), count)) if count else []
    ends_set = set(ends)

    edges: list[tuple[str, str, str, tuple[str, ...]]] = []
    branches: list[tuple[str, str]] = []
    lines: list[int] = []
    add_edge = edges.append
    add_branch = branches.append
    line = 1
    for i in range(n):
        source = names[i]
        lines.append(line)
        statements = 1
        for _ in range(1 + int(rnd() * 3)):
            add_branch((source, kinds[int(rnd() * len(kinds))]))
        # PERFORM and PERFORM THRU.
        r = rnd()
        performs = 0 if r < 0.35 else 1 if r < 0.70 else 2 if r < 0.90 else 3
        for _ in range(performs):
            t = _target(rnd, expo, i, n)
            if rnd() < 0.25 and n >= 2:
                m = 2 + int(rnd() * 5)
                t = max(0, min(t, n - m))
                add_edge((source, names[t], "PERFORM_THRU", tuple(names[t : t + m])))
            else:
                add_edge((source, names[t], "PERFORM", ()))
            statements += 1
        # Conditional GO TO inside a branch; GO TO DEPENDING ON.
        if rnd() < 0.10:
            add_edge((source, names[_target(rnd, expo, i, n)], "GO_TO", ()))
            statements += 1
        if rnd() < 0.02:
            for _ in range(2 + int(rnd() * 4)):
                add_edge((source, names[_target(rnd, expo, i, n)], "GO_TO_DEPENDING", ()))
            statements += 1
        # SORT ... INPUT/OUTPUT PROCEDURE IS A THRU B; ALTER.
        if rnd() < 0.005:
            m = 1 + int(rnd() * 3)
            t = max(0, min(_target(rnd, expo, i, n), n - m))
            add_edge((source, names[t], "SORT_PROCEDURE", tuple(names[t : t + m])))
            statements += 1
        if rnd() < 0.002:
            add_edge((source, names[_target(rnd, expo, i, n)], "ALTER", ()))
            statements += 1
        # CALL another program: leaves this graph.
        if rnd() < 0.03:
            add_edge((source, f"SUBPG{int(rnd() * 100):03d}", "CALL", ()))
            statements += 1
        # The terminator, last statement of the paragraph.
        if i in ends_set:
            if rnd() < 0.65:
                add_edge((source, names[_target(rnd, expo, i, n)], "GO_TO", ()))
            elif rnd() < 0.3:
                add_edge((source, source, "EXIT_PROGRAM", ()))
            statements += 1
        line += statements * (2 + int(rnd() * 5)) + 1

    entries = [names[0]]
    if n > 50:
        for _ in range(rng.choice((0, 0, 1, 2))):
            entries.append(names[rng.randrange(n)])

    return Program(
        names=names,
        terminating=[names[i] for i in ends],
        edges=edges,
        branches=branches,
        entry_points=entries,
        lines=lines,
        sections=sections,
    )


def portfolio(count: int = 1000, seed: int = 1, *, median: int = 11, largest: int = 800) -> list[Program]:
    """`count` small programs with a skewed (log-normal) size distribution.

    Sizes have the given median; the largest program is exactly `largest`
    paragraphs and none is larger. Programs are drawn with their own seeds.
    """
    rng = random.Random(f"wendlestock-portfolio:{count}:{seed}")
    # Evenly spaced quantiles of the distribution, so that the median and the
    # shape do not depend on the luck of the draw; then shuffled.
    normal = statistics.NormalDist(math.log(median), 1.2)
    sizes = [
        min(largest, max(2, round(math.exp(normal.inv_cdf((k + 0.5) / count)))))
        for k in range(count)
    ]
    if sizes:
        sizes[-1] = largest
    rng.shuffle(sizes)
    return [generate(size, seed=seed * 100_003 + k) for k, size in enumerate(sizes)]


def describe(program: Program) -> str:
    """A one-line summary, for the benchmark's header."""
    kinds: dict[str, int] = {}
    for _, _, kind, _ in program.edges:
        kinds[kind] = kinds.get(kind, 0) + 1
    return (
        f"{len(program.names)} paragraphs, {len(program.terminating)} terminating "
        f"({len(program.terminating) / len(program.names):.0%}), {len(program.edges)} explicit edges "
        f"({', '.join(f'{k} {v}' for k, v in sorted(kinds.items()))}), "
        f"{len(program.branches)} branches, {len(program.entry_points)} entry point(s)"
    )


if __name__ == "__main__":
    import sys

    for size in (int(a) for a in sys.argv[1:] or ["1000"]):
        print(describe(generate(size)))
    progs = portfolio()
    sizes = sorted(len(p) for p in progs)
    print(
        f"portfolio: {len(progs)} programs, median {statistics.median(sizes)}, "
        f"largest {sizes[-1]}, {sum(sizes)} paragraphs in all"
    )
