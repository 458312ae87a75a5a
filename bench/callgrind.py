"""Instruction counts of the calls of each pass, native and pure Python, under callgrind.

Wall time on a shared machine wanders; the number of instructions a call
executes does not: for the same interpreter, module, input and environment
callgrind counts the same total every time. Four workloads (--workload):

- large: ONE call of each pass on one generated program of 10^5 paragraphs
  (--size, --seed; generate.py), per flavour (all three by default);
- worked: the five-paragraph worked example (corpus.WORKED), each pass
  alone called --calls times (4000) on fresh graphs, and the three passes in
  order on fresh graphs: instructions per call;
- corpus: the real programs of ../shared/corpus/graphs.jsonl (--corpus; a
  random sample with --sample K --sample-seed S), the three passes in order
  on each, one call each: totals per pass, and per program;
- empty: as worked, on a program with nothing in it: the fixed cost of a
  call.

worked, corpus and empty use the package's own model (the dataclass
flavour) unless --flavours says otherwise. For each workload and flavour one
driver process runs under

    valgrind --tool=callgrind --instr-atstart=no --dump-instr=no

The driver builds every input uninstrumented, which keeps set-up at a
fraction of callgrind's usual slowdown, binds the flavour's model names in
the module and in tests/reference.py, checks that the module and the
pure-Python version agree on the workload, and runs every measured call or
loop once to warm up, still uninstrumented (so that each measurement finds
the interpreter specialised and the allocator in the state an earlier call
leaves). Then it switches instrumentation on and, for each measurement,
zeroes callgrind's counters, makes the call or runs the loop, and dumps the
counters under a label (client requests, issued through a small C helper
that this script compiles with the system's C compiler against valgrind's
callgrind.h, and loads with ctypes). An empty measurement (zero, then dump)
gives the overhead of the bracket itself, a few thousand instructions, which
is subtracted from the others. A loop of the small workloads is measured
again with an empty body, and that is subtracted too. In the corpus,
collection is switched on only around the counted pass's calls
(CALLGRIND_TOGGLE_COLLECT), the three passes running in order on each
program; a sweep of bare toggle pairs gives their own cost, subtracted.

The driver runs with address-space randomisation off (setarch -R, where the
system allows it) and the helper at a fixed path, which makes the counts
repeat exactly. The inputs are fresh for every call and made outside the
bracket. PYTHONHASHSEED is fixed so that string hashes, and with them every
dict and set, are the same in every run; PYTHONMALLOC is "malloc" by default
(valgrind's advice; pass --pymalloc to count with the interpreter's own
small-object allocator, as a normal run uses it).

    .venv/bin/python bench/callgrind.py                   # every workload
    .venv/bin/python bench/callgrind.py --workload worked,empty --breakdown
    .venv/bin/python bench/callgrind.py --workload corpus --sample 200 --sample-seed 2
    .venv/bin/python bench/callgrind.py --workload large --size 1e4 --flavours simple
    .venv/bin/python bench/callgrind.py --families        # what each shortcut family buys

With --breakdown the small workloads are measured once more on a build with
symbols (the shipped build plus -g) and each native call is split by
concern: binding, stack checks, set-up, type learning, operations on caller
objects (breakdown.py).

With --families the script builds the module several times
(tools/build-variant.sh): the generic build (GRAPH_SHORTCUTS=OFF), the
shipped build, and the shipped build with each shortcut family left out
alone (GRAPH_SHORTCUTS_WITHOUT), counts the native calls of each, and prints
the instructions side by side, with each family's share of the shipped
build's count (workload large unless --workload says otherwise).

The ratio is pure/native: above 1 means the module executes fewer
instructions. The runs go in parallel processes (--jobs, default 3).
"""

from __future__ import annotations

import argparse
import concurrent.futures
import ctypes
import gc
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent

PASSES = ("fall-through", "convergence", "reachability")
IMPLS = ("native", "pure")

