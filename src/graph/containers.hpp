// The host's generic container protocols, with direct paths for the exact
// built-in types whose protocol methods are fixed (no subclass, no
// instance attribute can change what `in`, `get`, `append`, subscription or
// iteration do on them). Each direct path makes the same calls into the
// same C implementation the generic protocol would reach, so results,
// errors and any caller code run (hashing, __eq__) are the same.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace graph {

// `item in container`: 1, 0, or -1 with an exception set.
inline int
contains(PyObject *container, PyObject *item)
{
    if (PyDict_CheckExact(container)) {
        return PyDict_Contains(container, item);
    }
    if (PyAnySet_CheckExact(container)) {
        return PySet_Contains(container, item);
    }
    return PySequence_Contains(container, item);
}

// `mapping.get(key)`: a new reference, or NULL with an exception set.
inline PyObject *
call_get(PyObject *mapping, PyObject *get_name, PyObject *key)
{
    if (PyDict_CheckExact(mapping)) {
        PyObject *value = nullptr;
        if (PyDict_GetItemRef(mapping, key, &value) < 0) {
            return nullptr;
        }
        return value != nullptr ? value : Py_NewRef(Py_None);
    }
    return PyObject_CallMethodOneArg(mapping, get_name, key);
}

// `sequence.append(item)`, result discarded: 0, or -1 with an exception set.
inline int
call_append(PyObject *sequence, PyObject *append_name, PyObject *item)
{
    if (PyList_CheckExact(sequence)) {
        return PyList_Append(sequence, item);
    }
    Ref result = Ref::steal(PyObject_CallMethodOneArg(sequence, append_name, item));
    return result ? 0 : -1;
}

// `sequence[index]` with an int key: a new reference, or NULL with an
// exception set (IndexError with the built-in message when out of range).
inline PyObject *
subscript_index(PyObject *sequence, Py_ssize_t index)
{
    if (PyList_CheckExact(sequence)) {
        return PyList_GetItemRef(sequence, index);
    }
    Ref key = Ref::steal(PyLong_FromSsize_t(index));
    if (!key) {
        return nullptr;
    }
    return PyObject_GetItem(sequence, key.get());
}

// A for-loop over any iterable:
//
//     ForLoop loop;
//     if (loop.start(iterable) < 0) { ...not iterable... }
//     while (Ref item = loop.next()) { ... }
//     if (loop.failed()) { ...the iterator raised... }
//
// An exact list is walked by index, the length re-read before every item,
// exactly as the list iterator does (items appended during the loop are
// visited; once exhausted, it stays exhausted and lets go of the list);
// anything else uses the iterator protocol, where StopIteration and its
// subclasses end the loop.
class ForLoop {
  public:
    // 0, or -1 with an exception set (the object is not iterable).
    int
    start(PyObject *iterable)
    {
        if (PyList_CheckExact(iterable)) {
            list_ = Ref::borrow(iterable);
            return 0;
        }
        iterator_ = Ref::steal(PyObject_GetIter(iterable));
        return iterator_ ? 0 : -1;
    }

    // The next item, or an empty Ref at the end or on an error.
    Ref
    next()
    {
        if (list_) {
            if (index_ < PyList_GET_SIZE(list_.get())) {
                return Ref::borrow(PyList_GET_ITEM(list_.get(), index_++));
            }
            list_ = Ref();
            return Ref();
        }
        if (!iterator_) {
            return Ref();
        }
        Ref item = Ref::steal(PyIter_Next(iterator_.get()));
        if (!item) {
            failed_ = PyErr_Occurred() != nullptr;
            iterator_ = Ref();
        }
        return item;
    }

    // Whether the loop ended because the iterator raised.
    bool
    failed() const
    {
        return failed_;
    }

  private:
    Ref list_;
    Ref iterator_;
    Py_ssize_t index_ = 0;
    bool failed_ = false;
};

}  // namespace graph
