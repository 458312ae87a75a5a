#!/usr/bin/env bash
# Builds a variant of the extension and lays out an importable copy of the
# package beside it, for tests that need a differently built module.
#
#   tools/build-variant.sh NAME [CMAKE_ARGS...]
#
# produces build/NAME/site/wendlestock/... ; put build/NAME/site first on
# PYTHONPATH to import that copy instead of the installed one. Examples:
#   tools/build-variant.sh asan -DGRAPH_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
#   tools/build-variant.sh py312 -DGRAPH_COMPILE_TIME_PY_VERSION=3.12
set -euo pipefail
cd "$(dirname "$0")/.."
name=$1
shift
python=${PYTHON_FOR_BUILD:-.venv/bin/python}
# Absolute, but not resolved through the venv's symlink.
bindir=$(cd "$(dirname "$python")" && pwd)
python=$bindir/$(basename "$python")
cmake=$bindir/cmake
[ -x "$cmake" ] || cmake=cmake
out=build/$name
mkdir -p "$out"
"$cmake" -S . -B "$out/cmake" -G Ninja -DCMAKE_MAKE_PROGRAM="$(command -v "$bindir/ninja" || command -v ninja)" \
    -DPython_EXECUTABLE="$python" -DCMAKE_BUILD_TYPE=Release "$@" >"$out.configure.log" 2>&1 \
    || { cat "$out.configure.log" >&2; exit 1; }
"$cmake" --build "$out/cmake" >"$out.build.log" 2>&1 || { cat "$out.build.log" >&2; exit 1; }
rm -rf "$out/site"
mkdir -p "$out/site"
cp -r src/wendlestock "$out/site/"
find "$out/site" -name __pycache__ -prune -exec rm -rf {} +
cp "$out"/cmake/graph*.so "$out/site/wendlestock/analysis/program_flow/"
echo "$out/site"