HELPER_SOURCE = r"""
#include <valgrind/callgrind.h>
void bench_start(void) { CALLGRIND_START_INSTRUMENTATION; }
void bench_zero(void) { CALLGRIND_ZERO_STATS; }
void bench_dump(const char *label) { CALLGRIND_DUMP_STATS_AT(label); }
void bench_toggle(void) { CALLGRIND_TOGGLE_COLLECT; }
unsigned bench_on_valgrind(void) { return RUNNING_ON_VALGRIND; }
"""


#: Where the helper is built: always the same path, since the driver's
#: command line holds it, and a different string there (a new temporary
#: directory's name) moves the counts by a few hundredths of a percent.
HELPER_DIR = HERE.parent / "build" / "bench-callgrind"


def compile_helper(directory: Path) -> Path:
    """Builds the client-request helper; returns the shared object's path."""
    directory.mkdir(parents=True, exist_ok=True)
    target = directory / "bench_callgrind.so"
    # Built under names of this process and moved into place, so that two
    # runs at once never load a half-written helper.
    source = directory / f"bench_callgrind.{os.getpid()}.c"
    built = directory / f"bench_callgrind.{os.getpid()}.so"
    source.write_text(HELPER_SOURCE)
    cc = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if not cc:
        raise SystemExit("callgrind.py needs a C compiler (cc) for its client-request helper")
    proc = subprocess.run(
        [cc, "-O1", "-shared", "-fPIC", "-o", str(built), str(source)], capture_output=True, text=True
    )
    source.unlink()
    if proc.returncode != 0:
        raise SystemExit(f"compiling the callgrind helper failed (is valgrind's callgrind.h installed?):\n{proc.stderr}")
    os.replace(built, target)
    return target


# --- the driver, run under valgrind ------------------------------------------


def load_lib(helper: str):
    lib = ctypes.CDLL(helper)
    lib.bench_dump.argtypes = [ctypes.c_char_p]
    if not lib.bench_on_valgrind():
        raise SystemExit("the driver must run under valgrind")
    return lib


def driver(helper: str, workload: str, flavour_name: str, options: dict) -> None:
    sys.path.insert(0, str(HERE))
    sys.path.insert(1, str(HERE.parent / "tests"))
    lib = load_lib(helper)
    gc.disable()
    if workload == "large":
        large_driver(lib, flavour_name, options["size"], options["seed"], options["networkx"])
    elif workload in SMALL_WORKLOADS:
        small_driver(lib, flavour_name, workload, options["calls"])
    elif workload == "corpus":
        corpus_driver(lib, flavour_name, options["corpus"], options["sample"], options["sample_seed"])
    else:
        raise SystemExit(f"unknown workload {workload!r}")
    sys.stdout.flush()
    # No teardown: freeing millions of objects would only cost time.
    os._exit(0)


def large_driver(lib, flavour_name: str, size: int, seed: int, networkx: bool) -> None:
    import flavours
    import generate
    import reference
    import run

    from wendlestock.analysis.program_flow import graph

    program = generate.generate(size, seed=seed)
    flavour = flavours.FLAVOURS[flavour_name]
    g = flavours.build(flavour, program)
    del program

    calls = {
        "fall-through": (graph.build_fall_through_edges, reference.build_fall_through_edges, g.fall_through_args),
        "convergence": (graph.compute_convergence_nodes, reference.compute_convergence_nodes, g.convergence_args),
        "reachability": (graph.find_unreachable_nodes, reference.find_unreachable_nodes, g.reachability_args),
    }
    plan = []  # (label, function, make_args, pass)
    for pass_name, (native, pure, make) in calls.items():
        plan.append((f"{pass_name}/native", native, make, pass_name))
        plan.append((f"{pass_name}/pure", pure, make, pass_name))
    if networkx:
        import networkx as nx  # noqa: F401  (imported before instrumentation)

        internal = flavour.INTERNAL_EDGE_TYPES
        plan.append(
            ("reachability/networkx", lambda *a: run.nx_unreachable(*a, internal), g.reachability_args, "reachability")
        )

    with flavours.bound(flavour, graph, reference):
        # Warm-up, uninstrumented: every call once at full size; the outcomes
        # are checked as in run.py.
        seen = {}
        for label, fn, make, pass_name in plan:
            run.reset(pass_name, g)
            args = make()
            result = fn(*args)
            seen.setdefault(pass_name, {})[label] = run.outcome(pass_name, g, args, result)
            del args, result
        for pass_name, outcomes in seen.items():
            run.verify(pass_name, g, outcomes)
        del seen

        lib.bench_start()
        # The bracket alone, twice (the first also pays for first use).
        for _ in range(2):
            lib.bench_zero()
            lib.bench_dump(b"empty")
        for label, fn, make, pass_name in plan:
            run.reset(pass_name, g)
            args = make()
            lib.bench_zero()
            result = fn(*args)
            lib.bench_dump(label.encode())
            del args, result


