// The self-check of the inline-values family (inline_values.hpp): the
// family's reads and writes compared with PyObject_GenericGetAttr and
// PyObject_GenericSetAttr on probe objects made for it, through the public
// API alone.
//
// The probes: a plain class made at module execution, with five
// attributes and a class default, and another whose shared keys hold the
// same names turned by one, the last first. In nine steps: fresh instances read
// inline, each place learnt on one instance and used again on another and
// on an instance of the other class; one attribute deleted (the family
// leaves its read and its write to the generic call); the class default
// shadowed by an instance value, then showing again after `del`; a dict
// materialised with vars() and stored into (still read inline; no write
// while a dict exists); __dict__ replaced; forty more attributes than the
// shared keys hold; a key that is not a str put in the dict; __class__
// reassigned to the other class (the values are no longer read inline);
// and, on twin instances, each attribute replaced by the family on one and
// by the generic call on the other (the same attributes in the same order
// after each write, the old value released and the new one held as the
// generic write does). Where the family answers it must give the very
// object the generic call gives, with a reference of its own.
//
// Every comparison below is the one step that sees some fault the tests
// plant (inline_values.hpp, Fault; tests/test_inline_values.py holds the
// table of which step sees which), except where a comment says why it is
// there all the same. A step that finds a reference count unlike the
// generic call's settles it to the generic call's before it answers, so
// that a family found wrong leaves no object over- or under-held.
//
// Not probed: a write where the values are no longer valid. In 3.13 the
// values stop being valid only when a dict takes them over (a resize,
// __dict__ replaced, __class__ reassigned), and the write refuses any
// object with a dict before it looks at the values (materialised_dict
// sees that refusal), so no write there could show a fault of its own.
// Nor __dict__ replaced on an object that has no dict yet: that clears the
// values, so whatever the family does with them it reads nothing.
#include <Python.h>

#include <initializer_list>

#include "inline_values.hpp"
#include "ref.hpp"

namespace graph::inline_values {

namespace {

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

// The steps' names, in the order the check runs them (SelfCheck::step),
// and a null pointer after the last, as step_name answers past it.
constexpr const char *step_names[] = {
    "plain_reads", "deleted_attribute", "shadowed_default", "materialised_dict", "replaced_dict",
    "outgrown_dict", "foreign_key", "class_reassigned", "replacing_writes", nullptr,
};

constexpr int step_count = sizeof(step_names) / sizeof(step_names[0]) - 1;
static_assert(step_names[step_count] == nullptr, "step_names ends with its null pointer");
static_assert(step_count == 9, "SelfCheck::step runs each of step_names");

class SelfCheck {
  public:
    // Every step, or the one at `only_step`.
    int
    run(int only_step)
    {
        assert(only_step < step_count);
        if (make_names() < 0 || make_classes() < 0) {
            return -1;
        }
        const int first = only_step >= 0 ? only_step : 0;
        const int end = only_step >= 0 ? only_step + 1 : step_count;
        for (int i = first; i < end; i++) {
            const int verdict = step(i);
            if (verdict != agree) {
                return verdict;
            }
        }
        return agree;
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
        // "N" takes the namespace's reference, and a NULL one (its
        // building failed) makes the call fail with that exception.
        return Ref::steal(PyObject_CallFunction(
            reinterpret_cast<PyObject *>(&PyType_Type), "s(O)N", name,
            reinterpret_cast<PyObject *>(&PyBaseObject_Type),
            Py_BuildValue("{s:O,O:O}", "__module__", Py_None, shadowed_.get(), class_default_.get())));
    }

    // The probe class, and another whose shared keys hold the same names
    // turned by one, the last first (so that a value read with the wrong
    // keys is another name's, whichever name is read): the first instance
    // stores the last name, and every probe then the names in order.
    int
    make_classes()
    {
        class_ = make_class("InlineValuesProbe");
        other_class_ = class_ ? make_class("OtherInlineValuesProbe") : Ref();
        Ref other = other_class_ ? Ref::steal(PyObject_CallNoArgs(other_class_.get())) : Ref();
        if (!other) {
            return -1;
        }
        return PyObject_GenericSetAttr(other.get(), names_[count - 1].get(), Py_None);
    }

