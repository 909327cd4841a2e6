// Raising the system's shared errors and reporting what cannot be raised.
#include "vx/errors.hpp"

#include "vx/module.hpp"
#include "vx/numpy_api.hpp"

namespace vx {

// Set by native code before it returns null. call_impl and call_fused read it to place the
// traceback entry: 0 means use the function's declared line, no_entry means add no entry, and any
// other value is the line to use.
int error_line = 0;

std::nullptr_t raise_cannot_convert(PyObject *obj, const char *target, std::source_location loc) {
    mark(loc);
    PyErr_Format(PyExc_TypeError, "%.1sCannot convert %.200s to %.200s", "", Py_TYPE(obj)->tp_name,
                 target);
    return nullptr;
}

std::nullptr_t raise_arg_type(const char *name, const char *expected, PyObject *got,
                              std::source_location loc) {
    mark(loc);
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 name, expected, Py_TYPE(got)->tp_name);
    return nullptr;
}

// None is accepted as well as an ndarray. On a mismatch, error_line is set to no_entry so the
// function adds no traceback entry of its own for this error.
bool check_ndarray_param(PyObject *obj, const char *name) {
    if (obj == Py_None || is_ndarray(obj)) {
        return true;
    }
    raise_arg_type(name, "numpy.ndarray", obj);
    error_line = no_entry;
    return false;
}

void report_unraisable(const char *context) {
    // First through sys.excepthook (PyErr_PrintEx consumes the error), then the very same
    // exception through the unraisable hook.
    PyObject *exc = PyErr_GetRaisedException();
    // The extra reference lets the same exception be set a second time after PyErr_PrintEx has
    // consumed the first.
    Py_XINCREF(exc);
    PyErr_SetRaisedException(exc);
    PyErr_PrintEx(0);
    PyErr_SetRaisedException(exc);
    ref text = ref::steal(PyUnicode_FromString(context));
    if (!text) {
        PyErr_Clear();
        PyErr_SetRaisedException(exc);
        PyErr_WriteUnraisable(nullptr);
        return;
    }
    PyErr_WriteUnraisable(text.get());
}

// Looks the name up in the module dict and then in builtins, raising NameError when neither has
// it, as a global name lookup does. The value returned is borrowed.
PyObject *global(PyObject *name, std::source_location loc) {
    PyObject *value = PyDict_GetItemWithError(module_dict(), name);
    if (!value && !PyErr_Occurred()) {
        value = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
        if (!value && !PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        }
    }
    if (!value) {
        mark(loc);
    }
    return value;
}

} // namespace vx