# The small workloads: a loop of many calls in one bracket. Every loop is
# compiled afresh (its own code object, so its call sites specialise for
# one callee only), warmed up uninstrumented, then counted once; the same
# loop with an empty body gives the cost of the iteration and unpacking,
# which is subtracted with the bracket's own.

SMALL_WORKLOADS = {"worked": "WORKED", "empty": "EMPTY"}

def small_driver(lib, flavour_name: str, workload: str, calls: int) -> None:
    import corpus
    import flavours
    import reference
    from workloads import compile_loop, implementations, pass_inputs, program_outcome

    from wendlestock.analysis.program_flow import graph

    flavour = flavours.FLAVOURS[flavour_name]
    record = getattr(corpus, SMALL_WORKLOADS[workload])
    impls = implementations()
    warm = 50
    with flavours.bound(flavour, graph, reference):
        def fresh(pass_name, count):
            return [pass_inputs(pass_name, corpus.build(flavour, record, reference.build_fall_through_edges))
                    for _ in range(count)]

        outcomes = {impl: program_outcome(fns, corpus.build(flavour, record)) for impl, fns in impls.items()}
        if outcomes["native"] != outcomes["pure"]:
            raise AssertionError(f"{workload}: native and pure disagree")
        plan = []  # (label, pass, loop, inputs, functions)
        for index, pass_name in enumerate(PASSES + ("all",)):
            plan.append((f"loop/{pass_name}", pass_name, compile_loop(pass_name, empty=True),
                         fresh(pass_name, calls), ()))
            for impl, fns in impls.items():
                chosen = fns if pass_name == "all" else (fns[index],)
                plan.append((f"{pass_name}/{impl}", pass_name, compile_loop(pass_name),
                             fresh(pass_name, calls), chosen))
        for _, pass_name, loop, _, fns in plan:
            loop(fresh(pass_name, warm), *(fns or (None,)))

        lib.bench_start()
        for _ in range(2):
            lib.bench_zero()
            lib.bench_dump(b"empty")
        for label, _, loop, inputs, fns in plan:
            lib.bench_zero()
            loop(inputs, *(fns or (None,)))
            lib.bench_dump(label.encode())
    print(f"calls={calls}")


# The corpus: every program gets the three passes in order, one call each,
# on inputs built before instrumentation. Each pass's total comes from its
# own sweep over the programs, in which collection is switched on around
# that pass's calls only (callgrind's collection toggle); a sweep with
# nothing between the two toggles gives their own cost, which is
# subtracted once per call.


