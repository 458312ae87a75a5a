// How often each shortcut family engages, in a counting build only (CMake
// -DGRAPH_COUNT_HITS=ON). That build exports, for tests and benchmarks,
//
//     extern "C" unsigned long long graph_shortcut_hits(const char *family);
//     extern "C" void graph_shortcut_hits_reset(void);
//
// with the family names of `family_names` below (an unknown name counts 0).
// Every other build compiles count_hit to nothing and exports neither.
#pragma once

namespace graph {

enum class ShortcutFamily : unsigned {
    containers,
    identity_eq,
    instance_attribute,
    class_attribute,
    constructor,
    module_name,
    queue,
    inline_values,
    count_,
};

#if GRAPH_COUNT_HITS
// Indexed by ShortcutFamily; written with the GIL held.
extern unsigned long long shortcut_hits[static_cast<unsigned>(ShortcutFamily::count_)];

inline void
count_hit(ShortcutFamily family) noexcept
{
    shortcut_hits[static_cast<unsigned>(family)]++;
}
#else
inline void
count_hit(ShortcutFamily) noexcept
{
}
#endif

}  // namespace graph
