// The function object: every Python-callable function and method of the system.
//
// A function's Python face (name, qualname, parameters, defaults, docstring, header line) is
// one constexpr function_decl next to its implementation. The function object binds the call's
// arguments to the parameters (bind_arguments), calls the implementation with the bound values
// in parameter order, and, when it fails, adds the traceback entry
// "quorvane.vantix.<module>.<qualname>" with the line recorded in vx::error_line (the header
// line for binding failures). It binds as a method when it sits in a class dict, and offers
// __name__, __qualname__, __module__, __doc__, __defaults__, __kwdefaults__ and a __code__ whose
// parameter names let inspect.signature() and help() show the signature.
#pragma once
#include <Python.h>
#include <cstddef>
#include <source_location>
#include <span>

namespace vx {

/// Compiled-in default of an optional parameter.
enum class dflt : unsigned char { required, none, false_ };

struct param {
    const char *name;
    dflt def = dflt::required;
};

enum fn_flags : unsigned {
    fn_plain = 0,
    /// A method: the first positional argument is the object (checked against self_type),
    /// and the code object lists "self" first.
    fn_method = 1u << 0,
    /// Keywords arrive as a dict whose keys may be any objects; a non-str key raises the
    /// unprefixed "keywords must be strings" (the membership functions).
    fn_dict_keywords = 1u << 1,
    /// A parameterless function refusing arguments with "takes no keyword arguments" and
    /// "takes no arguments (%zd given)", without a traceback entry of the module.
    fn_no_arguments = 1u << 2,
};

/// The implementation: `self` is the object for methods (nullptr for functions), `args` the
/// bound arguments in parameter order (borrowed; defaults filled in). Returns a new reference,
/// or nullptr with an exception set and vx::error_line recorded.
using impl_fn = PyObject *(*)(PyObject *self, PyObject *const *args);

struct function_decl {
    const char *name;
    const char *qualname;
    impl_fn impl;
    std::span<const param> params;
    const char *doc;
    unsigned flags = fn_plain;
    /// The name that traceback entries and binding messages use when it differs from the
    /// function's own (the membership specialisations all speak as "member_mask").
    const char *traceback_name = nullptr;
    /// For methods: the class the object must be an instance of (checked before binding).
    PyTypeObject **self_type = nullptr;
    /// The header line, carried by binding and conversion failures.
    int line = 0;

    constexpr function_decl(const char *name_, const char *qualname_, impl_fn impl_,
                            std::span<const param> params_, const char *doc_,
                            unsigned flags_ = fn_plain, const char *traceback_name_ = nullptr,
                            PyTypeObject **self_type_ = nullptr,
                            std::source_location loc = std::source_location::current())
        : name(name_), qualname(qualname_), impl(impl_), params(params_), doc(doc_),
          flags(flags_), traceback_name(traceback_name_), self_type(self_type_),
          line(static_cast<int>(loc.line())) {}

    const char *entry_name() const { return traceback_name ? traceback_name : qualname; }
    const char *shown_name() const { return traceback_name ? traceback_name : name; }
    size_t required() const {
        size_t n = 0;
        for (const param &p : params) {
            n += p.def == dflt::required;
        }
        return n;
    }
};

/// Binds a vectorcall-style call (positional array + tuple of keyword names) to d's
/// parameters, filling `out` (borrowed references, defaults included). Raises the TypeErrors
/// of the count and keyword rules under d.name.
[[nodiscard]] bool bind_arguments(const function_decl &d, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kwnames, PyObject **out);
/// The same for a tuple and a dict (a constructor's tp_init, native callers, the dispatching
/// membership entry); kwargs may be nullptr.
[[nodiscard]] bool bind_arguments(const function_decl &d, PyObject *args, PyObject *kwargs,
                                  PyObject **out);

/// A new function object for d.
PyObject *make_function(const function_decl &d);

/// The dispatching step of a fused function: given the signature dict and the call's
/// positional tuple and keyword dict (nullptr when none or empty), returns the chosen
/// specialisation (borrowed) or nullptr with an exception set.
using dispatch_fn = PyObject *(*)(PyObject *signatures, PyObject *args, PyObject *kwargs);

/// A new fused function object: `signatures` maps signature keys to specialisations (the
/// function keeps the dict and exposes it read-only as __signatures__; indexing looks keys up
/// in it).
PyObject *make_fused_function(const function_decl &d, PyObject *signatures, dispatch_fn dispatch);

/// Whether obj is a function object of this module.
bool is_function(PyObject *obj);
/// The declaration behind a function object of this module.
const function_decl *decl_of(PyObject *function);

/// Makes d's function object and stores it in `dict` under d.name; returns the (borrowed)
/// object, or nullptr with the caller's line recorded.
PyObject *add_function(PyObject *dict, const function_decl &d,
                       std::source_location loc = std::source_location::current());
/// The same for a method placed in a class dict (the class's attribute cache is refreshed).
PyObject *add_method(PyTypeObject *type, const function_decl &d,
                     std::source_location loc = std::source_location::current());

/// Readies the function type; run by the exec step.
[[nodiscard]] bool ready_function_type();

} // namespace vx