def corpus_driver(lib, flavour_name: str, path: str, k: int | None, sample_seed: int) -> None:
    import corpus
    import flavours
    import reference
    from workloads import compile_sweep, implementations, pass_inputs, program_outcome

    from wendlestock.analysis.program_flow import graph

    flavour = flavours.FLAVOURS[flavour_name]
    records = corpus.sample(corpus.load(path), k, sample_seed)
    impls = implementations()
    on = off = lib.bench_toggle
    warm_records = records[:5]

    def fresh(chosen):
        return [pass_inputs("all", corpus.build(flavour, r)) for r in chosen]

    with flavours.bound(flavour, graph, reference):
        outcomes = {impl: [program_outcome(fns, corpus.build(flavour, r)) for r in records]
                    for impl, fns in impls.items()}
        for r, a, b in zip(records, outcomes["native"], outcomes["pure"]):
            if a != b:
                raise AssertionError(f"corpus: native and pure disagree on {r['program']}")
        del outcomes
        plan = [("pair", compile_sweep(None), fresh(records), (None, None, None))]
        for index, pass_name in enumerate(PASSES):
            for impl, fns in impls.items():
                plan.append((f"{pass_name}/{impl}", compile_sweep(index), fresh(records), fns))
        for _, sweep, _, fns in plan:  # warm-up: toggles in pairs leave collection as it was
            sweep(fresh(warm_records), *fns, on, off)

        lib.bench_start()
        lib.bench_toggle()  # collection off outside the toggles
        for label, sweep, inputs, fns in plan:
            lib.bench_zero()
            sweep(inputs, *fns, on, off)
            lib.bench_dump(label.encode())
    print(f"programs={len(records)}")


# --- the parent ------------------------------------------------------------------


def read_counts(directory: Path, pid_tag: str) -> dict[str, int]:
    """{label: instructions} from the dump files of one valgrind run."""
    counts: dict[str, list[int]] = {}

    def dump_number(path: Path) -> int:
        tail = path.name.rsplit(".", 1)[-1]
        return int(tail) if tail.isdigit() else 0

    for path in sorted(directory.glob(f"cg.{pid_tag}.*"), key=dump_number):
        text = path.read_text(errors="replace")
        m_desc = re.search(r"^desc: Trigger: Client Request: (.*)$", text, re.M)
        m_tot = re.search(r"^(?:totals|summary): (\d+)", text, re.M)
        if not m_desc or not m_tot:
            continue
        counts.setdefault(m_desc.group(1).strip(), []).append(int(m_tot.group(1)))
    out = {}
    for label, values in counts.items():
        out[label] = values[-1]  # "empty" is dumped twice: keep the second
    return out


def dump_files(directory: Path, pid_tag: str) -> dict[str, Path]:
    """{label: the dump file of that label} of one valgrind run (the last one of a label)."""
    found = {}
    for path in directory.glob(f"cg.{pid_tag}.*"):
        with path.open(errors="replace") as f:
            for line in f:
                prefix = "desc: Trigger: Client Request: "
                if line.startswith(prefix):
                    found[line[len(prefix):].strip()] = path
                    break
    return found


def run_tag(workload: str, flavour: str, args, label: str = "") -> str:
    what = f"{args.size}" if workload == "large" else workload
    return f"{flavour}-{what}{label}"


def measure(workload: str, flavour: str, args, helper: Path, workdir: Path, site: str | None = None,
            label: str = "") -> dict[str, int]:
    tag = run_tag(workload, flavour, args, label)
    env = dict(os.environ)
    if site:
        env["PYTHONPATH"] = site + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    env["PYTHONHASHSEED"] = "0"
    if args.pymalloc:
        env.pop("PYTHONMALLOC", None)
    else:
        env["PYTHONMALLOC"] = "malloc"
    options = {
        "size": args.size,
        "seed": args.seed,
        "networkx": args.networkx,
        "calls": args.calls,
        "corpus": str(args.corpus),
        "sample": args.sample,
        "sample_seed": args.sample_seed,
    }
    cmd = list(args.prefix) + [
        args.valgrind,
        "--tool=callgrind",
        "--instr-atstart=no",
        "--dump-instr=no",
        f"--callgrind-out-file={workdir}/cg.{tag}",
        sys.executable,
        str(Path(__file__).resolve()),
        "--driver",
        str(helper),
        workload,
        flavour,
        json.dumps(options),
    ]
    started = time.perf_counter()
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        raise RuntimeError(f"{tag}: valgrind run failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr[-4000:]}")
    counts = read_counts(workdir, tag)
    for key, value in re.findall(r"^(calls|programs)=(\d+)$", proc.stdout, re.M):
        counts["_" + key] = int(value)
    counts["_seconds"] = round(time.perf_counter() - started)
    counts["_tag"] = tag
    return counts


