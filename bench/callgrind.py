"""Instruction counts of one call of each pass, native and pure Python, under callgrind.

Wall time on a shared machine wanders; the number of instructions a call
executes does not: for the same interpreter, module, input and environment
callgrind counts the same total every time. This script runs, for each
flavour, one driver process under

    valgrind --tool=callgrind --instr-atstart=no

The driver builds the graph (generate.py, flavours.py) uninstrumented, which
keeps set-up at a fraction of callgrind's usual slowdown, binds the flavour's
model names in the module and in tests/reference.py, and calls every pass of
both implementations once at full size to warm up, still uninstrumented (so
that each measured call finds the interpreter specialised and the allocator
in the state an earlier call of the same size leaves). Then it switches
instrumentation on and, for each measurement, zeroes callgrind's counters,
makes the one call, and dumps the counters under a label (client requests,
issued through a five-line C helper that this script compiles with the
system's C compiler against valgrind's callgrind.h, and loads with ctypes).
An empty measurement (zero, then dump) gives the overhead of the bracket
itself, a few thousand instructions, which is subtracted from the others.

The driver runs with address-space randomisation off (setarch -R, where the
system allows it), which makes the counts repeat exactly. The inputs are
fresh for every call and made outside the bracket: a new copy
of the explicit edge list for fall-through; the branch nodes' convergence
nodes reset for convergence. PYTHONHASHSEED is fixed so that string hashes,
and with them every dict and set, are the same in every run; PYTHONMALLOC is
"malloc" by default (valgrind's advice; pass --pymalloc to count with the
interpreter's own small-object allocator, as a normal run uses it).

    .venv/bin/python bench/callgrind.py                   # 10^5 paragraphs, all flavours
    .venv/bin/python bench/callgrind.py --size 1e4 --flavours simple
    .venv/bin/python bench/callgrind.py --families        # what each shortcut family buys

With --families the script builds the module several times
(tools/build-variant.sh): the generic build (GRAPH_SHORTCUTS=OFF), the
shipped build, and the shipped build with each shortcut family left out
alone (GRAPH_SHORTCUTS_WITHOUT), counts the native calls of each, and prints
the instructions side by side, with each family's share of the shipped
build's count.

The ratio is pure/native: above 1 means the module executes fewer
instructions. The flavours run as parallel processes (--jobs).
"""

from __future__ import annotations

import argparse
import concurrent.futures
import ctypes
import gc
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
unsigned bench_on_valgrind(void) { return RUNNING_ON_VALGRIND; }
"""


def compile_helper(directory: Path) -> Path:
    """Builds the client-request helper; returns the shared object's path."""
    source = directory / "bench_callgrind.c"
    target = directory / "bench_callgrind.so"
    source.write_text(HELPER_SOURCE)
    cc = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if not cc:
        raise SystemExit("callgrind.py needs a C compiler (cc) for its client-request helper")
    proc = subprocess.run(
        [cc, "-O1", "-shared", "-fPIC", "-o", str(target), str(source)], capture_output=True, text=True
    )
    if proc.returncode != 0:
        raise SystemExit(f"compiling the callgrind helper failed (is valgrind's callgrind.h installed?):\n{proc.stderr}")
    return target


# --- the driver, run under valgrind ------------------------------------------


def driver(helper: str, size: int, flavour_name: str, seed: int, networkx: bool) -> None:
    sys.path.insert(0, str(HERE))
    sys.path.insert(1, str(HERE.parent / "tests"))
    import flavours
    import generate
    import reference
    import run

    from wendlestock.analysis.program_flow import graph

    lib = ctypes.CDLL(helper)
    lib.bench_dump.argtypes = [ctypes.c_char_p]
    if not lib.bench_on_valgrind():
        raise SystemExit("the driver must run under valgrind")

    gc.disable()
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
    sys.stdout.flush()
    # No teardown: freeing millions of objects would only cost time.
    os._exit(0)


# --- the parent ------------------------------------------------------------------


