// Loading: the module definition, its creation and execution steps, class imports with size
// checks, and the import statements of module bodies.
#include "vx/module.hpp"

#include <string>

#define NO_IMPORT_ARRAY
#define NO_IMPORT_UFUNC
#include <numpy/ndarraytypes.h>
#include <numpy/ufuncobject.h>

#include "vx/array_view.hpp"
#include "vx/call.hpp"
#include "vx/errors.hpp"
#include "vx/function.hpp"
#include "vx/numpy_api.hpp"
#include "vx/ref.hpp"
#include "vx/traceback.hpp"

namespace vx {
namespace {

// Set by module_init, and create, exec and module_name all read through it, so module_init must
// run before the interpreter calls either slot.
const module_spec *spec = nullptr;
// Built in module_init by putting a fixed dotted package prefix before the module's own name. The
// version warning and the traceback entry of a failed execution both use it.
std::string full_name;
// Kept in static storage because PyModuleDef_Init hands out a pointer to it, and the interpreter
// goes on using the definition after module_init returns.
PyModuleDef definition = {PyModuleDef_HEAD_INIT};
// module_init fills these three entries: the create slot, the exec slot and the zero entry that
// ends the array.
PyModuleDef_Slot slots[3];

PyObject *module = nullptr;       // the one module object of this extension (owned)
bool executed = false;            // its execution step has run to completion
int64_t interpreter_id = -1;      // the interpreter that loaded it

// Serves as the Py_mod_create slot. The first call records the current interpreter's id, and later
// calls from any other interpreter fail with ImportError. It reuses a module object that is still
// held, and otherwise builds a new one from the spec's name attribute.
PyObject *create(PyObject *module_spec_obj, PyModuleDef *) {
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter_id == -1) {
        interpreter_id = id;
    } else if (interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter "
                        "per process.");
        return nullptr;
    }
    // A module kept from an earlier creation is handed back with a new reference. exec then sees m
    // == module and does not replace the stored object.
    if (module) {
        return Py_NewRef(module);
    }
    ref name = ref::steal(PyObject_GetAttrString(module_spec_obj, "name"));
    if (!name) {
        return nullptr;
    }
    // The global keeps one reference and the caller gets its own. If PyModule_NewObject fails, the
    // global stays null and Py_XNewRef passes null back with the error set.
    module = PyModule_NewObject(name.get());
    return Py_XNewRef(module);
}

bool check_version() {
    // Py_Version keeps the major version in bits 24 to 31 and the minor in bits 16 to 23. For
    // example, 0x030C01F0 gives 3 and 12. The micro part is ignored, so any patch release of the
    // same minor version matches.
    int major = static_cast<int>((Py_Version >> 24) & 0xff);
    int minor = static_cast<int>((Py_Version >> 16) & 0xff);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) {
        return true;
    }
    // A mismatch is only a RuntimeWarning. The function returns false only when a warning filter
    // turns that warning into an exception.
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                            PY_MAJOR_VERSION, PY_MINOR_VERSION, full_name.c_str(), "does not match", major,
                            minor) == 0;
}

/// The classes every NumPy-using module checks, with the size its headers give them.
struct class_import {
    const char *module;
    const char *name;
    // The size the C headers give the class, compared with the runtime tp_basicsize by
    // import_class.
    size_t size;
    // Decides whether a runtime size larger than the header's gives a RuntimeWarning or passes
    // silently. A smaller size is an error in both modes.
    size_check mode;
};

// run_steps checks these in this order when the spec uses NumPy, and the first failure stops the
// import.
const class_import class_imports[] = {
    {"builtins", "type", sizeof(PyHeapTypeObject), size_check::warn_larger},
    {"numpy", "dtype", sizeof(PyArray_Descr), size_check::ignore_larger},
    {"numpy", "flatiter", sizeof(PyArrayIterObject), size_check::ignore_larger},
    {"numpy", "broadcast", sizeof(PyArrayMultiIterObject), size_check::ignore_larger},
    {"numpy", "ndarray", sizeof(PyArrayObject_fields), size_check::ignore_larger},
    {"numpy", "generic", sizeof(PyObject), size_check::warn_larger},
    {"numpy", "number", sizeof(PyObject), size_check::warn_larger},
    {"numpy", "integer", sizeof(PyObject), size_check::warn_larger},
    {"numpy", "signedinteger", sizeof(PyObject), size_check::warn_larger},
    {"numpy", "unsignedinteger", sizeof(PyObject), size_check::warn_larger},
    {"numpy", "inexact", sizeof(PyObject), size_check::warn_larger},
    {"numpy", "floating", sizeof(PyObject), size_check::warn_larger},
    {"numpy", "complexfloating", sizeof(PyObject), size_check::warn_larger},
    {"numpy", "flexible", sizeof(PyObject), size_check::warn_larger},
    {"numpy", "character", sizeof(PyObject), size_check::warn_larger},
    {"numpy", "ufunc", sizeof(PyUFuncObject), size_check::ignore_larger},
};

