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
// its own and leaves the shared table as it was). So the first entry equal
// to `name` is the lookup's answer, and once found in one keys object its
// index never changes. A Place is trusted only while the type's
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
// ---- The self-check ---------------------------------------------------------
//
// The argument above rests on the layout the headers describe and on the
// behaviour of the interpreter the module runs in. Module execution runs
// `self_check`: on probe objects made for it (a class made then, with
// several attributes, one deleted, one shadowing a class default, objects
// with a materialised, a written-through, a replaced or an outgrown dict,
// one whose __class__ was reassigned), each of the family's reads and
// writes is compared with PyObject_GenericGetAttr / PyObject_GenericSetAttr
// (value identity, reference counts, the resulting attributes and their
// order), and where the family must leave the work to the generic call it
// must. Any difference leaves the family off for the life of the process:
// `applies` then says no to every type and the module runs exactly as
// without the family. An error while the probes are made (MemoryError)
// fails module execution, as every other failure of that step does.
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

#include <initializer_list>

#include "inline_values.hpp"
#include "ref.hpp"

namespace graph::inline_values {

namespace {

// Written by self_check only, during module execution.
bool family_on = false;

PyDictKeysObject *
shared_keys(PyTypeObject *type)
{
    return reinterpret_cast<PyHeapTypeObject *>(type)->ht_cached_keys;
}

// _PyDictKeys_StringLookup(keys, name) for an exact str name: the index of
// the entry equal to `name` in a split keys table, or -1. The keys are
// exact str, so comparing them runs no code and cannot fail.
Py_ssize_t
find_in_shared_keys(PyDictKeysObject *keys, PyObject *name)
{
    assert(PyUnicode_CheckExact(name));
    if (keys->dk_kind != DICT_KEYS_SPLIT) {
        return -1;
    }
    PyDictUnicodeEntry *entries = DK_UNICODE_ENTRIES(keys);
    const Py_ssize_t used = keys->dk_nentries;
    for (Py_ssize_t i = 0; i < used; i++) {
        if (entries[i].me_key == name) {
            return i;
        }
    }
    // An equal key that is another object (one stored through vars(obj)).
    const Py_hash_t hash = PyObject_Hash(name);
    for (Py_ssize_t i = 0; i < used; i++) {
        PyObject *key = entries[i].me_key;
        assert(PyUnicode_CheckExact(key));
        if (PyObject_Hash(key) == hash && PyUnicode_Compare(key, name) == 0) {
            return i;
        }
    }
    return -1;
}

// The slot of `name` among obj's inline values, or nullptr when the values
// are not valid or the name is not among the type's shared keys.
PyObject **
value_slot(PyObject *obj, PyDictValues *values, PyObject *name, Place &place)
{
    if (!values->valid) {
        return nullptr;
    }
    PyDictKeysObject *keys = shared_keys(Py_TYPE(obj));
    if (place.keys != keys) {
        const Py_ssize_t index = find_in_shared_keys(keys, name);
        if (index < 0) {
            return nullptr;
        }
        place.keys = keys;
        place.index = index;
    }
    Py_ssize_t index = place.index;
#if GRAPH_INLINE_VALUES_PLANT_FAULT
    // The planted fault of the test build: the neighbouring slot.
    index = (index + 1) % values->capacity;
#endif
    if (index >= values->capacity) {
        return nullptr;
    }
    return &values->values[index];
}

PyObject *
read_values(PyObject *obj, PyObject *name, Place &place)
{
    PyDictValues *values = _PyObject_InlineValues(obj);
    PyObject **slot = value_slot(obj, values, name, place);
    return slot != nullptr ? Py_XNewRef(*slot) : nullptr;
}

bool
write_values(PyObject *obj, PyObject *name, PyObject *value, Place &place)
{
    assert(value != nullptr);
    PyDictValues *values = _PyObject_InlineValues(obj);
    if (_PyObject_GetManagedDict(obj) != nullptr) {
        return false;
    }
    PyObject **slot = value_slot(obj, values, name, place);
    if (slot == nullptr || *slot == nullptr) {
        return false;
    }
    PyObject *old = *slot;
    *slot = Py_NewRef(value);
    Py_DECREF(old);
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

// ---- the self-check ----------------------------------------------------------

// Each check answers 1 (the family agrees with the generic call), 0 (a
// difference), or -1 (an error, set).
constexpr int agree = 1;
constexpr int differ = 0;

// Ends a generic call that is expected to fail with AttributeError; any
// other exception is an error of the check.
int
expect_attribute_error()
{
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return -1;
    }
    PyErr_Clear();  // the probe's expected outcome
    return agree;
}

class SelfCheck {
  public:
    int
    run()
    {
        if (make_names() < 0 || make_classes() < 0) {
            return -1;
        }
        int verdict = agree;
        for (auto step : {&SelfCheck::plain_reads, &SelfCheck::deleted_attribute,
                          &SelfCheck::shadowed_default, &SelfCheck::materialised_dict,
                          &SelfCheck::replaced_dict, &SelfCheck::outgrown_dict,
                          &SelfCheck::foreign_key, &SelfCheck::class_reassigned,
                          &SelfCheck::replacing_writes}) {
            verdict = (this->*step)();
            if (verdict != agree) {
                break;
            }
        }
        return verdict;
    }

