// The hit counters of hit_counts.hpp and their exported C API.
#include "hit_counts.hpp"

#if GRAPH_COUNT_HITS

#include <cstring>

namespace graph {

unsigned long long shortcut_hits[static_cast<unsigned>(ShortcutFamily::count_)];

namespace {

constexpr const char *family_names[] = {
    "containers", "identity_eq", "instance_attribute", "class_attribute",
    "constructor", "module_name", "queue", "inline_values",
};
static_assert(sizeof(family_names) / sizeof(family_names[0])
              == static_cast<unsigned>(ShortcutFamily::count_));

}  // namespace

}  // namespace graph

extern "C" __attribute__((visibility("default"))) unsigned long long
graph_shortcut_hits(const char *family)
{
    for (unsigned i = 0; i < static_cast<unsigned>(graph::ShortcutFamily::count_); i++) {
        if (family != nullptr && std::strcmp(family, graph::family_names[i]) == 0) {
            return graph::shortcut_hits[i];
        }
    }
    return 0;
}

extern "C" __attribute__((visibility("default"))) void
graph_shortcut_hits_reset(void)
{
    std::memset(graph::shortcut_hits, 0, sizeof(graph::shortcut_hits));
}

#endif  // GRAPH_COUNT_HITS
