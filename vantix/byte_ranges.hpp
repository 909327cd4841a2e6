// What the modules over byte-range sets share: a set is a 2-D byte array src with three index
// vectors, range k being columns [starts[k], ends[k]) of row src_indices[k]. Here are the
// views of those parameters, the test that every range lies within src (run in one pass before
// anything reads a range), a private copy of the ranges for kernels that must not read the
// vectors twice, and the binding of span_order's context class and comparison.
#pragma once
#include <Python.h>
#include <cstdint>
#include <cstring>
#include <source_location>
#include <sys/mman.h>

#include "vx/array_view.hpp"
#include "vx/call.hpp"
#include "vx/capi.hpp"
#include "vx/errors.hpp"
#include "vx/module.hpp"
#include "vx/ref.hpp"
#include "vx/view.hpp"

#include "span_order.hpp"

namespace byte_ranges {

// ---------------------------------------------------------------------------------------------
// Element types and the views of src and the index vectors

inline constexpr vx::elem_type uint8_const =
    vx::scalar("const uint8_t", vx::kind::unsigned_int, 1, "B");
inline constexpr vx::elem_type uint8 = vx::scalar("uint8_t", vx::kind::unsigned_int, 1, "B");
inline constexpr vx::elem_type intp_const =
    vx::scalar("const intp_t", vx::kind::signed_int, 8, "l");
inline constexpr vx::elem_type intp = vx::scalar("intp_t", vx::kind::signed_int, 8, "l");

/// const uint8_t[:, :] src
inline constexpr vx::view_spec src_spec =
    vx::spec2(uint8_const, vx::axis::strided, vx::axis::strided, vx::access::readonly);
/// const intp_t[:] src_indices, starts, ends
inline constexpr vx::view_spec index_spec =
    vx::spec1(intp_const, vx::axis::strided, vx::access::readonly);

// ---------------------------------------------------------------------------------------------
// The set as kernels read it

/// A strided vector of signed 64-bit integers; read through memcpy because a strided buffer
/// need not be aligned.
struct index_vector {
    const char *data;
    Py_ssize_t stride;

    int64_t operator[](Py_ssize_t i) const noexcept {
        int64_t v;
        std::memcpy(&v, data + i * stride, sizeof v);
        return v;
    }
};

/// The first `length` ranges of a byte-range set, with the shape and strides of src.
struct range_set {
    const char *src;
    Py_ssize_t rows, columns;
    Py_ssize_t row_stride, col_stride;
    index_vector src_indices, starts, ends;
    Py_ssize_t length;

