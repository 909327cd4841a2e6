// The sort order of byte sequences held as column ranges of rows of a 2-D byte array: the
// sequence numbers sorted by qsort_r with the comparison and the context class of span_order.
#include "vx/vx.hpp"

#include <cstdint>
#include <cstdlib>

#include "byte_ranges.hpp"

namespace {

constexpr vx::view_spec order_spec =
    vx::spec1(byte_ranges::intp, vx::axis::strided, vx::access::writable);

/// Bound from span_order when the module is executed, kept for the process.
PyTypeObject *context_class = nullptr;
span_order_decl::compare_fn compare = nullptr;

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

    // Tested last, so that no Python code runs between the test and the sort: the comparison
    // then reads only bytes of src.
    if (!byte_ranges::check_lengths(num_inputs, "src_indices", starts, "starts", ends, "ends") ||
        !byte_ranges::check_ranges(
            byte_ranges::make_range_set(src, src_indices, starts, ends, num_inputs), "sequence")) {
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
    return byte_ranges::bind_span_order(context_class, compare) &&
           vx::import_as("numpy", "np") &&
           vx::add_function(vx::module_dict(), span_permutation_decl) != nullptr;
}

constexpr vx::module_spec spec{.name = "span_permutation", .body = body};

} // namespace

PyMODINIT_FUNC PyInit_span_permutation() { return vx::module_init(spec); }
