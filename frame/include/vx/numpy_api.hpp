// NumPy's C interface: the table imported by the execution step and what this system uses
// of it (the ndarray class).
#pragma once
#include <Python.h>

namespace vx {

/// Imports the interface table: numpy._core._multiarray_umath (numpy.core._multiarray_umath
/// only when the former is not found), its _ARRAY_API capsule, ABI version at most 0x2000000,
/// C-API feature version at least 0x11, little-endian. Raises the failure's own exception.
[[nodiscard]] bool import_numpy_api();

/// The ndarray class (valid once the interface is imported).
PyTypeObject *ndarray_type();

/// ndarray or a subclass.
inline bool is_ndarray(PyObject *obj) { return PyObject_TypeCheck(obj, ndarray_type()); }

} // namespace vx
