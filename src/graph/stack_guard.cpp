// The per-thread depth and C stack checks of stack_guard.hpp.
#include "stack_guard.hpp"

// The pthread functions below are linked at their GLIBC_2.2.5 versions from
// libpthread.so.0, so that the wheel loads on glibc 2.17 and newer
// (src/link/pthread_link_stub.cpp and .map list them; tests/test_package.py
// checks the versions the module asks for). A pthread function added here
// goes on that list too.
#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <cstdint>

namespace graph {

namespace {

// What is kept in reserve below the deepest accepted call: enough for the
// refusal itself (the exception and its traceback entry) and for the caller
// code and interpreter frames that run between two calls of a pass, with
// room to spare in an unoptimised or sanitizer build. A quarter of the
// stack at most, so that a thread with a small stack can still run a pass.
constexpr std::uintptr_t stack_margin = 256 * 1024;

// The per-thread values live in two thread-specific keys rather than in
// C++ thread_local variables: a thread_local of a dlopen-ed library is
// dynamic TLS, which LeakSanitizer (gcc 12) crashes on while scanning
// for leaks, and the keys need no allocation of ours. Each key holds a
// number, not a pointer:
// - depth_key: the number of nested calls on this thread (0 at first);
// - lowest_key: the lowest address a call may start at, read once per
//   thread; 0 means not read yet, 1 that the bounds could not be read
//   (every frame lies above it, so then only the depth counts).
pthread_once_t keys_once = PTHREAD_ONCE_INIT;
pthread_key_t depth_key;
pthread_key_t lowest_key;
bool keys_ready = false;

void
create_keys()
{
    keys_ready = pthread_key_create(&depth_key, nullptr) == 0
                 && pthread_key_create(&lowest_key, nullptr) == 0;
}

std::uintptr_t
get_value(pthread_key_t key)
{
    return reinterpret_cast<std::uintptr_t>(pthread_getspecific(key));
}

// Returns 0, or an error number (the first store on a thread may need
// memory for the thread's table of values).
int
set_value(pthread_key_t key, std::uintptr_t value)
{
    return pthread_setspecific(key, reinterpret_cast<void *>(value));
}

// The lowest address at which a call may begin on this thread, or 1 when
// the thread's stack bounds cannot be read.
std::uintptr_t
read_lowest_address()
{
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
        return 1;
    }
    void *base{};
    std::size_t size{};
    // Reads two fields of initialised attributes: it cannot fail.
    [[maybe_unused]] const int got = pthread_attr_getstack(&attributes, &base, &size);
    assert(got == 0);
    pthread_attr_destroy(&attributes);
    // The stack grows down from base + size; base is its lowest usable byte.
    std::uintptr_t margin = std::min<std::uintptr_t>(stack_margin, size / 4);
    return reinterpret_cast<std::uintptr_t>(base) + margin;
}

// Returns 1 if a call that starts in the caller's frame has the margin
// below it, 0 if not, -1 if this thread's bounds cannot be recorded.
__attribute__((noinline)) int
stack_left()
{
    std::uintptr_t lowest = get_value(lowest_key);
    if (lowest == 0) {
        lowest = read_lowest_address();
        if (set_value(lowest_key, lowest) != 0) {
            return -1;
        }
    }
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return here >= lowest;
}

}  // namespace

int
PassDepth::enter()
{
    pthread_once(&keys_once, create_keys);
    const int left = keys_ready ? stack_left() : -1;
    if (left < 0) {
        PyErr_NoMemory();
        return -1;
    }
    const std::uintptr_t depth = get_value(depth_key);
    if (!left || depth >= static_cast<std::uintptr_t>(Py_GetRecursionLimit())) {
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s",
                     recursion_suffix);
        return -1;
    }
    if (set_value(depth_key, depth + 1) != 0) {
        PyErr_NoMemory();
        return -1;
    }
    entered_ = true;
    return 0;
}

PassDepth::~PassDepth()
{
    if (entered_) {
        // Stored by enter(), so the thread's slot exists: cannot fail.
        set_value(depth_key, get_value(depth_key) - 1);
    }
}

}  // namespace graph
