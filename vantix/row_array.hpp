// The row array of sorted_distinct and permute_rows: axis 0 of an array seen as rows of raw
// bytes inside a writable byte view of its base buffer, the prologue that sets it up and
// checks it, and the small Python-call helpers the two modules share. Header-only: each
// module compiles its own copy.
#pragma once
#include "vx/vx.hpp"

#include <numpy/ndarraytypes.h>

#include <cstdint>
#include <cstring>
#include <source_location>
#include <type_traits>

namespace row_array {

// ---------------------------------------------------------------------------------------------
// Rows as the kernels see them

/// The unsigned integer that holds a row of N bytes (N = 1, 2, 4, 8 or 16), so that a row of
/// such a length is loaded, compared and stored as one value rather than by a library call.
template <size_t N>
using word = std::conditional_t<
    N == 1, uint8_t,
    std::conditional_t<
        N == 2, uint16_t,
        std::conditional_t<N == 4, uint32_t,
                           std::conditional_t<N == 8, uint64_t, unsigned __int128>>>>;

template <size_t N>
word<N> load_word(const char *p) noexcept {
    static_assert(sizeof(word<N>) == N);
    word<N> w;
    std::memcpy(&w, p, N);
    return w;
}

template <size_t N>
void store_word(char *p, word<N> w) noexcept {
    std::memcpy(p, &w, N);
}

/// Axis 0 as the kernels see it: row r starts at first + r * stride.
struct rows_ref {
    char *first;
    uint64_t stride;
    char *row(int64_t r) const noexcept { return first + static_cast<uint64_t>(r) * stride; }
};

// ---------------------------------------------------------------------------------------------
// Python-call helpers; each records its caller's line when it fails.

inline constexpr vx::elem_type u8 = vx::scalar("uint8_t", vx::kind::unsigned_int, 1, "B");
inline constexpr vx::elem_type intp = vx::scalar("intp_t", vx::kind::signed_int, 8, "l");
inline constexpr vx::view_spec bytes_spec = vx::spec1(u8, vx::axis::contig, vx::access::writable);
inline constexpr vx::view_spec index_spec =
    vx::spec1(intp, vx::axis::contig, vx::access::writable);

/// obj[i], as Python indexes it.
inline vx::ref get_item(PyObject *obj, long i,
                        std::source_location loc = std::source_location::current()) {
    vx::ref key = vx::check(vx::ref::steal(PyLong_FromLong(i)), loc);
    if (!key) {
        return key;
    }
    return vx::check(vx::ref::steal(PyObject_GetItem(obj, key.get())), loc);
}

/// Sets *out to whether `obj op value` holds, for a small integer value; false with an error
/// set when the comparison fails.
[[nodiscard]] inline bool compare(PyObject *obj, long value, int op, bool *out,
                                  std::source_location loc = std::source_location::current()) {
    vx::ref v = vx::check(vx::ref::steal(PyLong_FromLong(value)), loc);
    if (!v) {
        return false;
    }
    const int r = PyObject_RichCompareBool(obj, v.get(), op);
    *out = r > 0;
    return vx::check(r >= 0, loc);
}

/// Sets *out to the truth value of obj; false with an error set when it cannot be taken.
[[nodiscard]] inline bool truth(PyObject *obj, bool *out,
                                std::source_location loc = std::source_location::current()) {
    const int r = vx::as_flag(obj);
    *out = r > 0;
    return vx::check(r >= 0, loc);
}

/// A new 1-D array np.<maker>(n, dtype), seen through `out` as a view of `spec`, evaluated as
/// Python does: np.<maker> first, then n, then the dtype, which is either the name of a NumPy
/// attribute (np.<name>, np looked up again) or a dtype object used as it is. np is whatever the
/// module global names now, so the array is also tested to hold at least n items.
template <class Int>
vx::ref new_vector(PyObject *maker, Int n, PyObject *dtype, vx::view &out,
                   const vx::view_spec &spec,
                   std::source_location loc = std::source_location::current()) {
    static_assert(std::is_integral_v<Int> && sizeof(Int) <= 8);
    vx::ref count;
    if constexpr (std::is_signed_v<Int>) {
        count = vx::check(vx::ref::steal(PyLong_FromLongLong(n)), loc);
    } else {
        count = vx::check(vx::ref::steal(PyLong_FromUnsignedLongLong(n)), loc);
    }
    vx::ref arr =
        count ? vx::np_call(maker, count.get(), dtype, vx::dtype_arg::positional, loc) : nullptr;
    if (!arr || !vx::acquire_view(out, arr.get(), spec, loc)) {
        return nullptr;
    }
    if (n > 0 && static_cast<uint64_t>(out.len()) < static_cast<uint64_t>(n)) {
        vx::raise(PyExc_ValueError, {"np.%U returned %zd items, expected %llu", loc}, maker,
                  out.len(), static_cast<unsigned long long>(n));
        return nullptr;
    }
    return arr;
}

// ---------------------------------------------------------------------------------------------
// The row array and its prologue

/// Axis 0 of an array as rows of raw bytes inside a writable byte view of its base buffer.
struct byte_rows {
    vx::view data;          // the base buffer as writable contiguous bytes
    int64_t length = 0;     // number of rows
    uint64_t stride = 0;    // bytes from one row to the next
    uint64_t itemsize = 0;  // bytes of one row
    char *first = nullptr;  // row 0, inside `data` whenever a row has bytes

