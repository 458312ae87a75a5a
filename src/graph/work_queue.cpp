// The reachability pass's work queue; see work_queue.hpp.
#include "work_queue.hpp"

#include <cstring>

#include "constants.hpp"
#include "containers.hpp"

namespace graph {

namespace {
// Strong, kept for the process (the module's namespace binds it anyway).
PyObject *standard_deque = nullptr;
}

void
remember_standard_deque(PyObject *candidate)
{
    // The C deque, whatever the build makes of it (a static or an
    // immutable heap type): no Python code can change its methods.
    if (standard_deque == nullptr && PyType_Check(candidate)) {
        auto *type = reinterpret_cast<PyTypeObject *>(candidate);
        if ((type->tp_flags & Py_TPFLAGS_IMMUTABLETYPE)
            && std::strcmp(type->tp_name, "collections.deque") == 0) {
            standard_deque = Py_NewRef(candidate);
        }
    }
}

WorkQueue::~WorkQueue()
{
    for (Py_ssize_t i = head_; i < tail_; i++) {
        Py_DECREF(items_[i]);
    }
    PyMem_Free(items_);
}

int
WorkQueue::push(PyObject *item)
{
    if (tail_ == capacity_) {
        if (head_ > 0) {
            // Reuse the space of items already taken out.
            std::memmove(items_, items_ + head_, (tail_ - head_) * sizeof(PyObject *));
            tail_ -= head_;
            head_ = 0;
        }
        if (tail_ == capacity_ || tail_ * 2 > capacity_) {
            Py_ssize_t grown = capacity_ < 16 ? 16 : capacity_ * 2;
            auto *larger = static_cast<PyObject **>(
                PyMem_Realloc(items_, grown * sizeof(PyObject *)));
            if (larger == nullptr) {
                PyErr_NoMemory();
                return -1;
            }
            items_ = larger;
            capacity_ = grown;
        }
    }
    items_[tail_++] = Py_NewRef(item);
    return 0;
}

int
WorkQueue::start(PyObject *factory, PyObject *entry_points)
{
    if (factory != standard_deque) {
        queue_ = Ref::steal(PyObject_CallOneArg(factory, entry_points));
        return queue_ ? 0 : -1;
    }
    ForLoop loop;
    if (loop.start(entry_points) < 0) {
        return -1;
    }
    while (Ref item = loop.next()) {
        if (push(item.get()) < 0) {
            return -1;
        }
    }
    return loop.failed() ? -1 : 0;
}

int
WorkQueue::non_empty()
{
    if (queue_) {
        return PyObject_IsTrue(queue_.get());
    }
    return head_ < tail_;
}

PyObject *
WorkQueue::pop_left()
{
    if (queue_) {
        return PyObject_CallMethodNoArgs(queue_.get(), names.popleft);
    }
    return items_[head_++];  // the reference passes to the caller
}

int
WorkQueue::append(PyObject *item)
{
    if (queue_) {
        Ref result = Ref::steal(PyObject_CallMethodOneArg(queue_.get(), names.append, item));
        return result ? 0 : -1;
    }
    return push(item);
}

}  // namespace graph
