// The reduce protocol's shared pieces.
#include "vx/pickle.hpp"

#include <cstdio>

#include "vx/call.hpp"
#include "vx/errors.hpp"
#include "vx/ref.hpp"

namespace vx {

// Adds reduce and setstate to the type's dict as method descriptors, unless the class defines any
// of the three names itself. On failure, the original error is replaced by a RuntimeError naming
// the type.
bool install_pickling(PyTypeObject *type, PyMethodDef *reduce, PyMethodDef *setstate) {
    PyObject *dict = type->tp_dict;
    for (const char *own : {"__getstate__", "__reduce_ex__", "__reduce__"}) {
        // PyDict_GetItemString returns a borrowed reference and sets no error, so a missing key
        // simply moves on to the next name.
        if (PyDict_GetItemString(dict, own)) {
            return true;  // the class pickles itself
        }
    }
    for (PyMethodDef *def : {reduce, setstate}) {
        ref descr = ref::steal(PyDescr_NewMethod(type, def));
        if (!descr || PyDict_SetItemString(dict, def->ml_name, descr.get()) < 0) {
            PyErr_Clear();
            PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %.200s", type->tp_name);
            return false;
        }
    }
    // Required after writing into tp_dict directly, so the type's method lookup cache sees the new
    // entries.
    PyType_Modified(type);
    return true;
}

// Accepts the checksum if it equals any of the three values. Otherwise it raises
// pickle.PickleError, and a failure to import that class leaves its own error instead.
bool check_checksum(long long checksum, const long long (&accepted)[3], const char *fields,
                    std::source_location loc) {
    for (long long a : accepted) {
        if (checksum == a) {
            return true;
        }
    }
    mark(loc);
    ref error = import_attr("pickle", "PickleError", loc);
    if (!error) {
        return false;
    }
    // The given value as "%x" prints a Python int: a negative one keeps its sign ("0x-1").
    char given[24];
    // Subtracting in unsigned arithmetic avoids the overflow of negating LLONG_MIN. For example,
    // -1 gives magnitude 1 and prints as "0x-1". Twenty-four bytes hold a sign, sixteen hex digits
    // and the terminator.
    unsigned long long magnitude = checksum < 0 ? 0ULL - static_cast<unsigned long long>(checksum)
                                                : static_cast<unsigned long long>(checksum);
    std::snprintf(given, sizeof given, "%s%llx", checksum < 0 ? "-" : "", magnitude);
    PyErr_Format(error.get(), "Incompatible checksums (0x%s vs (0x%llx, 0x%llx, 0x%llx) = (%s))", given,
                 accepted[0], accepted[1], accepted[2], fields);
    return false;
}

bool check_reconstructor_state(PyObject *state, std::source_location loc) {
    // Only an exact tuple passes, so tuple subclasses are rejected.
    if (state == Py_None || PyTuple_CheckExact(state)) {
        return true;
    }
    raise_arg_type("__zmk_state", "tuple", state, loc);
    return false;
}

bool check_setstate_arg(PyObject *state, std::source_location loc) {
    // None is checked first so that it gets its own message.
    if (state == Py_None) {
        raise(PyExc_TypeError, here_fmt("cannot pass None into a C function argument that is declared 'not None'", loc));
        return false;
    }
    if (!PyTuple_CheckExact(state)) {
        raise(PyExc_TypeError, here_fmt("Expected %.42s, got %.200s", loc), "tuple", Py_TYPE(state)->tp_name);
        return false;
    }
    return true;
}

bool merge_instance_dict(PyObject *obj, PyObject *extra, std::source_location loc) {
    // A false value such as None or an empty dict skips the merge. A truth test of -1 means an
    // error, which is passed on through check.
    int truth = PyObject_IsTrue(extra);
    if (truth <= 0) {
        return check(truth == 0, loc);
    }
    ref dict = ref::steal(PyObject_GetAttrString(obj, "__dict__"));
    if (!dict) {
        return check(false, loc);
    }
    // Merges through obj.__dict__.update(extra), so any mapping that update accepts works here.
    ref r = ref::steal(PyObject_CallMethod(dict.get(), "update", "O", extra));
    return check(static_cast<bool>(r), loc);
}

bool check_state_length(PyObject *state, Py_ssize_t expected, std::source_location loc) {
    // PyTuple_GET_SIZE does no type check, so state must already be a tuple. Example: with
    // expected 3, a tuple of 2 items raises IndexError, while 3 or more items pass.
    Py_ssize_t n = PyTuple_GET_SIZE(state);
    if (n >= expected) {
        return true;
    }
    raise(PyExc_IndexError, here_fmt("state tuple holds %zd items, expected at least %zd", loc), n, expected);
    return false;
}

} // namespace vx
