// The sort order of byte sequences held as column ranges of rows of a 2-D byte array. With
// span_order's own comparison bound (the normal case) the sequences are sorted by this
// module's radix kernel, from a private copy of their first-byte pointers and lengths taken
// while the ranges are tested, without the interpreter lock for large sets. With another
// comparison bound in its place, the sequence numbers are sorted by qsort_r with it and the
// context class of span_order, the lock held.
//
// Another thread that rewrites src_indices, starts or ends during a call may make the result
// wrong or the call raise ValueError or IndexError; it cannot make the call read outside src or
// write outside the result: each index value is read once and tested before it is used.
#include "vx/vx.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "byte_ranges.hpp"
#include "span_sort.hpp"

namespace {

constexpr vx::view_spec order_spec =
    vx::spec1(byte_ranges::intp, vx::axis::strided, vx::access::writable);

/// Bound from span_order when the module is executed, kept for the process.
PyTypeObject *context_class = nullptr;
span_order_decl::compare_fn compare = nullptr;
/// Whether `compare` is span_order's own function, whose order the kernel below computes.
bool own_compare = false;

/// Sets at least this large are tested and sorted without the interpreter lock.
constexpr Py_ssize_t unlocked_from = 1 << 12;

/// Sorts the ranges of `r` by span_order's order into order[0 .. r.length): tests every range
/// as it copies its first-byte address and its first 8 bytes, then sorts the copy unless it is
/// in order already. Lengths and the number of ranges must be below 2^32. Raises (and leaves
/// `order` as it was) when a range breaks a bound or memory runs out.
[[nodiscard]] bool radix_sort(const byte_ranges::range_set &r, int64_t *order) {
    const auto n = static_cast<size_t>(r.length);
    std::unique_ptr<span_sort::item[]> items(new (std::nothrow) span_sort::item[n]);
    std::unique_ptr<span_sort::scratch> scratch(new (std::nothrow) span_sort::scratch);
    if (!items || !scratch) {
        return vx::check(PyErr_NoMemory());
    }
    byte_ranges::prefer_huge_pages(items.get(), n * sizeof(span_sort::item));
    bool in_bounds;
    {
        vx::nogil unlocked(r.length >= unlocked_from);
        // Whether the sequences are in order already (all equal, say): tested on the way, as
        // long as it holds (for most inputs, only up to the second or third sequence).
        bool in_order = true;
        in_bounds = byte_ranges::snapshot(r, [&](Py_ssize_t k, const char *first, int64_t len) {
            const auto *p = reinterpret_cast<const unsigned char *>(first);
            const span_sort::item it{span_sort::load_key(p, static_cast<uint64_t>(len), 0), p,
                                     static_cast<uint32_t>(k), static_cast<uint32_t>(len)};
            if (in_order && k > 0) {
                const span_sort::item &prev = items[k - 1];
                in_order = prev.key < it.key ||
                           (prev.key == it.key &&
                            !span_sort::bytes_less(p, it.len, prev.first, prev.len));
            }
            items[k] = it;
        });
        if (in_bounds && in_order) {
            // the sequence numbers as they are, without reading the copy back
            for (size_t j = 0; j < n; ++j) {
                order[j] = static_cast<int64_t>(j);
            }
        } else if (in_bounds) {
            span_sort::sorter(items.get(), n, *scratch).run();
            for (size_t j = 0; j < n; ++j) {
                order[j] = items[j].idx;
            }
        }
    }
    return in_bounds || byte_ranges::refuse_ranges(r, "sequence");
}

constexpr const char span_permutation_doc[] =
    "span_permutation(const uint8_t[:, :] src, const intp_t[:] src_indices, "
    "const intp_t[:] starts, const intp_t[:] ends)\n"
    "\n"
    "Find the order of sequences of bytes given source ranges from a 2-D byte array.\n"
    ":param src: the source array, of uint8 with two dimensions\n"
    ":param src_indices: the row indices of `src` from which to take each sequence\n"
    ":param starts: the starting column indices of `src` for each sequence\n"
    ":param ends: the ending column indices of `src` for each sequence\n"
    "\n"
    ":return: the sort order of the sequences referred to";

PyObject *py_span_permutation(PyObject *, PyObject *const *args) {
    vx::view src, src_indices, starts, ends;
    if (!vx::acquire_view(src, args[0], byte_ranges::src_spec) ||
        !vx::acquire_view(src_indices, args[1], byte_ranges::index_spec) ||
        !vx::acquire_view(starts, args[2], byte_ranges::index_spec) ||
        !vx::acquire_view(ends, args[3], byte_ranges::index_spec)) {
        return vx::at_header();
    }
    const Py_ssize_t num_inputs = src_indices.len();

    // order_ndarray = np.arange(num_inputs, dtype=np.intp), np looked up for each attribute.
    vx::ref count = vx::check(vx::ref::steal(PyLong_FromSsize_t(num_inputs)));
    if (!count) {
        return nullptr;
    }
    vx::ref order_ndarray =
        vx::np_call(VX_STR("arange"), count.get(), VX_STR("intp"), vx::dtype_arg::keyword);
    if (!order_ndarray) {
        return nullptr;
    }
    vx::view order;
    if (!vx::acquire_view(order, order_ndarray.get(), order_spec)) {
        return nullptr;
    }
    // qsort_r permutes num_inputs consecutive 8-byte items at order.data: the array must hold
    // exactly that (np may have been replaced by something that returns another shape).
    if (order.len() != num_inputs || (num_inputs > 1 && order.strides[0] != 8)) {
        return vx::raise(PyExc_ValueError,
                         "np.arange returned %zd items %zd bytes apart, expected %zd contiguous items",
                         order.len(), order.strides[0], num_inputs);
    }

    // ctx = byte_ranges_context(<array views of the four arguments>)
    vx::ref ctx = byte_ranges::call_with_views(reinterpret_cast<PyObject *>(context_class), src,
                                               src_indices, starts, ends);
    if (!ctx) {
        return nullptr;
    }

    // Tested last, so that no Python code runs between the test and the sort.
    if (!byte_ranges::check_lengths(num_inputs, "src_indices", starts, "starts", ends, "ends")) {
        return nullptr;
    }
    const byte_ranges::range_set ranges =
        byte_ranges::make_range_set(src, src_indices, starts, ends, num_inputs);
    if (own_compare && num_inputs < UINT32_MAX && src.shape[1] <= UINT32_MAX) {
        if (!radix_sort(ranges, reinterpret_cast<int64_t *>(order.data))) {
            return nullptr;
        }
        return order_ndarray.release();
    }
    // Another comparison, or a set too large for the kernel: every range is tested first, so
    // that the comparison reads only bytes of src.
    if (!byte_ranges::check_ranges(ranges, "sequence")) {
        return nullptr;
    }
    if (num_inputs > 1) {
        // The comparison touches the context's reference count: the lock stays held.
        qsort_r(order.data, static_cast<size_t>(num_inputs), sizeof(int64_t), compare, ctx.get());
    }
    return order_ndarray.release();
}

constexpr vx::param span_permutation_params[] = {{"src"}, {"src_indices"}, {"starts"}, {"ends"}};
constexpr vx::function_decl span_permutation_decl{"span_permutation", "span_permutation",
                                                  py_span_permutation, span_permutation_params,
                                                  span_permutation_doc};

/// Binds the class and the comparison of span_order, then runs the module body.
bool body(PyObject *) {
    return byte_ranges::bind_span_order(context_class, compare, own_compare) &&
           vx::import_as("numpy", "np") &&
           vx::add_function(vx::module_dict(), span_permutation_decl) != nullptr;
}

constexpr vx::module_spec spec{.name = "span_permutation", .body = body};

} // namespace

PyMODINIT_FUNC PyInit_span_permutation() { return vx::module_init(spec); }
