// Owning references to Python objects.
//
// Rules of use:
//  - A `Ref` owns exactly one strong reference (or nothing). It is move-only.
//  - A raw `PyObject *` parameter or field is a borrowed reference, always.
//  - `Ref::steal` wraps the result of a C API call that returns a new
//    reference; `Ref::borrow` takes a reference of our own to an object we
//    were lent, so it survives calls that can run Python code.
//  - `release()` appears only where ownership passes to the interpreter.
//  - `.get()` marks every place a borrowed pointer is handed out.
#pragma once

#include <Python.h>

#include <utility>

namespace graph {

class Ref {
  public:
    Ref() noexcept = default;

    // Takes over a new reference (NULL allowed: an error result).
    static Ref
    steal(PyObject *p) noexcept
    {
        return Ref(p);
    }

    // Adds a reference of our own to a borrowed pointer (NULL allowed).
    static Ref
    borrow(PyObject *p) noexcept
    {
        Py_XINCREF(p);
        return Ref(p);
    }

    Ref(Ref &&other) noexcept : p_(std::exchange(other.p_, nullptr)) {}

    Ref &
    operator=(Ref &&other) noexcept
    {
        Ref old(std::move(other));
        std::swap(p_, old.p_);  // the old value dies only after p_ is updated
        return *this;
    }

    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;

    ~Ref() { Py_XDECREF(p_); }

    PyObject *
    get() const noexcept
    {
        return p_;
    }

    // Hands the reference to the caller (the interpreter).
    PyObject *
    release() noexcept
    {
        return std::exchange(p_, nullptr);
    }

    explicit operator bool() const noexcept { return p_ != nullptr; }

  private:
    explicit Ref(PyObject *p) noexcept : p_(p) {}

    PyObject *p_ = nullptr;
};

// Releases the references in the order given, as Python clears a frame's
// local variables (in the order of their first assignment) when the
// function returns.
template <typename... Refs>
void
release_in_order(Refs &...refs) noexcept
{
    ((refs = Ref()), ...);
}

}  // namespace graph
