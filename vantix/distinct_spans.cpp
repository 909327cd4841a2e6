// distinct_spans: the distinct byte sequences among column ranges of the rows of a 2-D byte
// array, as the rows of a new zero-filled byte array in ascending byte order, with the inverse
// that maps every input sequence to its row. The sort order comes from span_permutation; equal
// neighbours are found with span_order's native comparison.
#include "vx/vx.hpp"

#include "byte_ranges.hpp"

#include <cstdint>
#include <cstring>
#include <source_location>

namespace {

// ---------------------------------------------------------------------------------------------
// Bindings made at load time and kept for the life of the process

PyTypeObject *context_type = nullptr;
span_order_decl::compare_fn compare = nullptr;

// ---------------------------------------------------------------------------------------------
// Kernels

/// Whether the first n entries of order are each of 0 .. n-1 exactly once; `seen` holds n
/// entries of scratch (the inverse, which is written in full afterwards).
bool is_permutation(const int64_t *order, Py_ssize_t n, int64_t *seen) noexcept {
    std::memset(seen, 0xff, static_cast<size_t>(n) * sizeof *seen);
    for (Py_ssize_t j = 0; j < n; ++j) {
        const int64_t k = order[j];
        if (k < 0 || k >= n || seen[k] != -1) {
            return false;
        }
        seen[k] = j;
    }
    return true;
}

/// Walks the sorted positions, flags where a new distinct value begins and numbers the
/// values; returns the number of distinct values. Needs the interpreter lock: the comparison
/// takes a reference to ctx.
int64_t mark_runs(const int64_t *order, Py_ssize_t n, uint8_t *diff, int64_t *inverse,
                  PyObject *ctx) noexcept {
    int64_t unique_index = 0;
    diff[0] = 1;
    inverse[order[0]] = 0;
    for (Py_ssize_t j = 1; j < n; ++j) {
        // Only equality matters, not the sign.
        const uint8_t d = compare(&order[j], &order[j - 1], ctx) != 0;
        diff[j] = d;
        unique_index += d;
        inverse[order[j]] = unique_index;
    }
    return unique_index + 1;
}

/// Copies every sequence, in sorted order, to column 0 of the row of its value (one memcpy per
/// sequence); touches no Python object.
void copy_runs(const byte_ranges::range_set &r, const int64_t *order, const uint8_t *diff,
               char *unique, Py_ssize_t unique_row_stride) noexcept {
    int64_t row = 0;
    for (Py_ssize_t i = 0; i < r.length; ++i) {
        row += i > 0 ? diff[i] : 0;
        const int64_t k = order[i];
        std::memcpy(unique + row * unique_row_stride, r.first_byte(k),
                    static_cast<size_t>(r.size(k)));
    }
}

/// The copy plan is sound: every order entry names a sequence and the running row stays below
/// num_unique.
bool copy_plan_fits(const int64_t *order, const uint8_t *diff, Py_ssize_t n,
                    int64_t num_unique) noexcept {
    int64_t row = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        row += i > 0 ? diff[i] : 0;
        if (order[i] < 0 || order[i] >= n) {
            return false;
        }
    }
    return row < num_unique;
}

// ---------------------------------------------------------------------------------------------
// The Python function

constexpr vx::elem_type flag = vx::scalar("npy_bool", vx::kind::unsigned_int, 1, "?");

constexpr vx::view_spec order_spec =
    vx::spec1(byte_ranges::intp, vx::axis::contig, vx::access::writable);
constexpr vx::view_spec diff_spec = vx::spec1(flag, vx::axis::contig, vx::access::writable);
constexpr vx::view_spec unique_spec =
    vx::spec2(byte_ranges::uint8, vx::axis::follow, vx::axis::contig, vx::access::writable);

constexpr const char distinct_spans_doc[] =
    "distinct_spans(const uint8_t[:, :] src, const intp_t[:] src_indices, "
    "const intp_t[:] starts, const intp_t[:] ends)\n"
    "\n"
    "Find the unique sequences of bytes given source ranges of a 2-D byte array.\n"
    ":param src: source array, uint8 with two dimensions\n"
    ":param src_indices: row indices of `src` from which to take each sequence\n"
    ":param starts: starting column indices of `src` for each sequence\n"
    ":param ends: ending column indices of `src` for each sequence\n"
    "\n"
    ":return: the unique sequences, and indices into that array for each input sequence";

PyObject *py_distinct_spans(PyObject *, PyObject *const *args);

constexpr vx::param distinct_spans_params[] = {{"src"}, {"src_indices"}, {"starts"}, {"ends"}};
constexpr vx::function_decl distinct_spans_decl{"distinct_spans", "distinct_spans",
                                                py_distinct_spans, distinct_spans_params,
                                                distinct_spans_doc};

