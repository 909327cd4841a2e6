// Element types of typed buffer views and the test of a buffer's format against them.
//
// Each buffer format character has a kind and a size (standard sizes after "<" or "=").
// A buffer matches a declared type when kind and size are equal, except that only the sizes
// must agree when either side is a character type. Records ("T{...}") must list the declared
// fields in order, with their kinds, sizes, offsets and sub-array shapes, and nothing after
// the last field; field names are not compared.
#pragma once
#include <Python.h>
#include <cstddef>

namespace vx {

enum class kind : unsigned char { signed_int, unsigned_int, floating, character, record };

struct field;

/// A declared element type.
struct elem_type {
    const char *name;          // as messages print it, e.g. "const uint8_t", "int64_t", "long"
    kind k;
    size_t size;               // bytes of one element
    const char *format;        // format exported by array-view objects ("B", "l", "d", "T{...}")
    const field *fields = nullptr;  // records only
    size_t nfields = 0;
};

/// One field of a record type; `count` elements of `type` laid out as `shape`
/// (ndim 0 for a scalar field).
struct field {
    const char *name;
    const elem_type *type;
    size_t offset;
    int ndim;
    size_t shape[2];
};

constexpr elem_type scalar(const char *name, kind k, size_t size, const char *format) {
    return elem_type{name, k, size, format, nullptr, 0};
}

/// Tests a buffer's format string against `type`; raises the ValueErrors of the element type
/// test ("Buffer dtype mismatch, ...", "Big-endian buffer not supported on little-endian
/// compiler") and returns false on a mismatch.
[[nodiscard]] bool check_format(const char *format, const elem_type &type);

/// Whether two declared types are the same type (used when an array-view object is taken
/// over directly).
bool same_type(const elem_type &a, const elem_type &b);

} // namespace vx
