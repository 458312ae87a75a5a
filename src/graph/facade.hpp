// Every operation the passes make on caller objects and on module-level
// names, in one place.
//
// Each operation is defined by the literal C-API call of the host's generic
// protocol, its default path. Where a build takes a shortcut family
// (shortcuts.hpp), the operation first tries that family's fast path, which
// must give the same result, the same error and run the same caller code in
// the same order; each family argues that where it is written, and the test
// suite runs against both builds.
//
// What a fast path learns about a type or a namespace lives in the sites
// (AttributeSite, ClassAttributeSite, ModuleNameSite, KeywordCall), which
// belong to the function object and so last from one call to the next (see
// pass_sites.hpp): a site remembers identities and version tags only, and
// trusts nothing it remembered unless the interpreter's version tag says
// it still holds.
//
// All functions return new references (an empty Ref with an exception set
// on failure) or an int status (-1 with an exception set).
#pragma once

#include <Python.h>

#include <cassert>
#include <utility>

#include "constants.hpp"
#include "containers.hpp"
#include "instance_attribute.hpp"
#include "keyword_constructor.hpp"
#include "passes.hpp"
#include "ref.hpp"
#include "remembered_value.hpp"
#include "shortcuts.hpp"
#include "work_queue.hpp"

namespace graph {

// The recursion check's message for a method or class called through the
// generic protocol.
inline constexpr const char method_call[] = " while calling a Python object";

// What a generic call that enters and leaves the interpreter's C recursion
// check, with no Python code between the two, does: nothing while there is
// budget left, RecursionError (or, while an earlier one is being handled,
// nothing) at the limit. The fast paths that replace such a call make it
// too, so that a pass nested to the limit fails where the generic call
// would. 0, or -1 with RecursionError set.
inline int
recursion_check(const PassCall &call, const char *where)
{
    if (call.tstate->c_recursion_remaining > 0) {
        return 0;
    }
    if (Py_EnterRecursiveCall(where)) {
        return -1;
    }
    Py_LeaveRecursiveCall();
    return 0;
}

// ---- attributes --------------------------------------------------------

// `obj.<name>` and `obj.<name> = value` at one place of a pass.
class AttributeSite {
  public:
    explicit AttributeSite(PyObject *name) noexcept : name_(name) {}

    // PyObject_GetAttr(obj, name)
    Ref
    get(PyObject *obj)
    {
        if constexpr (takes(Family::instance_attribute)) {
            Ref value;
            const Served served = instance_.try_get(obj, name_, value);
            if (served != Served::not_handled) {
                count(served);
                return value;
            }
        }
        return Ref::steal(PyObject_GetAttr(obj, name_));
    }

    // PyObject_SetAttr(obj, name, value)
    int
    set(PyObject *obj, PyObject *value)
    {
        if constexpr (takes(Family::instance_attribute)) {
            Served served = Served::not_handled;
            const int status = instance_.try_set(obj, name_, value, served);
            if (served != Served::not_handled) {
                count(served);
                return status;
            }
            assert(status == 0);  // nothing done
        }
        return PyObject_SetAttr(obj, name_, value);
    }

  private:
    static void
    count(Served served)
    {
        switch (served) {
        case Served::by_cache:
            count_hit(Family::instance_attribute);
            break;
        case Served::by_hook:
            count_hook_hit();
            break;
        case Served::by_inline_values:
            count_hit(Family::inline_values);
            break;
        case Served::not_handled:
            break;
        }
    }

    PyObject *name_;  // interned
    InstanceAttributeCache instance_;
};

// `cls.<name>` for an attribute read from a class (FlowEdgeType.FALL_THROUGH);
// any other object is read as an instance.
class ClassAttributeSite {
  public:
    explicit ClassAttributeSite(PyObject *name) noexcept : name_(name), instance_(name) {}

    // PyObject_GetAttr(cls, name)
    Ref
    get(PyObject *cls)
    {
        if (!PyType_Check(cls)) {
            return instance_.get(cls);
        }
        if constexpr (takes(Family::class_attribute)) {
            if (PyObject *value = cache_.try_get(cls)) {
                return counted(Family::class_attribute, Ref::steal(value));
            }
            Ref value = Ref::steal(PyObject_GetAttr(cls, name_));
            if (value) {
                cache_.remember(cls, name_, value.get());
            }
            return value;
        }
        return Ref::steal(PyObject_GetAttr(cls, name_));
    }