// The steps run in a fixed order: version check, readying the frame's own types, an optional early
// NumPy import, the prepare hook, the class checks with array-view registration, and finally the
// body. Each failure returns false with an exception set.
bool run_steps(PyObject *m, bool &constants_ready) {
    if (!check_version()) {
        return false;
    }
    // Constants: the frame's own types, named after this module.
    if (!check(ready_function_type()) || !check(ready_array_view_type())) {
        return false;
    }
    // Set only once both frame types are ready. exec adds a traceback entry only for failures
    // after this point.
    constants_ready = true;
    if (spec->numpy && spec->numpy_early && !import_numpy_api()) {
        // The original import error is discarded and replaced by a generic ImportError.
        PyErr_Clear();
        raise(PyExc_ImportError, "numpy.core.multiarray failed to import");
        return false;
    }
    if (spec->prepare && !spec->prepare(m)) {
        return false;
    }
    if (spec->numpy) {
        for (const class_import &ci : class_imports) {
            // import_class returns a new reference, and it is needed only for the check. The ref
            // releases it at the end of each pass.
            ref cls = ref::steal(reinterpret_cast<PyObject *>(import_class(ci.module, ci.name, ci.size, ci.mode)));
            if (!cls) {
                return false;
            }
        }
        if (!check(register_array_view_type())) {
            return false;
        }
    }
    // A spec without a body counts as success.
    return !spec->body || spec->body(m);
}

// Serves as the Py_mod_exec slot, and the steps run to completion at most once per process. After
// a success, running again with the stored object does nothing, while running with any other
// object raises RuntimeError.
int exec(PyObject *m) {
    if (executed) {
        if (m == module) {
            return 0;  // a reload of the same module: the body ran already
        }
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.", spec->name);
        return -1;
    }
    if (m != module) {
        // Py_XSETREF stores the new reference before it drops the old one.
        Py_XSETREF(module, Py_NewRef(m));
    }
    bool constants_ready = false;
    error_line = 0;
    if (run_steps(m, constants_ready)) {
        executed = true;
        return 0;
    }
    // Failures before the frame types are ready get no traceback entry.
    if (constants_ready) {
        std::string name = "init " + full_name;
        std::string file = std::string("quorvane/vantix/") + spec->name;
        add_traceback_entry_raw(name.c_str(), file.c_str(), error_line > 0 ? error_line : 1);
    }
    error_line = 0;
    // Because executed stays false and module becomes null, the next import builds a fresh object
    // in create and runs every step again.
    Py_CLEAR(module);  // discarded: a later import starts afresh
    return -1;
}

} // namespace

// Fills the static definition for multi-phase initialisation and returns it through
// PyModuleDef_Init. The interpreter then calls create, and then exec.
PyObject *module_init(const module_spec &s) {
    spec = &s;
    full_name = std::string("quorvane.vantix.") + s.name;
    slots[0] = {Py_mod_create, reinterpret_cast<void *>(create)};
    slots[1] = {Py_mod_exec, reinterpret_cast<void *>(exec)};
    slots[2] = {0, nullptr};
    definition.m_name = s.name;
    definition.m_doc = s.doc;
    // Zero means no per-module state. All state lives in the file-level globals, which is why
    // create refuses a second interpreter.
    definition.m_size = 0;
    definition.m_slots = slots;
    return PyModuleDef_Init(&definition);
}

// Returns a borrowed reference. It is null before create and after a failed exec.
PyObject *module_object() { return module; }
PyObject *module_dict() { return PyModule_GetDict(module); }
const char *module_name() { return spec->name; }
const char *module_full_name() { return full_name.c_str(); }

