// The per-thread depth and C stack checks of stack_guard.hpp.
#include "stack_guard.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdint>

namespace graph {

namespace {

// What is kept in reserve below the deepest accepted call: enough for the
// refusal itself (the exception and its traceback entry) and for the caller
// code and interpreter frames that run between two calls of a pass, with
// room to spare in an unoptimised or sanitizer build. A quarter of the
// stack at most, so that a thread with a small stack can still run a pass.
constexpr std::uintptr_t stack_margin = 256 * 1024;

struct ThreadStack {
    bool known = false;         // bounds read (or found unreadable)
    std::uintptr_t lowest = 0;  // lowest address a call may start at; 0: none
};

thread_local int depth = 0;
thread_local ThreadStack stack;

// The lowest address at which a call may begin on this thread, or 0 when
// the thread's stack bounds cannot be read (then only the depth counts).
std::uintptr_t
read_lowest_address()
{
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
        return 0;
    }
    void *base = nullptr;
    std::size_t size = 0;
    int failed = pthread_attr_getstack(&attributes, &base, &size);
    pthread_attr_destroy(&attributes);
    if (failed != 0 || base == nullptr || size == 0) {
        return 0;
    }
    // The stack grows down from base + size; base is its lowest usable byte.
    std::uintptr_t margin = std::min<std::uintptr_t>(stack_margin, size / 4);
    return reinterpret_cast<std::uintptr_t>(base) + margin;
}

// Returns 1 if a call that starts in the caller's frame has the margin
// below it, 0 if not.
__attribute__((noinline)) int
stack_left()
{
    if (!stack.known) {
        stack.lowest = read_lowest_address();
        stack.known = true;
    }
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return stack.lowest == 0 || here >= stack.lowest;
}

}  // namespace

int
PassDepth::enter()
{
    if (depth >= Py_GetRecursionLimit() || !stack_left()) {
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s",
                     recursion_suffix);
        return -1;
    }
    depth++;
    entered_ = true;
    return 0;
}

PassDepth::~PassDepth()
{
    if (entered_) {
        depth--;
    }
}

}  // namespace graph
