// span_gather: copies byte ranges out of the rows of one 2-D byte array, each to the start of
// a row of another 2-D byte array that the caller owns (left aligned; the rest of the row is
// left as it was).
//
// The copy holds the interpreter lock, but a thread that needs none (a NumPy copy into an index
// vector, say) may rewrite the ranges meanwhile. Such a race is the caller's bug: it may end
// the call with ValueError or IndexError after some rows were written, but every range is read
// once where it is copied and tested there, so nothing outside src and dest is read or written.
#include "vx/vx.hpp"

#include <numpy/ndarraytypes.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <source_location>

#include "byte_ranges.hpp"

namespace {

// ---------------------------------------------------------------------------------------------
// Kernels

/// A 2-D byte array as the copy loops write it.
struct byte_matrix {
    char *data;
    Py_ssize_t row_stride;
};

/// Copies n bytes, from W to 2 W, from s to d as two moves of W bytes that overlap in the
/// middle: each stays within the n bytes on both sides.
template <size_t W>
inline void copy_two(char *d, const char *s, size_t n) noexcept {
    struct word {
        char b[W];
    } head, tail;
    std::memcpy(&head, s, W);
    std::memcpy(&tail, s + n - W, W);
    std::memcpy(d, &head, W);
    std::memcpy(d + n - W, &tail, W);
}

/// Copies n bytes from s to d, which do not overlap. Runs of up to 32 bytes, the common case,
/// take fixed-width moves chosen by length instead of a library call; no byte outside either
/// run is read or written.
inline void copy_run(char *d, const char *s, size_t n) noexcept {
    if (n >= 16) {
        if (n > 32) {
            std::memcpy(d, s, n);
        } else {
            copy_two<16>(d, s, n);
        }
    } else if (n >= 8) {
        copy_two<8>(d, s, n);
    } else if (n >= 4) {
        copy_two<4>(d, s, n);
    } else if (n > 0) {
        const char a = s[0], b = s[n / 2], c = s[n - 1];
        d[0] = a;
        d[n / 2] = b;
        d[n - 1] = c;
    }
}

/// Range k read once: its length, and its first byte in *first; -1 when it lies outside src or
/// is longer than `width`, the width of dest (0 when a column stride is not 1: then only empty
/// ranges may be copied, as check_ranges tested). check_ranges has tested every range before
/// the copy, but a thread that needs no interpreter lock (a NumPy copy into an index vector,
/// say) may rewrite them meanwhile, so the copy tests again the values it uses, where it uses
/// them.
inline int64_t take(const byte_ranges::range_set &r, uint64_t width, Py_ssize_t k,
                    const char **first) noexcept {
    const int64_t row = r.src_indices[k], start = r.starts[k];
    const int64_t size = byte_ranges::range_length(row, start, r.ends[k], r.rows, r.columns, width);
    if (size >= 0) {
        *first = r.src + row * r.row_stride + start * r.col_stride;
    }
    return size;
}

/// Ranges between the prefetch of a range's source bytes and its copy: enough misses in
/// flight to cover the memory latency of rows read in random order.
constexpr Py_ssize_t prefetch_ahead = 32;

/// Copies range i, in ascending order, to `place(i, size)`. Source rows come in random order,
/// so the cache lines of each non-empty range's first and last byte are asked for
/// `prefetch_ahead` ranges before it is copied. (The prefetches stay in this loop: GCC takes
/// a void helper that only prefetches for a function without effect and drops its calls.)
/// False when a range breaks a bound, or `place` has no room for it (null): the ranges before
/// it are copied.
template <class Place>
bool copy_ranges(const byte_ranges::range_set &r, uint64_t width, Place place) noexcept {
    const Py_ssize_t n = r.length;
    for (Py_ssize_t i = -prefetch_ahead; i < n; ++i) {
        const Py_ssize_t k = i + prefetch_ahead;
        const char *first;
        if (k < n) {
            const int64_t size = take(r, width, k, &first);
            if (size > 0) {
                __builtin_prefetch(first);
                __builtin_prefetch(first + size - 1);
            }
        }
        if (i >= 0) {
            const int64_t size = take(r, width, i, &first);
            char *to = size >= 0 ? place(i, size) : nullptr;
            if (!to) {
                return false;
            }
            copy_run(to, first, static_cast<size_t>(size));
        }
    }
    return true;
}

/// Copies range i to the start of row i of dest.
bool gather(const byte_ranges::range_set &r, uint64_t width, const byte_matrix &dest) noexcept {
    return copy_ranges(r, width,
                       [&](Py_ssize_t i, int64_t) { return dest.data + i * dest.row_stride; });
}

/// The same copy when dest shares memory with an input: every range (and its length) is
/// read into `packed` (`total` bytes) first, then written out, so the result is as if the
/// whole input had been read before the first byte of dest changed.
bool gather_through(const byte_ranges::range_set &r, uint64_t width, const byte_matrix &dest,
                    char *packed, size_t total, int64_t *lengths) noexcept {
    char *p = packed;
    const bool copied = copy_ranges(r, width, [&](Py_ssize_t i, int64_t size) -> char * {
        if (static_cast<uint64_t>(size) > total - static_cast<size_t>(p - packed)) {
            return nullptr;  // longer than when the lengths were added up
        }
        char *at = p;
        lengths[i] = size;
        p += size;
        return at;
    });
    if (!copied) {
        return false;
    }
    p = packed;
    for (Py_ssize_t i = 0; i < r.length; ++i) {
        copy_run(dest.data + i * dest.row_stride, p, static_cast<size_t>(lengths[i]));
        p += lengths[i];
    }
    return true;
}

/// The bytes [lo, hi) that a buffer's elements occupy; empty when the buffer has no element.
struct extent {
    uintptr_t lo = 0, hi = 0;

