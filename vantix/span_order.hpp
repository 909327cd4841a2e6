// Declarations of the module span_order that span_permutation and distinct_spans are built
// against: the layout of a byte_ranges_context and the signature of the native comparison.
#pragma once
#include <Python.h>
#include <cstdint>

#include "vx/view.hpp"

namespace span_order_decl {

/// A byte-range set held as four typed views (fields in this order).
struct context {
    PyObject_HEAD
    vx::view src;          // const uint8_t[:, :]
    vx::view src_indices;  // const intp_t[:]
    vx::view starts;       // const intp_t[:]
    vx::view ends;         // const intp_t[:]
};

/// The comparison of two sequence numbers under a context, in qsort_r's GNU form.
using compare_fn = int (*)(const void *a, const void *b, void *ctx);

inline constexpr const char *module = "quorvane.vantix.span_order";
inline constexpr const char *class_name = "byte_ranges_context";
inline constexpr const char *function_name = "span_order";
inline constexpr const char *signature = "int (void const *, void const *, void *)";

/// The context of span_order's own capsule (set with PyCapsule_SetContext, which Python code
/// cannot see): it names the function the capsule was made with, so that a module that bound
/// the comparison can tell span_order's own order, which it may then compute itself, from a
/// comparison that someone else published in its place.
struct own_marker {
    char tag[40];
    compare_fn fn;
};
inline constexpr char own_tag[] = "quorvane.vantix.span_order.span_order";
static_assert(sizeof own_tag <= sizeof own_marker::tag);

} // namespace span_order_decl