  private:
    PyObject *name_;
    AttributeSite instance_;
    ClassAttributeCache cache_;
};

// ---- containers ---------------------------------------------------------

// `item in container`: PySequence_Contains, the protocol behind `in`, for
// every container (a set's own `in` retries an unhashable set as a
// frozenset, which PySet_Contains would not).
inline int
contains(PyObject *container, PyObject *item)
{
    return PySequence_Contains(container, item);
}

// `mapping.get(key)`: PyObject_CallMethodOneArg(mapping, "get", key).
inline Ref
call_get(PyObject *mapping, PyObject *key)
{
    if constexpr (takes(Family::containers)) {
        if (PyDict_CheckExact(mapping)) {
            count_hit(Family::containers);
            // The method call's recursion check surrounds the lookup, which
            // can run a key's __eq__.
            if (Py_EnterRecursiveCall(method_call)) {
                return Ref();
            }
            Ref value = exact_dict_get(mapping, key);
            Py_LeaveRecursiveCall();
            return value;
        }
    }
    return Ref::steal(PyObject_CallMethodOneArg(mapping, names.get, key));
}

// `sequence.append(item)`, result discarded:
// PyObject_CallMethodOneArg(sequence, "append", item).
inline int
call_append(const PassCall &call, PyObject *sequence, PyObject *item)
{
    if constexpr (takes(Family::containers)) {
        if (PyList_CheckExact(sequence)) {
            return counted(Family::containers,
                           recursion_check(call, method_call) < 0 ? -1 : exact_list_append(sequence, item));
        }
    }
    Ref result = Ref::steal(PyObject_CallMethodOneArg(sequence, names.append, item));
    return result ? 0 : -1;
}

// `sequence[index]` with an int key: PyObject_GetItem(sequence, int(index)).
inline Ref
subscript_index(PyObject *sequence, Py_ssize_t index)
{
    assert(index >= 0);
    if constexpr (takes(Family::containers)) {
        if (PyList_CheckExact(sequence)) {
            return counted(Family::containers, exact_list_item(sequence, index));
        }
    }
    Ref key = Ref::steal(PyLong_FromSsize_t(index));
    if (!key) {
        return Ref();
    }
    return Ref::steal(PyObject_GetItem(sequence, key.get()));
}

// `for var in iterable:`, as Python runs it:
//
//     ForLoop loop;
//     if (loop.start(iterable) < 0) { ...not iterable... }
//     while (loop.next(var)) { ... }
//     if (loop.raised()) { ...the iterator raised... }
//
// PyObject_GetIter, then PyIter_Next until the end (StopIteration and its
// subclasses end the loop). As with a for-loop's target, `var` is rebound
// to each item (its old value released after the new one is stored) and
// keeps the last item after the loop; the iterator is released when the
// loop ends.
class ForLoop {
  public:
    int
    start(PyObject *iterable)
    {
        if constexpr (takes(Family::containers)) {
            if (list_walk_.start(iterable)) {
                return counted(Family::containers, 0);
            }
        }
        iterator_ = Ref::steal(PyObject_GetIter(iterable));
        return iterator_ ? 0 : -1;
    }

    // Binds the next item to `var`; false at the end or on an error.
    bool
    next(Ref &var)
    {
        if (list_walk_.active()) {
            Ref item = list_walk_.next();
            if (!item) {
                return false;
            }
            var = std::move(item);
            return true;
        }
        // Each loop asks for items from a successful start to the end.
        assert(iterator_);
        Ref item = Ref::steal(PyIter_Next(iterator_.get()));
        if (!item) {
            raised_ = PyErr_Occurred() != nullptr;
            iterator_ = Ref();
            return false;
        }
        var = std::move(item);
        return true;
    }

    // Whether the loop ended because the iterator raised.
    bool
    raised() const
    {
        return raised_;
    }

