// Typed buffer views: an argument (or an intermediate array) seen through the buffer
// protocol as a 1-D or 2-D array of a fixed element type.
//
// acquire_view requests the buffer with strides and format (plus writability for a writable
// view; C-contiguity, format and writability for a contiguous view) and then tests, in this
// order, the number of dimensions, the element type, the item size and (for a non-empty
// buffer) the strides, each failure raising the corresponding ValueError. None gives an empty
// view; an array-view object of this module with the same element type is taken over without
// a new request.
#pragma once
#include <Python.h>
#include <cstddef>
#include <source_location>

#include "vx/format.hpp"

namespace vx {

/// How an axis may be laid out: any stride; exactly one item apart; at least one item apart.
enum class axis : unsigned char { strided, contig, follow };

/// Read-only buffers allowed (a `const` view), or a writable buffer required.
enum class access : unsigned char { readonly, writable };

/// The declaration of one view: element type, dimensions and axis kinds, access mode.
/// A view whose last axis is `contig` is a contiguous view and is always requested writable.
struct view_spec {
    const elem_type *type;
    int ndim;
    axis axes[2];
    access mode;

    constexpr bool contiguous() const { return axes[ndim - 1] == axis::contig; }
};

/// 1-D and 2-D view declarations.
constexpr view_spec spec1(const elem_type &t, axis a, access m) {
    return view_spec{&t, 1, {a, axis::strided}, m};
}
constexpr view_spec spec2(const elem_type &t, axis a0, axis a1, access m) {
    return view_spec{&t, 2, {a0, a1}, m};
}

/// A typed buffer view. Unset when default-constructed (no buffer: the state of a class field
/// that was never assigned); empty with length 0 when made from None. Move-only; releases its
/// buffer when destroyed or reset.
class view {
public:
    view() noexcept = default;
    view(const view &) = delete;
    view &operator=(const view &) = delete;
    view(view &&other) noexcept;
    view &operator=(view &&other) noexcept;
    ~view() { release(); }

    char *data = nullptr;
    Py_ssize_t shape[2] = {0, 0};
    Py_ssize_t strides[2] = {0, 0};

    Py_ssize_t len() const noexcept { return shape[0]; }
    bool is_set() const noexcept { return spec_ != nullptr; }
    bool is_none() const noexcept { return spec_ != nullptr && owner_ == nullptr; }
    const view_spec *spec() const noexcept { return spec_; }
    int ndim() const noexcept { return spec_ ? spec_->ndim : 0; }

    /// The object whose buffer is viewed (None for a view made from None; nullptr when unset).
    PyObject *base() const noexcept;
    /// The object the buffer was requested from (an array-view object taken over directly,
    /// or the base itself).
    PyObject *owner() const noexcept { return owner_; }

    template <class T> T &at(Py_ssize_t i) const noexcept {
        return *reinterpret_cast<T *>(data + i * strides[0]);
    }
    template <class T> T &at(Py_ssize_t i, Py_ssize_t j) const noexcept {
        return *reinterpret_cast<T *>(data + i * strides[0] + j * strides[1]);
    }
    char *row(Py_ssize_t i) const noexcept { return data + i * strides[0]; }

    /// Drops the buffer and returns to the unset state.
    void release() noexcept;

    /// A second view of the same buffer, requested again from the same owner.
    [[nodiscard]] bool duplicate(view &out) const;

private:
    /// Moves other's state into this (unset) view, leaving other unset.
    void take(view &other) noexcept;
    friend bool acquire_view(view &, PyObject *, const view_spec &, std::source_location);
    friend class view_access;
    const view_spec *spec_ = nullptr;
    PyObject *owner_ = nullptr;  // owned reference; nullptr for a view made from None
    Py_buffer buf_{};
    bool has_buf_ = false;       // false when an array-view object was taken over directly
};

/// Acquires `obj` as a view declared by `spec`. On failure `out` keeps what it held and the
/// caller's line is recorded. On success `out` replaces (and releases) what it held.
[[nodiscard]] bool acquire_view(view &out, PyObject *obj, const view_spec &spec,
                                std::source_location loc = std::source_location::current());

} // namespace vx
