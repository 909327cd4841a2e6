// permute_rows: reorders axis 0 of an array in place into the order an index vector gives
// (row j becomes the old row indices[j]), moving whole rows as raw bytes by following the
// permutation's cycles, with one row of scratch memory. The index vector is consumed.
#include "vx/vx.hpp"

#include <numpy/ndarraytypes.h>

#include <cstdint>
#include <cstring>
#include <source_location>
#include <type_traits>

namespace {

// ---------------------------------------------------------------------------------------------
// Kernels

/// Rows whose length is known at compile time: moved as one integer, not by a library call.
template <size_t N>
struct fixed_row {
    using word = std::conditional_t<
        N == 1, uint8_t,
        std::conditional_t<N == 2, uint16_t,
                           std::conditional_t<N == 4, uint32_t,
                                              std::conditional_t<N == 8, uint64_t, unsigned __int128>>>>;
    static_assert(sizeof(word) == N);

    static void copy(char *dst, const char *src) noexcept { std::memcpy(dst, src, N); }
    void copy_row(char *dst, const char *src) const noexcept { copy(dst, src); }
};

/// Rows of any other length.
struct any_row {
    size_t size;
    void copy_row(char *dst, const char *src) const noexcept { std::memcpy(dst, src, size); }
};

/// Axis 0 as the kernel sees it: row r starts at first + r * stride.
struct rows_ref {
    char *first;
    uint64_t stride;
    char *row(int64_t r) const noexcept { return first + static_cast<uint64_t>(r) * stride; }
};

/// The first j below n whose idx[j] is outside 0 .. n-1, or n when there is none.
int64_t first_out_of_range(const int64_t *idx, int64_t n) noexcept {
    const auto limit = static_cast<uint64_t>(n);
    bool bad = false;
    for (int64_t j = 0; j < n; ++j) {  // branch-free, so it vectorises
        bad |= static_cast<uint64_t>(idx[j]) >= limit;
    }
    if (!bad) {
        return n;
    }
    int64_t j = 0;
    while (static_cast<uint64_t>(idx[j]) < limit) {
        ++j;
    }
    return j;
}

/// Marks, for every entry idx[j] (all in range), the position it names by flipping that
/// position's entry to ~entry. When every position is named exactly once, all n entries end
/// up flipped (negative) and n is returned; otherwise the marks are undone, idx is exactly as
/// it was, and the first j whose entry names an already named position is returned.
int64_t mark_permutation(int64_t *idx, int64_t n) noexcept {
    for (int64_t j = 0; j < n; ++j) {
        const int64_t raw = idx[j];
        const int64_t v = raw < 0 ? ~raw : raw;
        if (idx[v] < 0) {
            for (int64_t r = 0; r < n; ++r) {
                if (idx[r] < 0) {
                    idx[r] = ~idx[r];
                }
            }
            return j;
        }
        idx[v] = ~idx[v];
    }
    return n;
}

/// Cycle following over marked entries (each ~k, k the row that position j receives). A
/// position whose entry is no longer marked was settled by an earlier cycle and is skipped;
/// every visited entry is reset to its own position. `tmp` holds the row that opens a cycle.
template <class Row>
void permute(const Row &row_kind, rows_ref rows, int64_t *idx, int64_t n, char *tmp) noexcept {
    for (int64_t i = 0; i < n; ++i) {
        const int64_t raw = idx[i];
        if (raw >= 0) {
            continue;
        }
        int64_t k = ~raw;
        idx[i] = i;
        if (k == i) {
            continue;
        }
        row_kind.copy_row(tmp, rows.row(i));
        int64_t j = i;
        do {
            const int64_t next = ~idx[k];
            idx[k] = k;
            row_kind.copy_row(rows.row(j), rows.row(k));
            j = k;
            k = next;
        } while (k != i);
        row_kind.copy_row(rows.row(j), tmp);
    }
}

void permute_any(rows_ref rows, size_t itemsize, int64_t *idx, int64_t n, char *tmp) noexcept {
    switch (itemsize) {
    case 1: return permute(fixed_row<1>{}, rows, idx, n, tmp);
    case 2: return permute(fixed_row<2>{}, rows, idx, n, tmp);
    case 4: return permute(fixed_row<4>{}, rows, idx, n, tmp);
    case 8: return permute(fixed_row<8>{}, rows, idx, n, tmp);
    case 16: return permute(fixed_row<16>{}, rows, idx, n, tmp);
    default: return permute(any_row{itemsize}, rows, idx, n, tmp);
    }
}

// ---------------------------------------------------------------------------------------------
// Row arrays

constexpr vx::elem_type u8 = vx::scalar("uint8_t", vx::kind::unsigned_int, 1, "B");
constexpr vx::elem_type intp = vx::scalar("intp_t", vx::kind::signed_int, 8, "l");
constexpr vx::view_spec bytes_spec = vx::spec1(u8, vx::axis::contig, vx::access::writable);
constexpr vx::view_spec index_spec = vx::spec1(intp, vx::axis::contig, vx::access::writable);

vx::ref get_attr(PyObject *obj, PyObject *name,
                 std::source_location loc = std::source_location::current()) {
    return vx::check(vx::ref::steal(PyObject_GetAttr(obj, name)), loc);
}

/// obj[i], as Python indexes it.
vx::ref get_item(PyObject *obj, long i, std::source_location loc = std::source_location::current()) {
    vx::ref key = vx::check(vx::ref::steal(PyLong_FromLong(i)), loc);
    if (!key) {
        return key;
    }
    return vx::check(vx::ref::steal(PyObject_GetItem(obj, key.get())), loc);
}

/// obj compared with a small integer; -1 with an error set when the comparison fails.
int compare(PyObject *obj, long value, int op,
            std::source_location loc = std::source_location::current()) {
    vx::ref v = vx::check(vx::ref::steal(PyLong_FromLong(value)), loc);
    if (!v) {
        return -1;
    }
    const int r = PyObject_RichCompareBool(obj, v.get(), op);
    vx::check(r >= 0, loc);
    return r;
}

vx::ref call(PyObject *fn, std::initializer_list<PyObject *> args, PyObject *kwnames = nullptr,
             std::source_location loc = std::source_location::current()) {
    const size_t npos = args.size() - (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    return vx::check(vx::ref::steal(PyObject_Vectorcall(fn, std::data(args), npos, kwnames)), loc);
}

/// Axis 0 of an array as rows of raw bytes inside a writable byte view of its base buffer.
struct row_array {
    vx::view data;          // the base buffer as writable contiguous bytes
    int64_t length = 0;     // number of rows
    uint64_t stride = 0;    // bytes from one row to the next
    uint64_t itemsize = 0;  // bytes of one row
    char *first = nullptr;  // row 0, inside `data` whenever a row has bytes

    rows_ref rows() const noexcept { return {first, stride}; }
};

/// The first byte of `array` itself.
bool first_byte(PyObject *array, char **out) {
    if (vx::is_ndarray(array)) {
        *out = PyArray_BYTES(reinterpret_cast<PyArrayObject *>(array));
        return true;
    }
    Py_buffer b;
    if (!vx::check_status(PyObject_GetBuffer(array, &b, PyBUF_STRIDES))) {
        return false;
    }
    *out = static_cast<char *>(b.buf);
    PyBuffer_Release(&b);
    return true;
}

/// Sets `ra` up from `array`: the Subarrays check, the byte view of the base buffer, the row
/// count, stride and length, and the tests that every row lies inside the base buffer and
/// that no two rows share a byte (rows are written).
bool load_rows(PyObject *array, row_array &ra) {
    vx::ref ndim = get_attr(array, VX_STR("ndim"));
    if (!ndim) {
        return false;
    }
    // Rows are axis 0, so there must be one.
    const int no_axis = compare(ndim.get(), 1, Py_LT);
    if (no_axis < 0) {
        return false;
    }
    if (no_axis) {
        vx::raise(PyExc_ValueError, "array must have at least one dimension");
        return false;
    }
    const int multi = compare(ndim.get(), 1, Py_GT);
    if (multi < 0) {
        return false;
    }
    if (multi) {
        vx::ref shape = get_attr(array, VX_STR("shape"));
        vx::ref rows = shape ? get_item(shape.get(), 0) : nullptr;
        if (!rows) {
            return false;
        }
        const int any = compare(rows.get(), 0, Py_GT);
        if (any < 0) {
            return false;
        }
        if (any) {
            vx::ref row0 = get_item(array, 0);
            vx::ref flags = row0 ? get_attr(row0.get(), VX_STR("flags")) : nullptr;
            vx::ref c_contig = flags ? get_attr(flags.get(), VX_STR("c_contiguous")) : nullptr;
            if (!c_contig) {
                return false;
            }
            const int ok = vx::as_flag(c_contig.get());
            if (!vx::check(ok >= 0)) {
                return false;
            }
            if (!ok) {
                vx::raise(PyExc_ValueError, "Subarrays must be C-contiguous");
                return false;
            }
        }
    }

    vx::ref base = get_attr(array, VX_STR("base"));
    if (!base) {
        return false;
    }
    if (base.get() == Py_None) {
        base = vx::ref::borrow(array);
    }
    PyObject *np = vx::global(VX_STR("np"));
    if (!np) {
        return false;
    }
    vx::ref frombuffer = get_attr(np, VX_STR("frombuffer"));
    vx::ref uint8 = frombuffer ? get_attr(np, VX_STR("uint8")) : nullptr;
    vx::ref kwnames = uint8 ? vx::check(vx::ref::steal(PyTuple_Pack(1, VX_STR("dtype")))) : nullptr;
    vx::ref bytes = kwnames ? call(frombuffer.get(), {base.get(), uint8.get()}, kwnames.get()) : nullptr;
    if (!bytes || !vx::acquire_view(ra.data, bytes.get(), bytes_spec)) {
        return false;
    }

    vx::ref shape = get_attr(array, VX_STR("shape"));
    vx::ref length = shape ? get_item(shape.get(), 0) : nullptr;
    if (!length || !vx::check(vx::as_int64(length.get(), &ra.length))) {
        return false;
    }
    vx::ref strides = get_attr(array, VX_STR("strides"));
    vx::ref stride = strides ? get_item(strides.get(), 0) : nullptr;
    if (!stride || !vx::check(vx::as_integer(stride.get(), &ra.stride, "size_t"))) {
        return false;
    }
    vx::ref itemsize = get_attr(array, VX_STR("itemsize"));
    if (!itemsize) {
        return false;
    }
    if (multi) {
        vx::ref prod = get_attr(np, VX_STR("prod"));
        vx::ref trailing =
            vx::check(vx::ref::steal(PySequence_GetSlice(shape.get(), 1, PY_SSIZE_T_MAX)));
        vx::ref count = prod && trailing ? call(prod.get(), {trailing.get()}) : nullptr;
        if (!count) {
            return false;
        }
        itemsize = vx::check(vx::ref::steal(PyNumber_Multiply(itemsize.get(), count.get())));
        if (!itemsize) {
            return false;
        }
    }
    if (!vx::check(vx::as_integer(itemsize.get(), &ra.itemsize, "size_t"))) {
        return false;
    }

    // Every row must lie inside the base buffer; rows without bytes are never touched.
    if (!first_byte(array, &ra.first)) {
        return false;
    }
    if (ra.length > 0 && ra.itemsize > 0) {
        const auto lo = reinterpret_cast<uintptr_t>(ra.data.data);
        const auto size = static_cast<uint64_t>(ra.data.len());
        const auto at = reinterpret_cast<uintptr_t>(ra.first);
        uint64_t span, end;
        if (at < lo ||
            __builtin_mul_overflow(static_cast<uint64_t>(ra.length - 1), ra.stride, &span) ||
            __builtin_add_overflow(span, ra.itemsize, &end) ||
            __builtin_add_overflow(end, static_cast<uint64_t>(at - lo), &end) || end > size) {
            vx::raise(PyExc_ValueError, "rows of array lie outside its base buffer (%zu bytes)",
                      static_cast<size_t>(size));
            return false;
        }
        // Moving a row onto another that shares bytes with it would garble both.
        if (ra.length > 1 && ra.stride < ra.itemsize) {
            vx::raise(PyExc_ValueError,
                      "rows of array overlap (row stride %zu bytes, row length %zu bytes)",
                      static_cast<size_t>(ra.stride), static_cast<size_t>(ra.itemsize));
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The Python function

constexpr const char permute_rows_doc[] =
    "permute_rows(array, indices)\n"
    "\n"
    "Reorder the first or only axis of array in place into the order given by indices,\n"
    "without consuming additional input-sized memory: afterwards row j holds what row\n"
    "indices[j] held before, as after array[:] = array[indices].\n"
    "\n"
    "Both arrays are modified: indices is left holding 0, 1, 2, ... in its first len(array)\n"
    "entries, so indices cannot be reused afterwards!\n"
    "\n"
    ":param array: array of one or more dimensions whose axis-0 elements are single values or\n"
    "    C-contiguous arrays; the buffer of its base must be writable\n"
    ":param indices: 1-D C-contiguous writable np.intp array whose first len(array) entries hold\n"
    "    each of 0 ... len(array) - 1 exactly once\n";

PyObject *py_permute_rows(PyObject *, PyObject *const *args) {
    PyObject *const array = args[0], *const indices_arg = args[1];

    row_array ra;
    if (!load_rows(array, ra)) {
        return nullptr;
    }
    vx::view indices;
    if (!vx::acquire_view(indices, indices_arg, index_spec)) {
        return nullptr;
    }
    const int64_t n = ra.length > 0 ? ra.length : 0;
    if (indices.len() < n) {
        return vx::raise(PyExc_ValueError, "indices has %zd entries, fewer than the %zd rows of array",
                         indices.len(), static_cast<Py_ssize_t>(n));
    }

    PyObject *np = vx::global(VX_STR("np"));
    vx::ref empty = np ? get_attr(np, VX_STR("empty")) : nullptr;
    vx::ref uint8 = empty ? get_attr(np, VX_STR("uint8")) : nullptr;
    vx::ref size = uint8 ? vx::check(vx::ref::steal(PyLong_FromUnsignedLongLong(ra.itemsize))) : nullptr;
    vx::ref tmp_ndarray = size ? call(empty.get(), {size.get(), uint8.get()}) : nullptr;
    vx::view tmp;
    if (!tmp_ndarray || !vx::acquire_view(tmp, tmp_ndarray.get(), bytes_spec)) {
        return nullptr;
    }

    auto *idx = reinterpret_cast<int64_t *>(indices.data);
    vx::nogil unlocked;
    // The whole of indices is validated before the first row moves.
    const int64_t bad = first_out_of_range(idx, n);
    if (bad < n) {
        unlocked.acquire();
        return vx::raise(PyExc_IndexError, "indices[%zd] = %lld is out of bounds for %zd rows",
                         static_cast<Py_ssize_t>(bad), static_cast<long long>(idx[bad]),
                         static_cast<Py_ssize_t>(n));
    }
    const int64_t dup = mark_permutation(idx, n);
    if (dup < n) {
        unlocked.acquire();
        return vx::raise(PyExc_ValueError,
                         "indices[%zd] = %lld repeats an earlier entry; indices must be a "
                         "permutation of the rows",
                         static_cast<Py_ssize_t>(dup), static_cast<long long>(idx[dup]));
    }
    permute_any(ra.rows(), ra.itemsize, idx, n, tmp.data);
    unlocked.acquire();
    Py_RETURN_NONE;
}

constexpr vx::param permute_rows_params[] = {{"array"}, {"indices"}};
constexpr vx::function_decl permute_rows_decl{"permute_rows", "permute_rows", py_permute_rows,
                                              permute_rows_params, permute_rows_doc};

bool body(PyObject *) {
    return vx::import_as("numpy", "np") && vx::import_numpy_in_body() &&
           vx::add_function(vx::module_dict(), permute_rows_decl);
}

constexpr vx::module_spec spec{.name = "permute_rows", .numpy_early = false, .body = body};

} // namespace

PyMODINIT_FUNC PyInit_permute_rows() { return vx::module_init(spec); }
