# Links the module so that it loads on glibc 2.17 and newer (the wheel's
# manylinux_2_17 tag), whatever glibc the build machine has.
#
# Every glibc function the module calls has kept its oldest version, except
# the pthread functions of the stack guard, which glibc 2.32 and 2.34 moved
# from libpthread.so.0 into libc.so.6 under new default versions. A link
# against the build machine's glibc would ask for those new versions, and
# the module would not load on an older glibc. Linked first against a
# stand-in for the old libpthread.so.0 (src/link/pthread_link_stub.cpp, which
# says why the dynamic linker then finds them on every glibc), the module
# asks for their old versions from libpthread.so.0 instead, and has
# libpthread.so.0 among its needed libraries. The stand-in is never
# installed and never on the module's search path: at run time the loader
# finds the system's libpthread.so.0.
#
# GRAPH_OLD_GLIBC_LINK=OFF links against the build machine's glibc as it is.

include(CheckCXXSourceCompiles)
check_cxx_source_compiles([=[
#include <features.h>
#if !defined(__GLIBC__) || !defined(__x86_64__)
#error not glibc on x86-64
#endif
int main() { return 0; }
]=] GRAPH_GLIBC_X86_64)

option(GRAPH_OLD_GLIBC_LINK
       "Ask for the pthread functions' glibc 2.2.5 versions from libpthread.so.0"
       ${GRAPH_GLIBC_X86_64})

if(GRAPH_OLD_GLIBC_LINK)
    if(NOT GRAPH_GLIBC_X86_64)
        message(FATAL_ERROR "GRAPH_OLD_GLIBC_LINK needs glibc on x86-64")
    endif()
    add_library(pthread_link_stub SHARED src/link/pthread_link_stub.cpp)
    set_target_properties(pthread_link_stub PROPERTIES
        OUTPUT_NAME pthread-link-stub
        NO_SONAME ON)
    target_link_options(pthread_link_stub PRIVATE
        -nostdlib
        -Wl,-soname,libpthread.so.0
        -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/src/link/pthread_link_stub.map)
    set_property(TARGET pthread_link_stub APPEND PROPERTY
        LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/link/pthread_link_stub.map)
    # Linked by path, after the module's objects and before the C library
    # that the compiler driver adds last; no run path to its folder.
    target_link_libraries(graph PRIVATE pthread_link_stub)
    set_target_properties(graph PROPERTIES SKIP_BUILD_RPATH ON)
endif()
