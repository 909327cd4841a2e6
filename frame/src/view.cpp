// Typed buffer views: requesting a buffer and testing it against a view declaration.
#include "vx/view.hpp"

#include <utility>

#include "vx/array_view.hpp"
#include "vx/errors.hpp"

namespace vx {

// Starts from the members' default state and moves other in through assignment, which leaves other
// holding no buffer, no owner and no data.
view::view(view &&other) noexcept { *this = std::move(other); }

view &view::operator=(view &&other) noexcept {
    // On a self-move, take(*this) would empty this view into old, and take(other) would then copy
    // nothing back.
    if (this != &other) {
        // Take the new view first and release the old buffer last: releasing can run Python
        // code (a finaliser of the exporter), which must find the field already replaced.
        view old;
        old.take(*this);
        take(other);
    }
    return *this;
}

// Copies every field and resets other, so that exactly one view holds the owner reference and the
// Py_buffer. It does not release what this view held, so the caller must move that out first, as
// operator= does with old.
void view::take(view &other) noexcept {
    data = other.data;
    shape[0] = other.shape[0];
    shape[1] = other.shape[1];
    strides[0] = other.strides[0];
    strides[1] = other.strides[1];
    spec_ = std::exchange(other.spec_, nullptr);
    owner_ = std::exchange(other.owner_, nullptr);
    buf_ = other.buf_;
    has_buf_ = std::exchange(other.has_buf_, false);
    // other's buffer is zeroed so that PyBuffer_Release runs only from the view that now holds it.
    other.buf_ = Py_buffer{};
    other.data = nullptr;
    other.shape[0] = other.shape[1] = 0;
    other.strides[0] = other.strides[1] = 0;
}

// Safe to call more than once. A view with a buffer drops its owner through PyBuffer_Release, and
// a view without one drops the reference it took with Py_NewRef through Py_CLEAR.
void view::release() noexcept {
    if (has_buf_) {
        // PyBuffer_Release drops the reference that buf_.obj holds (our owner_ reference).
        PyBuffer_Release(&buf_);
        has_buf_ = false;
        // Zeroed so that the Py_CLEAR below, which does nothing on null, does not drop the
        // reference PyBuffer_Release just dropped.
        owner_ = nullptr;
    }
    Py_CLEAR(owner_);
    spec_ = nullptr;
    data = nullptr;
    shape[0] = shape[1] = 0;
    strides[0] = strides[1] = 0;
    buf_ = Py_buffer{};
}

// Returns nullptr for a view never acquired and Py_None for a view of None. For a view taken over
// from an array view, it returns that array view's own base, so chains do not grow. Otherwise it
// returns the exporter. No reference is added.
PyObject *view::base() const noexcept {
    if (!spec_) {
        return nullptr;
    }
    if (!owner_) {
        return Py_None;
    }
    if (!has_buf_ && is_array_view(owner_)) {
        return array_view_of(owner_).base();
    }
    return owner_;
}

namespace {

// A contiguous spec always asks for a writable C-contiguous buffer, which matches the writable
// test in acquire_view. Otherwise strides are allowed, and writability is requested only in
// writable mode. PyBUF_FORMAT fills in the format that check_format reads.
int request_flags(const view_spec &spec) {
    if (spec.contiguous()) {
        return PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE;
    }
    return PyBUF_STRIDES | PyBUF_FORMAT | (spec.mode == access::writable ? PyBUF_WRITABLE : 0);
}

const char *plural(Py_ssize_t n) { return n == 1 ? "" : "s"; }

/// The stride tests of a non-empty buffer, per axis kind.
bool check_strides(const view_spec &spec, int ndim, const Py_ssize_t *shape, const Py_ssize_t *strides,
                   const Py_ssize_t *suboffsets, Py_ssize_t itemsize) {
    // If any axis has length 0, no element is ever addressed, so strides and suboffsets are not
    // tested at all; for example, shape {0, 5} passes.
    bool empty = false;
    for (int d = 0; d < ndim; ++d) {
        empty = empty || shape[d] == 0;
    }
    if (empty) {
        return true;
    }
    for (int d = 0; d < ndim; ++d) {
        // A suboffset of 0 or more means the axis holds pointers that must be followed, which
        // plain data + stride indexing cannot do.
        if (suboffsets && suboffsets[d] >= 0) {
            PyErr_Format(PyExc_ValueError, "Buffer not compatible with direct access in dimension %d.", d);
            return false;
        }
    }
    for (int d = 0; d < ndim; ++d) {
        axis a = spec.axes[d];
        // strided takes any stride, contig needs exactly itemsize, and follow needs at least
        // itemsize. With itemsize 8, a stride of 16 passes follow and fails contig, and negative
        // strides fail both.
        bool ok = a == axis::strided || (a == axis::contig && strides[d] == itemsize) ||
                  (a == axis::follow && strides[d] >= itemsize);
        if (!ok) {
            PyErr_SetString(PyExc_ValueError, "Buffer and memoryview are not contiguous in the same dimension.");
            return false;
        }
    }
    if (spec.contiguous()) {
        Py_ssize_t expect = itemsize;
        for (int d = ndim - 1; d >= 0; --d) {
            // The walk goes from the last axis to the first, and axes of length 1 are skipped
            // because their stride is never used. For shape {3, 4} with itemsize 8, the expected
            // strides are 8, then 32.
            if (shape[d] > 1 && strides[d] != expect) {
                PyErr_SetString(PyExc_ValueError, "Buffer not C contiguous.");
                return false;
            }
            expect *= shape[d];
        }
    }
    return true;
}

} // namespace

// Builds into a local view and assigns out only on success, so on any failure out keeps what it
// held.
bool acquire_view(view &out, PyObject *obj, const view_spec &spec, std::source_location loc) {
    view v;
    // None yields a view with a spec but no owner or data.
    if (obj == Py_None) {
        v.spec_ = &spec;
        out = std::move(v);
        return true;
    }
    if (is_array_view(obj)) {
        const view &src = array_view_of(obj);
        // A read-only one asked to be writable goes through the buffer request below, which
        // refuses it, so a writable view never points into a read-only buffer.
        bool writable = spec.mode == access::writable || spec.contiguous();
        // The source is taken over only if it is a real view (spec and owner set) with the same
        // element type, and only if, when writing may be needed, it is writable or contiguous
        // itself.
        if (src.spec_ && src.owner_ && same_type(*src.spec_->type, *spec.type) &&
            (!writable || src.spec_->mode == access::writable || src.spec_->contiguous())) {
            // An array-view object of this module with the same element type is taken over:
            // no new buffer request and no element type test.
            if (src.ndim() != spec.ndim) {
                PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)",
                             spec.ndim, src.ndim());
                mark(loc);
                return false;
            }
            if (!check_strides(spec, spec.ndim, src.shape, src.strides, nullptr,
                               static_cast<Py_ssize_t>(spec.type->size))) {
                mark(loc);
                return false;
            }
            v.spec_ = &spec;
            // The view refers to the array-view object, not its exporter; base() follows that
            // object to its own base.
            v.owner_ = Py_NewRef(obj);
            v.data = src.data;
            for (int d = 0; d < 2; ++d) {
                v.shape[d] = src.shape[d];
                v.strides[d] = src.strides[d];
            }
            out = std::move(v);
            return true;
        }
    }
    if (PyObject_GetBuffer(obj, &v.buf_, request_flags(spec)) < 0) {
        mark(loc);
        return false;
    }
    // Set at once, so that an early return below leaves the buffer to v. owner_ shares buf_.obj's
    // reference, which PyBuffer_Release drops.
    v.has_buf_ = true;
    v.owner_ = v.buf_.obj;
    v.spec_ = &spec;
    const Py_buffer &b = v.buf_;
    if (b.ndim != spec.ndim) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)",
                     spec.ndim, b.ndim);
        mark(loc);
        return false;
    }
    if (!check_format(b.format, *spec.type)) {
        mark(loc);
        return false;
    }
    auto want = static_cast<Py_ssize_t>(spec.type->size);
    if (b.itemsize != want) {
        PyErr_Format(PyExc_ValueError,
                     "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)",
                     static_cast<size_t>(b.itemsize), plural(b.itemsize), spec.type->name,
                     static_cast<size_t>(want), plural(want));
        mark(loc);
        return false;
    }
    Py_ssize_t strides[2];
    for (int d = 0; d < b.ndim; ++d) {
        // A provider may omit strides for a C-contiguous request: derive them.
        strides[d] = b.strides ? b.strides[d] : 0;
    }
    if (!b.strides) {
        // These are C-order strides: for shape {3, 4} with itemsize 2, this gives strides {8, 2}.
        Py_ssize_t s = b.itemsize;
        for (int d = b.ndim - 1; d >= 0; --d) {
            strides[d] = s;
            s *= b.shape[d];
        }
    }
    if (!check_strides(spec, b.ndim, b.shape, strides, b.suboffsets, b.itemsize)) {
        mark(loc);
        return false;
    }
    v.data = static_cast<char *>(b.buf);
    for (int d = 0; d < b.ndim; ++d) {
        v.shape[d] = b.shape[d];
        v.strides[d] = strides[d];
    }
    out = std::move(v);
    return true;
}

// Gives out the same data with its own hold on the owner. If this view holds a buffer, it requests
// the exporter's buffer again, and a failed request returns false with out unchanged. Otherwise it
// adds a new reference. A view of None, or one never acquired, copies only its spec.
bool view::duplicate(view &out) const {
    view v;
    v.spec_ = spec_;
    if (!spec_ || !owner_) {
        out = std::move(v);
        return true;
    }
    if (has_buf_) {
        if (PyObject_GetBuffer(owner_, &v.buf_, request_flags(*spec_)) < 0) {
            return false;
        }
        v.has_buf_ = true;
        v.owner_ = v.buf_.obj;
    } else {
        v.owner_ = Py_NewRef(owner_);
    }
    v.data = data;
    for (int d = 0; d < 2; ++d) {
        v.shape[d] = shape[d];
        v.strides[d] = strides[d];
    }
    out = std::move(v);
    return true;
}

} // namespace vx
