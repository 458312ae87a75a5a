// The hit counts of the counting build (shortcuts.hpp), and the two C
// functions through which the tests read them (ctypes on the module's
// shared object). Only the counting build exports them.
#include "shortcuts.hpp"

#include <cstring>

namespace graph {

unsigned long long hit_counts[counter_count] = {};

}  // namespace graph

#if GRAPH_COUNT_HITS
// The hits of `family` (a name of graph::counter_names) since the module was
// loaded or the counts were last reset; all ones for an unknown name.
extern "C" __attribute__((visibility("default"))) unsigned long long
graph_shortcut_hits(const char *family)
{
    for (unsigned i = 0; i < graph::counter_count; i++) {
        if (std::strcmp(family, graph::counter_names[i]) == 0) {
            return graph::hit_counts[i];
        }
    }
    return ~0ull;
}

extern "C" __attribute__((visibility("default"))) void
graph_shortcut_hits_reset(void)
{
    for (unsigned long long &count : graph::hit_counts) {
        count = 0;
    }
}
#endif
