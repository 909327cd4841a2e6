// The array-view object: the Python face of a typed buffer view, one class per module.
// It keeps the viewed buffer alive, exports it again with the view's shape, strides and
// element format, offers `base` and `ndim`, and refuses to be reduced (pickled).
#pragma once
#include <Python.h>

#include "vx/view.hpp"

namespace vx {

/// A new array-view object over the same buffer as `v`; None for a view made from None.
/// An unset view raises AttributeError "Memoryview is not initialized".
PyObject *make_array_view(const view &v);

/// Whether obj is an array-view object of this module.
bool is_array_view(PyObject *obj);

/// The view held by an array-view object of this module.
const view &array_view_of(PyObject *obj);

/// Readies the class (named "quorvane.vantix.<module>.array_view"); run by the exec step.
[[nodiscard]] bool ready_array_view_type();
/// Registers the class with collections.abc.Sequence; run by the exec step.
[[nodiscard]] bool register_array_view_type();

} // namespace vx