PyObject *py_distinct_spans(PyObject *, PyObject *const *args) {
    vx::view views[4];
    vx::view &src = views[0], &src_indices = views[1], &starts = views[2], &ends = views[3];
    for (int i = 0; i < 4; ++i) {
        if (!vx::acquire_view(views[i], args[i],
                              i == 0 ? byte_ranges::src_spec : byte_ranges::index_spec)) {
            return vx::at_header();
        }
    }
    const Py_ssize_t length = src_indices.len();
    // Every sequence must lie within src before anything reads it (the sort included).
    if (!byte_ranges::check_lengths(length, "src_indices", starts, "starts", ends, "ends")) {
        return nullptr;
    }
    const byte_ranges::range_set ranges =
        byte_ranges::make_range_set(src, src_indices, starts, ends, length);
    if (!byte_ranges::check_ranges(ranges, "sequence")) {
        return nullptr;
    }

    // The sort order, from whatever span_permutation names now (held: making the arguments may
    // run a finalizer that rebinds it).
    vx::ref permute = vx::ref::borrow(vx::global(VX_STR("span_permutation")));
    if (!permute) {
        return nullptr;
    }
    vx::ref order = byte_ranges::call_with_views(permute.get(), src, src_indices, starts, ends);
    if (!order) {
        return nullptr;
    }
    vx::ref ctx = byte_ranges::call_with_views(reinterpret_cast<PyObject *>(context_type), src,
                                               src_indices, starts, ends);
    if (!ctx) {
        return nullptr;
    }
    vx::view order_view, diff_view, inverse_view, unique_view;
    if (!vx::acquire_view(order_view, order.get(), order_spec)) {
        return nullptr;
    }
    if (order_view.len() < length) {
        return vx::raise(PyExc_ValueError,
                         "span_permutation returned %zd sequence numbers for %zd sequences",
                         order_view.len(), length);
    }
    vx::ref n = vx::check(vx::ref::steal(PyLong_FromSsize_t(length)));
    if (!n) {
        return nullptr;
    }
    vx::ref diff_ndarray =
        vx::np_call(VX_STR("empty"), n.get(), reinterpret_cast<PyObject *>(&PyBool_Type),
                    vx::dtype_arg::positional);
    if (!diff_ndarray || !vx::acquire_view(diff_view, diff_ndarray.get(), diff_spec)) {
        return nullptr;
    }
    vx::ref inverse_ndarray = vx::np_call(VX_STR("empty"), n.get(), VX_STR("intp"),
                                                  vx::dtype_arg::positional);
    if (!inverse_ndarray || !vx::acquire_view(inverse_view, inverse_ndarray.get(), order_spec)) {
        return nullptr;
    }
    if (diff_view.len() < length || inverse_view.len() < length) {
        return vx::raise(PyExc_ValueError, "np.empty returned an array of the wrong length");
    }

    const auto *order_data = reinterpret_cast<const int64_t *>(order_view.data);
    auto *diff = reinterpret_cast<uint8_t *>(diff_view.data);
    auto *inverse = reinterpret_cast<int64_t *>(inverse_view.data);
    int64_t num_unique = 0;
    if (length > 0) {
        // Python code ran since the first test (span_permutation may be any callable): the
        // order must name every sequence once, and the sequences must still lie within src.
        if (!is_permutation(order_data, length, inverse)) {
            return vx::raise(PyExc_ValueError,
                             "span_permutation did not return a permutation of the %zd sequence numbers",
                             length);
        }
        if (!byte_ranges::check_ranges(ranges, "sequence")) {
            return nullptr;
        }
        num_unique = mark_runs(order_data, length, diff, inverse, ctx.get());
    }

    vx::ref rows = vx::check(vx::ref::steal(PyLong_FromLongLong(num_unique)));
    vx::ref cols = vx::check(vx::ref::steal(PyLong_FromSsize_t(src.shape[1])));
    if (!rows || !cols) {
        return nullptr;
    }
    vx::ref shape = vx::check(vx::ref::steal(PyTuple_Pack(2, rows.get(), cols.get())));
    if (!shape) {
        return nullptr;
    }
    vx::ref unique_ndarray = vx::np_call(VX_STR("zeros"), shape.get(), VX_STR("uint8"),
                                                 vx::dtype_arg::positional);
    if (!unique_ndarray || !vx::acquire_view(unique_view, unique_ndarray.get(), unique_spec)) {
        return nullptr;
    }
    if (unique_view.shape[0] < num_unique || unique_view.shape[1] < src.shape[1]) {
        return vx::raise(PyExc_ValueError, "np.zeros returned an array of the wrong shape");
    }
    if (length > 0) {
        // np.zeros is whatever the module global np names: test the plan again before the
        // copy runs without the lock.
        if (!byte_ranges::check_ranges(ranges, "sequence")) {
            return nullptr;
        }
        if (!copy_plan_fits(order_data, diff, length, num_unique)) {
            return vx::raise(PyExc_ValueError, "the sort order changed during the call");
        }
        vx::nogil unlocked;
        copy_runs(ranges, order_data, diff, unique_view.data, unique_view.strides[0]);
    }
    return vx::check(PyTuple_Pack(2, unique_ndarray.get(), inverse_ndarray.get()));
}

bool body(PyObject *) {
    // The comparison context class and the comparison function of span_order, bound once;
    // then the module body: import numpy as np; from .span_permutation import span_permutation.
    return byte_ranges::bind_span_order(context_type, compare) && vx::import_as("numpy", "np") &&
           vx::from_import("span_permutation", {"span_permutation"}, 1) &&
           vx::add_function(vx::module_dict(), distinct_spans_decl);
}

constexpr vx::module_spec spec{.name = "distinct_spans", .body = body};

}  // namespace

PyMODINIT_FUNC PyInit_distinct_spans() { return vx::module_init(spec); }