  private:
    ExactListWalk list_walk_;  // in use only where the containers family is taken
    Ref iterator_;
    bool raised_ = false;
};

// ---- comparison ---------------------------------------------------------

// `bool(left == right)`: PyObject_RichCompare(left, right, Py_EQ), then the
// truth value of the result (PyObject_IsTrue). The operands are the
// caller's temporaries and, as in Python, are released after the
// comparison and before the truth test.
inline int
is_equal(const PassCall &call, Ref left, Ref right)
{
    if constexpr (takes(Family::identity_eq)) {
        // When both types compare with object's own rich comparison (as enum
        // members do), `==` is True exactly for the same object: the left
        // operand's object_richcompare answers True for identity and
        // NotImplemented otherwise, so does the right's, and `==` then falls
        // back to identity. No Python code can run; what remains of the
        // generic call is its recursion check, made here too so that a pass
        // nested to the interpreter's limit fails at the same comparison.
        const richcmpfunc by_identity = PyBaseObject_Type.tp_richcompare;
        if (Py_TYPE(left.get())->tp_richcompare == by_identity
            && Py_TYPE(right.get())->tp_richcompare == by_identity) {
            count_hit(Family::identity_eq);
            if (recursion_check(call, " in comparison") < 0) {
                return -1;
            }
            const bool same = left.get() == right.get();
            release_in_order(left, right);
            return same;
        }
    }
    Ref result = Ref::steal(PyObject_RichCompare(left.get(), right.get(), Py_EQ));
    release_in_order(left, right);
    if (!result) {
        return -1;
    }
    return PyObject_IsTrue(result.get());
}

// ---- calls --------------------------------------------------------------

// `callable(**keywords)` at one place of a pass:
// PyObject_Vectorcall(callable, values, 0, kwnames).
class KeywordCall {
  public:
    Ref
    call(PyObject *callable, PyObject *const *values, PyObject *kwnames)
    {
        if constexpr (takes(Family::constructor)) {
            if (PyObject *init = constructor_.applicable_init(callable)) {
                return counted(Family::constructor,
                               KeywordConstructor::construct(callable, init, values, kwnames));
            }
        }
        return Ref::steal(PyObject_Vectorcall(callable, values, 0, kwnames));
    }

  private:
    KeywordConstructor constructor_;
};

// ---- module-level names -------------------------------------------------

// Python's lookup of a global name in the module's code: the namespace
// dict (one lookup), then the builtins; NameError "name '...' is not
// defined", with its `name` set, when neither binds it.
Ref lookup_module_name(const PassCall &call, PyObject *name);

// One module-level name, looked up at every use.
class ModuleNameSite {
  public:
    explicit ModuleNameSite(PyObject *name) noexcept : name_(name) {}

    Ref
    get(const PassCall &call)
    {
        if constexpr (takes(Family::module_name)) {
            if (PyObject *value = cache_.try_get(call.globals)) {
                return counted(Family::module_name, Ref::steal(value));
            }
            Ref value = lookup_module_name(call, name_);
            if (value) {
                cache_.remember(call.globals, name_, value.get());
            }
            return value;
        }
        return lookup_module_name(call, name_);
    }

  private:
    PyObject *name_;
    ModuleNameCache cache_;
};

// ---- the reachability work queue -----------------------------------------

// `queue = factory(entry_points)`, then `bool(queue)`, `queue.popleft()`
// and `queue.append(item)`, each as the generic call.
class WorkQueue {
  public:
    // PyObject_CallOneArg(factory, entry_points). 0, or -1.
    int
    start(PyObject *factory, PyObject *entry_points)
    {
        assert(mode_ == Mode::not_started);
        if constexpr (takes(Family::queue)) {
            if (OwnFifo::replaces(factory)) {
                count_hit(Family::queue);
                mode_ = Mode::own_fifo;
                return fifo_.start(entry_points);
            }
        }
        mode_ = Mode::made_by_factory;
        queue_ = Ref::steal(PyObject_CallOneArg(factory, entry_points));
        return queue_ ? 0 : -1;
    }

    // PyObject_IsTrue(queue): 1, 0, or -1.
    int
    non_empty()
    {
        if constexpr (takes(Family::queue)) {
            if (mode_ == Mode::own_fifo) {
                return fifo_.non_empty();
            }
        }
        assert(mode_ == Mode::made_by_factory && queue_);
        return PyObject_IsTrue(queue_.get());
    }

    // PyObject_CallMethodNoArgs(queue, "popleft").
    Ref
    pop_left(const PassCall &call)
    {
        if constexpr (takes(Family::queue)) {
            if (mode_ == Mode::own_fifo) {
                return recursion_check(call, method_call) < 0 ? Ref() : fifo_.pop_left();
            }
        }
        assert(mode_ == Mode::made_by_factory && queue_);
        return Ref::steal(PyObject_CallMethodNoArgs(queue_.get(), names.popleft));
    }

    // PyObject_CallMethodOneArg(queue, "append", item), result discarded.
    int
    append(const PassCall &call, PyObject *item)
    {
        if constexpr (takes(Family::queue)) {
            if (mode_ == Mode::own_fifo) {
                return recursion_check(call, method_call) < 0 ? -1 : fifo_.append(item);
            }
        }
        assert(mode_ == Mode::made_by_factory && queue_);
        Ref result = Ref::steal(PyObject_CallMethodOneArg(queue_.get(), names.append, item));
        return result ? 0 : -1;
    }

  private:
    enum class Mode : unsigned char { not_started, own_fifo, made_by_factory };

    Mode mode_ = Mode::not_started;
    Ref queue_;     // the queue the factory made
    OwnFifo fifo_;  // in use only where the queue family is taken
};

}  // namespace graph
