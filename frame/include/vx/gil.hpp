// Releasing the interpreter lock around native loops that touch no Python object.
#pragma once
#include <Python.h>

namespace vx {

/// Releases the lock on construction and takes it back on destruction, or earlier through
/// acquire() (when an error must be raised before the scope ends).
class nogil {
public:
    nogil() noexcept : state_(PyEval_SaveThread()) {}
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
