// Family inline_values: instance attributes of plain-class
// instances read from, and written to, the values the interpreter keeps
// inline after the object (3.13 inline values), at a place where the
// instance's type has been resolved by the SLOTS family as "generic
// getattro/setattro, and nothing of that name along the MRO but perhaps a
// plain class attribute (a dataclass field's default)" under its version
// tag.
//
// The interpreter's layout is read in inline_values.cpp alone, through its
// own internal headers; this header declares plain functions only. The
// equivalence argument is written there, beside the code. The family
// stays off unless the self-check run at module execution found its reads
// and writes equal to the generic calls on probe objects.
#pragma once

#include <Python.h>

namespace graph::inline_values {

// Where one attribute name sits in a type's shared keys, remembered at one
// attribute site (pass_sites.hpp) from one call to the next. Used only for
// the very type it was learnt for, under the version tag it was learnt
// under (the caller checks both), and trusted only while that type's keys
// object is the one it was found in, which a type keeps for its life; it
// holds no reference.
struct Place {
    const void *keys = nullptr;  // identity only
    Py_ssize_t index{};  // meaningful once keys is set
};

// Whether the family may serve the reads (for_set false) or the writes of
// one attribute of exact instances of `type`, whose MRO the caller has
// searched for the name under the type's version tag and found
// `class_attribute` (nullptr: nothing); the caller has also found the
// type's getattro (setattro) to be the generic one. Yes when the
// self-check passed, the type keeps its instances' attributes inline, and
// the class attribute, if any, can never be a data descriptor (its type is
// immutable and has no __set__): then an instance value hides it in reads
// and writes go past it. The caller checks the exact type and the version
// tag at every use.
bool applies(PyTypeObject *type, PyObject *class_attribute, bool for_set) noexcept;

// obj.<name>: a new reference, or nullptr (and nothing set) when the
// generic call must answer (no valid inline values, the name not among
// the type's shared keys, or its value slot empty).
PyObject *read(PyObject *obj, PyObject *name, Place &place) noexcept;

// obj.<name> = value in place of an existing value, with no dict made for
// the object: true when done; false (nothing done) when the generic call
// must make the store.
bool write(PyObject *obj, PyObject *name, PyObject *value, Place &place) noexcept;

// Compares the family's reads and writes with the generic calls on probe
// objects made for it, and switches the family on for the life of the
// process only if they all agree. Called once by module execution before
// any pass can run. 0 (the family on or off), or -1 with an exception set
// (the probes could not be made: a MemoryError, say).
int self_check();

// Whether the self-check switched the family on.
bool enabled() noexcept;

// For the self-check (inline_values_check.cpp): the family's read and
// write as `read` and `write` make them, without the switch or the hit
// counter, and the comparison itself, of every step or of the one at
// `only_step` (an index of step_name): 1 (every probe agrees), 0 (a
// difference), or -1 with an exception set.
PyObject *read_unchecked(PyObject *obj, PyObject *name, Place &place) noexcept;
bool write_unchecked(PyObject *obj, PyObject *name, PyObject *value, Place &place) noexcept;
int run_probes(int only_step = -1);

// The name of the self-check's step at `index`, in the order it runs them;
// nullptr past the last.
const char *step_name(int index) noexcept;

// ---- Planted faults (test builds) -------------------------------------------
//
// The ways the family's reading of the layout could be wrong, for the tests
// that hold the self-check to account: each must be caught by some step.
// Every build has Fault::none, a constant, except that the build option
// GRAPH_INLINE_VALUES_PLANT_FAULT plants next_slot from the start; the
// counting build (shortcuts.hpp) also plants the fault that the
// environment variable GRAPH_INLINE_VALUES_FAULT names at module
// execution, and lets a test run the self-check with any fault planted in
// read_unchecked/write_unchecked (`check_with_fault`, exported by
// hit_counts.cpp).
enum class Fault : unsigned char {
    none,
    next_slot,             // the slot after the one the name's index gives
    remembered_index_off,  // a Place remembers the index after the one found
    place_keys_unchecked,  // a remembered Place used without checking its keys object
    doubled_stride,        // the slots taken two apart, as if each value were twice as wide
    fifth_slot_off,        // the fifth slot read as the fourth (the others right)
    first_slot_off,        // the first slot read as the second (the others right)
    ignores_validity,      // the values used although no longer valid
    deleted_as_value,      // an empty slot answered (with None), not left to the generic call
    borrowed_read,         // a read hands out the slot's reference without taking one
    read_takes_two,        // a read takes two references, one never released
    writes_with_dict,      // a write made while a dict is materialised
    writes_empty_slot,     // a write made into an empty slot
    keeps_old_value,       // a write that does not release the value it replaces
    releases_old_twice,    // a write that releases the value it replaces twice
    borrows_new_value,     // a write that stores the new value without a reference
    takes_new_twice,       // a write that takes two references to the new value
    moves_written_last,    // a write that moves the attribute last in the insertion order
    // (Last, as the one seen by the fewest steps: a test of `fault` made
    // `>=` some other fault plants that one here too, and the table of
    // tests/test_inline_values.py sees it.)
    index_among_present,   // the index counted among the values present, as if packed
};

// Each fault with its name (the order is only the order of listing).
struct NamedFault {
    Fault fault;
    const char *name;
};

inline constexpr NamedFault fault_names[] = {
    {Fault::none, "none"},
    {Fault::next_slot, "next_slot"},
    {Fault::remembered_index_off, "remembered_index_off"},
    {Fault::place_keys_unchecked, "place_keys_unchecked"},
    {Fault::doubled_stride, "doubled_stride"},
    {Fault::fifth_slot_off, "fifth_slot_off"},
    {Fault::first_slot_off, "first_slot_off"},
    {Fault::ignores_validity, "ignores_validity"},
    {Fault::deleted_as_value, "deleted_as_value"},
    {Fault::borrowed_read, "borrowed_read"},
    {Fault::read_takes_two, "read_takes_two"},
    {Fault::writes_with_dict, "writes_with_dict"},
    {Fault::writes_empty_slot, "writes_empty_slot"},
    {Fault::keeps_old_value, "keeps_old_value"},
    {Fault::releases_old_twice, "releases_old_twice"},
    {Fault::borrows_new_value, "borrows_new_value"},
    {Fault::takes_new_twice, "takes_new_twice"},
    {Fault::moves_written_last, "moves_written_last"},
    {Fault::index_among_present, "index_among_present"},
};

inline constexpr int fault_count = sizeof(fault_names) / sizeof(fault_names[0]);

// Every fault is named, once.
constexpr bool
each_fault_named_once()
{
    for (int f = 0; f < fault_count; f++) {
        int times = 0;
        for (const NamedFault &named : fault_names) {
            times += named.fault == static_cast<Fault>(f);
        }
        if (times != 1) {
            return false;
        }
    }
    return static_cast<int>(Fault::index_among_present) + 1 == fault_count;  // the last
}
static_assert(each_fault_named_once(), "fault_names names each Fault once");

// The fault called `name` (true), or false when no fault has that name.
bool fault_named(const char *name, Fault &fault) noexcept;

// Runs the self-check (only_step as for run_probes) with `fault` planted in
// read_unchecked and write_unchecked, then plants again what was there.
// The family's switch and the fault in `read` and `write` stay as they
// are. Only the counting build calls it (through hit_counts.cpp).
int check_with_fault(Fault fault, int only_step);

}  // namespace graph::inline_values
