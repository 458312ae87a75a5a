#!/usr/bin/env python3
"""Prints the one line that ends `make test`: every stage's result.

    tools/test-summary.py SUMMARY_DIR STAGE...

Each stage left SUMMARY_DIR/STAGE.status ("EXIT_CODE SECONDS") and, if its
pytest run got that far, SUMMARY_DIR/STAGE.xml (pytest's JUnit report).
"""

from __future__ import annotations

import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path


def counts(report: Path) -> str:
    suites = ElementTree.parse(report).getroot()
    totals = {"tests": 0, "failures": 0, "errors": 0, "skipped": 0}
    for suite in suites.iter("testsuite"):
        for key in totals:
            totals[key] += int(suite.get(key, 0))
    passed = totals["tests"] - totals["failures"] - totals["errors"] - totals["skipped"]
    words = [(passed, "passed"), (totals["failures"], "failed"), (totals["errors"], "errors"), (totals["skipped"], "skipped")]
    return ", ".join(f"{number} {word}" for number, word in words if number or word == "passed")


def stage_result(directory: Path, stage: str) -> tuple[bool, str]:
    status = directory / f"{stage}.status"
    if not status.exists():
        return False, f"{stage}: not run"
    code, seconds = status.read_text().split()
    report = directory / f"{stage}.xml"
    tests = counts(report) if report.exists() else "no pytest report"
    verdict = "ok" if code == "0" else f"FAILED (exit {code})"
    return code == "0", f"{stage} {verdict}: {tests}, {int(seconds)} s"


def main() -> int:
    directory = Path(sys.argv[1])
    results = [stage_result(directory, stage) for stage in sys.argv[2:]]
    verdict = "PASSED" if all(ok for ok, _ in results) else "FAILED"
    print(f"make test {verdict}: " + "; ".join(text for _, text in results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