    int64_t size(Py_ssize_t k) const noexcept { return ends[k] - starts[k]; }
};

inline range_set make_range_set(const vx::view &src, const vx::view &src_indices,
                                const vx::view &starts, const vx::view &ends,
                                Py_ssize_t length) noexcept {
    return range_set{src.data,
                     src.shape[0],
                     src.shape[1],
                     src.strides[0],
                     src.strides[1],
                     {src_indices.data, src_indices.strides[0]},
                     {starts.data, starts.strides[0]},
                     {ends.data, ends.strides[0]},
                     length};
}

// ---------------------------------------------------------------------------------------------
// Validation. Every error records the caller's line, so that the traceback entry points into
// the module that asked.

/// The number of ranges is the length `n` of the vector named `counted`; the other two vectors,
/// `a` and `b`, must hold at least as many items. False when it raised.
[[nodiscard]] inline bool check_lengths(Py_ssize_t n, const char *counted, const vx::view &a,
                                        const char *a_name, const vx::view &b,
                                        const char *b_name,
                                        std::source_location loc =
                                            std::source_location::current()) {
    if (a.len() < n || b.len() < n) {
        vx::raise(PyExc_ValueError,
                  vx::here_fmt("%s and %s must hold at least as many items as %s (%zd), got %zd "
                               "and %zd",
                               loc),
                  a_name, b_name, counted, n, a.len(), b.len());
        return false;
    }
    return true;
}

/// A range is moved or compared as one run of bytes, which is a row itself only at unit
/// column stride. False when it raised.
[[nodiscard]] inline bool check_unit_columns(const char *name, Py_ssize_t col_stride,
                                             std::source_location loc =
                                                 std::source_location::current()) {
    if (col_stride != 1) {
        vx::raise(PyExc_ValueError,
                  vx::here_fmt("%s must be contiguous along axis 1 (column stride %zd bytes)", loc),
                  name, col_stride);
        return false;
    }
    return true;
}

/// The columns and column stride of the array that ranges are copied into, for a set that is
/// copied rather than only read.
struct destination {
    Py_ssize_t columns, col_stride;
};

enum class fault : unsigned char { none, row, reversed, columns, width };

/// Outcome of the bounds pass: the first range that breaks a bound, and whether any range is
/// non-empty.
struct scan_result {
    fault what = fault::none;
    Py_ssize_t at = 0;
    bool non_empty = false;
};

/// Tests every range against src, and against a destination `width` bytes wide, in one pass.
inline scan_result scan(const range_set &r, Py_ssize_t width) noexcept {
    scan_result c;
    for (Py_ssize_t k = 0; k < r.length; ++k) {
        const int64_t row = r.src_indices[k], start = r.starts[k], end = r.ends[k];
        if (row < 0 || row >= r.rows) {
            c.what = fault::row;
        } else if (start > end) {
            c.what = fault::reversed;
        } else if (start < 0 || end > r.columns) {
            c.what = fault::columns;
        } else if (end - start > width) {
            c.what = fault::width;
        } else {
            c.non_empty = c.non_empty || start != end;
            continue;
        }
        c.at = k;
        break;
    }
    return c;
}

/// Tests that every range of `r` lies within src (its row index among the rows, 0 <= start <=
/// end <= columns) and, when anything is to be read, that src (and dest, if given) has unit
/// column stride; with a destination, also that every range fits in a row of it. `item` names
/// a range in the messages ("sequence", "range"). False when it raised.
[[nodiscard]] inline bool check_ranges(const range_set &r, const char *item,
                                       const destination *dest = nullptr,
                                       std::source_location loc = std::source_location::current()) {
    const scan_result c = scan(r, dest ? dest->columns : PY_SSIZE_T_MAX);
    const Py_ssize_t k = c.at;
    switch (c.what) {
    case fault::none:
        break;
    case fault::row:
        vx::raise(PyExc_IndexError,
                  vx::here_fmt("src_indices[%zd] = %lld is out of bounds for src with %zd rows",
                               loc),
                  k, static_cast<long long>(r.src_indices[k]), r.rows);
        return false;
    case fault::reversed:
        vx::raise(PyExc_ValueError,
                  vx::here_fmt("starts[%zd] = %lld is greater than ends[%zd] = %lld", loc), k,
                  static_cast<long long>(r.starts[k]), k, static_cast<long long>(r.ends[k]));
        return false;
    case fault::columns:
        vx::raise(PyExc_IndexError,
                  vx::here_fmt("columns %lld to %lld of %s %zd are out of bounds for src with %zd "
                               "columns",
                               loc),
                  static_cast<long long>(r.starts[k]), static_cast<long long>(r.ends[k]), item, k,
                  r.columns);
        return false;
    case fault::width:
        vx::raise(PyExc_ValueError,
                  vx::here_fmt("%s %zd has %lld bytes, more than the %zd columns of dest", loc),
                  item, k, static_cast<long long>(r.size(k)), dest->columns);
        return false;
    }
    return !c.non_empty || (check_unit_columns("src", r.col_stride, loc) &&
                            (!dest || check_unit_columns("dest", dest->col_stride, loc)));
}

// ---------------------------------------------------------------------------------------------
// span_order's context class and comparison, bound when a module is executed

/// Imports span_order and binds its class byte_ranges_context (whose instances must be at least
/// as large as the declared layout) and its published comparison, and sets `own` to whether
/// that comparison is span_order's own function: its capsule carries span_order's marker as its
/// context and the marker names the same function. A comparison published in its place by
/// anyone else leaves `own` false, and the caller then calls it as it is. False when it raised.
[[nodiscard]] inline bool bind_span_order(PyTypeObject *&context_class,
                                          span_order_decl::compare_fn &compare, bool &own,
                                          std::source_location loc =
                                              std::source_location::current()) {
    own = false;
    PyTypeObject *cls = vx::import_class(span_order_decl::module, span_order_decl::class_name,
                                         sizeof(span_order_decl::context),
                                         vx::size_check::warn_larger, loc);
    if (!cls) {
        return false;
    }
    Py_XSETREF(context_class, cls);
    void *context = nullptr;
    void *fn = vx::import_function(span_order_decl::module, span_order_decl::function_name,
                                   span_order_decl::signature, &context, loc);
    if (!fn) {
        return false;
    }
    compare = reinterpret_cast<span_order_decl::compare_fn>(fn);
    const auto *marker = static_cast<const span_order_decl::own_marker *>(context);
    own = marker && marker->fn == compare &&
          std::strncmp(marker->tag, span_order_decl::own_tag, sizeof marker->tag) == 0;
    return true;
}

// ---------------------------------------------------------------------------------------------
// A private copy of the ranges, for kernels that must not trust the index vectors twice

/// The length of a range that lies in row `row` of `rows`, from column `start` up to `end` of
/// `columns`, and is at most `longest` bytes long; -1 when it breaks any of these bounds. As
/// unsigned values a negative row, start or end lies past every bound, so a range that passes
/// the first three tests has 0 <= start <= end <= columns, whatever int64 values it holds, and
/// only then is end - start taken, which cannot wrap. For kernels that read each range once
/// and test it where they use it.
inline int64_t range_length(int64_t row, int64_t start, int64_t end, Py_ssize_t rows,
                            Py_ssize_t columns, uint64_t longest) noexcept {
    if (static_cast<uint64_t>(row) >= static_cast<uint64_t>(rows) ||
        static_cast<uint64_t>(end) > static_cast<uint64_t>(columns) ||
        static_cast<uint64_t>(start) > static_cast<uint64_t>(end) ||
        static_cast<uint64_t>(end - start) > longest) {
        return -1;
    }
    return end - start;
}

/// Reads the row index, start and end of every range exactly once, tests them against src as
/// check_ranges does and hands each range that passes to `take(k, first byte, length)`, in
/// order. True when every range passed; false at the first range that fails (refuse_ranges
/// then raises). Unless src has unit column stride, only empty ranges pass: `take` reads a
/// range as one run of bytes from its first, which is the range only at unit stride, and the
/// test is made here, range by range, because a range found empty by check_ranges may have
/// been made non-empty since. A kernel that works from what `take` kept reads nothing outside
/// src, whatever another thread writes into the index vectors meanwhile. Touches no Python
/// object. With `Hint`, the first byte of the range 16 places on is asked for, for a `take`
/// that reads whole sequences: ranges of scattered rows, or sparse non-empty ones, lie far
/// apart (for ranges in memory order the hint costs more than it saves).
template <bool Hint = false, class Take>
[[nodiscard]] bool snapshot(const range_set &r, Take &&take) noexcept {
    // The longest range that may be read: the whole row at unit column stride, else none.
    const uint64_t longest = r.col_stride == 1 ? static_cast<uint64_t>(r.columns) : 0;
    const auto one = [&](Py_ssize_t k) {
        const int64_t row = r.src_indices[k], start = r.starts[k], end = r.ends[k];
        const int64_t len = range_length(row, start, end, r.rows, r.columns, longest);
        if (len < 0) {
            return false;
        }
        take(k, r.src + row * r.row_stride + start * r.col_stride, len);
        return true;
    };
    constexpr Py_ssize_t ahead = 16;
    Py_ssize_t k = 0;
    for (; Hint && k + ahead < r.length; ++k) {
        // A hint, which never faults, from entries read again (and tested) in their turn;
        // computed in unsigned arithmetic, which wraps on any values, and as if columns were a
        // byte apart (as they must be for a non-empty range).
        __builtin_prefetch(reinterpret_cast<const char *>(
            reinterpret_cast<uintptr_t>(r.src) +
            static_cast<uint64_t>(r.src_indices[k + ahead]) * static_cast<uint64_t>(r.row_stride) +
            static_cast<uint64_t>(r.starts[k + ahead])));
        if (!one(k)) {
            return false;
        }
    }
    for (; k < r.length; ++k) {
        if (!one(k)) {
            return false;
        }
    }
    return true;
}

/// The error for a set that a kernel refused after check_ranges had passed it (snapshot, or a
/// copy that tests each range again as it goes): check_ranges's own when a range still breaks a
/// bound, else (another thread has changed the index vectors back since) ValueError. Out of
/// line: an error path, kept out of the kernels' callers.
[[gnu::noinline]] inline std::nullptr_t
refuse_ranges(const range_set &r, const char *item, const destination *dest = nullptr,
              std::source_location loc = std::source_location::current()) {
    if (check_ranges(r, item, dest, loc)) {
        vx::raise(PyExc_ValueError,
                  vx::here_fmt("src_indices, starts or ends changed during the call", loc));
    }
    return nullptr;
}

/// Asks the kernel to back the whole 2 MiB pages within the `bytes` at p with huge pages, as
/// NumPy does for its large arrays: a scratch array fresh from the system then takes a fault
/// per 2 MiB instead of one per 4 KiB page when it is first written (for a million sequences,
/// some 7000 faults that cost distinct_spans 25 ms a call), and random reads of it miss the
/// address cache less. Memory already in place keeps its pages. Only a hint.
inline void prefer_huge_pages(void *p, size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t huge = uintptr_t{1} << 21;
    const uintptr_t lo = (reinterpret_cast<uintptr_t>(p) + huge - 1) & ~(huge - 1);
    const uintptr_t hi = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(huge - 1);
    if (hi > lo) {
        madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_HUGEPAGE);
    }
#else
    (void)p;
    (void)bytes;
#endif
}

/// callable(<array views of src, src_indices, starts, ends>): how both the context and the sort
/// order of a set are made from the four views.
inline vx::ref call_with_views(PyObject *callable, const vx::view &src, const vx::view &src_indices,
                               const vx::view &starts, const vx::view &ends,
                               std::source_location loc = std::source_location::current()) {
    const vx::view *const views[4] = {&src, &src_indices, &starts, &ends};
    vx::ref objs[4];
    PyObject *argv[4];
    for (int i = 0; i < 4; ++i) {
        objs[i] = vx::check(vx::ref::steal(vx::make_array_view(*views[i])), loc);
        if (!objs[i]) {
            return nullptr;
        }
        argv[i] = objs[i].get();
    }
    return vx::check(vx::ref::steal(PyObject_Vectorcall(callable, argv, 4, nullptr)), loc);
}

} // namespace byte_ranges
