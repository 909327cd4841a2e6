// Loading: the multi-phase module definition with its creation and execution steps.
//
// Creation refuses a second interpreter and returns the module object made earlier, so a
// repeated import or a reload yields the same module without running its body again.
// Execution refuses a different module object, warns on a Python version other than the one
// compiled against, sets up the constants and the frame's types, imports the NumPy C interface
// (early form), runs `prepare` (capsules, classes), imports the classes it checks with their
// size tests, registers the array-view class with collections.abc, and runs the module body.
// A failure discards the module object and adds the entry "init quorvane.vantix.<module>".
#pragma once
#include <Python.h>
#include <cstddef>
#include <initializer_list>
#include <source_location>

namespace vx {

struct module_spec {
    const char *name;                          // short name, e.g. "span_order"
    const char *doc = nullptr;                 // module docstring (member_mask only)
    bool numpy = true;                         // NumPy C interface and class imports (not tail_ident)
    bool numpy_early = true;                   // interface imported before any object exists
    bool (*prepare)(PyObject *module) = nullptr;  // publish capsules, ready classes
    bool (*body)(PyObject *module) = nullptr;     // the module body statements
};

/// The entry's return value: PyModuleDef_Init of a definition built from spec (which must
/// have static storage duration).
PyObject *module_init(const module_spec &spec);

/// The module object of this extension (borrowed), its dict, and its names.
PyObject *module_object();
PyObject *module_dict();
const char *module_name();       // "span_order"
const char *module_full_name();  // "quorvane.vantix.span_order"

/// How a class import treats an instance size larger than expected.
enum class size_check : unsigned char { ignore_larger, warn_larger };

/// Imports module_name and takes its attribute class_name as a class whose instance size is
/// at least `expected` ("... is not a type object", "... size changed, may indicate binary
/// incompatibility. ..."). Returns a new reference.
PyTypeObject *import_class(const char *module_name, const char *class_name, size_t expected,
                           size_check mode,
                           std::source_location loc = std::source_location::current());

/// Body statement `import <module> as <as_name>` (binds a module global).
[[nodiscard]] bool import_as(const char *module, const char *as_name,
                             std::source_location loc = std::source_location::current());
/// Body statement `from <module> import <names...>` at `level` (0 absolute, 1 relative to
/// this package); binds each name as a module global; ImportError "cannot import name %S".
[[nodiscard]] bool from_import(const char *module, std::initializer_list<const char *> names,
                               int level = 0,
                               std::source_location loc = std::source_location::current());
/// Body statement importing the NumPy C interface (fragmentation, permute_rows): an Exception
/// becomes ImportError "numpy._core.multiarray failed to import" with the failure as context,
/// and both carry an entry "numpy.import_array".
[[nodiscard]] bool import_numpy_in_body(std::source_location loc = std::source_location::current());
/// Body statement binding a module global (steals nothing; value is borrowed).
[[nodiscard]] bool set_global(const char *name, PyObject *value,
                              std::source_location loc = std::source_location::current());

} // namespace vx