    // A fresh instance of the probe class (or of `cls`) with the five
    // attributes, each a fresh value.
    Ref
    probe(PyObject *cls = nullptr)
    {
        Ref obj = Ref::steal(PyObject_CallNoArgs(cls != nullptr ? cls : class_.get()));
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
    // generic call returns, and a reference of its own to it; otherwise
    // it must leave the read to it.
    int
    read_agrees(PyObject *obj, PyObject *name, bool engaged, Place &place)
    {
        Ref generic = Ref::steal(PyObject_GenericGetAttr(obj, name));
        if (!generic && expect_attribute_error() < 0) {
            return -1;
        }
        const Py_ssize_t held = generic ? Py_REFCNT(generic.get()) : 0;
        Ref mine = Ref::steal(read_unchecked(obj, name, place));
        if (!engaged) {
            return mine ? differ : agree;
        }
        // (`!mine`: where the generic read fails too, which no fault of the
        // family can make happen; it keeps an interpreter whose read of a
        // probe fails from counting as one that agrees.)
        // (The count below also differs for the wrong objects the planted
        // faults give, but need not for every one: two objects can have
        // equal counts. And it settles only the object the generic call
        // gave.)
        if (!mine || mine.get() != generic.get()) {
            return differ;
        }
        if (Py_REFCNT(mine.get()) != held + 1) {
            settle_count(mine.get(), held + 1);
            return differ;
        }
        return agree;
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
        return write_unchecked(obj, name, Py_None, place) ? differ : agree;
    }

    // Brings obj's reference count to `expected`, the generic call's, once
    // a difference is found.
    static void
    settle_count(PyObject *obj, Py_ssize_t expected)
    {
        assert(expected > 0);
        for (Py_ssize_t held = Py_REFCNT(obj); held > expected; held--) {
            Py_DECREF(obj);
        }
        for (Py_ssize_t held = Py_REFCNT(obj); held < expected; held++) {
            Py_INCREF(obj);
        }
    }

    // Reads of fresh probes, each place learnt on one probe and used again
    // on another (the remembered index), then on an instance of the other
    // class, whose keys hold the names elsewhere (a remembered index is
    // for the keys it was found in only).
    int
    plain_reads()
    {
        Ref first = probe();
        Ref second = first ? probe() : Ref();
        Ref other = second ? probe(other_class_.get()) : Ref();
        if (!other) {
            return -1;
        }
        for (int i = 0; i < count; i++) {
            Place place;
            // (The first read: a fault it sees shows again in the second,
            // which uses the place it filled, unless only the second sees
            // it; it is here so that no verdict rests on a place filled by
            // a wrong read.)
            int verdict = read_agrees(first.get(), names_[i].get(), true, place);
            if (verdict == agree) {
                verdict = read_agrees(second.get(), names_[i].get(), true, place);
            }
            if (verdict == agree) {
                verdict = read_agrees(other.get(), names_[i].get(), true, place);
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

    // vars(obj), then a store through it: the dict shares the values,
    // which still read inline (the store among them); no write while a
    // dict exists.
    int
    materialised_dict()
    {
        Ref obj = probe();
        Ref dict = obj ? Ref::steal(PyObject_GenericGetDict(obj.get(), nullptr)) : Ref();
        Ref stored = dict ? Ref::steal(PyUnicode_FromString("stored through the dict")) : Ref();
        if (!stored || PyDict_SetItem(dict.get(), names_[0].get(), stored.get()) < 0) {
            return -1;
        }
        const int verdict = reads_agree(obj.get(), true);
        return verdict != agree ? verdict : write_refused(obj.get(), names_[1].get());
    }

    // vars(obj), then obj.__dict__ = {"alpha": ...}, through the class's
    // __dict__ descriptor as Python code does it: the values go to the old
    // dict (held here, so that they stay alive) and are no longer valid.
    // (PyObject_GenericSetDict would not do: in 3.13.0 it replaces the
    // dict pointer and leaves the inline values valid, which the generic
    // read then still reads, as the family does.)
    int
    replaced_dict()
    {
        Ref obj = probe();
        Ref old_dict = obj ? Ref::steal(PyObject_GenericGetDict(obj.get(), nullptr)) : Ref();
        Ref replacement = old_dict ? Ref::steal(PyDict_New()) : Ref();
        Ref value = replacement ? Ref::steal(PyUnicode_FromString("in the new dict")) : Ref();
        Ref dunder_dict = value ? Ref::steal(PyUnicode_InternFromString("__dict__")) : Ref();
        if (!dunder_dict || PyDict_SetItem(replacement.get(), names_[0].get(), value.get()) < 0
            || PyObject_GenericSetAttr(obj.get(), dunder_dict.get(), replacement.get()) < 0) {
            return -1;
        }
        return reads_agree(obj.get(), false);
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
        return reads_agree(obj.get(), false);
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

    // obj.__class__ = <the other class>: the values are detached, and
    // read with the other class's keys they would give the wrong values.
    int
    class_reassigned()
    {
        Ref obj = probe();
        Ref dunder_class = obj ? Ref::steal(PyUnicode_InternFromString("__class__")) : Ref();
        if (!dunder_class
            || PyObject_GenericSetAttr(obj.get(), dunder_class.get(), other_class_.get()) < 0) {
            return -1;
        }
        assert(Py_TYPE(obj.get()) == reinterpret_cast<PyTypeObject *>(other_class_.get()));
        return reads_agree(obj.get(), false);
    }

    // The family's write on one probe against PyObject_GenericSetAttr on
    // its twin, for each attribute on a fresh pair (comparing the pair's
    // attributes makes their dicts): the new value read back, the old
    // value released and the new one held as the generic write leaves
    // them, the family's read after the write, and the same attributes in
    // the same order.
    int
    replacing_writes()
    {
        for (int i = 0; i < count; i++) {
            Ref mine = probe();
            Ref generic = mine ? probe() : Ref();
            if (!generic) {
                return -1;
            }
            const int verdict = replacing_write(mine.get(), generic.get(), names_[i].get());
            if (verdict != agree) {
                return verdict;
            }
        }
        return agree;
    }

    int
    replacing_write(PyObject *mine, PyObject *generic, PyObject *name)
    {
        // Two references of our own to each old value, so that a family that
        // released it twice would not free it under the check.
        Ref old_mine = Ref::steal(PyObject_GenericGetAttr(mine, name));
        Ref old_generic = old_mine ? Ref::steal(PyObject_GenericGetAttr(generic, name)) : Ref();
        Ref old_mine_again = Ref::borrow(old_mine.get());
        Ref old_generic_again = Ref::borrow(old_generic.get());
        Ref new_mine = old_generic ? Ref::steal(PyUnicode_FromFormat("new %U", name)) : Ref();
        Ref new_generic = new_mine ? Ref::steal(PyUnicode_FromFormat("new %U", name)) : Ref();
        if (!new_generic) {
            return -1;
        }
        Place place;
        // Whether the family says it wrote is not asked: a write it
        // refuses shows as the old value read back.
        (void)write_unchecked(mine, name, new_mine.get(), place);
        if (PyObject_GenericSetAttr(generic, name, new_generic.get()) < 0) {
            return -1;
        }
        {
            Ref read_back = Ref::steal(PyObject_GenericGetAttr(mine, name));
            if (!read_back) {
                return -1;
            }
            // (A write to the wrong place shows in the counts below as well;
            // this is here so that they are settled only once the new value
            // is known to be where it belongs.)
            if (read_back.get() != new_mine.get()) {
                return differ;
            }
        }
        // The new value sits where the generic read finds it: its count,
        // and the old value's, must be the generic write's.
        const Py_ssize_t old_held = Py_REFCNT(old_generic.get());
        const Py_ssize_t new_held = Py_REFCNT(new_generic.get());
        if (Py_REFCNT(old_mine.get()) != old_held || Py_REFCNT(new_mine.get()) != new_held) {
            settle_count(old_mine.get(), old_held);
            settle_count(new_mine.get(), new_held);
            return differ;
        }
        const int verdict = read_agrees(mine, name, true);
        return verdict != agree ? verdict : same_attributes(mine, generic);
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

    // The step at `index` of step_names.
    int
    step(int index)
    {
        switch (index) {
        case 0: return plain_reads();
        case 1: return deleted_attribute();
        case 2: return shadowed_default();
        case 3: return materialised_dict();
        case 4: return replaced_dict();
        case 5: return outgrown_dict();
        case 6: return foreign_key();
        case 7: return class_reassigned();
        case 8: return replacing_writes();
        }
        assert(false && "a step in step_names but not here");
        return agree;
    }

    Ref names_[count];
    Ref shadowed_;
    Ref class_default_;
    Ref class_;
    Ref other_class_;
};

}  // namespace

int
run_probes(int only_step)
{
    SelfCheck check;
    return check.run(only_step);
}

const char *
step_name(int index) noexcept
{
    return index >= 0 && index < step_count ? step_names[index] : nullptr;
}

}  // namespace graph::inline_values