def native_pure(workload: str, counts: dict) -> dict[str, tuple[float, float]]:
    """{pass: (native, pure)} instructions: of one call (large, worked, empty),
    or over all programs (corpus); "all" is the three passes together."""
    out = {}
    if workload == "corpus":
        # Each pass's sweep made as many toggle pairs as the "pair" sweep.
        pair = counts["pair"]
        for pass_name in PASSES:
            out[pass_name] = tuple(counts[f"{pass_name}/{impl}"] - pair for impl in IMPLS)
        out["all"] = tuple(sum(out[p][i] for p in PASSES) for i in range(2))
        return out
    empty = counts.get("empty", 0)
    if workload == "large":
        for pass_name in PASSES:
            out[pass_name] = tuple(counts[f"{pass_name}/{impl}"] - empty for impl in IMPLS)
        out["all"] = tuple(sum(out[p][i] for p in PASSES) for i in range(2))
        return out
    calls = counts["_calls"]
    for pass_name in PASSES + ("all",):
        loop = counts[f"loop/{pass_name}"] - empty
        out[pass_name] = tuple((counts[f"{pass_name}/{impl}"] - empty - loop) / calls for impl in IMPLS)
    return out


def fmt_count(n: float) -> str:
    return f"{round(n):,}"


def shortcut_families() -> list[str]:
    """The family names that CMakeLists.txt accepts in GRAPH_SHORTCUTS_WITHOUT."""
    text = (HERE.parent / "CMakeLists.txt").read_text()
    m = re.search(r"a list of ([A-Z_, ]+)\)", text)
    return [name.strip() for name in m.group(1).split(",")] if m else []


