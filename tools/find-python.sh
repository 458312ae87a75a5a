#!/usr/bin/env bash
# Prints the path of a working CPython 3.13 interpreter, or explains why there
# is none and exits 1. $PYTHON, when set, is the only candidate considered.
set -u

is_313() {
    "$1" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 13) and sys.implementation.name == "cpython" else 1)' \
        >/dev/null 2>&1
}

if [ -n "${PYTHON:-}" ]; then
    if is_313 "$PYTHON"; then
        command -v "$PYTHON"
        exit 0
    fi
    echo "error: PYTHON=$PYTHON is not a working CPython 3.13 interpreter" >&2
    exit 1
fi

candidates=()
if command -v pyenv >/dev/null 2>&1; then
    root=$(pyenv root 2>/dev/null)
    for p in "$root"/versions/3.13*/bin/python3.13; do
        [ -x "$p" ] && candidates+=("$p")
    done
fi
for p in "$HOME"/.pyenv/versions/3.13*/bin/python3.13; do
    [ -x "$p" ] && candidates+=("$p")
done
# A pyenv shim on PATH may refuse to run, so every candidate is tried.
for name in python3.13 python3; do
    p=$(command -v "$name" 2>/dev/null) && candidates+=("$p")
done
candidates+=(/usr/local/bin/python3.13 /usr/bin/python3.13)

for p in "${candidates[@]}"; do
    if [ -x "$p" ] && is_313 "$p"; then
        echo "$p"
        exit 0
    fi
done

echo "error: no CPython 3.13 interpreter found (looked in pyenv, on PATH and in /usr)." >&2
echo "       Install Python 3.13, or name one with PYTHON=/path/to/python3.13." >&2
exit 1
