#!/usr/bin/env bash
# Runs the whole test suite against an AddressSanitizer + UndefinedBehavior-
# Sanitizer build of the extension, inside the ordinary interpreter.
#
#   tools/run-asan-tests.sh [PYTEST_ARGS...]
#
# The instrumented copy (which also counts the shortcut families' hits) is
# built by tools/build-variant.sh into build/asan/site and put first on
# PYTHONPATH; the ASan runtime that g++
# links against is preloaded (the interpreter itself is not instrumented, so
# the runtime must be in the process before anything allocates), and
# PYTHONMALLOC=malloc sends every object allocation through ASan's malloc
# so that a freed object really is freed and poisoned instead of parked in
# pymalloc's arenas. Subprocesses started by the tests inherit all of this.
#
# Any sanitizer report fails the run: reports are written to files under
# build/asan/reports (one per process), so that neither pytest's output
# capture nor a test that only looks at a subprocess's exit status can hide
# them, and the script prints every one of them at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
python=${PYTHON:-.venv/bin/python}
[ -x "$python" ] || { echo "run-asan-tests: $python not found (run 'make install' first)" >&2; exit 2; }

# The instrumented copy is also the counting build (GRAPH_COUNT_HITS): the
# run is where tests/test_engagement.py shows each shortcut family engaging,
# and GRAPH_EXPECT_HIT_COUNTS=1 makes those tests fail, not skip, should the
# counts be missing.
echo "run-asan-tests: building the instrumented variant"
site=$repo/$(tools/build-variant.sh asan -DGRAPH_SANITIZE=ON -DGRAPH_COUNT_HITS=ON | tail -n 1)
so=$(ls "$site"/wendlestock/analysis/program_flow/graph*.so)

# The helper that makes LeakSanitizer ignore the interpreter's interned
# strings (tools/lsan/interned.c), loaded through a sitecustomize.
hooks=$repo/build/asan/hooks
rm -rf "$hooks"
mkdir -p "$hooks"
include=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
suffix=$("$python" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
gcc -shared -fPIC -O1 -Wall -Wextra -Werror -I"$include" tools/lsan/interned.c \
    -o "$hooks/_lsan_interned$suffix"
cp tools/lsan/sitecustomize.py "$hooks/"

# The runtime the compiler links; the module must have been linked against
# the same one, or two ASan runtimes would end up in the process.
runtime=$(g++ -print-file-name=libasan.so)
[ -f "$runtime" ] || { echo "run-asan-tests: g++ has no libasan.so ($runtime)" >&2; exit 2; }
linked=$(ldd "$so" | awk '/libasan/ {print $3}')
if [ -z "$linked" ] || [ "$(readlink -f "$linked")" != "$(readlink -f "$runtime")" ]; then
    echo "run-asan-tests: $so links '${linked:-no ASan runtime}', not $runtime" >&2
    exit 2
fi

reports=$repo/build/asan/reports
rm -rf "$reports"
mkdir -p "$reports"

# The stack limit is left as it is: the module refuses deep recursion by
# the stack it has left, so the instrumented build's larger frames need no
# extra head room.

# Only the interpreter runs with the runtime preloaded; the shell tools
# of this script (tee, grep, sed) stay as they are.
# abort_on_error: a finding ends the process with SIGABRT, which no caller
#   can mistake for an ordinary failure.
# max_free_fill_size: freed memory is overwritten, so that the interpreter's
#   own (uninstrumented) code crashes on a freed object instead of reading
#   what happens to be left in it.
# handle_abort: a "Fatal Python error" abort is reported with its stack too,
#   and so is the abort that ends an UndefinedBehaviorSanitizer finding
#   (gcc's UBSan runtime writes its own message to stderr whatever its
#   log_path says; the abort's report names the check and the line).
# detect_leaks: LeakSanitizer runs at the exit of every process. The
#   interpreter's interned strings, which it never frees, are ignored by
#   the helper in tools/lsan (by what they are, not where they were made);
#   its few other by-design leaks are suppressed in
#   tools/lsan-suppressions.txt, each on a frame the module never runs under.
sanitized=(
    env
    "LD_PRELOAD=$runtime${LD_PRELOAD:+:$LD_PRELOAD}"
    PYTHONMALLOC=malloc
    GRAPH_EXPECT_HIT_COUNTS=1
    "PYTHONPATH=$site:$hooks${PYTHONPATH:+:$PYTHONPATH}"
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1:handle_abort=1:max_free_fill_size=4096:log_path=$reports/asan"
    "LSAN_OPTIONS=suppressions=$repo/tools/lsan-suppressions.txt:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1:log_path=$reports/ubsan"
)

# The module must come from the instrumented copy, with the runtime loaded.
check=$("${sanitized[@]}" "$python" -c '
import sys
import wendlestock.analysis.program_flow.graph as graph
site = sys.argv[1]
assert graph.__file__.startswith(site + "/"), graph.__file__
with open("/proc/self/maps") as maps:
    assert "libasan" in maps.read(), "the ASan runtime is not loaded"
print(graph.__file__)
' "$site") || { echo "run-asan-tests: the instrumented module does not import:" >&2; cat "$reports"/* >&2 2>/dev/null; exit 1; }
echo "run-asan-tests: module under test: $check"

log=$repo/build/asan/pytest.log
set +e
# The plugin checks at the end of the session that the tests, too, used
# the instrumented copy (nothing on sys.path came before it).
"${sanitized[@]}" "$python" - "$site" -q -p no:cacheprovider "$@" <<'EOF' 2>&1 | tee "$log"
import sys

import pytest

site = sys.argv[1]


class UsesInstrumentedModule:
    def pytest_sessionfinish(self, session, exitstatus):
        module = sys.modules.get("wendlestock.analysis.program_flow.graph")
        if module is not None and not module.__file__.startswith(site + "/"):
            print(f"\nrun-asan-tests: the tests imported {module.__file__}", file=sys.stderr)
            session.exitstatus = 3


sys.exit(pytest.main(sys.argv[2:], plugins=[UsesInstrumentedModule()]))
EOF
status=${PIPESTATUS[0]}
set -e

summary=$(grep -E '^=*.*[0-9]+ (passed|failed|error|errors|skipped|deselected)' "$log" | tail -n 1 | sed 's/^=* *//; s/ *=*$//')
findings=$(find "$reports" -type f | sort)

if [ -n "$findings" ]; then
    echo
    echo "run-asan-tests: sanitizer reports:"
    for report in $findings; do
        echo "---- $report"
        cat "$report"
    done
fi

if [ "$status" -eq 5 ]; then
    echo "run-asan-tests: FAILED: pytest collected no tests" >&2
    exit 1
fi
if [ -n "$findings" ]; then
    echo "run-asan-tests: FAILED: $(echo "$findings" | wc -l) sanitizer report(s); pytest: ${summary:-exit $status}" >&2
    exit 1
fi
if [ "$status" -ne 0 ]; then
    echo "run-asan-tests: FAILED: pytest exit $status: ${summary:-no summary}" >&2
    exit "$status"
fi
echo "run-asan-tests: PASSED under ASan+UBSan+LSan: ${summary}; no sanitizer reports"