def build_variant(name: str, flags: list[str]) -> str:
    """Builds tools/build-variant.sh's variant NAME; returns its importable site."""
    tool = HERE.parent / "tools" / "build-variant.sh"
    # At most three compiler processes: the machine is shared.
    env = dict(os.environ, PYTHON_FOR_BUILD=sys.executable)
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "3")
    proc = subprocess.run(["bash", str(tool), name, *flags], capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        raise SystemExit(f"building {name} failed:\n{proc.stdout}\n{proc.stderr}")
    site = proc.stdout.strip().splitlines()[-1]
    return site if os.path.isabs(site) else str(HERE.parent / site)


def build_variants(families: list[str]) -> dict[str, str]:
    """{build label: importable site} for the generic, shipped and one-family-off builds."""
    builds = {"generic": ["-DGRAPH_SHORTCUTS=OFF"], "shipped": []}
    for family in families:
        builds[f"no {family}"] = [f"-DGRAPH_SHORTCUTS_WITHOUT={family}"]
    return {label: build_variant("callgrind-" + label.replace(" ", "-").lower(), flags)
            for label, flags in builds.items()}


def report_families(workload: str, names: list[str], sites: dict[str, str], results: dict) -> None:
    builds = list(sites)
    unit = "one call" if workload != "corpus" else "all programs"
    print(f"# {workload}: native instructions of {unit}")
    print(f"{'flavour':<10} {'pass':<13} {'pure':>13} " + " ".join(f"{b:>17}" for b in builds))
    for name in names:
        figures = {build: native_pure(workload, results[(workload, name, build)]) for build in builds}
        for pass_name in PASSES + ("all",):
            shipped = figures["shipped"][pass_name][0]
            cells = []
            for build in builds:
                nat = figures[build][pass_name][0]
                cell = fmt_count(nat)
                if build != "shipped":
                    cell += f" {100 * (nat - shipped) / shipped:+.0f}%"
                cells.append(f"{cell:>17}")
            pure = figures["shipped"][pass_name][1]
            print(f"{name:<10} {pass_name:<13} {fmt_count(pure):>13} " + " ".join(cells))
    print("(each percentage is that build's count against the shipped build's: what leaving the family out")
    print(" costs; pure/native of the shipped build, fall-through / convergence / reachability / all:")
    for name in names:
        figures = native_pure(workload, results[(workload, name, "shipped")])
        ratios = " / ".join(f"{figures[p][1] / figures[p][0]:.2f}" for p in PASSES + ("all",))
        print(f"   {name}: {ratios})")
    print()


WORKLOAD_TITLES = {
    "worked": "the worked example (MAIN, A, B, C, D), each pass alone on fresh inputs: instructions per call",
    "empty": "an empty program (no nodes, edges, names or branches): the fixed cost of a call, per call",
    "corpus": "the real programs, the three passes in order on each: instructions over all programs",
    "large": "one call on one generated program",
}


def report(workload: str, names: list[str], results: dict, args, markdown: bool) -> None:
    first = results[(workload, names[0])]
    title = WORKLOAD_TITLES[workload]
    if workload == "large":
        title = f"{args.size} paragraphs (generate.py, seed {args.seed}): {title}"
    if workload in SMALL_WORKLOADS:
        title += f" ({first['_calls']} calls each)"
    if workload == "corpus":
        title += f"; {args.corpus_description}"
    extra = workload == "large" and args.networkx
    per_program = workload == "corpus"
    if markdown:
        head = ["flavour", "pass", "native Ir", "pure Ir", "pure/native"]
        if per_program:
            head[2:4] = ["native Ir", "pure Ir", "native per program", "pure per program"]
        if extra:
            head += ["networkx Ir", "networkx/native"]
        print(f"**{workload}**: {title}")
        print()
        print("| " + " | ".join(head) + " |")
        print("|" + "---|" * len(head))
    else:
        print(f"# {workload}: {title}")
        head = f"{'flavour':<10} {'pass':<13} {'native Ir':>15} {'pure Ir':>15}"
        if per_program:
            head += f" {'nat/program':>12} {'pure/program':>12}"
        head += f" {'pure/nat':>8}"
        if extra:
            head += f" {'networkx Ir':>15} {'nx/nat':>7}"
        print(head)
    for name in names:
        counts = results[(workload, name)]
        figures = native_pure(workload, counts)
        for pass_name in PASSES + ("all",):
            nat, pure = figures[pass_name]
            cells = [name, pass_name, fmt_count(nat), fmt_count(pure)]
            if per_program:
                n = counts["_programs"]
                cells += [fmt_count(nat / n), fmt_count(pure / n)]
            cells.append(f"{pure / nat:.2f}")
            if extra:
                if pass_name == "reachability":
                    netx = counts["reachability/networkx"] - counts.get("empty", 0)
                    cells += [fmt_count(netx), f"{netx / nat:.2f}"]
                else:
                    cells += ["-", "-"]
            if markdown:
                print("| " + " | ".join(cells) + " |")
            else:
                widths = [10, 13, 15, 15] + ([12, 12] if per_program else []) + [8] + ([15, 7] if extra else [])
                print(" ".join(f"{c:<{w}}" if i < 2 else f"{c:>{w}}" for i, (c, w) in enumerate(zip(cells, widths))))
    if not markdown:
        print(
            "(valgrind run "
            + ", ".join(f"{name} {results[(workload, name)]['_seconds']} s" for name in names)
            + ")"
        )
    print()


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["--driver"]:
        helper, workload, flavour, options = argv[1:5]
        driver(helper, workload, flavour, json.loads(options))
        return 0

    sys.path.insert(0, str(HERE))
    import corpus
    import flavours

    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--workload",
                    help=f"comma-separated, of {','.join(WORKLOADS)} (default all; large with --families)")
    ap.add_argument("--size", type=lambda t: int(float(t)), default=10**5,
                    help="large: paragraphs (default 1e5)")
    ap.add_argument("--flavours", help=f"comma-separated, of {','.join(flavours.FLAVOURS)} "
                    "(default: all for large, dataclass for the others)")
    ap.add_argument("--seed", type=int, default=1, help="large: the generator's seed")
    ap.add_argument("--calls", type=int, default=4000, help="worked, empty: calls per measurement (default 4000)")
    ap.add_argument("--corpus", type=Path, default=corpus.DEFAULT_CORPUS,
                    help="corpus: the graphs.jsonl file (default ../shared/corpus/graphs.jsonl)")
    ap.add_argument("--sample", type=int, metavar="K", help="corpus: K programs drawn at random (default all)")
    ap.add_argument("--sample-seed", type=int, default=1, metavar="S", help="corpus: the sample's seed (default 1)")
    ap.add_argument("--pymalloc", action="store_true", help="count with pymalloc instead of PYTHONMALLOC=malloc")
    ap.add_argument("--networkx", action="store_true", help="large: also count the networkx reachability peer")
    ap.add_argument("--jobs", type=int, default=3, help="valgrind processes at once (default 3)")
    ap.add_argument("--valgrind", default=shutil.which("valgrind") or "/usr/bin/valgrind")
    ap.add_argument("--keep", metavar="DIR", help="keep the callgrind output files in DIR")
    ap.add_argument("--markdown", action="store_true", help="print the tables as Markdown")
    ap.add_argument("--json", type=Path, metavar="FILE", help="also write the figures to FILE (for tables.py)")
    ap.add_argument("--families", action="store_true",
                    help="count the generic build, the shipped build and the shipped build without each family")
    ap.add_argument("--breakdown", action="store_true",
                    help="the native module's cost of a small call by concern, on a build with symbols")
    ap.add_argument("--breakdown-cmake", default="", metavar="ARGS",
                    help="more CMake arguments for the breakdown's build, e.g. -DGRAPH_SHORTCUTS=OFF")
    args = ap.parse_args(argv)

    if args.workload is None:
        args.workload = "large" if args.families else ",".join(WORKLOADS)
    workloads = [w.strip() for w in args.workload.split(",") if w.strip()]
    for workload in workloads:
        if workload not in WORKLOADS:
            ap.error(f"unknown workload {workload!r}")
    if args.flavours:
        chosen = {w: args.flavours.split(",") for w in workloads}
    else:
        chosen = {w: list(flavours.FLAVOURS) if w == "large" else ["dataclass"] for w in workloads}
    for names in chosen.values():
        for name in names:
            if name not in flavours.FLAVOURS:
                ap.error(f"unknown flavour {name!r}")
    if not Path(args.valgrind).exists():
        raise SystemExit(f"valgrind not found ({args.valgrind})")
    args.corpus = args.corpus.resolve()
    args.corpus_description = ""
    if "corpus" in workloads:
        records = corpus.load(args.corpus)
        picked = corpus.sample(records, args.sample, args.sample_seed)
        args.corpus_description = (
            f"{args.corpus.name}: "
            + (f"a sample of {len(picked)} of {len(records)} (seed {args.sample_seed}): "
               if len(picked) < len(records) else "")
            + corpus.describe(picked)
        )

    from wendlestock.analysis.program_flow import graph

    # With address-space randomisation off, a run's count repeats exactly;
    # with it on, it wanders by a few hundredths of a percent (pointer-keyed
    # caches inside the interpreter hash differently).
    args.prefix = []
    setarch = shutil.which("setarch")
    if setarch:
        probe = [setarch, platform.machine(), "-R", "true"]
        if subprocess.run(probe, capture_output=True).returncode == 0:
            args.prefix = probe[:-1]

    version = subprocess.run([args.valgrind, "--version"], capture_output=True, text=True).stdout.strip()
    commit = subprocess.run(["git", "-C", str(HERE.parent), "log", "-1", "--format=%h %cs %s"],
                            capture_output=True, text=True).stdout.strip()
    dirty = subprocess.run(["git", "-C", str(HERE.parent), "status", "--porcelain", "--untracked-files=no", "src"],
                           capture_output=True, text=True).stdout.strip()
    lead = "" if not args.markdown else "    "
    print(f"{lead}commit {commit}" + (" (src/ modified)" if dirty else ""))
    print(f"{lead}Python {sys.version.split()[0]} ({sys.version}); {platform.machine()}; {os.cpu_count()} cores")
    print(f"{lead}module: {graph.__file__}")
    print(
        f"{lead}{version}; PYTHONHASHSEED=0, "
        f"{'pymalloc' if args.pymalloc else 'PYTHONMALLOC=malloc'}; "
        f"{'no address randomisation' if args.prefix else 'address randomisation on (setarch -R unavailable)'}; "
        "every measured call warmed up uninstrumented first"
    )
    print(flush=True)

    workdir = Path(args.keep) if args.keep else Path(tempfile.mkdtemp(prefix="bench-callgrind-"))
    workdir.mkdir(parents=True, exist_ok=True)
    try:
        helper = compile_helper(HELPER_DIR)
        if args.families:
            sites = build_variants(shortcut_families())
            jobs = [(w, name, build) for w in workloads for build in sites for name in chosen[w]]
            with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
                futures = {
                    key: pool.submit(measure, key[0], key[1], args, helper, workdir, sites[key[2]],
                                     "-" + key[2].replace(" ", "-"))
                    for key in jobs
                }
                results = {key: f.result() for key, f in futures.items()}
            for workload in workloads:
                report_families(workload, chosen[workload], sites, results)
            return 0
        jobs = [(w, name) for w in workloads for name in chosen[w]]
        # The longest runs first, so that the parallel ones overlap them.
        order = {"large": 0, "corpus": 1, "worked": 2, "empty": 3}
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            futures = {key: pool.submit(measure, *key, args, helper, workdir)
                       for key in sorted(jobs, key=lambda k: order[k[0]])}
            results = {key: f.result() for key, f in futures.items()}
    finally:
        if not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)

    for workload in workloads:
        report(workload, chosen[workload], results, args, args.markdown)
    print("(instructions, callgrind's bracket and loop or toggle overhead subtracted; pure/native above 1:"
          " the module executes fewer)")
    print()
    summary = {"commit": commit, "module": graph.__file__, "corpus": args.corpus_description,
               "calls": args.calls, "size": args.size, "figures": {}}
    for (workload, name), counts in results.items():
        figures = native_pure(workload, counts)
        if workload == "corpus":  # per program
            figures = {k: (n / counts["_programs"], p / counts["_programs"]) for k, (n, p) in figures.items()}
        summary["figures"].setdefault(workload, {})[name] = figures
    if args.breakdown:
        summary["breakdown"] = breakdown_run(args, workloads, chosen)
    if args.json:
        args.json.write_text(json.dumps(summary, indent=1))
    return 0


