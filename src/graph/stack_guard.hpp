// The recursion guard of the public functions.
//
// A caller's object can call a pass again from inside a pass (a `get`
// method that is the pass itself, a `__getitem__` or `__iter__` slot, a
// rebound constructor), and such a recursion may run with no Python frame
// in between, so the interpreter's own recursion limit never sees it. Each
// level costs about a kilobyte of C stack in an optimised build and several
// times that in an unoptimised or instrumented one, which is more than the
// interpreter's C recursion budget assumes. The guard therefore refuses a
// call, with RecursionError, on either of two counts:
//
// - depth: more than Py_GetRecursionLimit() calls of the module's functions
//   nested on this thread;
// - stack: less than a safety margin left on this thread's C stack, whose
//   bounds are read once per thread (for the main thread they follow
//   RLIMIT_STACK as it was at that first call).
//
// Invariants: the depth of a thread is the number of live, entered
// PassDepth objects on it; nothing here touches Python objects, and the
// values are per thread, so the GIL has nothing to serialise.
#pragma once

#include <Python.h>

namespace graph {

// The message of every refusal, as "maximum recursion depth exceeded" plus
// the suffix, matching what Py_EnterRecursiveCall would say.
inline constexpr const char recursion_suffix[] = " in a program-flow graph pass";

// One nested call of a module function, for its lifetime.
class PassDepth {
  public:
    PassDepth() = default;
    PassDepth(const PassDepth &) = delete;
    PassDepth &operator=(const PassDepth &) = delete;
    ~PassDepth();

    // Enters one level. Returns 0, or -1 with the level not entered and
    // RecursionError set when the depth or the stack left forbids it
    // (MemoryError when the per-thread values cannot be stored).
    int enter();

  private:
    bool entered_ = false;
};

}  // namespace graph
