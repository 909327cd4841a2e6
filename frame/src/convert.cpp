// Fixed-width integer and float conversions of arguments.
#include "vx/convert.hpp"

#include "vx/ref.hpp"

namespace vx {

// Returns a new reference to an int. Ints, including subclasses, pass through unchanged. Any other
// object goes through its nb_int slot, which must return an int. An int subclass is accepted with
// a DeprecationWarning, and when warnings are turned into errors that warning becomes a failure.
PyObject *integer_of(PyObject *obj) {
    if (PyLong_Check(obj)) {
        return Py_NewRef(obj);
    }
    PyNumberMethods *nb = Py_TYPE(obj)->tp_as_number;
    if (!nb || !nb->nb_int) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    ref result = ref::steal(nb->nb_int(obj));
    if (!result || PyLong_CheckExact(result.get())) {
        return result.release();
    }
    if (!PyLong_Check(result.get())) {
        PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                     Py_TYPE(result.get())->tp_name);
        return nullptr;
    }
    if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                         "__int__ returned non-int (type %.200s).  The ability to return an "
                         "instance of a strict subclass of int is deprecated, and may be removed "
                         "in a future version of Python.",
                         Py_TYPE(result.get())->tp_name) < 0) {
        return nullptr;
    }
    return result.release();
}

void raise_too_large(const char *type_name) {
    PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", type_name);
}

// type_name chooses the OverflowError message: one naming that target type, or a generic long long
// message when type_name is null.
bool as_long_long(PyObject *obj, long long *out, const char *type_name) {
    ref value = ref::steal(integer_of(obj));
    if (!value) {
        return false;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
    if (overflow) {
        if (type_name) {
            raise_too_large(type_name);
        } else {
            PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long long");
        }
        return false;
    }
    // -1 is a valid result, so only a pending error marks a failure.
    if (v == -1 && PyErr_Occurred()) {
        return false;
    }
    *out = v;
    return true;
}

bool as_unsigned_long_long(PyObject *obj, unsigned long long *out, const char *type_name,
                           bool own_overflow_message) {
    ref value = ref::steal(integer_of(obj));
    if (!value) {
        return false;
    }
    // A negative value is refused with its own message before conversion is attempted.
    if (_PyLong_Sign(value.get()) < 0) {
        PyErr_Format(PyExc_OverflowError, "can't convert negative value to %.200s", type_name);
        return false;
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(value.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        // With own_overflow_message set, a too-large value's OverflowError is replaced by the
        // shared message naming type_name. Any other error is left as it is.
        if (own_overflow_message && PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            raise_too_large(type_name);
        }
        return false;
    }
    *out = v;
    return true;
}

bool as_double(PyObject *obj, double *out) {
    // -1.0 is a valid value, so a failure is recognised only by a pending error.
    double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) {
        return false;
    }
    *out = v;
    return true;
}

} // namespace vx