def read_counts(directory: Path, pid_tag: str) -> dict[str, int]:
    """{label: instructions} from the dump files of one valgrind run."""
    counts: dict[str, list[int]] = {}
    for path in sorted(directory.glob(f"cg.{pid_tag}.*")):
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


def measure(flavour: str, args, helper: Path, workdir: Path, site: str | None = None,
            label: str = "") -> dict[str, int]:
    tag = f"{flavour}-{args.size}{label}"
    env = dict(os.environ)
    if site:
        env["PYTHONPATH"] = site + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    env["PYTHONHASHSEED"] = "0"
    if args.pymalloc:
        env.pop("PYTHONMALLOC", None)
    else:
        env["PYTHONMALLOC"] = "malloc"
    cmd = list(args.prefix) + [
        args.valgrind,
        "--tool=callgrind",
        "--instr-atstart=no",
        f"--callgrind-out-file={workdir}/cg.{tag}",
        sys.executable,
        str(Path(__file__).resolve()),
        "--driver",
        str(helper),
        str(args.size),
        flavour,
        str(args.seed),
        "1" if args.networkx else "0",
    ]
    started = time.perf_counter()
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        raise RuntimeError(f"{flavour}: valgrind run failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr[-4000:]}")
    counts = read_counts(workdir, tag)
    counts["_seconds"] = round(time.perf_counter() - started)
    return counts


def fmt_count(n: int) -> str:
    return f"{n:,}"


def shortcut_families() -> list[str]:
    """The family names that CMakeLists.txt accepts in GRAPH_SHORTCUTS_WITHOUT."""
    text = (HERE.parent / "CMakeLists.txt").read_text()
    m = re.search(r"a list of ([A-Z_, ]+)\)", text)
    return [name.strip() for name in m.group(1).split(",")] if m else []


def build_variants(families: list[str]) -> dict[str, str]:
    """{build label: importable site} for the generic, shipped and one-family-off builds."""
    builds = {"generic": ["-DGRAPH_SHORTCUTS=OFF"], "shipped": []}
    for family in families:
        builds[f"no {family}"] = [f"-DGRAPH_SHORTCUTS_WITHOUT={family}"]
    sites = {}
    tool = HERE.parent / "tools" / "build-variant.sh"
    env = dict(os.environ, PYTHON_FOR_BUILD=sys.executable)
    for label, flags in builds.items():
        name = "callgrind-" + label.replace(" ", "-").lower()
        proc = subprocess.run(["bash", str(tool), name, *flags], capture_output=True, text=True, env=env)
        if proc.returncode != 0:
            raise SystemExit(f"building {label} failed:\n{proc.stdout}\n{proc.stderr}")
        sites[label] = proc.stdout.strip().splitlines()[-1]
        if not os.path.isabs(sites[label]):
            sites[label] = str(HERE.parent / sites[label])
    return sites


