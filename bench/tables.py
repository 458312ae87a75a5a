"""The Markdown tables of bench/README.md, measured afresh: one command.

    .venv/bin/python bench/tables.py > /tmp/tables.md      # about 4 minutes
    .venv/bin/python bench/tables.py --quick                # a smoke run, under a minute

It runs `callgrind.py` (worked example, real programs, 10^5 paragraphs, empty
program, and the breakdown by concern on a build with symbols) and then
`run.py` (the same workloads in wall time; never at the same time, so that
the valgrind runs do not disturb the clock) and prints, for each pass and
for the three together, the instructions and the wall time of a call,
native against pure, in every workload; then the fixed cost of a call.
Progress goes to stderr, the tables to stdout. Both scripts measure the
module that `wendlestock` imports (put a variant's site first on PYTHONPATH
to measure another build); the header says which, and at which commit.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
PASSES = ("fall-through", "convergence", "reachability", "all")
PASS_TITLES = {
    "fall-through": "build_fall_through_edges",
    "convergence": "compute_convergence_nodes",
    "reachability": "find_unreachable_nodes",
    "all": "all three passes in order",
}
CONCERN_COLUMNS = (
    "argument binding", "recursion and stack checks", "pass set-up", "type learning",
    "operations on caller objects", "pass's own code", "call dispatch",
)


def run(cmd: list[str]) -> None:
    print("+ " + " ".join(cmd), file=sys.stderr, flush=True)
    proc = subprocess.run(cmd, stdout=sys.stderr, stderr=sys.stderr)
    if proc.returncode != 0:
        raise SystemExit(f"{cmd[1]} failed ({proc.returncode})")


def ir(n: float) -> str:
    return f"{n:,.0f}"


def us(seconds_us: float | None) -> str:
    if seconds_us is None:
        return "-"
    if seconds_us >= 10_000:
        return f"{seconds_us / 1000:,.1f} ms"
    if seconds_us >= 100:
        return f"{seconds_us:,.0f} µs"
    return f"{seconds_us:.2f} µs"


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="few calls, a corpus sample of 50, 10^4 paragraphs")
    ap.add_argument("--sample", type=int, metavar="K", help="corpus: K programs drawn at random (default all)")
    ap.add_argument("--sample-seed", type=int, default=1, metavar="S")
    ap.add_argument("--corpus", help="the graphs.jsonl file (default ../shared/corpus/graphs.jsonl)")
    args = ap.parse_args(argv)

    py = sys.executable
    size = "1e4" if args.quick else "1e5"
    common = []
    if args.corpus:
        common += ["--corpus", args.corpus]
    sample = args.sample or (50 if args.quick else None)
    if sample:
        common += ["--sample", str(sample), "--sample-seed", str(args.sample_seed)]
    with tempfile.TemporaryDirectory(prefix="bench-tables-") as tmp:
        cg_json = Path(tmp) / "callgrind.json"
        wall_json = Path(tmp) / "run.json"
        run([py, str(HERE / "callgrind.py"), "--workload", "worked,corpus,large,empty", "--size", size,
             "--breakdown", "--json", str(cg_json), *common] + (["--calls", "500"] if args.quick else []))
        run([py, str(HERE / "run.py"), "--workload", "worked,corpus,large", "--sizes", size, "--no-memory",
             "--json", str(wall_json), *common] + (["--repeats", "5", "--calls", "200"] if args.quick else []))
        cg = json.loads(cg_json.read_text())
        wall = json.loads(wall_json.read_text())

    walls = {(r["workload"], r["flavour"], r["pass"]): r for r in wall["rows"]}
    large_label = "10^5" if size == "1e5" else "10^4"
    rows = [
        ("worked example, per call", "worked", "worked"),
        ("real programs, per program", "corpus", "corpus"),
        (f"{large_label} paragraphs, one call", "large", f"large {large_label}"),
    ]
    def git(*args):
        return subprocess.run(["git", "-C", str(HERE.parent), *args], capture_output=True, text=True).stdout.strip()

    dirty = " (with uncommitted changes to src/)" if git("status", "--porcelain", "--untracked-files=no", "src") else ""
    print(f"Measured at commit `{git('log', '-1', '--format=%h')}` (src/ last changed in"
          f" `{git('log', '-1', '--format=%h %cs', '--', 'src')}`){dirty}, {git('log', '-1', '--format=%cs')},"
          f" on {platform.machine()}, Python {sys.version.split()[0]}, {os.cpu_count()} cores shared with other work;"
          f" module `{Path(cg['module']).relative_to(HERE.parent) if Path(cg['module']).is_relative_to(HERE.parent) else cg['module']}`.")
    print(f"Real programs: {cg['corpus']}. Worked example: {cg['calls']} calls per measurement under callgrind.")
    print("Instructions: callgrind, PYTHONHASHSEED=0, PYTHONMALLOC=malloc, no address randomisation (repeat exactly)."
          f" Wall time: medians of interleaved rounds ({wall['repeats']} for the worked example), on a shared"
          " machine: read them with their spread in `run.py`'s output (10 to 140 % here; the medians can move by a factor of two between runs, the ratios less)."
          " The wall time of"
          " `all` at 10^5 paragraphs is the sum of the three passes' medians. Ratios are pure/native: above 1"
          " the module is cheaper.")
    print()
    for pass_name in PASSES:
        print(f"#### {pass_name} ({PASS_TITLES[pass_name]})")
        print()
        print("| workload | flavour | native Ir | pure Ir | pure/native Ir | native time | pure time | pure/native time |")
        print("|---|---|---:|---:|---:|---:|---:|---:|")
        for title, key, wall_key in rows:
            for flavour, figures in cg["figures"].get(key, {}).items():
                nat, pure = figures[pass_name]
                w = walls.get((wall_key, flavour, pass_name))
                if w is None and pass_name == "all" and key == "large":
                    parts = [walls.get((wall_key, flavour, p)) for p in PASSES[:-1]]
                    if all(parts):
                        w = {"native_us": sum(p["native_us"] for p in parts),
                             "pure_us": sum(p["pure_us"] for p in parts)}
                        w["ratio"] = w["pure_us"] / w["native_us"]
                cells = [title, flavour, ir(nat), ir(pure), f"{pure / nat:.2f}",
                         us(w and w["native_us"]), us(w and w["pure_us"]), f"{w['ratio']:.2f}" if w else "-"]
                print("| " + " | ".join(cells) + " |")
        print()
    print("#### Against the targets")
    print()
    print("Pure/native instructions, dataclass flavour, against the floors the small-call work aims at"
          " and the 10^5 floors set before it.")
    print()
    print("| workload | fall-through | convergence | reachability | all |")
    print("|---|---:|---:|---:|---:|")
    for title, key, floors in (
        ("worked example", "worked", (1.3, 1.3, 1.3, 1.5)),
        ("real programs", "corpus", (2.3, 2.0, 1.4, 1.6)),
        (f"{large_label} paragraphs", "large", (2.2, 1.15, 1.1, None) if large_label == "10^5" else (None,) * 4),
    ):
        figures = cg["figures"].get(key, {}).get("dataclass")
        if not figures:
            continue
        cells = []
        for pass_name, floor in zip(PASSES, floors):
            nat, pure = figures[pass_name]
            cells.append(f"{pure / nat:.2f}" + (f" (≥ {floor})" if floor else ""))
        print(f"| {title} | " + " | ".join(cells) + " |")
    print()
    print("#### The fixed cost of a call")
    print()
    print("Instructions per call on the empty program (no nodes, edges, names, branches, entry points) and on the")
    print("worked example; the native call split by concern (`breakdown.py`, on a build with symbols: the shipped")
    print("build plus `-g`). Type learning is the `remember`, `find_in_mro`, `version_of` and `*_slow` functions")
    print("with the interpreter calls they make; operations on caller objects are the passes' other calls out of the")
    print("module; call dispatch is the interpreter calling the builtin.")
    print()
    print("| workload | pass | pure Ir | native Ir | pure/native | " + " | ".join(CONCERN_COLUMNS) + " |")
    print("|---|---|---:|---:|---:|" + "---:|" * len(CONCERN_COLUMNS))
    for key, title in (("empty", "empty program"), ("worked", "worked example")):
        split = cg.get("breakdown", {}).get(key, {}).get("dataclass", {})
        figures = cg["figures"].get(key, {}).get("dataclass")
        if not figures:
            continue
        for pass_name in PASSES:
            nat, pure = figures[pass_name]
            parts = split.get(pass_name, {})
            cells = [title, pass_name, ir(pure), ir(nat), f"{pure / nat:.2f}"]
            cells += [ir(parts[c]) if c in parts else "-" for c in CONCERN_COLUMNS]
            print("| " + " | ".join(cells) + " |")
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
