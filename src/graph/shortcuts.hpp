// Which shortcut families a build takes, and the hit counts of the
// counting test build.
//
// The generic build (CMake GRAPH_SHORTCUTS=OFF) makes every operation on a
// caller's object with the literal C-API call of the host's generic
// protocol; it is the definition of the module. Each family replaces some
// of those calls with a cheaper path that gives the same observable
// behaviour, argued where the family is written. Every build compiles and
// type-checks every family; the constants below decide, by `if constexpr`
// in facade.hpp, which of them a build takes. CMake GRAPH_SHORTCUTS_WITHOUT
// leaves families out one at a time, for measuring what each one buys.
#pragma once

#include <cstdint>

// The build options, set by CMakeLists.txt.
#ifndef GRAPH_SHORTCUTS
#define GRAPH_SHORTCUTS 1
#endif
#ifndef GRAPH_SHORTCUTS_WITHOUT
#define GRAPH_SHORTCUTS_WITHOUT 0u  // a bit per Family left out
#endif
#ifndef GRAPH_COUNT_HITS
#define GRAPH_COUNT_HITS 0
#endif

namespace graph {

// In the order of CMakeLists.txt's GRAPH_SHORTCUT_FAMILIES, whose position
// is the family's bit in GRAPH_SHORTCUTS_WITHOUT.
enum class Family : unsigned {
    containers,          // dict.get, list.append, list[i], for over a list (containers.hpp)
    identity_eq,         // `==` of two objects that compare by identity (facade.hpp)
    instance_attribute,  // obj.attr from a __slots__ field or the instance dict (instance_attribute.hpp)
    class_attribute,     // FlowEdgeType.FALL_THROUGH while the class is unchanged (remembered_value.hpp)
    constructor,         // FlowEdge(**keywords) without a keyword dict (keyword_constructor.hpp)
    module_name,         // a module-level name while the namespace is unchanged (remembered_value.hpp)
    queue,               // an own FIFO in place of collections.deque (work_queue.hpp)
    inline_values,       // obj.attr from a plain instance's inline values (inline_values.hpp)
};

inline constexpr unsigned family_count = 8;

// What the counting build counts: each family's hits, then, apart from
// them,
//  - the instance_attribute family's calls of a type's own hook: every
//    resolution that is neither a slot nor the instance dict ends in the
//    hook, so counting it apart shows a slot or dict road not taken;
//  - every time a site learns (examines a type, a class or a namespace
//    afresh): a second call on unchanged objects learns nothing, which
//    shows that what a site learnt is used.
inline constexpr unsigned counter_count = family_count + 2;
inline constexpr unsigned hook_counter = family_count;
inline constexpr unsigned learning_counter = family_count + 1;

// The names the counting build reports hits under.
inline constexpr const char *counter_names[counter_count] = {
    "containers", "identity_eq", "instance_attribute", "class_attribute",
    "constructor", "module_name", "queue", "inline_values",
    "instance_attribute_hook", "learned",
};

// Whether this build takes the family's shortcut.
constexpr bool
takes(Family family)
{
    return GRAPH_SHORTCUTS != 0
           && ((static_cast<std::uint32_t>(GRAPH_SHORTCUTS_WITHOUT) >> static_cast<unsigned>(family)) & 1u) == 0;
}

// The counting build (CMake GRAPH_COUNT_HITS=ON) counts every operation a
// shortcut handled, for the tests that show each family engages where it
// should and nowhere else; hit_counts.cpp exports the counts. Other builds
// count nothing.
inline constexpr bool counting_hits = GRAPH_COUNT_HITS != 0;

extern unsigned long long hit_counts[counter_count];

inline void
count_hit(Family family)
{
    if constexpr (counting_hits) {
        ++hit_counts[static_cast<unsigned>(family)];
    }
}

// count_hit, then `answer`: a shortcut's answer and its count in one
// expression, so that neither is given without the other.
template <typename Answer>
inline Answer
counted(Family family, Answer answer)
{
    count_hit(family);
    return answer;
}

// A read or write of the instance_attribute family through the type's own
// hook.
inline void
count_hook_hit()
{
    if constexpr (counting_hits) {
        ++hit_counts[hook_counter];
    }
}

// A site examining a type, a class or a namespace afresh.
inline void
count_learning()
{
    if constexpr (counting_hits) {
        ++hit_counts[learning_counter];
    }
}

}  // namespace graph
