// The sites of the three passes: every place where a pass reads an
// attribute, looks a module-level name up or calls a class, with what its
// shortcut has learnt there.
//
// Each function object owns one PassSites (function.cpp), made with the
// function and freed with it, so what a site learns serves the calls after
// the one that learnt it: on the small programs most callers pass, learning
// the caller's types again at every call would cost more than the pass.
// That knowledge is invisible to callers. A site holds no reference: it
// remembers the identity of a type or dict together with the interpreter's
// version tag for it, and trusts what it remembered only while the object
// at hand is that one with that tag (the interpreter never gives a tag out
// twice). It is a fixed size, one entry per site. A call that runs caller
// code can be re-entered, from the same thread or from another one while
// the caller's code lets the interpreter lock go; no site is read across a
// call that can run Python code, so a nested call that relearns a site
// cannot mislead the outer one.
#pragma once

#include <type_traits>

#include "constants.hpp"
#include "facade.hpp"

namespace graph {

struct FallThroughSites {
    ModuleNameSite flow_edge_name{names.FlowEdge};
    ModuleNameSite flow_edge_type_name{names.FlowEdgeType};
    ClassAttributeSite fall_through_member{names.FALL_THROUGH};
    AttributeSite node_location{names.location};
    KeywordCall make_edge;
};

struct ConvergenceSites {
    AttributeSite edge_type{names.edge_type};
    AttributeSite target{names.target};
    AttributeSite source{names.source};
    ModuleNameSite flow_edge_type{names.FlowEdgeType};
    ClassAttributeSite fall_through{names.FALL_THROUGH};
    AttributeSite parent_proc{names.parent_proc};
    AttributeSite convergence_node{names.convergence_node};
};

struct ReachabilitySites {
    AttributeSite edge_type{names.edge_type};
    AttributeSite source{names.source};
    AttributeSite target{names.target};
    AttributeSite range_members{names.range_members};
    ModuleNameSite internal_edge_types{names.INTERNAL_EDGE_TYPES};
};

// Made after the interned names exist (module execution).
struct PassSites {
    FallThroughSites fall_through;
    ConvergenceSites convergence;
    ReachabilitySites reachability;
};

// Nothing to release: a site owns no reference.
static_assert(std::is_trivially_destructible_v<PassSites>);

}  // namespace graph
