// Importing NumPy's C interface table and checking that it fits this build.
#include "vx/numpy_api.hpp"

#include "vx/ref.hpp"

namespace vx {
namespace {

// Assigned only after every check passes. Until then it stays null, so ndarray_type needs a
// successful import_numpy_api first.
void **api = nullptr;

// Slots of the interface table used here.
constexpr int slot_abi_version = 0;
constexpr int slot_ndarray = 2;
constexpr int slot_endianness = 210;
constexpr int slot_feature_version = 211;

constexpr unsigned max_abi_version = 0x2000000;
constexpr unsigned min_feature_version = 0x11;  // NumPy 1.25
constexpr int cpu_little = 1;

} // namespace

// Tries the numpy._core path first and falls back to numpy.core only on ModuleNotFoundError. It
// then reads the interface table from the _ARRAY_API capsule and checks the ABI version's upper
// bound, the feature version's lower bound and the endianness. Each failure returns false with an
// exception set.
bool import_numpy_api() {
    ref mod = ref::steal(PyImport_ImportModule("numpy._core._multiarray_umath"));
    if (!mod && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        PyErr_Clear();
        mod = ref::steal(PyImport_ImportModule("numpy.core._multiarray_umath"));
    }
    if (!mod) {
        return false;
    }
    ref capsule = ref::steal(PyObject_GetAttrString(mod.get(), "_ARRAY_API"));
    if (!capsule) {
        return false;
    }
    if (!PyCapsule_CheckExact(capsule.get())) {
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not PyCapsule object");
        return false;
    }
    void **table = static_cast<void **>(PyCapsule_GetPointer(capsule.get(), nullptr));
    // A null pointer means PyCapsule_GetPointer has already set an exception.
    if (!table) {
        return false;
    }
    // These version slots hold functions taking no arguments, which are called here to read the
    // running NumPy's values.
    auto abi = reinterpret_cast<unsigned (*)()>(table[slot_abi_version])();
    if (abi > max_abi_version) {
        PyErr_Format(PyExc_RuntimeError, "module compiled against ABI version 0x%x but this version of numpy is 0x%x",
                     max_abi_version, abi);
        return false;
    }
    auto feature = reinterpret_cast<unsigned (*)()>(table[slot_feature_version])();
    if (feature < min_feature_version) {
        PyErr_Format(PyExc_RuntimeError,
                     "module was compiled against NumPy C-API version 0x%x (NumPy 1.25) but the running "
                     "NumPy has C-API version 0x%x.",
                     min_feature_version, feature);
        return false;
    }
    // Any value other than the little-endian code fails, including an unknown code.
    if (reinterpret_cast<int (*)()>(table[slot_endianness])() != cpu_little) {
        PyErr_SetString(PyExc_RuntimeError,
                        "FATAL: module compiled as little endian, but detected different endianness at runtime");
        return false;
    }
    api = table;
    return true;
}

// Unlike the version slots, this slot holds the type object pointer itself rather than a function.
PyTypeObject *ndarray_type() { return static_cast<PyTypeObject *>(api[slot_ndarray]); }

} // namespace vx
