// Releasing the interpreter lock around native loops that touch no Python object.
#pragma once
#include <Python.h>

namespace vx {

/// Releases the lock on construction (when `release` is true: a kernel over a large input) and
/// takes it back on destruction, or earlier through acquire() (when an error must be raised
/// before the scope ends).
class nogil {
public:
    explicit nogil(bool release = true) noexcept
        : state_(release ? PyEval_SaveThread() : nullptr) {}
    nogil(const nogil &) = delete;
    nogil &operator=(const nogil &) = delete;
    ~nogil() { acquire(); }
    void acquire() noexcept {
        if (state_) {
            PyEval_RestoreThread(state_);
            state_ = nullptr;
        }
    }

private:
    PyThreadState *state_;
};

} // namespace vx
