#!/usr/bin/env bash
# Line and branch coverage of the C++ sources (src/graph) by the test suite.
#
#   tools/run-coverage.sh [PYTEST_ARGS...]
#
# Builds a gcov-instrumented variant (tools/build-variant.sh coverage),
# runs the whole suite against it (first on PYTHONPATH; the tests' child
# processes inherit it, and every process adds its counts at exit), then
# prints gcovr's per-file tables of line and branch coverage and writes
# an HTML report to build/coverage/html/index.html. gcovr comes from PyPI
# (`make coverage` installs it into .venv). The run fails when line
# coverage is below COVERAGE_MIN percent (95 unless set).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
python=${PYTHON:-.venv/bin/python}
gcovr=$(dirname "$python")/gcovr
[ -x "$gcovr" ] || { echo "run-coverage: $gcovr not found (run 'make coverage')" >&2; exit 2; }

echo "run-coverage: building the instrumented variant"
# Also the counting build, so that the tests that read its counts and plant
# its faults (test_engagement.py, test_inline_values.py) run here too.
site=$repo/$(tools/build-variant.sh coverage -DGRAPH_COVERAGE=ON -DGRAPH_COUNT_HITS=ON -DCMAKE_BUILD_TYPE=Debug | tail -n 1)
objects=$repo/build/coverage/cmake
find "$objects" -name '*.gcda' -delete

set +e
GRAPH_EXPECT_HIT_COUNTS=1 PYTHONPATH="$site${PYTHONPATH:+:$PYTHONPATH}" "$python" -m pytest -q -p no:cacheprovider "$@"
status=$?
set -e

# gcov must be the one of the compiler that built the variant.
gcov=$(g++ -dumpversion | cut -d. -f1)
gcov=$(command -v "gcov-$gcov" || command -v gcov)
report=$repo/build/coverage/html
rm -rf "$report"
mkdir -p "$report"
common=(--root "$repo" --object-directory "$objects" --gcov-executable "$gcov"
        --filter "$repo/src/graph/" --exclude-unreachable-branches --exclude-throw-branches)
echo
echo "run-coverage: lines of src/graph"
set +e
"$gcovr" "${common[@]}" --txt-metric line --sort uncovered-percent --fail-under-line "${COVERAGE_MIN:-95}"
line_status=$?
set -e
echo "run-coverage: branches of src/graph"
"$gcovr" "${common[@]}" --txt-metric branch --sort uncovered-percent \
    --html-details "$report/index.html" --txt -
echo "run-coverage: HTML report: $report/index.html"
if [ "$status" -ne 0 ]; then
    echo "run-coverage: the suite failed (pytest exit $status); the figures cover what ran" >&2
    exit "$status"
fi
if [ "$line_status" -ne 0 ]; then
    echo "run-coverage: line coverage is below ${COVERAGE_MIN:-95} %" >&2
    exit "$line_status"
fi