    rows_ref rows() const noexcept { return {first, stride}; }
};

/// The first byte of `array` itself.
[[nodiscard]] inline bool first_byte(PyObject *array, char **out,
                                     std::source_location loc = std::source_location::current()) {
    if (vx::is_ndarray(array)) {
        *out = PyArray_BYTES(reinterpret_cast<PyArrayObject *>(array));
        return true;
    }
    Py_buffer b;
    if (!vx::check_status(PyObject_GetBuffer(array, &b, PyBUF_STRIDES), loc)) {
        return false;
    }
    *out = static_cast<char *>(b.buf);
    PyBuffer_Release(&b);
    return true;
}

/// The Subarrays check of an array of more than one dimension: when it has rows, its first
/// row must be C-contiguous, so that every row is one stretch of bytes.
[[nodiscard]] inline bool check_subarrays(PyObject *array, std::source_location loc) {
    vx::ref shape = vx::getattr(array, VX_STR("shape"), loc);
    vx::ref rows = shape ? get_item(shape.get(), 0, loc) : nullptr;
    bool any;
    if (!rows || !compare(rows.get(), 0, Py_GT, &any, loc)) {
        return false;
    }
    if (!any) {
        return true;
    }
    vx::ref row0 = get_item(array, 0, loc);
    vx::ref flags = row0 ? vx::getattr(row0.get(), VX_STR("flags"), loc) : nullptr;
    vx::ref c_contig = flags ? vx::getattr(flags.get(), VX_STR("c_contiguous"), loc) : nullptr;
    bool ok;
    if (!c_contig || !truth(c_contig.get(), &ok, loc)) {
        return false;
    }
    if (!ok) {
        vx::raise(PyExc_ValueError, {"Subarrays must be C-contiguous", loc});
        return false;
    }
    return true;
}

/// Sets `ra` up from `array`: the Subarrays check, the byte view of the base buffer, the row
/// count, stride and length, and the test that every row lies inside the base buffer. A
/// failure records the caller's line.
[[nodiscard]] inline bool load_rows(PyObject *array, byte_rows &ra, vx::dtype_arg how,
                                    std::source_location loc = std::source_location::current()) {
    vx::ref ndim = vx::getattr(array, VX_STR("ndim"), loc);
    // Rows are axis 0, so there must be one.
    bool no_axis, multi;
    if (!ndim || !compare(ndim.get(), 1, Py_LT, &no_axis, loc)) {
        return false;
    }
    if (no_axis) {
        vx::raise(PyExc_ValueError, {"array must have at least one dimension", loc});
        return false;
    }
    if (!compare(ndim.get(), 1, Py_GT, &multi, loc) || (multi && !check_subarrays(array, loc))) {
        return false;
    }

    vx::ref base = vx::getattr(array, VX_STR("base"), loc);
    if (!base) {
        return false;
    }
    if (base.get() == Py_None) {
        base = vx::ref::borrow(array);
    }
    // np.frombuffer(base, np.uint8) or np.frombuffer(base, dtype=np.uint8): np is looked up
    // for each attribute, as Python evaluates the expression.
    vx::ref bytes = vx::np_call(VX_STR("frombuffer"), base.get(), VX_STR("uint8"), how, loc);
    if (!bytes || !vx::acquire_view(ra.data, bytes.get(), bytes_spec, loc)) {
        return false;
    }

    vx::ref shape = vx::getattr(array, VX_STR("shape"), loc);
    vx::ref length = shape ? get_item(shape.get(), 0, loc) : nullptr;
    if (!length || !vx::check(vx::as_int64(length.get(), &ra.length), loc)) {
        return false;
    }
    vx::ref strides = vx::getattr(array, VX_STR("strides"), loc);
    vx::ref stride = strides ? get_item(strides.get(), 0, loc) : nullptr;
    if (!stride || !vx::check(vx::as_integer(stride.get(), &ra.stride, "size_t"), loc)) {
        return false;
    }
    vx::ref itemsize = vx::getattr(array, VX_STR("itemsize"), loc);
    if (!itemsize || !vx::check(vx::as_integer(itemsize.get(), &ra.itemsize, "size_t"), loc)) {
        return false;
    }
    if (multi) {
        // itemsize * np.prod(array.shape[1:]), as Python numbers, converted back.
        vx::ref prod = vx::global_attr(VX_STR("np"), VX_STR("prod"), loc);
        vx::ref trailing = prod ? vx::check(vx::ref::steal(PySequence_GetSlice(shape.get(), 1,
                                                                                PY_SSIZE_T_MAX)),
                                            loc)
                                : nullptr;
        vx::ref count = trailing ? vx::call(prod.get(), trailing.get(), loc) : nullptr;
        vx::ref row_bytes =
            count ? vx::check(vx::ref::steal(PyLong_FromUnsignedLongLong(ra.itemsize)), loc)
                  : nullptr;
        vx::ref product =
            row_bytes
                ? vx::check(vx::ref::steal(PyNumber_Multiply(row_bytes.get(), count.get())), loc)
                : nullptr;
        if (!product || !vx::check(vx::as_integer(product.get(), &ra.itemsize, "size_t"), loc)) {
            return false;
        }
    }

    // Every row must lie inside the base buffer; rows without bytes are never touched.
    if (!first_byte(array, &ra.first, loc)) {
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
            vx::raise(PyExc_ValueError,
                      {"rows of array lie outside its base buffer (%zu bytes)", loc},
                      static_cast<size_t>(size));
            return false;
        }
    }
    return true;
}

/// IndexError for an entry of a permutation of the rows (`name`: "indices", "order") that names
/// no row.
inline std::nullptr_t raise_out_of_bounds(const char *name, int64_t at, int64_t value, int64_t n,
                                          std::source_location loc =
                                              std::source_location::current()) {
    return vx::raise(PyExc_IndexError, {"%s[%zd] = %lld is out of bounds for %zd rows", loc}, name,
                     static_cast<Py_ssize_t>(at), static_cast<long long>(value),
                     static_cast<Py_ssize_t>(n));
}

/// ValueError for an entry of a permutation of the rows that names a row named before.
inline std::nullptr_t raise_repeated(const char *name, int64_t at, int64_t value,
                                     std::source_location loc = std::source_location::current()) {
    return vx::raise(PyExc_ValueError,
                     {"%s[%zd] = %lld repeats an earlier entry; %s must be a permutation of the "
                      "rows",
                      loc},
                     name, static_cast<Py_ssize_t>(at), static_cast<long long>(value), name);
}

} // namespace row_array
