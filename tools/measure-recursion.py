#!/usr/bin/env python3
"""Measures how deep each recursion shape gets and the C stack it uses.

    PYTHONPATH=build/NAME/site .venv/bin/python tools/measure-recursion.py

For every shape of tests/recursion_shapes.py, in a fresh process each time:
the depth at which the module refuses under the default recursion limit
(main thread), and the stack one level takes, from the depths reached in
threads with 2 MiB and 3 MiB stacks once the recursion limit is out of the
way (the stack check is then what refuses, so the difference in depth is
1 MiB worth of levels). Runs against whatever module PYTHONPATH selects.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent / "tests"

CHILD = r"""
import json, sys, threading
sys.path.insert(0, sys.argv[1])
import recursion_shapes
import wendlestock.analysis.program_flow.graph as graph
name, stack_mib = sys.argv[2], int(sys.argv[3])
outcome = {}
if stack_mib:
    sys.setrecursionlimit(1_000_000)
    threading.stack_size(stack_mib << 20)
    thread = threading.Thread(target=lambda: outcome.update(recursion_shapes.run(name, graph)))
    thread.start()
    thread.join()
else:
    outcome.update(recursion_shapes.run(name, graph))
print(json.dumps(outcome))
"""


def measure(name: str, stack_mib: int) -> dict:
    proc = subprocess.run(
        [sys.executable, "-c", CHILD, str(TESTS), name, str(stack_mib)],
        capture_output=True,
        text=True,
        env=dict(os.environ),
        timeout=600,
    )
    if proc.returncode != 0:
        return {"type": f"exit {proc.returncode}", "message": proc.stderr.strip()[-200:], "depth": 0}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main() -> int:
    sys.path.insert(0, str(TESTS))
    import recursion_shapes

    import wendlestock.analysis.program_flow.graph as graph

    print(f"module: {graph.__file__}")
    print(f"{'shape':<84} {'depth':>6} {'bytes/level':>12}")
    for name in recursion_shapes.SHAPES:
        default = measure(name, 0)
        small, large = measure(name, 2), measure(name, 3)
        levels = large["depth"] - small["depth"]
        per_level = f"{(1 << 20) // levels}" if levels > 0 else "-"
        if name in recursion_shapes.PYTHON_FRAMES:
            per_level += " *"
        bad = [o for o in (default, small, large) if o["type"] != "RecursionError"]
        note = f"  !! {bad[0]['type']}: {bad[0]['message']}" if bad else ""
        print(f"{name:<84} {default['depth']:>6} {per_level:>12}{note}")
    print("* Python frames between levels: the interpreter's own limits may refuse first.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
