"""Loaded first by every interpreter of the sanitizer run (run-asan-tests.sh).

Registers, as the last thing before finalization, the helper that makes
LeakSanitizer ignore the interpreter's interned strings (see interned.c).
"""

import atexit

import _lsan_interned

atexit.register(_lsan_interned.ignore_interned)
