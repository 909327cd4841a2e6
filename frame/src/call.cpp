// Attribute look-ups and calls into Python code that record where they failed: the parts
// that are not inline.
#include "vx/call.hpp"

namespace vx {

ref import_attr(const char *module, const char *name, std::source_location loc) {
    ref mod = check(ref::steal(PyImport_ImportModule(module)), loc);
    return mod ? check(ref::steal(PyObject_GetAttrString(mod.get(), name)), loc) : nullptr;
}

PyObject *kwnames::make_tuple() {
    ref t = ref::steal(PyTuple_New(static_cast<Py_ssize_t>(count_)));
    if (!t) {
        return nullptr;
    }
    for (std::size_t i = 0; i < count_; ++i) {
        PyObject *s = PyUnicode_InternFromString(names_[i]);
        if (!s) {
            return nullptr;
        }
        PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), s);
    }
    tuple_ = t.release();
    return tuple_;
}

} // namespace vx