def report_families(names: list[str], sites: dict[str, str], results: dict) -> None:
    builds = list(sites)
    print(f"{'flavour':<10} {'pass':<13} {'pure':>13} " + " ".join(f"{b:>17}" for b in builds))
    for name in names:
        for pass_name in PASSES:
            row = {}
            for build in builds:
                counts = results[(name, build)]
                row[build] = counts[f"{pass_name}/native"] - counts.get("empty", 0)
            shipped_counts = results[(name, "shipped")]
            pure = shipped_counts[f"{pass_name}/pure"] - shipped_counts.get("empty", 0)
            cells = []
            for build in builds:
                cell = fmt_count(row[build])
                if build != "shipped":
                    cell += f" {100 * (row[build] - row['shipped']) / row['shipped']:+.0f}%"
                cells.append(f"{cell:>17}")
            print(f"{name:<10} {pass_name:<13} {fmt_count(pure):>13} " + " ".join(cells))
    print("(native instructions of one call; each percentage is that build's count against the shipped")
    print(" build's: what leaving the family out costs. pure/native of the shipped build:")
    for name in names:
        counts = results[(name, "shipped")]
        empty = counts.get("empty", 0)
        ratios = " / ".join(
            f"{(counts[f'{p}/pure'] - empty) / (counts[f'{p}/native'] - empty):.2f}" for p in PASSES
        )
        print(f"   {name}: {ratios} (fall-through / convergence / reachability))")


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["--driver"]:
        helper, size, flavour, seed, networkx = argv[1:6]
        driver(helper, int(size), flavour, int(seed), networkx == "1")
        return 0

    sys.path.insert(0, str(HERE))
    import flavours

    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--size", type=lambda t: int(float(t)), default=10**5, help="paragraphs (default 1e5)")
    ap.add_argument("--flavours", help=f"comma-separated, of {','.join(flavours.FLAVOURS)} (default all)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--pymalloc", action="store_true", help="count with pymalloc instead of PYTHONMALLOC=malloc")
    ap.add_argument("--networkx", action="store_true", help="also count the networkx reachability peer")
    ap.add_argument("--jobs", type=int, default=3, help="valgrind processes at once (default 3)")
    ap.add_argument("--valgrind", default=shutil.which("valgrind") or "/usr/bin/valgrind")
    ap.add_argument("--keep", metavar="DIR", help="keep the callgrind output files in DIR")
    ap.add_argument("--families", action="store_true",
                    help="count the generic build, the shipped build and the shipped build without each family")
    args = ap.parse_args(argv)

    names = args.flavours.split(",") if args.flavours else list(flavours.FLAVOURS)
    for name in names:
        if name not in flavours.FLAVOURS:
            ap.error(f"unknown flavour {name!r}")
    if not Path(args.valgrind).exists():
        raise SystemExit(f"valgrind not found ({args.valgrind})")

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
    print(f"Python {sys.version.split()[0]} ({sys.version}); {platform.machine()}; {os.cpu_count()} cores")
    print(f"module: {graph.__file__}")
    print(
        f"{version}; {args.size} paragraphs, seed {args.seed}; PYTHONHASHSEED=0, "
        f"{'pymalloc' if args.pymalloc else 'PYTHONMALLOC=malloc'}; "
        f"{'no address randomisation' if args.prefix else 'address randomisation on (setarch -R unavailable)'}; "
        "one call each, after a warm-up call"
    )
    print(flush=True)

    workdir = Path(args.keep) if args.keep else Path(tempfile.mkdtemp(prefix="bench-callgrind-"))
    workdir.mkdir(parents=True, exist_ok=True)
    try:
        helper = compile_helper(workdir)
        if args.families:
            sites = build_variants(shortcut_families())
            with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
                futures = {
                    (name, build): pool.submit(measure, name, args, helper, workdir, site,
                                               "-" + build.replace(" ", "-"))
                    for build, site in sites.items()
                    for name in names
                }
                results = {key: f.result() for key, f in futures.items()}
            report_families(names, sites, results)
            return 0
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            futures = {name: pool.submit(measure, name, args, helper, workdir) for name in names}
            results = {name: f.result() for name, f in futures.items()}
    finally:
        if not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)

    head = f"{'flavour':<10} {'pass':<13} {'native Ir':>15} {'pure Ir':>15} {'pure/nat':>8}"
    if args.networkx:
        head += f" {'networkx Ir':>15} {'nx/nat':>7}"
    print(head)
    for name in names:
        counts = results[name]
        empty = counts.get("empty", 0)
        for pass_name in PASSES:
            nat = counts[f"{pass_name}/native"] - empty
            pure = counts[f"{pass_name}/pure"] - empty
            line = f"{name:<10} {pass_name:<13} {fmt_count(nat):>15} {fmt_count(pure):>15} {pure / nat:>8.2f}"
            if args.networkx:
                if pass_name == "reachability":
                    netx = counts["reachability/networkx"] - empty
                    line += f" {fmt_count(netx):>15} {netx / nat:>7.2f}"
                else:
                    line += f" {'-':>15} {'-':>7}"
            print(line)
    print(
        "(instructions of one call, the bracket's own "
        + ", ".join(f"{name} {results[name].get('empty', 0)}" for name in names)
        + " subtracted; valgrind run "
        + ", ".join(f"{name} {results[name]['_seconds']} s" for name in names)
        + ")"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
