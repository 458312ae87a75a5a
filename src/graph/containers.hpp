// Shortcut family CONTAINERS: `get`, `append`, subscription and iteration
// on exact built-in containers.
//
// An exact dict or list has no instance dict and its type is immutable, so
// the generic protocol can only ever reach the type's own C methods; these
// paths call the same C functions directly. What the generic call adds on
// the way is kept: a method called through its descriptor enters the
// interpreter's recursion check (method_enter_call), so the direct paths
// make that check too (recursion_check in facade.hpp).
#pragma once

#include <Python.h>

#include <cassert>

#include "ref.hpp"

namespace graph {

// `d.get(key)` for an exact dict: dict.get is dict_get_impl, which hashes
// the key and looks it up exactly as PyDict_GetItemRef does, with None
// for a missing key. (The method call's recursion check is the caller's.)
inline Ref
exact_dict_get(PyObject *dict, PyObject *key)
{
    assert(PyDict_CheckExact(dict));
    // On an error, PyDict_GetItemRef sets the result to NULL: the empty Ref.
    PyObject *value = nullptr;
    return PyDict_GetItemRef(dict, key, &value) == 0 ? Ref::borrow(Py_None) : Ref::steal(value);
}

// `l.append(item)` for an exact list: list.append is list_append, which is
// PyList_Append's own _PyList_AppendTakeRef. (The method call's recursion
// check is the caller's; nothing here can run Python code.)
inline int
exact_list_append(PyObject *list, PyObject *item)
{
    return PyList_Append(list, item);
}

// `l[i]` for an exact list and 0 <= i: list_subscript turns the int key back
// into i and calls list_item, which checks the index and raises the same
// IndexError "list index out of range" as PyList_GetItemRef. Only the int
// object is not made.
inline Ref
exact_list_item(PyObject *list, Py_ssize_t index)
{
    assert(PyList_CheckExact(list) && index >= 0);
    return Ref::steal(PyList_GetItemRef(list, index));
}

// A for-loop over an exact list, walked as its list_iterator walks it: the
// length re-read before every item (items appended during the loop are
// visited), and the list released once the walk has ended.
class ExactListWalk {
  public:
    // Takes the list if `iterable` is an exact list; false otherwise.
    bool
    start(PyObject *iterable)
    {
        if (!PyList_CheckExact(iterable)) {
            return false;
        }
        list_ = Ref::borrow(iterable);
        return true;
    }

    // Until the end (a loop asks for no item after it).
    bool
    active() const
    {
        return static_cast<bool>(list_);
    }

    // The next item, or an empty Ref at the end.
    Ref
    next()
    {
        assert(list_ && PyList_CheckExact(list_.get()));
        if (index_ < PyList_GET_SIZE(list_.get())) {
            return Ref::borrow(PyList_GET_ITEM(list_.get(), index_++));
        }
        list_ = Ref();
        return Ref();
    }

  private:
    Ref list_;
    Py_ssize_t index_ = 0;
};

}  // namespace graph
