// Publishing native functions in __zmk_capi__ and binding them from another module.
#include "vx/capi.hpp"

#include <cstring>

#include "vx/call.hpp"
#include "vx/errors.hpp"
#include "vx/ref.hpp"

namespace vx {

// Stores fn in a capsule named by signature, under name, in the module's __zmk_capi__ dict. The
// dict is created when that attribute is missing, and any other lookup error is returned as
// failure. Publishing the same name again replaces the earlier capsule.
bool publish_function(PyObject *module, const char *name, void *fn, const char *signature,
                      void *context, std::source_location loc) {
    ref dict = ref::steal(PyObject_GetAttrString(module, "__zmk_capi__"));
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return check(false, loc);
        }
        PyErr_Clear();
        dict = ref::steal(PyDict_New());
        if (!dict || PyObject_SetAttrString(module, "__zmk_capi__", dict.get()) < 0) {
            return check(false, loc);
        }
    }
    ref capsule = ref::steal(PyCapsule_New(fn, signature, nullptr));
    if (!capsule || (context && PyCapsule_SetContext(capsule.get(), context) < 0) ||
        PyDict_SetItemString(dict.get(), name, capsule.get()) < 0) {
        return check(false, loc);
    }
    return true;
}

void *import_function(const char *module, const char *name, const char *signature, void **context,
                      std::source_location loc) {
    ref dict = import_attr(module, "__zmk_capi__", loc);
    if (!dict) {
        return nullptr;
    }
    // A __zmk_capi__ that is not a dict is treated as exporting nothing, which leads to the
    // ImportError below.
    PyObject *capsule = PyDict_Check(dict.get()) ? PyDict_GetItemString(dict.get(), name) : nullptr;
    if (!capsule) {
        return raise(PyExc_ImportError, here_fmt("%.200s does not export expected C %.8s %.200s", loc), module,
                     "function", name);
    }
    const char *got = PyCapsule_CheckExact(capsule) ? PyCapsule_GetName(capsule) : nullptr;
    // The capsule name must equal signature byte for byte. It is the only type check between the
    // exporting module and the importing one.
    if (!got || std::strcmp(got, signature) != 0) {
        return raise(PyExc_TypeError,
                     here_fmt("C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)", loc),
                     "function", module, name, signature, got ? got : "(no capsule)");
    }
    void *fn = PyCapsule_GetPointer(capsule, signature);
    if (!fn) {
        // PyCapsule_GetPointer has already set the error, so only the caller's line is recorded
        // here.
        mark(loc);
    } else if (context) {
        *context = PyCapsule_GetContext(capsule);
    }
    return fn;
}

} // namespace vx
