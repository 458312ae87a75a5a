// Looking a name up along a type's MRO, for the shortcut families that
// remember how a type resolves an attribute (instance_attribute.hpp,
// class_attribute.hpp, keyword_constructor.hpp).
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace graph {

// What the interpreter's type lookup finds for `name` on `type`: the value
// in the first class dict along the MRO that has it, as a new reference;
// an empty Ref when none has it. Sets *failed instead (and leaves no
// exception) when the MRO cannot be walked plainly, and the caller then
// takes the generic path.
//
// One difference from the interpreter remains, and cannot be removed with
// the public API: the interpreter caches the answer per type version, so
// repeated lookups do not search the class dicts again, while this walk
// searches them once per pass call. A class dict whose keys are all exact
// str (every class written in Python, unless a str subclass is stored as a
// key on purpose) runs no Python code during that search, so the walk is
// unobservable; a str-subclass key with its own __eq__ and a colliding hash
// sees its __eq__ called once more per call than Python code would call it.
Ref find_in_mro(PyTypeObject *type, PyObject *name, bool *failed);

// The type's version tag, assigned if it has none yet; 0 when it cannot
// be had (then nothing may be remembered about the type).
unsigned int version_of(PyTypeObject *type);

}  // namespace graph
