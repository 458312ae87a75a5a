// The inline-values family of inline_values.hpp, and its self-check.
//
// This is the one file of the module that reads the interpreter's internal
// layout, and it reads it through the interpreter's own installed headers
// (internal/pycore_*.h of the 3.13 the module is compiled against): no
// structure of the interpreter is declared here by hand.
//
// ---- Why a read here is PyObject_GetAttr -----------------------------------
//
// The caller (InstanceAttributeCache) uses the family only for an exact
// instance of a type that `applies` (heap type, Py_TPFLAGS_INLINE_VALUES,
// the generic tp_getattro) and along whose MRO it found, under a version
// tag it checks at every use (any change to a class dict along the MRO, to
// __bases__ or to a slot changes the tag), either nothing named `name` or
// a class attribute whose type is immutable and has no tp_descr_set (a
// dataclass field's default, None say: never a data descriptor, now or
// later). For such an object PyObject_GetAttr(obj, name), `name` an exact
// str, calls PyObject_GenericGetAttr, which is 3.13's
// _PyObject_GenericGetAttrWithDict(obj, name, NULL, 0):
//  - _PyType_LookupRef(tp, name) finds that class attribute or nothing (it
//    only fills the type cache, which no caller can observe); either way
//    not a data descriptor (PyDescr_IsData is tp_descr_set != NULL), so
//    nothing is called before the instance is looked at;
//  - with dict NULL and Py_TPFLAGS_INLINE_VALUES it calls
//    _PyObject_TryGetInstanceAttribute(obj, name, &res): false when the
//    inline values are not valid (then the generic call looks in the
//    managed dict; we leave it to it); otherwise ix =
//    _PyDictKeys_StringLookup(CACHED_KEYS(tp), name), res NULL when the
//    name is not among the shared keys, else res =
//    Py_XNewRef(values->values[ix]);
//  - a non-NULL res is the result, whatever the class holds; a NULL one
//    (the name absent, or its value slot empty after `del obj.name`) goes
//    on to the class attribute (its __get__, or the attribute itself) or
//    the generic AttributeError. We leave all of those to the generic
//    call.
// So where we answer, the answer is values->values[ix] with a new
// reference, exactly as the interpreter's own LOAD_ATTR_INSTANCE_VALUE
// (_GUARD_TYPE_VERSION, _CHECK_MANAGED_OBJECT_HAS_VALUES,
// _LOAD_ATTR_INSTANCE_VALUE deoptimising on a NULL slot) gives it. No
// Python code runs on either path, and PyObject_GetAttr makes no
// recursion check.
//
// The index. _PyDictKeys_StringLookup returns the index of the entry whose
// key equals `name`. A split (shared) keys table holds exact str keys,
// each at most once (every insertion, insert_into_splitdictkeys or
// insert_split_dict, follows a lookup that found none), and only ever
// appends entries: none is removed or moved (deleting an attribute clears
// its value slot; a dict that outgrows the table is resized into keys of
// its own and leaves the shared table as it was). So an entry whose key is
// `name` itself is the lookup's answer (we look for no other: an equal key
// of another object, one stored through vars(obj), leaves the access to the
// generic call), and once found in one keys object its index never
// changes. A Place is trusted only while the type's
// ht_cached_keys is the keys object it was found in (the interpreter's
// specialised instruction keeps the index under the type's version tag
// alone); a name not found is not remembered, since it may be appended
// later. The index is also checked against the values' capacity, as the
// interpreter's thread-safe dict lookup does.
//
// Whose values. Valid inline values are laid out by the keys of the
// object's current type (TryGetInstanceAttribute indexes them with
// CACHED_KEYS(Py_TYPE(obj))): assigning __class__ detaches them first
// (object_set_class materialises the dict and calls
// _PyDict_DetachFromObject, which clears `valid`). A dict materialised
// for the object (vars(obj), obj.__dict__) at first shares the values
// (its ma_values is them, `valid` stays 1) and TryGetInstanceAttribute
// reads them without looking at it, as we do. Whatever makes the dict
// stop sharing them clears `valid` first: a resize (a key that is not an
// exact str, or more keys than the shared table holds; dictresize),
// replacing __dict__ (set_dict_inline_values, or
// _PyDict_DetachFromObject when a dict exists).
//
// ---- Why a write here is PyObject_SetAttr ----------------------------------
//
// PyObject_SetAttr(obj, name, value), `name` an exact interned str (the
// interning leaves it as it is), calls PyObject_GenericSetAttr, which is
// _PyObject_GenericSetAttrWithDict(obj, name, value, NULL): the class
// attribute, if any, has no tp_descr_set, so nothing is called; dict NULL
// and Py_TPFLAGS_INLINE_VALUES, so
// _PyObject_StoreInstanceAttribute(obj, name, value), which with valid
// values is store_instance_attr_lock_held:
//  - ix = insert_into_splitdictkeys(keys, name, hash) finds the existing
//    entry (we found it), so inserts nothing and leaves dk_version alone;
//  - old_value = values->values[ix]; values->values[ix] =
//    Py_XNewRef(value); with old_value and value both non-NULL the
//    insertion order and the size stay as they are, and old_value is
//    released after the new one is stored (a finalizer of the old value
//    sees the new one in place).
// We write only where that is all that happens: valid values, an existing
// value (an empty slot also adds to the insertion order), and no dict
// materialised for the object (with one, the store also keeps the dict's
// used count and, in some 3.13 releases, notifies the dict's watchers
// through _PyDict_NotifyEvent, which an extension cannot call; with none
// there is no dict to watch and no dict version to change). These are the
// guards of the interpreter's own STORE_ATTR_INSTANCE_VALUE
// (_GUARD_TYPE_VERSION, _GUARD_DORV_NO_DICT) and its body. Everything
// else is left to the generic call.
//
// ---- The self-check ----------------------------------------------------------
//
// The argument above rests on the layout the headers describe and on the
// behaviour of the interpreter the module runs in. Module execution runs
// `self_check`, which compares the reads and writes of this file with the
// generic calls on probe objects (inline_values_check.cpp, which uses the
// public API alone); any difference leaves the family off for the life of
// the process: `applies` then says no to every type, and the module runs
// exactly as without the family. An error while the probes are made
// (MemoryError) fails module execution, as every other failure of that
// step does.
//
// The self-check is itself held to account by faults a test can plant in
// the reads and writes below (Fault, inline_values.hpp), each a way this
// file could misread the layout: tests/test_inline_values.py runs every
// step with every fault in the counting build and asks each step to see
// the faults it is there for. The fault is an argument of the functions
// below; outside the counting build it is a constant (Fault::none, or the
// GRAPH_INLINE_VALUES_PLANT_FAULT build's next_slot), and the tests of it
// compile away.
#ifndef Py_BUILD_CORE_MODULE
#define Py_BUILD_CORE_MODULE 1  // a shared extension that reads internal headers
#endif
#include <Python.h>

