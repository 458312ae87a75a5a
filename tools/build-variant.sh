#!/usr/bin/env bash
# Builds a variant of the extension and lays out an importable copy of the
# package beside it, for tests that need a differently built module.
#
#   tools/build-variant.sh NAME [CMAKE_ARGS...]
#
# produces build/NAME/site/wendlestock/... and prints that site directory
# last; put it first on PYTHONPATH to import that copy instead of the
# installed one. With VARIANT_DIR set, the variant is built there instead
# of under build/ (tests build into a temporary directory, never into the
# repository). Examples:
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
ninja=$(command -v "$bindir/ninja" || command -v ninja)
out=${VARIANT_DIR:-build/$name}
mkdir -p "$out"
"$cmake" -S . -B "$out/cmake" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" \
    -DPython_EXECUTABLE="$python" -DCMAKE_BUILD_TYPE=Release "$@" >"$out/configure.log" 2>&1 \
    || { cat "$out/configure.log" >&2; exit 1; }
"$cmake" --build "$out/cmake" --target graph >"$out/build.log" 2>&1 || { cat "$out/build.log" >&2; exit 1; }
# The file this build made for the target, as the build system names it:
# never a library another configuration left in the same directory.
so=$("$ninja" -C "$out/cmake" -t query graph | awk '/^  input:/ {take = 1; next} /^  outputs:/ {take = 0} take {print $1}')
if [ "$(printf '%s\n' "$so" | grep -c .)" -ne 1 ] || [ ! -f "$out/cmake/$so" ]; then
    echo "build-variant: cannot tell which library the build made (ninja says: '$so')" >&2
    exit 1
fi
rm -rf "$out/site"
mkdir -p "$out/site"
cp -r src/wendlestock "$out/site/"
find "$out/site" -name __pycache__ -prune -exec rm -rf {} +
find "$out/site" -name '*.so' -delete
cp "$out/cmake/$so" "$out/site/wendlestock/analysis/program_flow/"
echo "$out/site"
