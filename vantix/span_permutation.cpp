// The sort order of byte sequences held as column ranges of rows of a 2-D byte array: the
// sequence numbers sorted by qsort_r with the comparison and the context class of span_order.
#include "vx/vx.hpp"

#include <cstdint>
#include <cstdlib>

#include "span_order.hpp"

namespace {

constexpr vx::elem_type uint8_type = vx::scalar("const uint8_t", vx::kind::unsigned_int, 1, "B");
constexpr vx::elem_type intp_type = vx::scalar("const intp_t", vx::kind::signed_int, 8, "l");
constexpr vx::elem_type order_type = vx::scalar("intp_t", vx::kind::signed_int, 8, "l");
constexpr vx::view_spec src_spec =
    vx::spec2(uint8_type, vx::axis::strided, vx::axis::strided, vx::access::readonly);
constexpr vx::view_spec index_spec = vx::spec1(intp_type, vx::axis::strided, vx::access::readonly);
constexpr vx::view_spec order_spec = vx::spec1(order_type, vx::axis::strided, vx::access::writable);

/// Bound from span_order when the module is executed, kept for the process.
PyTypeObject *context_class = nullptr;
span_order_decl::compare_fn compare = nullptr;

/// The keyword names of np.arange(n, dtype=...), made on first use.
PyObject *dtype_kwnames() {
    static PyObject *names = nullptr;
    if (!names) {
        names = PyTuple_Pack(1, VX_STR("dtype"));
    }
    return names;
}

/// Tests the byte-range set for sequences 0 to n - 1 before anything is sorted, so that the
/// comparison reads only bytes of src: every row index within src, starts and ends long enough,
/// 0 <= starts[i] <= ends[i] <= columns of src, and unit column stride when a sequence is
/// non-empty (the comparison reads each sequence as consecutive bytes).
bool check_ranges(const vx::view &src, const vx::view &src_indices, const vx::view &starts,
                  const vx::view &ends, Py_ssize_t n) {
    if (starts.len() < n || ends.len() < n) {
        vx::raise(PyExc_ValueError,
                  "starts and ends must hold at least as many items as src_indices (%zd), "
                  "got %zd and %zd",
                  n, starts.len(), ends.len());
        return false;
    }
    const Py_ssize_t rows = src.shape[0];
    const Py_ssize_t columns = src.shape[1];
    bool non_empty = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const long long row = src_indices.at<int64_t>(i);
        const long long start = starts.at<int64_t>(i);
        const long long end = ends.at<int64_t>(i);
        if (row < 0 || row >= rows) {
            vx::raise(PyExc_IndexError, "src_indices[%zd] = %lld is out of bounds for src with %zd rows",
                      i, row, rows);
            return false;
        }
        if (start > end) {
            vx::raise(PyExc_ValueError, "starts[%zd] = %lld is greater than ends[%zd] = %lld", i,
                      start, i, end);
            return false;
        }
        if (start < 0 || end > columns) {
            vx::raise(PyExc_IndexError,
                      "columns %lld to %lld of sequence %zd are out of bounds for src with %zd "
                      "columns",
                      start, end, i, columns);
            return false;
        }
        non_empty = non_empty || start != end;
    }
    if (non_empty && src.strides[1] != 1) {
        vx::raise(PyExc_ValueError, "src must be contiguous along axis 1 (column stride %zd bytes)",
                  src.strides[1]);
        return false;
    }
    return true;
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
    if (!vx::acquire_view(src, args[0], src_spec) ||
        !vx::acquire_view(src_indices, args[1], index_spec) ||
        !vx::acquire_view(starts, args[2], index_spec) ||
        !vx::acquire_view(ends, args[3], index_spec)) {
        return nullptr;
    }
    const Py_ssize_t num_inputs = src_indices.len();

    // order_ndarray = np.arange(num_inputs, dtype=np.intp)
    PyObject *np = vx::global(VX_STR("np"));
    if (!np) {
        return nullptr;
    }
    vx::ref arange = vx::check(vx::ref::steal(PyObject_GetAttr(np, VX_STR("arange"))));
    if (!arange) {
        return nullptr;
    }
    vx::ref count = vx::check(vx::ref::steal(PyLong_FromSsize_t(num_inputs)));
    if (!count) {
        return nullptr;
    }
    vx::ref intp = vx::check(vx::ref::steal(PyObject_GetAttr(np, VX_STR("intp"))));
    if (!intp) {
        return nullptr;
    }
    PyObject *kwnames = vx::check(dtype_kwnames());
    if (!kwnames) {
        return nullptr;
    }
    PyObject *arange_args[] = {count.get(), intp.get()};
    vx::ref order_ndarray =
        vx::check(vx::ref::steal(PyObject_Vectorcall(arange.get(), arange_args, 1, kwnames)));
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
    vx::ref ctx;
    {
        vx::ref views[4];
        const vx::view *const parts[4] = {&src, &src_indices, &starts, &ends};
        for (int k = 0; k < 4; ++k) {
            views[k] = vx::check(vx::ref::steal(vx::make_array_view(*parts[k])));
            if (!views[k]) {
                return nullptr;
            }
        }
        PyObject *ctx_args[] = {views[0].get(), views[1].get(), views[2].get(), views[3].get()};
        ctx = vx::check(vx::ref::steal(
            PyObject_Vectorcall(reinterpret_cast<PyObject *>(context_class), ctx_args, 4, nullptr)));
        if (!ctx) {
            return nullptr;
        }
    }

    // Tested last, so that no Python code runs between the test and the sort.
    if (!check_ranges(src, src_indices, starts, ends, num_inputs)) {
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
    PyTypeObject *cls = vx::import_class(span_order_decl::module, span_order_decl::class_name,
                                         sizeof(span_order_decl::context),
                                         vx::size_check::warn_larger);
    if (!cls) {
        return false;
    }
    Py_XSETREF(context_class, cls);
    void *fn = vx::import_function(span_order_decl::module, span_order_decl::function_name,
                                   span_order_decl::signature);
    if (!fn) {
        return false;
    }
    compare = reinterpret_cast<span_order_decl::compare_fn>(fn);
    return vx::import_as("numpy", "np") &&
           vx::add_function(vx::module_dict(), span_permutation_decl) != nullptr;
}

constexpr vx::module_spec spec{.name = "span_permutation", .body = body};

} // namespace

PyMODINIT_FUNC PyInit_span_permutation() { return vx::module_init(spec); }
