// Which shortcut families are compiled in.
//
// The generic build (GRAPH_SHORTCUTS=0, CMake option GRAPH_SHORTCUTS=OFF)
// makes every operation on a caller's object with the literal C-API call
// of the host's generic protocol; it is the definition of the module. Each
// family below replaces some of those calls with a cheaper path that gives
// the same observable behaviour, argued where the family is written. A
// family can be left out alone (CMake GRAPH_SHORTCUTS_WITHOUT), which is
// how its gain is measured.
#pragma once

#ifndef GRAPH_SHORTCUTS
#define GRAPH_SHORTCUTS 1
#endif

// dict.get, list.append, list subscription and list iteration on exact
// built-in containers (containers.hpp).
#ifndef GRAPH_SHORTCUT_CONTAINERS
#define GRAPH_SHORTCUT_CONTAINERS GRAPH_SHORTCUTS
#endif

// `==` between two objects that both compare by identity (facade.hpp).
#ifndef GRAPH_SHORTCUT_IDENTITY_EQ
#define GRAPH_SHORTCUT_IDENTITY_EQ GRAPH_SHORTCUTS
#endif

// Instance attributes read from a __slots__ field or an instance dict
// found once per type (instance_attribute.hpp).
#ifndef GRAPH_SHORTCUT_SLOTS
#define GRAPH_SHORTCUT_SLOTS GRAPH_SHORTCUTS
#endif

// A class attribute (FlowEdgeType.FALL_THROUGH) remembered while the class
// is unchanged (class_attribute.hpp).
#ifndef GRAPH_SHORTCUT_CLASS_ATTRIBUTE
#define GRAPH_SHORTCUT_CLASS_ATTRIBUTE GRAPH_SHORTCUTS
#endif

// FlowEdge(**keywords) without packing the keywords into a dict
// (keyword_constructor.hpp).
#ifndef GRAPH_SHORTCUT_CONSTRUCTOR
#define GRAPH_SHORTCUT_CONSTRUCTOR GRAPH_SHORTCUTS
#endif

// A module-level name remembered while the namespace is unchanged
// (module_name.hpp).
#ifndef GRAPH_SHORTCUT_NAMES
#define GRAPH_SHORTCUT_NAMES GRAPH_SHORTCUTS
#endif

// An own first-in first-out queue in place of collections.deque
// (work_queue.hpp).
#ifndef GRAPH_SHORTCUT_QUEUE
#define GRAPH_SHORTCUT_QUEUE GRAPH_SHORTCUTS
#endif

// Instance attributes of plain-class instances read from and written to
// the values the interpreter keeps inline after the object
// (inline_values.hpp), where the SLOTS family has found nothing of that
// name along the type's MRO; without SLOTS it is never reached, and so off.
// It also stays off for the process when its self-check at module
// execution finds it differing from the generic calls.
#ifndef GRAPH_SHORTCUT_INLINE_VALUES
#define GRAPH_SHORTCUT_INLINE_VALUES GRAPH_SHORTCUTS
#endif
#if !GRAPH_SHORTCUT_SLOTS
#undef GRAPH_SHORTCUT_INLINE_VALUES
#define GRAPH_SHORTCUT_INLINE_VALUES 0
#endif