    bool overlaps(const extent &o) const noexcept {
        return lo < hi && o.lo < o.hi && lo < o.hi && o.lo < hi;
    }
};

extent extent_of(const vx::view &v, Py_ssize_t itemsize) noexcept {
    extent e;
    if (!v.data || v.is_none()) {
        return e;
    }
    auto lo = reinterpret_cast<uintptr_t>(v.data), hi = lo;
    for (int d = 0; d < v.ndim(); ++d) {
        if (v.shape[d] == 0) {
            return e;
        }
        const Py_ssize_t span = (v.shape[d] - 1) * v.strides[d];
        if (span < 0) {
            lo -= static_cast<uintptr_t>(-span);
        } else {
            hi += static_cast<uintptr_t>(span);
        }
    }
    e.lo = lo;
    e.hi = hi + static_cast<uintptr_t>(itemsize);
    return e;
}

/// The bounds pass of byte_ranges, run out of line: inlined into the call among its other
/// values, its loop kept its state on the stack and took twice as long. Errors carry the line
/// of the caller.
[[gnu::noinline]] bool check_ranges(const byte_ranges::range_set &r,
                                    const byte_ranges::destination &into,
                                    std::source_location loc = std::source_location::current()) {
    return byte_ranges::check_ranges(r, "range", &into, loc);
}

// ---------------------------------------------------------------------------------------------
// The Python function

constexpr vx::view_spec dest_spec =
    vx::spec2(byte_ranges::uint8, vx::axis::strided, vx::axis::strided, vx::access::writable);

constexpr const char span_gather_doc[] =
    "span_gather(ndarray src, ndarray dest, const intp_t[:] src_indices, "
    "const intp_t[:] starts, const intp_t[:] ends)\n"
    "\n"
    "Copy selected byte ranges from one 2-D byte array to another.\n"
    ":param src: source array, uint8 with two dimensions\n"
    ":param dest: destination array, uint8 with two dimensions\n"
    ":param src_indices: row indices of `src` from which to copy, one for each row of `dest`\n"
    ":param starts: starting column indices of `src` from which to copy, one for each row of "
    "`dest`\n"
    ":param ends: ending column indices of `src` from which to copy, one for each row of "
    "`dest`\n"
    "\n"
    "The copied ranges are \"left aligned\" in `dest`: each is copied starting at column 0.";

PyObject *py_span_gather(PyObject *, PyObject *const *args);

constexpr vx::param span_gather_params[] = {
    {"src"}, {"dest"}, {"src_indices"}, {"starts"}, {"ends"}};
constexpr vx::function_decl span_gather_decl{"span_gather", "span_gather", py_span_gather,
                                             span_gather_params, span_gather_doc};

/// Refuses what has no rows to test (None, a 0-d array), then the Subarrays check: an array
/// with rows whose first row is not C-contiguous is refused.
bool check_rows(PyObject *array, const char *name) {
    if (array == Py_None) {
        vx::raise(PyExc_TypeError, "Argument '%s' must be a numpy.ndarray, not None", name);
        return false;
    }
    const auto *arr = reinterpret_cast<PyArrayObject *>(array);
    if (PyArray_NDIM(arr) == 0) {
        vx::raise(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)",
                  2, 0);
        return false;
    }
    if (PyArray_DIM(arr, 0) > 0) {
        vx::ref row = vx::check(vx::ref::steal(PySequence_GetItem(array, 0)));
        if (!row) {
            return false;
        }
        vx::ref flags = vx::check(vx::ref::steal(PyObject_GetAttrString(row.get(), "flags")));
        if (!flags) {
            return false;
        }
        vx::ref contiguous =
            vx::check(vx::ref::steal(PyObject_GetAttrString(flags.get(), "c_contiguous")));
        if (!contiguous) {
            return false;
        }
        const int truth = PyObject_IsTrue(contiguous.get());
        if (!vx::check(truth >= 0)) {
            return false;
        }
        if (!truth) {
            vx::raise(PyExc_ValueError, "Subarrays must be C-contiguous");
            return false;
        }
    }
    return true;
}

