// Owning handle for Python objects. A raw PyObject * in this code base is always borrowed;
// anything owned lives in a vx::ref, so error paths never need a manual Py_DECREF.
#pragma once
#include <Python.h>
#include <utility>

namespace vx {

class ref {
public:
    ref() noexcept = default;
    ref(std::nullptr_t) noexcept {}
    ref(const ref &) = delete;
    ref &operator=(const ref &) = delete;
    ref(ref &&other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ref &operator=(ref &&other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.p_, nullptr));
        }
        return *this;
    }
    ~ref() { Py_XDECREF(p_); }

    /// Takes over a new reference (which may be null, e.g. a failed API call).
    static ref steal(PyObject *p) noexcept { ref r; r.p_ = p; return r; }
    /// Takes an additional reference to a borrowed object.
    static ref borrow(PyObject *p) noexcept { Py_XINCREF(p); return steal(p); }

    PyObject *get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    /// Gives up ownership: the caller now owns the reference.
    [[nodiscard]] PyObject *release() noexcept { return std::exchange(p_, nullptr); }
    /// Replaces the held object with a new (stolen) reference; the old one is dropped last.
    void reset(PyObject *stolen = nullptr) noexcept {
        PyObject *old = std::exchange(p_, stolen);
        Py_XDECREF(old);
    }
    /// A new reference for handing out (the handle keeps its own).
    PyObject *new_ref() const noexcept { Py_XINCREF(p_); return p_; }

private:
    PyObject *p_ = nullptr;
};

/// Interned string constant, made once on first use (the lock is held at every use).
#define VX_STR(text)                                                                     \
    ([]() -> PyObject * {                                                                \
        static PyObject *s_ = nullptr;                                                   \
        if (!s_) {                                                                       \
            s_ = PyUnicode_InternFromString(text);                                       \
        }                                                                                \
        return s_;                                                                       \
    }())

} // namespace vx
