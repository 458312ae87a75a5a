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
// The walk must be unobservable: a class dict holding a key that is not an
// exact str (a str subclass can have its own __eq__, which a lookup would
// call) makes it fail before that dict is searched, so that only the
// generic call searches it, as Python code would.
Ref find_in_mro(PyTypeObject *type, PyObject *name, bool *failed);

// The type's version tag, assigned if it has none yet; 0 when it cannot
// be had (then nothing may be remembered about the type).
unsigned int version_of(PyTypeObject *type);

}  // namespace graph
