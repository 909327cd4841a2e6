// The reduce protocol shared by the two classes: installing __reduce__/__setstate__, the layout
// checksum test and the argument tests of the reconstructor and of __setstate__.
#pragma once
#include <Python.h>
#include <source_location>

namespace vx {

/// Makes `reduce` and `setstate` the class's __reduce__ and __setstate__, unless the class
/// defines its own __getstate__, __reduce_ex__ or __reduce__ (RuntimeError
/// "Unable to initialize pickling for <class>").
[[nodiscard]] bool install_pickling(PyTypeObject *type, PyMethodDef *reduce, PyMethodDef *setstate);

/// Raises pickle.PickleError "Incompatible checksums (0x%x vs (0x%x, 0x%x, 0x%x) = (%s))"
/// unless `checksum` is one of `accepted`.
[[nodiscard]] bool check_checksum(long long checksum, const long long (&accepted)[3],
                                  const char *fields,
                                  std::source_location loc = std::source_location::current());

/// Reconstructor state test: exactly a tuple or None, else TypeError naming "__zmk_state".
[[nodiscard]] bool check_reconstructor_state(PyObject *state,
                                             std::source_location loc = std::source_location::current());

/// __setstate__ argument test: None and anything but exactly a tuple raise TypeError.
[[nodiscard]] bool check_setstate_arg(PyObject *state,
                                      std::source_location loc = std::source_location::current());

/// Merges a truthy extra state item into obj.__dict__ (AttributeError when obj has none);
/// a falsy item does nothing.
[[nodiscard]] bool merge_instance_dict(PyObject *obj, PyObject *extra,
                                       std::source_location loc = std::source_location::current());

/// A state tuple with fewer than `expected` items raises IndexError before any field changes
/// (the field assignment would otherwise read past the tuple's end).
[[nodiscard]] bool check_state_length(PyObject *state, Py_ssize_t expected,
                                      std::source_location loc = std::source_location::current());

} // namespace vx