def breakdown_run(args, workloads: list[str], chosen: dict) -> dict:
    """The small workloads again, on a build with symbols, by concern (breakdown.py):
    {workload: {flavour: {pass: {column: instructions per call}}}}."""
    import breakdown

    small = [w for w in workloads if w in SMALL_WORKLOADS] or list(SMALL_WORKLOADS)
    extra = args.breakdown_cmake.split()
    name = "callgrind-symbols" + "".join("-" + re.sub(r"[^A-Za-z0-9]+", "-", a).strip("-").lower() for a in extra)
    site = build_variant(name, breakdown.SYMBOL_FLAGS + extra)
    workdir = Path(tempfile.mkdtemp(prefix="bench-callgrind-symbols-"))
    try:
        helper = compile_helper(HELPER_DIR)
        jobs = [(w, name) for w in small for name in chosen.get(w, ["dataclass"])]
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            futures = {key: pool.submit(measure, *key, args, helper, workdir, site, "-symbols") for key in jobs}
            results = {key: f.result() for key, f in futures.items()}
        out = {}
        for (workload, name), counts in results.items():
            out.setdefault(workload, {})[name] = breakdown.report(
                workload, name, counts, dump_files(workdir, counts["_tag"]), site, args.markdown)
        return out
    finally:
        if args.keep:
            for path in workdir.glob("cg.*"):
                shutil.copy(path, Path(args.keep) / path.name)
        shutil.rmtree(workdir, ignore_errors=True)


WORKLOADS = ("worked", "corpus", "large", "empty")


if __name__ == "__main__":
    sys.exit(main())