PyObject *py_span_gather(PyObject *, PyObject *const *args) {
    vx::view src_indices, starts, ends, src, dest;
    if (!vx::acquire_view(src_indices, args[2], byte_ranges::index_spec) ||
        !vx::acquire_view(starts, args[3], byte_ranges::index_spec) ||
        !vx::acquire_view(ends, args[4], byte_ranges::index_spec)) {
        return vx::at_header();
    }
    // The array parameter tests carry no traceback entry of this function.
    if (!vx::check_ndarray_param(args[0], "src") || !vx::check_ndarray_param(args[1], "dest")) {
        return nullptr;
    }
    if (!check_rows(args[0], "src") || !check_rows(args[1], "dest")) {
        return nullptr;
    }
    if (!vx::acquire_view(src, args[0], byte_ranges::src_spec) ||
        !vx::acquire_view(dest, args[1], dest_spec)) {
        return nullptr;
    }

    // Every range is tested before the first byte is written.
    const Py_ssize_t length = starts.len();
    if (!byte_ranges::check_lengths(length, "starts", src_indices, "src_indices", ends, "ends")) {
        return nullptr;
    }
    if (dest.shape[0] < length) {
        return vx::raise(PyExc_ValueError,
                         "dest must have at least as many rows as there are ranges (%zd), got %zd",
                         length, dest.shape[0]);
    }
    const byte_ranges::range_set ranges =
        byte_ranges::make_range_set(src, src_indices, starts, ends, length);
    const byte_ranges::destination into{dest.shape[1], dest.strides[1]};
    if (!check_ranges(ranges, into)) {
        return nullptr;
    }

    // Only non-empty ranges need unit column strides, and check_ranges tested them for those.
    const bool unit = src.strides[1] == 1 && dest.strides[1] == 1;
    const uint64_t width = unit ? static_cast<uint64_t>(dest.shape[1]) : 0;
    const byte_matrix d{dest.data, dest.strides[0]};
    const extent out = extent_of(dest, 1);
    if (!out.overlaps(extent_of(src, 1)) && !out.overlaps(extent_of(src_indices, 8)) &&
        !out.overlaps(extent_of(starts, 8)) && !out.overlaps(extent_of(ends, 8))) {
        if (!gather(ranges, width, d)) {
            return byte_ranges::refuse_ranges(ranges, "range", &into);
        }
        Py_RETURN_NONE;
    }
    // dest shares memory with an input (dest is src, say): read everything first.
    size_t total = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        const char *first;
        const int64_t size = take(ranges, width, i, &first);
        if (size < 0) {
            return byte_ranges::refuse_ranges(ranges, "range", &into);
        }
        // Ranges may overlap, so their sum is not bounded by src: one too large to add up
        // could not be allocated either.
        if (__builtin_add_overflow(total, static_cast<size_t>(size), &total)) {
            vx::mark();
            return PyErr_NoMemory();
        }
    }
    std::unique_ptr<char[]> packed(new (std::nothrow) char[total ? total : 1]);
    std::unique_ptr<int64_t[]> lengths(new (std::nothrow) int64_t[length ? length : 1]);
    if (!packed || !lengths) {
        vx::mark();
        return PyErr_NoMemory();
    }
    if (!gather_through(ranges, width, d, packed.get(), total, lengths.get())) {
        return byte_ranges::refuse_ranges(ranges, "range", &into);
    }
    Py_RETURN_NONE;
}

bool body(PyObject *) {
    return vx::import_as("numpy", "np") && vx::add_function(vx::module_dict(), span_gather_decl);
}

constexpr vx::module_spec spec{.name = "span_gather", .body = body};

}  // namespace

PyMODINIT_FUNC PyInit_span_gather() { return vx::module_init(spec); }