// Imports the attribute, requires it to be a type, and compares its tp_basicsize with expected.
// Example with expected 16: a runtime size of 8 raises ValueError, and 24 warns under warn_larger
// or passes under ignore_larger. On success it returns a new reference.
PyTypeObject *import_class(const char *module_name, const char *class_name, size_t expected, size_check mode,
                           std::source_location loc) {
    ref cls = import_attr(module_name, class_name, loc);
    if (!cls) {
        return nullptr;
    }
    if (!PyType_Check(cls.get())) {
        return raise(PyExc_TypeError, here_fmt("%.200s.%.200s is not a type object", loc), module_name, class_name);
    }
    auto size = static_cast<size_t>(reinterpret_cast<PyTypeObject *>(cls.get())->tp_basicsize);
    const char *fmt = "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C "
                      "header, got %zd from PyObject";
    if (size < expected) {
        return raise(PyExc_ValueError, here_fmt(fmt, loc), module_name, class_name,
                     static_cast<Py_ssize_t>(expected), static_cast<Py_ssize_t>(size));
    }
    // PyErr_WarnFormat returns a negative value only when the warning was raised as an exception.
    // mark then records loc for that error.
    if (size > expected && mode == size_check::warn_larger &&
        PyErr_WarnFormat(PyExc_RuntimeWarning, 0, fmt, module_name, class_name, static_cast<Py_ssize_t>(expected),
                         static_cast<Py_ssize_t>(size)) < 0) {
        mark(loc);
        return nullptr;
    }
    return reinterpret_cast<PyTypeObject *>(cls.release());
}

bool set_global(const char *name, PyObject *value, std::source_location loc) {
    // A negative status from the dict store becomes false, with loc recorded by check_status.
    return check_status(PyDict_SetItemString(module_dict(), name, value), loc);
}

bool import_as(const char *module_name, const char *as_name, std::source_location loc) {
    // `import a.b as c` binds the submodule itself.
    ref mod = ref::steal(PyImport_ImportModule(module_name));
    // If the import fails, its exception stays set and check only records loc.
    return check(static_cast<bool>(mod), loc) && set_global(as_name, mod.get(), loc);
}

// Works like `from module import names`, where level is the relative import level and 0 means
// absolute. The module dict is passed as globals, so relative names resolve against this module's
// package.
bool from_import(const char *module_name, std::initializer_list<const char *> names, int level,
                 std::source_location loc) {
    ref fromlist = ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!fromlist) {
        return check(false, loc);
    }
    Py_ssize_t i = 0;
    for (const char *n : names) {
        PyObject *s = PyUnicode_FromString(n);
        if (!s) {
            return check(false, loc);
        }
        // PyTuple_SET_ITEM takes over s. Slots not yet filled stay null, and the tuple's cleanup
        // tolerates them when an early return frees it.
        PyTuple_SET_ITEM(fromlist.get(), i++, s);
    }
    ref name = ref::steal(PyUnicode_FromString(module_name));
    if (!name) {
        return check(false, loc);
    }
    // A non-empty fromlist makes the call return the named module itself rather than its top-level
    // package.
    ref mod = ref::steal(PyImport_ImportModuleLevelObject(name.get(), module_dict(), nullptr, fromlist.get(), level));
    if (!mod) {
        return check(false, loc);
    }
    // Names are bound one at a time, so a failure leaves the earlier names bound.
    for (const char *n : names) {
        ref value = ref::steal(PyObject_GetAttrString(mod.get(), n));
        if (!value) {
            // Only AttributeError triggers the submodule fallback. Any other error passes on
            // unchanged.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                return check(false, loc);
            }
            PyErr_Clear();
            // Fall back to a submodule already in sys.modules, as the import statement does.
            ref pkg = ref::steal(PyObject_GetAttrString(mod.get(), "__name__"));
            if (pkg) {
                // For example, a package named "a.b" and the name "c" look up "a.b.c" in
                // sys.modules without importing it.
                ref full = ref::steal(PyUnicode_FromFormat("%U.%s", pkg.get(), n));
                value = full ? ref::borrow(PyImport_GetModule(full.get())) : nullptr;
                if (value) {
                    Py_DECREF(value.get());  // PyImport_GetModule returned a new reference
                }
            }
            if (!value) {
                // Clears any error left by the fallback lookups. The ImportError that follows uses
                // the name's str form.
                PyErr_Clear();
                ref nobj = ref::steal(PyUnicode_FromString(n));
                raise(PyExc_ImportError, here_fmt("cannot import name %S", loc), nobj.get());
                return false;
            }
        }
        if (!set_global(n, value.get(), loc)) {
            return false;
        }
    }
    return true;
}

// Used for NumPy imports inside module bodies. An Exception subclass is replaced by an ImportError
// whose __context__ is the original, and each of the two exceptions gets a traceback frame. Other
// base exceptions keep only the first frame.
bool import_numpy_in_body(std::source_location loc) {
    if (import_numpy_api()) {
        return true;
    }
    mark(loc);
    add_traceback_entry_raw("numpy.import_array", "quorvane/vantix/numpy_api", 1);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return false;  // not an Exception: passes unchanged
    }
    PyObject *first = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
    PyObject *second = PyErr_GetRaisedException();
    PyException_SetContext(second, first);  // steals `first`
    PyErr_SetRaisedException(second);
    add_traceback_entry_raw("numpy.import_array", "quorvane/vantix/numpy_api", 1);
    return false;
}

} // namespace vx