  private:
    static constexpr int count = 5;  // attributes of every probe

    int
    make_names()
    {
        const char *texts[count] = {"alpha", "beta", "gamma", "delta", "epsilon"};
        for (int i = 0; i < count; i++) {
            names_[i] = Ref::steal(PyUnicode_InternFromString(texts[i]));
            if (!names_[i]) {
                return -1;
            }
        }
        shadowed_ = Ref::steal(PyUnicode_InternFromString("shadowed"));
        class_default_ = Ref::steal(PyUnicode_FromString("the class default"));
        return shadowed_ && class_default_ ? 0 : -1;
    }

    // type(name, (object,), {"shadowed": <default>}): a plain class, whose
    // instances keep their attributes inline.
    Ref
    make_class(const char *name)
    {
        Ref namespace_ = Ref::steal(PyDict_New());
        if (!namespace_
            || PyDict_SetItemString(namespace_.get(), "__module__", Py_None) < 0
            || PyDict_SetItem(namespace_.get(), shadowed_.get(), class_default_.get()) < 0) {
            return Ref();
        }
        return Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type),
                                                "s(O)O", name,
                                                reinterpret_cast<PyObject *>(&PyBaseObject_Type),
                                                namespace_.get()));
    }

    // The probe class, and another whose shared keys hold the same names
    // in the opposite order (so that values read with the wrong keys would
    // show).
    int
    make_classes()
    {
        class_ = make_class("InlineValuesProbe");
        other_class_ = class_ ? make_class("OtherInlineValuesProbe") : Ref();
        Ref other = other_class_ ? Ref::steal(PyObject_CallNoArgs(other_class_.get())) : Ref();
        if (!other) {
            return -1;
        }
        for (int i = count - 1; i >= 0; i--) {
            if (PyObject_GenericSetAttr(other.get(), names_[i].get(), Py_None) < 0) {
                return -1;
            }
        }
        return 0;
    }

    // A fresh instance with the five attributes, each a fresh value.
    Ref
    probe()
    {
        Ref obj = Ref::steal(PyObject_CallNoArgs(class_.get()));
        if (!obj) {
            return Ref();
        }
        for (int i = 0; i < count; i++) {
            Ref value = Ref::steal(PyUnicode_FromFormat("value of %U", names_[i].get()));
            if (!value || PyObject_GenericSetAttr(obj.get(), names_[i].get(), value.get()) < 0) {
                return Ref();
            }
        }
        return obj;
    }

    // The family's read of obj.<name> against PyObject_GenericGetAttr:
    // where `engaged`, the family must answer with the very object the
    // generic call returns; otherwise it must leave the read to it.
    int
    read_agrees(PyObject *obj, PyObject *name, bool engaged, Place &place)
    {
        Ref mine = Ref::steal(read_values(obj, name, place));
        Ref generic = Ref::steal(PyObject_GenericGetAttr(obj, name));
        if (!generic && expect_attribute_error() < 0) {
            return -1;
        }
        if (!engaged) {
            return mine ? differ : agree;
        }
        return mine && mine.get() == generic.get() ? agree : differ;
    }

    int
    read_agrees(PyObject *obj, PyObject *name, bool engaged)
    {
        Place place;
        return read_agrees(obj, name, engaged, place);
    }

    // Every attribute of obj read as `engaged` says.
    int
    reads_agree(PyObject *obj, bool engaged)
    {
        for (int i = 0; i < count; i++) {
            const int verdict = read_agrees(obj, names_[i].get(), engaged);
            if (verdict != agree) {
                return verdict;
            }
        }
        return agree;
    }

    // The family must leave a write of obj.<name> to the generic call.
    int
    write_refused(PyObject *obj, PyObject *name)
    {
        Place place;
        return write_values(obj, name, Py_None, place) ? differ : agree;
    }

    // Reads of fresh probes, each place learnt on one probe and used again
    // on another (the remembered index).
    int
    plain_reads()
    {
        Ref first = probe();
        Ref second = first ? probe() : Ref();
        if (!second) {
            return -1;
        }
        for (int i = 0; i < count; i++) {
            Place place;
            int verdict = read_agrees(first.get(), names_[i].get(), true, place);
            if (verdict == agree) {
                verdict = read_agrees(second.get(), names_[i].get(), true, place);
            }
            if (verdict != agree) {
                return verdict;
            }
        }
        return agree;
    }

    // `del obj.gamma`: its slot is empty, the others still read inline.
    int
    deleted_attribute()
    {
        Ref obj = probe();
        if (!obj || PyObject_GenericSetAttr(obj.get(), names_[2].get(), nullptr) < 0) {
            return -1;
        }
        for (int i = 0; i < count; i++) {
            const int verdict = read_agrees(obj.get(), names_[i].get(), i != 2);
            if (verdict != agree) {
                return verdict;
            }
        }
        return write_refused(obj.get(), names_[2].get());
    }

    // An instance attribute over a class attribute of the same name (which
    // the caller's resolution keeps from the family), then deleted, which
    // leaves the class default showing.
    int
    shadowed_default()
    {
        Ref obj = probe();
        Ref own = obj ? Ref::steal(PyUnicode_FromString("the instance's own")) : Ref();
        if (!own || PyObject_GenericSetAttr(obj.get(), shadowed_.get(), own.get()) < 0) {
            return -1;
        }
        int verdict = read_agrees(obj.get(), shadowed_.get(), true);
        if (verdict != agree) {
            return verdict;
        }
        if (PyObject_GenericSetAttr(obj.get(), shadowed_.get(), nullptr) < 0) {
            return -1;
        }
        return read_agrees(obj.get(), shadowed_.get(), false);
    }

    // vars(obj): the dict shares the values, which still read inline, also
    // after a store through the dict; no write while a dict exists.
    int
    materialised_dict()
    {
        Ref obj = probe();
        Ref dict = obj ? Ref::steal(PyObject_GenericGetDict(obj.get(), nullptr)) : Ref();
        if (!dict) {
            return -1;
        }
        int verdict = reads_agree(obj.get(), true);
        if (verdict != agree) {
            return verdict;
        }
        Ref stored = Ref::steal(PyUnicode_FromString("stored through the dict"));
        if (!stored || PyDict_SetItem(dict.get(), names_[0].get(), stored.get()) < 0) {
            return -1;
        }
        Place place;
        Ref mine = Ref::steal(read_values(obj.get(), names_[0].get(), place));
        if (mine.get() != stored.get()) {
            return differ;
        }
        verdict = reads_agree(obj.get(), true);
        return verdict != agree ? verdict : write_refused(obj.get(), names_[1].get());
    }

    // obj.__dict__ = {"alpha": ...}, through the class's __dict__
    // descriptor as Python code does it: the inline values are no longer
    // valid. (PyObject_GenericSetDict would not do: in 3.13.0 it replaces
    // the dict pointer and leaves the inline values valid, which the
    // generic read then still reads, as the family does.)
    int
    replaced_dict()
    {
        Ref obj = probe();
        Ref replacement = obj ? Ref::steal(PyDict_New()) : Ref();
        Ref value = replacement ? Ref::steal(PyUnicode_FromString("in the new dict")) : Ref();
        Ref dunder_dict = value ? Ref::steal(PyUnicode_InternFromString("__dict__")) : Ref();
        if (!dunder_dict || PyDict_SetItem(replacement.get(), names_[0].get(), value.get()) < 0
            || PyObject_GenericSetAttr(obj.get(), dunder_dict.get(), replacement.get()) < 0) {
            return -1;
        }
        const int verdict = reads_agree(obj.get(), false);
        return verdict != agree ? verdict : write_refused(obj.get(), names_[0].get());
    }

    // Forty more attributes than the shared keys hold: the dict made for
    // them no longer shares the values.
    int
    outgrown_dict()
    {
        Ref obj = probe();
        if (!obj) {
            return -1;
        }
        for (int i = 0; i < 40; i++) {
            // Interned (and so made once for the process): names made
            // afresh at every execution would grow the interpreter's table
            // of interned names, as each one is interned on its way in.
            char text[16];
            PyOS_snprintf(text, sizeof(text), "extra_%d", i);
            Ref name = Ref::steal(PyUnicode_InternFromString(text));
            if (!name || PyObject_GenericSetAttr(obj.get(), name.get(), Py_None) < 0) {
                return -1;
            }
        }
        const int verdict = reads_agree(obj.get(), false);
        return verdict != agree ? verdict : write_refused(obj.get(), names_[0].get());
    }

    // vars(obj)[1] = ...: a key that is not a str turns the dict into one
    // of its own.
    int
    foreign_key()
    {
        Ref obj = probe();
        Ref dict = obj ? Ref::steal(PyObject_GenericGetDict(obj.get(), nullptr)) : Ref();
        Ref key = dict ? Ref::steal(PyLong_FromLong(1)) : Ref();
        if (!key || PyDict_SetItem(dict.get(), key.get(), Py_None) < 0) {
            return -1;
        }
        return reads_agree(obj.get(), false);
    }

    // obj.__class__ = <another plain class>: the values are detached.
    int
    class_reassigned()
    {
        Ref obj = probe();
        Ref dunder_class = obj ? Ref::steal(PyUnicode_InternFromString("__class__")) : Ref();
        if (!dunder_class
            || PyObject_GenericSetAttr(obj.get(), dunder_class.get(), other_class_.get()) < 0) {
            return -1;
        }
        if (Py_TYPE(obj.get()) != reinterpret_cast<PyTypeObject *>(other_class_.get())) {
            return differ;
        }
        const int verdict = reads_agree(obj.get(), false);
        return verdict != agree ? verdict : write_refused(obj.get(), names_[0].get());
    }

    // The family's write on one probe against PyObject_GenericSetAttr on
    // its twin: the same attributes in the same order afterwards, the old
    // value released and the new one held as the generic write does.
    int
    replacing_writes()
    {
        Ref mine = probe();
        Ref generic = mine ? probe() : Ref();
        if (!generic) {
            return -1;
        }
        for (int i = 0; i < count; i++) {
            PyObject *name = names_[i].get();
            Ref old_mine = Ref::steal(PyObject_GenericGetAttr(mine.get(), name));
            Ref old_generic = old_mine ? Ref::steal(PyObject_GenericGetAttr(generic.get(), name))
                                       : Ref();
            Ref new_mine = old_generic ? Ref::steal(PyUnicode_FromFormat("new %U", name)) : Ref();
            Ref new_generic = new_mine ? Ref::steal(PyUnicode_FromFormat("new %U", name)) : Ref();
            if (!new_generic) {
                return -1;
            }
            const Py_ssize_t old_before = Py_REFCNT(old_mine.get());
            const Py_ssize_t new_before = Py_REFCNT(new_mine.get());
            Place place;
            if (!write_values(mine.get(), name, new_mine.get(), place)) {
                return differ;
            }
            if (PyObject_GenericSetAttr(generic.get(), name, new_generic.get()) < 0) {
                return -1;
            }
            if (Py_REFCNT(old_mine.get()) != old_before - 1
                || Py_REFCNT(old_generic.get()) != Py_REFCNT(old_mine.get())
                || Py_REFCNT(new_mine.get()) != new_before + 1
                || Py_REFCNT(new_generic.get()) != Py_REFCNT(new_mine.get())) {
                return differ;
            }
            const int verdict = read_agrees(mine.get(), name, true);
            Ref read_back = Ref::steal(PyObject_GenericGetAttr(mine.get(), name));
            if (verdict != agree || read_back.get() != new_mine.get()) {
                return verdict < 0 ? verdict : differ;
            }
        }
        return same_attributes(mine.get(), generic.get());
    }

    // The two objects' attribute names in the same order, with equal values.
    static int
    same_attributes(PyObject *left, PyObject *right)
    {
        Ref left_dict = Ref::steal(PyObject_GenericGetDict(left, nullptr));
        Ref right_dict = left_dict ? Ref::steal(PyObject_GenericGetDict(right, nullptr)) : Ref();
        Ref left_items = right_dict ? Ref::steal(PyDict_Items(left_dict.get())) : Ref();
        Ref right_items = left_items ? Ref::steal(PyDict_Items(right_dict.get())) : Ref();
        if (!right_items) {
            return -1;
        }
        // Lists of (str, str) tuples: the comparison runs no other code.
        return PyObject_RichCompareBool(left_items.get(), right_items.get(), Py_EQ);
    }

    Ref names_[count];
    Ref shadowed_;
    Ref class_default_;
    Ref class_;
    Ref other_class_;
};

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
    return for_set ? type->tp_setattro == PyObject_GenericSetAttr
                   : type->tp_getattro == PyObject_GenericGetAttr;
}

PyObject *
read(PyObject *obj, PyObject *name, Place &place) noexcept
{
    assert(family_on && keeps_inline_values(Py_TYPE(obj)));
    return read_values(obj, name, place);
}

bool
write(PyObject *obj, PyObject *name, PyObject *value, Place &place) noexcept
{
    assert(family_on && keeps_inline_values(Py_TYPE(obj)));
    return write_values(obj, name, value, place);
}

int
self_check()
{
    family_on = false;
    // The layout is that of the headers' 3.13; another minor version of the
    // interpreter (which the module warns about) is not looked at.
    if ((Py_Version & 0xFFFF0000UL) != (PY_VERSION_HEX & 0xFFFF0000UL)) {
        return 0;
    }
    SelfCheck check;
    const int verdict = check.run();
    if (verdict < 0) {
        return -1;
    }
    family_on = verdict == agree;
    return 0;
}

bool
enabled() noexcept
{
    return family_on;
}

}  // namespace graph::inline_values
