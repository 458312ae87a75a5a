// A stand-in for the libpthread.so.0 of glibc 2.17 to 2.33, used only when
// the module is linked, never loaded (see cmake/old_glibc_link.cmake).
//
// Up to glibc 2.33 the pthread functions the stack guard calls lived in
// libpthread.so.0, at version GLIBC_2.2.5 (x86-64's first). glibc 2.34 moved
// them into libc.so.6 and gave them new default versions (GLIBC_2.34, and
// GLIBC_2.32 for pthread_getattr_np), keeping the old versions as aliases of
// the same functions. Linked against this file, the module asks for each of
// them as `pthread_...@GLIBC_2.2.5` from libpthread.so.0, exactly as a build
// on an old glibc does, and the dynamic linker finds them:
// - on glibc 2.17 to 2.33 in libpthread.so.0 itself (which, up to 2.29,
//   must define a symbol that its verneed entry names);
// - on glibc 2.34 and newer in libc.so.6, under the old version, while
//   libpthread.so.0 is an empty library that still defines the version
//   names, so that the load-time version check passes.
//
// Only the names and their version matter to the linker; the bodies trap,
// so that a build that loaded this file by mistake would stop at once
// instead of running with no thread functions.
extern "C" {
#define GRAPH_LINK_STUB(name) \
    __attribute__((visibility("default"), noreturn)) void name() { __builtin_trap(); }
GRAPH_LINK_STUB(pthread_once)
GRAPH_LINK_STUB(pthread_key_create)
GRAPH_LINK_STUB(pthread_getspecific)
GRAPH_LINK_STUB(pthread_setspecific)
GRAPH_LINK_STUB(pthread_getattr_np)
GRAPH_LINK_STUB(pthread_attr_getstack)
#undef GRAPH_LINK_STUB
}
