"""Wall-time benchmark of the three passes: native module against pure Python.

For every flavour (flavours.py) and program size (generate.py), each pass is
timed side by side with its pure-Python statement in tests/reference.py, in
the same process, interleaved (native, pure, native, pure, ...), with the
garbage collector off and every input built before the clock starts; the
fall-through pass gets a fresh copy of the explicit edge list for every run,
made outside the timed region. Reachability is also timed with networkx, the
library a user would otherwise reach for: building a DiGraph with the same
neighbour rule, plus the search from the entry points, plus the result list.
The outcomes of all contestants are checked against each other and against
the generator's expectation: in an untimed first round (which also warms the
interpreter's specialisations up) below 10^6 paragraphs, in the first timed
round at 10^6, where one round takes the better part of a minute here.

Peak memory comes from that untimed first round, run under tracemalloc (so
never from a timed run): the peak of traced memory during one call above
what was traced when the call began, which counts what the call allocates
and (for fall-through) keeps, and nothing of the input graph. Both the
module and the pure-Python version allocate only Python objects, which
tracemalloc sees. By default memory is measured up to 10^5 paragraphs; it
grows linearly with the size.

The portfolio benchmark runs all three passes, in order, over each of about
a thousand small programs, timed as one end-to-end loop.

The small workloads (corpus.py, workloads.py) give the time per call: the
worked example, each pass alone in a loop of calls on fresh inputs and the
three in order; the real programs of ../shared/corpus/graphs.jsonl, each
pass alone over every program and the three in order on each. Every round
times the bare loop, the module and the pure-Python version once each, on
inputs built just before; the bare loop's median is subtracted.

    .venv/bin/python bench/run.py                 # the full run
    .venv/bin/python bench/run.py --short         # 10^3 to 10^5, 5 rounds: about a minute
    .venv/bin/python bench/run.py --quick         # a smoke run, seconds
    .venv/bin/python bench/run.py --sizes 1e3,1e5 --flavours slots,simple
    .venv/bin/python bench/run.py --workload worked,corpus --sample 200 --sample-seed 2

Ratios are pure/native and networkx/native: above 1 means the module is
faster.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import gc
import os
import platform
import statistics
import sys
import time
import tracemalloc
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(1, str(HERE.parent / "tests"))

import corpus  # noqa: E402
import flavours  # noqa: E402
import generate  # noqa: E402
import reference  # noqa: E402
import workloads  # noqa: E402

from wendlestock.analysis.program_flow import graph  # noqa: E402

try:
    import networkx as nx
except ImportError:  # the table then has no networkx column
    nx = None

PASSES = ("fall-through", "convergence", "reachability")
MIB = 1024 * 1024


def nx_unreachable(nodes, edges, ordered_procedures, entry_points, internal):
    """find_unreachable_nodes written the way a networkx user would write it."""
    g = nx.DiGraph()
    g.add_nodes_from(nodes)

    def neighbour_pairs():
        for edge in edges:
            if edge.edge_type in internal:
                source = edge.source
                if source in nodes:
                    target = edge.target
                    if target in nodes:
                        yield source, target
                    for member in edge.range_members:
                        if member in nodes:
                            yield source, member

    g.add_edges_from(neighbour_pairs())
    reachable = set()
    for entry in entry_points:
        # A node already reached has all its descendants reached as well.
        if entry in g and entry not in reachable:
            reachable.add(entry)
            reachable |= nx.descendants(g, entry)
    return [name for name in ordered_procedures if name not in reachable]


def default_repeats(size: int) -> tuple[int, int]:
    """Timed rounds by program size: (native and pure, networkx)."""
    if size <= 1_000:
        return 41, 41
    if size <= 10_000:
        return 21, 21
    if size <= 100_000:
        return 7, 7
    # A round at a million paragraphs takes the better part of a minute here.
    return 3, 1


def contestants(pass_name: str, g: flavours.Graph):
    """[(label, function, make_args)] for one pass; make_args runs untimed."""
    if pass_name == "fall-through":
        make = g.fall_through_args
        return [
            ("native", graph.build_fall_through_edges, make),
            ("pure", reference.build_fall_through_edges, make),
        ]
    if pass_name == "convergence":
        make = g.convergence_args
        return [
            ("native", graph.compute_convergence_nodes, make),
            ("pure", reference.compute_convergence_nodes, make),
        ]
    make = g.reachability_args
    found = [
        ("native", graph.find_unreachable_nodes, make),
        ("pure", reference.find_unreachable_nodes, make),
    ]
    if nx is not None:
        internal = g.flavour.INTERNAL_EDGE_TYPES
        found.append(("networkx", lambda *a: nx_unreachable(*a, internal), make))
    return found


def outcome(pass_name: str, g: flavours.Graph, args, result):
    """What a call produced, in a form two implementations can be compared by."""
    if pass_name == "fall-through":
        added = args[1][len(g.explicit_edges) :]
        # The edge's type too: it shows that the flavour's FlowEdge built it.
        return [(e.source, e.target, e.edge_type, e.location, type(e)) for e in added]
    if pass_name == "convergence":
        return [bn.convergence_node for bn in g.branch_nodes]
    return result


def reset(pass_name: str, g: flavours.Graph) -> None:
    """Undoes the visible effect of an earlier convergence run (untimed)."""
    if pass_name == "convergence":
        for bn in g.branch_nodes:
            bn.convergence_node = "?"


def verify(pass_name: str, g: flavours.Graph, seen: dict) -> int | None:
    """Raises AssertionError unless every contestant produced the same, right
    outcome; returns the number of unreachable names for reachability."""
    labels = list(seen)
    first = seen[labels[0]]
    for label in labels[1:]:
        if seen[label] != first:
            raise AssertionError(f"{pass_name}: {label} disagrees with {labels[0]}")
    if pass_name == "fall-through":
        fall = g.flavour.FlowEdgeType.FALL_THROUGH
        kind = type(g.explicit_edges[0]) if g.explicit_edges else None
        expected = [(s, t, fall, kind) for s, t in g.expected_fall_through]
        if [(x[0], x[1], x[2], x[4] if kind else None) for x in first] != expected:
            raise AssertionError("fall-through: the edges differ from the generator's")
    elif pass_name == "convergence":
        if first != g.expected_convergence:
            raise AssertionError("convergence: the nodes differ from the generator's")
    else:
        return len(first)
    return None


def untimed_round(pass_name: str, g: flavours.Graph, entries, memory: bool):
    """Runs each contestant once, untimed, and records what it produced; with
    `memory`, under tracemalloc, the peak each call allocates above what was
    traced when it began. The round also warms the interpreter up.

    Returns (peak bytes by label, outcome by label).
    """
    seen = {}
    peaks = {}
    gc.collect()
    gc.disable()
    if memory:
        tracemalloc.start()
    try:
        for label, fn, make in entries:
            reset(pass_name, g)
            args = make()
            if memory:
                tracemalloc.reset_peak()
                start = tracemalloc.get_traced_memory()[0]
            result = fn(*args)
            if memory:
                peaks[label] = tracemalloc.get_traced_memory()[1] - start
            seen[label] = outcome(pass_name, g, args, result)
            del args, result
    finally:
        if memory:
            tracemalloc.stop()
        gc.enable()
    return peaks, seen


def time_pass(pass_name: str, g: flavours.Graph, entries, repeats: int, limits: dict[str, int], record: bool):
    """Seconds of each run, interleaved: every contestant once per round.

    A contestant named in `limits` runs in that many rounds only (the first
    ones). With `record`, the outcomes of the first round are kept for
    `verify` (taken outside the timed region). Returns (times, outcomes).
    """
    times = {label: [] for label, _, _ in entries}
    seen = {}
    clock = time.perf_counter_ns
    gc.collect()
    gc.disable()
    try:
        for r in range(repeats):
            for label, fn, make in entries:
                if r >= limits.get(label, repeats):
                    continue
                if record and r == 0:
                    reset(pass_name, g)
                args = make()
                t0 = clock()
                result = fn(*args)
                t1 = clock()
                times[label].append((t1 - t0) / 1e9)
                if record and r == 0:
                    seen[label] = outcome(pass_name, g, args, result)
                del args, result
    finally:
        gc.enable()
    return times, seen


@contextlib.contextmanager
def gc_off():
    """The collector off while millions of acyclic objects are made."""
    gc.disable()
    try:
        yield
    finally:
        gc.enable()


def run_portfolio(flavour, programs, repeats: int, memory: bool) -> dict:
    with gc_off():
        graphs = [flavours.build(flavour, p) for p in programs]
    impls = {
        "native": (graph.build_fall_through_edges, graph.compute_convergence_nodes, graph.find_unreachable_nodes),
        "pure": (
            reference.build_fall_through_edges,
            reference.compute_convergence_nodes,
            reference.find_unreachable_nodes,
        ),
    }

    def one_run(fns, lists):
        fall_through, convergence, unreachable = fns
        out = []
        for g, edges in zip(graphs, lists):
            fall_through(g.nodes, edges, g.ordered_procedures, g.terminating_paragraphs)
            convergence(edges, g.branch_nodes)
            out.append(unreachable(g.nodes, edges, g.ordered_procedures, g.entry_points))
        return out

    # Agreement (and warm-up).
    results = {}
    for label, fns in impls.items():
        for g in graphs:
            for bn in g.branch_nodes:
                bn.convergence_node = "?"
        lists = [list(g.explicit_edges) for g in graphs]
        unreachable = one_run(fns, lists)
        converged = [[bn.convergence_node for bn in g.branch_nodes] for g in graphs]
        added = [[(e.source, e.target) for e in edges[len(g.explicit_edges) :]] for g, edges in zip(graphs, lists)]
        results[label] = (unreachable, converged, added)
    if results["native"] != results["pure"]:
        raise AssertionError("portfolio: native and pure disagree")
    for g, added in zip(graphs, results["native"][2]):
        if added != g.expected_fall_through:
            raise AssertionError("portfolio: fall-through edges differ from the generator's")

    times = {label: [] for label in impls}
    clock = time.perf_counter_ns
    gc.collect()
    gc.disable()
    try:
        for _ in range(repeats):
            for label, fns in impls.items():
                lists = [list(g.explicit_edges) for g in graphs]
                t0 = clock()
                out = one_run(fns, lists)
                t1 = clock()
                times[label].append((t1 - t0) / 1e9)
                del lists, out
    finally:
        gc.enable()
    peaks = {}
    if memory:
        gc.disable()
        tracemalloc.start()
        try:
            for label, fns in impls.items():
                lists = [list(g.explicit_edges) for g in graphs]
                tracemalloc.reset_peak()
                start = tracemalloc.get_traced_memory()[0]
                out = one_run(fns, lists)
                peaks[label] = tracemalloc.get_traced_memory()[1] - start
                del lists, out
        finally:
            tracemalloc.stop()
            gc.enable()
    return {"times": times, "peaks": peaks}


# --- the small workloads: the worked example and the real programs -----------


def time_loops(entries, repeats: int) -> dict[str, list[float]]:
    """Seconds per call of each entry, one sample per round, rounds interleaved.

    entries: [(label, loop, make_inputs, functions, calls)]; make_inputs runs
    untimed and gives the list the loop iterates over; a label "loop" is the
    loop with an empty body, whose median the caller subtracts.
    """
    times = {label: [] for label, *_ in entries}
    clock = time.perf_counter_ns
    gc.collect()
    gc.disable()
    try:
        for _ in range(repeats):
            for label, loop, make, fns, calls in entries:
                inputs = make()
                t0 = clock()
                loop(inputs, *fns)
                t1 = clock()
                times[label].append((t1 - t0) / 1e9 / calls)
                del inputs
    finally:
        gc.enable()
    return times


def check_programs(flavour, records, what: str) -> None:
    """Native and pure agree on every program, all three passes in order."""
    impls = workloads.implementations()
    for record in records:
        outcomes = [workloads.program_outcome(fns, corpus.build(flavour, record)) for fns in impls.values()]
        if outcomes[0] != outcomes[1]:
            raise AssertionError(f"{what}: native and pure disagree on {record['program']}")


def run_small(flavour, records, calls_per_record: int, repeats: int) -> dict[str, dict[str, list[float]]]:
    """{pass or "all": {"native"|"pure": seconds per call, per round}}.

    Each pass alone is a loop over fresh inputs: every record `calls_per_record`
    times (the worked example: thousands of times; the corpus: each program
    once); "all" runs the three passes in order on each. The cost of the bare
    loop is subtracted.
    """
    impls = workloads.implementations()
    check_programs(flavour, records, "small workload")
    out = {}
    for index, pass_name in enumerate(workloads.PASSES + ("all",)):
        def make(pass_name=pass_name):
            return [workloads.pass_inputs(pass_name, corpus.build(flavour, r, reference.build_fall_through_edges))
                    for r in records for _ in range(calls_per_record)]

        calls = len(records) * calls_per_record
        entries = [("loop", workloads.compile_loop(pass_name, empty=True), make, (None,), calls)]
        for impl, fns in impls.items():
            chosen = fns if pass_name == "all" else (fns[index],)
            entries.append((impl, workloads.compile_loop(pass_name), make, chosen, calls))
        time_loops(entries, 1)  # warm-up
        times = time_loops(entries, repeats)
        bare = statistics.median(times.pop("loop"))
        out[pass_name] = {impl: [t - bare for t in v] for impl, v in times.items()}
    return out


def small_row(workload: str, flavour: str, pass_name: str, times: dict, unit: float) -> dict:
    med = {k: statistics.median(v) for k, v in times.items()}
    spread = 0.0
    for label in ("native", "pure"):
        v = sorted(times[label])
        if len(v) >= 2:
            q = statistics.quantiles(v, n=4)
            spread = max(spread, (q[2] - q[0]) / med[label])
    return {"workload": workload, "flavour": flavour, "pass": pass_name,
            "native_us": med["native"] * unit, "pure_us": med["pure"] * unit,
            "ratio": med["pure"] / med["native"], "spread": spread}


SMALL_HEAD = f"{'workload':<8} {'flavour':<10} {'pass':<13} {'native us':>10} {'pure us':>10} {'pure/nat':>8} {'spread':>7}"


def fmt_small(r: dict) -> str:
    return (f"{r['workload']:<8} {r['flavour']:<10} {r['pass']:<13} {r['native_us']:>10.2f} {r['pure_us']:>10.2f}"
            f" {r['ratio']:>8.2f} {r['spread']:>6.0%}")


# --- output -----------------------------------------------------------------


def fmt_ms(seconds: float | None) -> str:
    if seconds is None:
        return "-"
    ms = seconds * 1e3
    if ms >= 100:
        return f"{ms:.0f}"
    if ms >= 10:
        return f"{ms:.1f}"
    if ms >= 1:
        return f"{ms:.2f}"
    return f"{ms:.3f}"


def fmt_ratio(num: float | None, den: float | None) -> str:
    if num is None or den is None or den == 0:
        return "-"
    return f"{num / den:.2f}"


def fmt_mib(b: float | None) -> str:
    if b is None:
        return "-"
    return f"{b / MIB:.2f}" if b < 10 * MIB else f"{b / MIB:.1f}"


def fmt_size(n: int) -> str:
    exp = len(str(n)) - 1
    return f"10^{exp}" if n == 10**exp else str(n)


HEAD = (
    f"{'flavour':<10} {'size':>6} {'pass':<13} {'native ms':>10} {'pure ms':>10} {'pure/nat':>8}"
    f" {'nx ms':>9} {'nx/nat':>7} | {'MiB nat':>8} {'MiB pure':>8} {'MiB nx':>8} {'spread':>7}"
)


def row(flavour: str, size: str, pass_name: str, times: dict, peaks: dict) -> str:
    med = {k: statistics.median(v) for k, v in times.items()}
    nat, pure, netx = med.get("native"), med.get("pure"), med.get("networkx")
    # Spread: the larger relative interquartile range of native and pure.
    spread = 0.0
    for label in ("native", "pure"):
        v = sorted(times[label])
        if len(v) >= 2:
            q = statistics.quantiles(v, n=4)
            spread = max(spread, (q[2] - q[0]) / med[label])
    return (
        f"{flavour:<10} {size:>6} {pass_name:<13} {fmt_ms(nat):>10} {fmt_ms(pure):>10} {fmt_ratio(pure, nat):>8}"
        f" {fmt_ms(netx):>9} {fmt_ratio(netx, nat):>7} | {fmt_mib(peaks.get('native')):>8}"
        f" {fmt_mib(peaks.get('pure')):>8} {fmt_mib(peaks.get('networkx')):>8} {spread:>6.0%}"
    )


def parse_sizes(text: str) -> list[int]:
    return [int(float(part)) for part in text.replace(" ", ",").split(",") if part]


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sizes", type=parse_sizes, help="paragraph counts, e.g. 1e3,1e4 (default 1e3,1e4,1e5,1e6)")
    ap.add_argument("--flavours", help=f"comma-separated, of {','.join(flavours.FLAVOURS)} (default all)")
    ap.add_argument("--quick", action="store_true", help="small sizes and few repeats: a smoke run")
    ap.add_argument(
        "--short",
        action="store_true",
        help="sizes 1e3,1e4,1e5 and 5 timed rounds unless given: every table, in about a minute",
    )
    ap.add_argument("--repeats", type=int, help="timed rounds per pass (default by size)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--no-memory", action="store_true", help="skip the tracemalloc runs")
    ap.add_argument(
        "--memory-up-to", type=lambda t: int(float(t)), default=10**5,
        help="measure memory at sizes up to this (default 1e5; it grows linearly, and a"
        " tracemalloc round at 1e6 costs minutes)",
    )
    ap.add_argument(
        "--warm-up-below", type=lambda t: int(float(t)), default=10**6,
        help="sizes below this get an untimed first round (default 1e6)",
    )
    ap.add_argument("--workload", default="large,portfolio,worked,corpus",
                    help="comma-separated, of large (the generated programs by size), portfolio, worked"
                    " (the worked example), corpus (the real programs) (default all)")
    ap.add_argument("--calls", type=int, default=500, help="worked: calls per round (default 500)")
    ap.add_argument("--corpus", type=Path, default=corpus.DEFAULT_CORPUS,
                    help="corpus: the graphs.jsonl file (default ../shared/corpus/graphs.jsonl)")
    ap.add_argument("--sample", type=int, metavar="K", help="corpus: K programs drawn at random (default all)")
    ap.add_argument("--sample-seed", type=int, default=1, metavar="S", help="corpus: the sample's seed (default 1)")
    ap.add_argument("--small-flavours", default="dataclass",
                    help="worked, corpus: the flavours (default dataclass; --flavours does not apply)")
    ap.add_argument("--markdown", action="store_true", help="also print the worked and corpus tables as Markdown")
    ap.add_argument("--json", type=Path, metavar="FILE", help="write the worked and corpus figures to FILE")
    ap.add_argument("--no-portfolio", action="store_true", help="skip the portfolio of small programs")
    ap.add_argument("--portfolio-size", type=int, default=1000, help="number of programs (default 1000)")
    args = ap.parse_args(argv)
    if args.short:
        # 10^6 is most of a full run, and 5 rounds give a median the spread
        # column still qualifies.
        args.sizes = args.sizes or [10**3, 10**4, 10**5]
        args.repeats = args.repeats or 5

    chosen_workloads = [w.strip() for w in args.workload.split(",") if w.strip()]
    for w in chosen_workloads:
        if w not in ("large", "portfolio", "worked", "corpus"):
            ap.error(f"unknown workload {w!r}")
    sizes = args.sizes or ([10**3] if args.quick else list(generate.SIZES))
    if "large" not in chosen_workloads:
        sizes = []
    if "portfolio" not in chosen_workloads:
        args.no_portfolio = True
    small_names = args.small_flavours.split(",")
    for name in small_names:
        if name not in flavours.FLAVOURS:
            ap.error(f"unknown flavour {name!r}")
    names = args.flavours.split(",") if args.flavours else list(flavours.FLAVOURS)
    for name in names:
        if name not in flavours.FLAVOURS:
            ap.error(f"unknown flavour {name!r}")
    chosen = [flavours.FLAVOURS[name] for name in names]
    memory = not args.no_memory

    affinity = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None
    print(f"Python {sys.version.split()[0]} ({platform.python_implementation()}, {sys.version})")
    print(f"{platform.platform()}; {os.cpu_count()} cores, {affinity} usable; load {os.getloadavg()[0]:.2f}")
    print(f"module: {graph.__file__}")
    print(f"pure:   {reference.__file__}")
    print(f"networkx: {nx.__version__ if nx else 'not installed (no networkx column)'}")
    rounds = args.repeats or (5 if args.quick else ", ".join(
        f"{fmt_size(n)}: {a}" + (f" (networkx {b})" if b != a else "")
        for n, (a, b) in ((n, default_repeats(n)) for n in sizes)))
    print(f"seed {args.seed}; medians of interleaved timed rounds ({rounds}); gc off while timing")
    print(
        "memory: "
        + (
            f"tracemalloc peak above the start of the call, in an untimed first round, sizes up to "
            f"{fmt_size(args.memory_up_to)}"
            if memory
            else "not measured"
        )
    )
    print()

    started = time.perf_counter()
    rows = []
    large_rows = []  # the same figures as `rows`, for --json
    print(HEAD, flush=True)
    for size in sizes:
        with gc_off():
            program = generate.generate(size, seed=args.seed)
        print(f"# {generate.describe(program)}", flush=True)
        repeats, nx_repeats = default_repeats(size)
        if args.quick:
            repeats = nx_repeats = 5
        if args.repeats:
            repeats = nx_repeats = args.repeats
        size_memory = memory and size <= args.memory_up_to
        for flavour in chosen:
            with gc_off():
                g = flavours.build(flavour, program)
            with flavours.bound(flavour, graph, reference):
                for pass_name in PASSES:
                    entries = contestants(pass_name, g)
                    limits = {"networkx": nx_repeats}
                    if size_memory or size < args.warm_up_below:
                        peaks, seen = untimed_round(pass_name, g, entries, size_memory)
                        times, _ = time_pass(pass_name, g, entries, repeats, limits, record=False)
                    else:
                        # Too large to spend a round on warming up: the first
                        # timed round is also the one that is checked.
                        peaks = {}
                        times, seen = time_pass(pass_name, g, entries, repeats, limits, record=True)
                    unreachable = verify(pass_name, g, seen)
                    line = row(flavour.name, fmt_size(size), pass_name, times, peaks)
                    large_rows.append(small_row(f"large {fmt_size(size)}", flavour.name, pass_name,
                                                {k: times[k] for k in ("native", "pure")}, 1e6))
                    if unreachable is not None:
                        line += f"  ({unreachable} unreachable)"
                    if len(times.get("networkx", ())) == 1:
                        line += "  (networkx: one run)"
                    rows.append(line)
                    print(line, flush=True)
            del g
            gc.collect()
        del program

    portfolio_rows = []
    if not args.no_portfolio:
        count = 200 if args.quick else args.portfolio_size
        with gc_off():
            programs = generate.portfolio(count, seed=args.seed)
        sizes_p = sorted(len(p) for p in programs)
        print(
            f"# portfolio: {len(programs)} programs, median {statistics.median(sizes_p):g} paragraphs, "
            f"largest {sizes_p[-1]}, {sum(sizes_p)} in all; all three passes per program, in order",
            flush=True,
        )
        for flavour in chosen:
            with flavours.bound(flavour, graph, reference):
                res = run_portfolio(flavour, programs, args.repeats or (3 if args.quick else 21), memory)
            line = row(flavour.name, "folio", "end-to-end", res["times"], res["peaks"])
            portfolio_rows.append(line)
            print(line, flush=True)

    small_rows = []
    # Many short rounds: their median shrugs off the bursts of a shared machine.
    small_repeats = args.repeats or (5 if args.quick else 61)
    if "worked" in chosen_workloads:
        calls = 200 if args.quick else args.calls
        print(f"# worked example: each pass alone, {calls} calls on fresh inputs per round, {small_repeats} rounds;"
              " microseconds per call", flush=True)
        print(SMALL_HEAD)
        for name in small_names:
            flavour = flavours.FLAVOURS[name]
            with flavours.bound(flavour, graph, reference):
                res = run_small(flavour, [corpus.WORKED], calls, small_repeats)
            for pass_name, times in res.items():
                small_rows.append(small_row("worked", name, pass_name, times, 1e6))
                print(fmt_small(small_rows[-1]), flush=True)
    corpus_description = ""
    if "corpus" in chosen_workloads:
        records = corpus.load(args.corpus)
        picked = corpus.sample(records, args.sample if not args.quick else (args.sample or 50), args.sample_seed)
        corpus_description = (
            (f"a sample of {len(picked)} of {len(records)} (seed {args.sample_seed}): " if len(picked) < len(records)
             else "") + corpus.describe(picked))
        print(f"# corpus: {corpus_description}; each pass alone over all programs, and all three in order on each;"
              f" {args.repeats or (5 if args.quick else 41)} rounds; microseconds per program", flush=True)
        print(SMALL_HEAD)
        for name in small_names:
            flavour = flavours.FLAVOURS[name]
            with flavours.bound(flavour, graph, reference):
                res = run_small(flavour, picked, 1, args.repeats or (5 if args.quick else 41))
            for pass_name, times in res.items():
                small_rows.append(small_row("corpus", name, pass_name, times, 1e6))
                print(fmt_small(small_rows[-1]), flush=True)

    elapsed = time.perf_counter() - started
    print()
    print(f"Summary (medians; ratios above 1: native faster; spread: interquartile range / median), {elapsed:.0f} s:")
    if rows or portfolio_rows:
        print(HEAD)
        for line in rows + portfolio_rows:
            print(line)
    if small_rows:
        print(SMALL_HEAD)
        for r in small_rows:
            print(fmt_small(r))
    if args.markdown and small_rows:
        print()
        print("| workload | flavour | pass | native µs per call | pure µs per call | pure/native | spread |")
        print("|---|---|---|---|---|---|---|")
        for r in small_rows:
            print(f"| {r['workload']} | {r['flavour']} | {r['pass']} | {r['native_us']:.2f} | {r['pure_us']:.2f}"
                  f" | {r['ratio']:.2f} | {r['spread']:.0%} |")
        print()
    if args.json:
        args.json.write_text(json.dumps({"rows": small_rows + large_rows, "corpus": corpus_description,
                                         "repeats": small_repeats}, indent=1))
    print(f"load at end {os.getloadavg()[0]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