#if PY_VERSION_HEX < 0x030D0000 || PY_VERSION_HEX >= 0x030E0000
#error "the inline-values family reads CPython 3.13's internal layout: compile against 3.13"
#endif
#ifdef Py_GIL_DISABLED
#error "the inline-values family reads and writes inline values under the GIL only"
#endif

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "internal/pycore_dict.h"
#include "internal/pycore_object.h"
#pragma GCC diagnostic pop

#include <cstdlib>
#include <cstring>

#include "inline_values.hpp"
#include "ref.hpp"
#include "shortcuts.hpp"

#ifndef GRAPH_INLINE_VALUES_PLANT_FAULT
#define GRAPH_INLINE_VALUES_PLANT_FAULT 0
#endif

namespace graph::inline_values {

namespace {

// Written by self_check only, during module execution.
bool family_on = false;

// ---- The planted faults of the test builds (inline_values.hpp) -------------
//
// Outside the counting build the fault is the constant below, and every
// test of it below compiles away.
constexpr Fault fault_of_the_build = GRAPH_INLINE_VALUES_PLANT_FAULT ? Fault::next_slot : Fault::none;

// The counting build's: the fault in `read` and `write` (set at module
// execution), and the one the self-check's probes see (the same, but for
// one run of check_with_fault).
Fault fault_in_family = fault_of_the_build;
Fault fault_in_probes = fault_of_the_build;

Fault
family_fault() noexcept
{
    if constexpr (counting_hits) {
        return fault_in_family;
    }
    return fault_of_the_build;
}

Fault
probe_fault() noexcept
{
    if constexpr (counting_hits) {
        return fault_in_probes;
    }
    return fault_of_the_build;
}

// The counting build's fault named by GRAPH_INLINE_VALUES_FAULT (unset or
// empty: the build's own): 0, or -1 with ValueError set for a name that
// is no fault's.
int
plant_fault_from_environment()
{
    const char *name = std::getenv("GRAPH_INLINE_VALUES_FAULT");
    Fault fault = fault_of_the_build;
    if (name != nullptr && *name != '\0' && !fault_named(name, fault)) {
        PyErr_Format(PyExc_ValueError, "GRAPH_INLINE_VALUES_FAULT=%s names no planted fault", name);
        return -1;
    }
    fault_in_family = fault;
    fault_in_probes = fault;
    return 0;
}

PyDictKeysObject *
shared_keys(PyTypeObject *type)
{
    return reinterpret_cast<PyHeapTypeObject *>(type)->ht_cached_keys;
}

// The index of `name` itself in a split keys table, or -1, which leaves the
// read or write to the generic call. The names the passes read are
// interned, and so is every key an attribute store puts in a class's
// shared keys (PyObject_SetAttr interns the name): only a key stored
// through vars(obj), another str object equal to the name, is missed.
Py_ssize_t
find_in_shared_keys(PyDictKeysObject *keys, PyObject *name)
{
    assert(PyUnicode_CheckExact(name));
    if (keys->dk_kind != DICT_KEYS_SPLIT) {
        return -1;
    }
    const PyDictUnicodeEntry *const entries = DK_UNICODE_ENTRIES(keys);
    const PyDictUnicodeEntry *const end = entries + keys->dk_nentries;
    for (const PyDictUnicodeEntry *entry = entries; entry != end; ++entry) {
        if (entry->me_key == name) {
            return entry - entries;
        }
    }
    return -1;
}

// The number of values present before `index` (Fault::index_among_present).
Py_ssize_t
values_present_before(PyDictValues *values, Py_ssize_t index)
{
    Py_ssize_t present = 0;
    for (Py_ssize_t i = 0; i < index && i < values->capacity; i++) {
        present += values->values[i] != nullptr;
    }
    return present;
}

// The slot of `name` among obj's inline values, or nullptr when the values
// are not valid or the name is not among the type's shared keys.
PyObject **
value_slot(PyObject *obj, PyDictValues *values, PyObject *name, Place &place, Fault fault)
{
    if (!values->valid && fault != Fault::ignores_validity) {
        return nullptr;
    }
    PyDictKeysObject *keys = shared_keys(Py_TYPE(obj));
    if (place.keys != keys && !(fault == Fault::place_keys_unchecked && place.keys != nullptr)) {
        const Py_ssize_t index = find_in_shared_keys(keys, name);
        if (index < 0) {
            return nullptr;
        }
        place.keys = keys;
        place.index = index;
        if (fault == Fault::remembered_index_off) {
            // Read this once by the index found, then by the one remembered.
            return index < values->capacity ? &values->values[index] : nullptr;
        }
    }
    Py_ssize_t index = place.index;
    switch (fault) {
    case Fault::next_slot:
    case Fault::remembered_index_off:
        index++;  // the next name's value (past the last one, none)
        break;
    case Fault::index_among_present:
        index = values_present_before(values, index);
        break;
    case Fault::doubled_stride:
        index *= 2;  // right for the first attribute only
        break;
    case Fault::fifth_slot_off:
        index = index == 4 ? 3 : index;  // right for all but the fifth key
        break;
    case Fault::first_slot_off:
        index = index == 0 ? 1 : index;  // right for all but the first key
        break;
    default:
        break;
    }
    if (index >= values->capacity) {
        return nullptr;
    }
    return &values->values[index];
}

PyObject *
read_values(PyObject *obj, PyObject *name, Place &place, Fault fault)
{
    PyDictValues *values = _PyObject_InlineValues(obj);
    PyObject **slot = value_slot(obj, values, name, place, fault);
    if (slot == nullptr) {
        return nullptr;
    }
    if (fault == Fault::deleted_as_value && *slot == nullptr) {
        return Py_None;  // immortal: no reference to take
    }
    if (fault == Fault::borrowed_read) {
        return *slot;
    }
    if (fault == Fault::read_takes_two) {
        Py_XINCREF(*slot);
    }
    return Py_XNewRef(*slot);
}

// Fault::moves_written_last: the entry of slot `index` moved last in the
// values' insertion order, as if the write were a deletion and an insertion.
void
move_last_in_order(PyDictValues *values, Py_ssize_t index)
{
    uint8_t *order = get_insertion_order_array(values);
    const int size = values->size;
    int at = 0;
    while (at < size && order[at] != index) {
        at++;
    }
    for (; at + 1 < size; at++) {
        order[at] = order[at + 1];
    }
    if (size > 0) {
        order[size - 1] = static_cast<uint8_t>(index);
    }
}

bool
write_values(PyObject *obj, PyObject *name, PyObject *value, Place &place, Fault fault)
{
    assert(value != nullptr);
    PyDictValues *values = _PyObject_InlineValues(obj);
    if (_PyObject_GetManagedDict(obj) != nullptr && fault != Fault::writes_with_dict) {
        return false;
    }
    PyObject **slot = value_slot(obj, values, name, place, fault);
    if (slot == nullptr || (*slot == nullptr && fault != Fault::writes_empty_slot)) {
        return false;
    }
    PyObject *old = *slot;
    *slot = fault == Fault::borrows_new_value ? value : Py_NewRef(value);
    if (fault == Fault::takes_new_twice) {
        Py_INCREF(value);
    }
    if (fault == Fault::moves_written_last) {
        move_last_in_order(values, slot - values->values);
    }
    if (fault == Fault::writes_empty_slot) {
        Py_XDECREF(old);
    }
    else if (fault == Fault::releases_old_twice) {
        Py_DECREF(old);
        Py_DECREF(old);
    }
    else if (fault != Fault::keeps_old_value) {
        Py_DECREF(old);
    }
    return true;
}

bool
keeps_inline_values(PyTypeObject *type)
{
    const unsigned long needed = Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_INLINE_VALUES
                                 | Py_TPFLAGS_MANAGED_DICT;
    return (type->tp_flags & needed) == needed && type->tp_basicsize == sizeof(PyObject)
           && type->tp_itemsize == 0 && shared_keys(type) != nullptr;
}

// The self-check's verdict for this process: 1 (the family agrees with the
// generic calls), 0 (a difference, or an interpreter not looked at), or -1
// (an error, set).
int
verdict_for_this_process()
{
    if constexpr (counting_hits) {
        if (plant_fault_from_environment() < 0) {
            return -1;
        }
    }
    // The layout is that of the headers' 3.13; another minor version of the
    // interpreter (which the module warns about) is not looked at.
    if ((Py_Version & 0xFFFF0000UL) != (PY_VERSION_HEX & 0xFFFF0000UL)) {
        return 0;
    }
    return run_probes();
}

}  // namespace

bool
applies(PyTypeObject *type, PyObject *class_attribute, bool for_set) noexcept
{
    if (!family_on || !keeps_inline_values(type)) {
        return false;
    }
    if (class_attribute != nullptr) {
        // Not a data descriptor, and its type can never become one (a
        // mutable class could gain __set__ without changing `type`'s tag).
        PyTypeObject *kind = Py_TYPE(class_attribute);
        if (kind->tp_descr_set != nullptr || !(kind->tp_flags & Py_TPFLAGS_IMMUTABLETYPE)) {
            return false;
        }
    }
    assert(for_set ? type->tp_setattro == PyObject_GenericSetAttr
                   : type->tp_getattro == PyObject_GenericGetAttr);
    return true;
}

PyObject *
read(PyObject *obj, PyObject *name, Place &place) noexcept
{
    assert(family_on && keeps_inline_values(Py_TYPE(obj)));
    return read_values(obj, name, place, family_fault());
}

bool
write(PyObject *obj, PyObject *name, PyObject *value, Place &place) noexcept
{
    assert(family_on && keeps_inline_values(Py_TYPE(obj)));
    return write_values(obj, name, value, place, family_fault());
}

PyObject *
read_unchecked(PyObject *obj, PyObject *name, Place &place) noexcept
{
    return read_values(obj, name, place, probe_fault());
}

bool
write_unchecked(PyObject *obj, PyObject *name, PyObject *value, Place &place) noexcept
{
    return write_values(obj, name, value, place, probe_fault());
}

int
self_check()
{
    // Whatever the family was before (an earlier execution that failed
    // later on), it is off unless this check agrees: an error included.
    const int verdict = verdict_for_this_process();
    family_on = verdict == 1;
    return verdict < 0 ? -1 : 0;
}

bool
enabled() noexcept
{
    return family_on;
}

bool
fault_named(const char *name, Fault &fault) noexcept
{
    for (const NamedFault &named : fault_names) {
        if (std::strcmp(name, named.name) == 0) {
            fault = named.fault;
            return true;
        }
    }
    return false;
}

int
check_with_fault(Fault fault, int only_step)
{
    const Fault planted = fault_in_probes;
    fault_in_probes = fault;
    const int verdict = run_probes(only_step);
    fault_in_probes = planted;
    return verdict;
}

}  // namespace graph::inline_values
