// The function object type, argument binding and the fused (dispatching) form.
#include "vx/function.hpp"

#include <cstring>
#include <string>

#include "vx/errors.hpp"
#include "vx/module.hpp"
#include "vx/ref.hpp"
#include "vx/traceback.hpp"

namespace vx {
namespace {

// The bound-argument arrays live on the stack with this many slots, and new_function refuses
// declarations with more parameters.
constexpr size_t max_params = 16;

// The interpreter finds the vectorcall slot through tp_vectorcall_offset. When that slot is null,
// it calls tp_call instead.
struct function_object {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // A borrowed pointer: new_function stores only the address, so the declaration must outlive
    // every function object made from it.
    const function_decl *decl;
    PyObject *signatures;        // fused form: key -> specialisation (owned), else nullptr
    dispatch_fn dispatch;
    PyObject *assigned_defaults; // what __defaults__ was set to (owned); calls never use it
    PyObject *code;              // __code__, made on first access (owned)
};

PyTypeObject function_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
std::string function_type_name;

function_object *as_fn(PyObject *o) { return reinterpret_cast<function_object *>(o); }

// The only compiled defaults are None and False. dflt::required has none and never reaches this
// function.
PyObject *default_value(dflt d) { return d == dflt::none ? Py_None : Py_False; }

bool has_optional(const function_decl &d) { return d.required() != d.params.size(); }

/// "<name>() takes exactly|at least|at most N positional argument(s) (M given)".
bool raise_count(const function_decl &d, bool too_many, Py_ssize_t given) {
    // Example: with 3 parameters of which 1 is required, 4 given gives "at most 3 ... (4 given)",
    // and too few gives "at least" with the required count. With no optional parameters the
    // message says "exactly 3".
    size_t n = d.params.size();
    const char *how;
    size_t count;
    if (!has_optional(d)) {
        how = "exactly";
        count = n;
    } else if (too_many) {
        how = "at most";
        count = n;
    } else {
        how = "at least";
        count = d.required();
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", d.shown_name(), how,
                 static_cast<Py_ssize_t>(count), count == 1 ? "" : "s", given);
    return false;
}

bool raise_keywords_not_strings(const function_decl &d) {
    // Functions taking a keyword dict use the generic message, without the function name.
    if (d.flags & fn_dict_keywords) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
    } else {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", d.shown_name());
    }
    return false;
}

// A linear search by name; returns -1 when no parameter has that name.
Py_ssize_t find_param(const function_decl &d, PyObject *key) {
    for (size_t i = 0; i < d.params.size(); ++i) {
        if (PyUnicode_CompareWithASCIIString(key, d.params[i].name) == 0) {
            return static_cast<Py_ssize_t>(i);
        }
    }
    return -1;
}

/// Binds one keyword to its parameter.
bool bind_keyword(const function_decl &d, PyObject *key, PyObject *value, Py_ssize_t nargs, PyObject **out) {
    if (!PyUnicode_Check(key)) {
        return raise_keywords_not_strings(d);
    }
    Py_ssize_t i = find_param(d, key);
    if (i < 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", d.shown_name(), key);
        return false;
    }
    // A keyword naming a parameter already filled positionally (index below nargs) or by an
    // earlier keyword is a duplicate.
    if (i < nargs || out[i]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", d.shown_name(), key);
        return false;
    }
    out[i] = value;
    return true;
}

/// After keyword matching: defaults for optional parameters, the count error for the first
/// required parameter left unbound.
bool finish_binding(const function_decl &d, PyObject **out) {
    // Example: parameters a and b required and c optional, called as f(a=1): b at index 1 is
    // unbound, so the count error is raised with 1 as the number given. c would have received its
    // compiled default.
    for (size_t i = 0; i < d.params.size(); ++i) {
        if (!out[i]) {
            if (d.params[i].def == dflt::required) {
                return raise_count(d, false, static_cast<Py_ssize_t>(i));
            }
            out[i] = default_value(d.params[i].def);
        }
    }
    return true;
}

// out must have room for params.size() slots. Positional values fill the front and every remaining
// slot starts null, so the keyword and default passes can tell what is still unbound.
bool start_binding(const function_decl &d, PyObject *const *args, Py_ssize_t nargs, PyObject **out) {
    auto n = static_cast<Py_ssize_t>(d.params.size());
    if (nargs > n) {
        return raise_count(d, true, nargs);
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        out[i] = i < nargs ? args[i] : nullptr;
    }
    return true;
}

} // namespace

// Follows the vectorcall layout: the value for kwnames[k] sits at args[nargs + k], right after the
// positional arguments.
bool bind_arguments(const function_decl &d, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                    PyObject **out) {
    if (!start_binding(d, args, nargs, out)) {
        return false;
    }
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            if (!bind_keyword(d, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], nargs, out)) {
                return false;
            }
        }
    }
    return finish_binding(d, out);
}

namespace {

// Returns a borrowed pointer into the tuple's item array, valid only while the tuple lives.
PyObject *const *tuple_items(PyObject *tuple) { return reinterpret_cast<PyTupleObject *>(tuple)->ob_item; }

/// Binding with the keywords in a dict (keys in call order; they may be any objects).
bool bind_with_dict(const function_decl &d, PyObject *const *args, Py_ssize_t nargs, PyObject *kwargs,
                    PyObject **out) {
    if (!start_binding(d, args, nargs, out)) {
        return false;
    }
    // An empty or null dict skips keyword matching entirely.
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        // With fn_dict_keywords every key is checked to be a str first. A non-str key therefore
        // raises before any unexpected-keyword error from a key that comes earlier.
        if (d.flags & fn_dict_keywords) {
            // Every key is tested before any keyword is matched.
            while (PyDict_Next(kwargs, &pos, &key, &value)) {
                if (!PyUnicode_Check(key)) {
                    return raise_keywords_not_strings(d);
                }
            }
            pos = 0;
        }
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!bind_keyword(d, key, value, nargs, out)) {
                return false;
            }
        }
    }
    return finish_binding(d, out);
}

} // namespace

bool bind_arguments(const function_decl &d, PyObject *args, PyObject *kwargs, PyObject **out) {
    return bind_with_dict(d, tuple_items(args), PyTuple_GET_SIZE(args), kwargs, out);
}

namespace {

/// Runs the implementation of a plain (not fused) function object for one call; the keywords
/// come either as kwnames (vectorcall) or as a dict.
PyObject *call_impl(function_object *f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                    PyObject *kwargs) {
    const function_decl &d = *f->decl;
    // A function marked fn_no_arguments rejects keywords first and positional arguments second.
    if (d.flags & fn_no_arguments) {
        bool has_kw = kwnames ? PyTuple_GET_SIZE(kwnames) > 0 : (kwargs && PyDict_GET_SIZE(kwargs) > 0);
        if (has_kw) {
            PyErr_Format(PyExc_TypeError, "%.200s() %s", d.name, "takes no keyword arguments");
            return nullptr;
        }
        if (nargs > 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() %s (%zd given)", d.name, "takes no arguments", nargs);
            return nullptr;
        }
    }
    PyObject *self = nullptr;
    // For a method, the first positional argument is self. It is type-checked against *self_type
    // when one is given, then removed before binding, so parameter indices never include self.
    if (d.flags & fn_method) {
        if (nargs < 1) {
            PyErr_Format(PyExc_TypeError, "unbound method %.200s() needs an argument", d.qualname);
            // These errors occur before the implementation runs, so the entry uses the function's
            // declared line.
            add_traceback_entry(d.entry_name(), d.line);
            return nullptr;
        }
        self = args[0];
        if (d.self_type && !PyObject_TypeCheck(self, *d.self_type)) {
            PyErr_Format(PyExc_TypeError, "descriptor '%.200s' requires a '%.200s' object but received a '%.200s'",
                         d.name, (*d.self_type)->tp_name, Py_TYPE(self)->tp_name);
            add_traceback_entry(d.entry_name(), d.line);
            return nullptr;
        }
        ++args;
        --nargs;
    }
    // new_function has already checked that params.size() fits in max_params slots.
    PyObject *bound[max_params];
    bool ok = kwargs ? bind_with_dict(d, args, nargs, kwargs, bound)
                     : bind_arguments(d, args, nargs, kwnames, bound);
    if (!ok) {
        add_traceback_entry(d.entry_name(), d.line);
        return nullptr;
    }
    // Reset so that a line left over from an earlier call is not used. The implementation may set
    // it before returning null.
    error_line = 0;
    PyObject *result = d.impl(self, bound);
    if (!result) {
        int line = error_line;
        if (line != no_entry) {
            add_traceback_entry(d.entry_name(), line > 0 ? line : d.line);
        }
        // Cleared again so the next call starts from 0.
        error_line = 0;
    }
    return result;
}

/// The fused form: choose a specialisation from the call, then call it with the same arguments.
PyObject *call_fused(function_object *f, PyObject *args, PyObject *kwargs) {
    // An empty dict is passed as null to both the dispatch function and the chosen specialisation.
    PyObject *kw = (kwargs && PyDict_GET_SIZE(kwargs) > 0) ? kwargs : nullptr;
    error_line = 0;
    // dispatch gets the signatures dict, the original tuple and the keywords, and returns a
    // borrowed specialisation or null with an error set.
    PyObject *chosen = f->dispatch(f->signatures, args, kw);
    if (!chosen) {
        int line = error_line;
        if (line != no_entry) {
            add_traceback_entry(f->decl->entry_name(), line > 0 ? line : f->decl->line);
        }
        error_line = 0;
        return nullptr;
    }
    // The chosen specialisation receives the original tuple and dict and binds the arguments
    // itself.
    return PyObject_Call(chosen, args, kw);
}

/// Plain functions only: functions that take their keywords as a dict (and the fused form)
/// leave the vectorcall slot empty, so the interpreter calls fn_call with the dict unchanged.
PyObject *fn_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return call_impl(as_fn(self), args, PyVectorcall_NARGS(nargsf), kwnames, nullptr);
}

PyObject *fn_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    function_object *f = as_fn(self);
    if (f->signatures) {
        return call_fused(f, args, kwargs);
    }
    // Keywords arriving here come as a dict, from functions that leave the vectorcall slot empty
    // or from PyObject_Call. An empty dict is passed as null, so fn_no_arguments functions accept
    // f(**{}).
    return call_impl(f, tuple_items(args), PyTuple_GET_SIZE(args), nullptr,
                     (kwargs && PyDict_GET_SIZE(kwargs) > 0) ? kwargs : nullptr);
}

void fn_dealloc(PyObject *self) {
    function_object *f = as_fn(self);
    Py_CLEAR(f->signatures);
    Py_CLEAR(f->assigned_defaults);
    Py_CLEAR(f->code);
    Py_TYPE(self)->tp_free(self);
}

// Access through the class (obj null or None) returns the function itself, while access through an
// instance binds a method.
PyObject *fn_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (!obj || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

PyObject *fn_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %s at %p>", as_fn(self)->decl->qualname, self);
}

PyObject *get_name(PyObject *self, void *) { return PyUnicode_FromString(as_fn(self)->decl->name); }
PyObject *get_qualname(PyObject *self, void *) { return PyUnicode_FromString(as_fn(self)->decl->qualname); }
PyObject *get_module(PyObject *, void *) { return PyUnicode_FromString(module_full_name()); }
PyObject *get_doc(PyObject *self, void *) {
    const char *doc = as_fn(self)->decl->doc;
    return doc ? PyUnicode_FromString(doc) : Py_NewRef(Py_None);
}
PyObject *get_none(PyObject *, void *) { return Py_NewRef(Py_None); }
PyObject *get_annotations(PyObject *, void *) { return PyDict_New(); }

// Builds a new tuple from the declaration on every access, with one entry per non-required
// parameter in declaration order.
PyObject *compiled_defaults(const function_decl &d) {
    size_t n = 0;
    for (const param &p : d.params) {
        n += p.def != dflt::required;
    }
    PyObject *t = PyTuple_New(static_cast<Py_ssize_t>(n));
    if (!t) {
        return nullptr;
    }
    Py_ssize_t i = 0;
    for (const param &p : d.params) {
        if (p.def != dflt::required) {
            PyTuple_SET_ITEM(t, i++, Py_NewRef(default_value(p.def)));
        }
    }
    return t;
}

PyObject *get_defaults(PyObject *self, void *) {
    function_object *f = as_fn(self);
    // An assigned value is shown when there is one, but calls keep using the compiled defaults.
    if (f->assigned_defaults) {
        return Py_NewRef(f->assigned_defaults);
    }
    return compiled_defaults(*f->decl);
}

int set_defaults(PyObject *self, PyObject *value, void *) {
    // None and deletion (value null) are also accepted. After a deletion assigned_defaults is null
    // again, so get_defaults goes back to the compiled tuple.
    if (value && value != Py_None && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    // The defaults are compiled into the function; the new value is only shown.
    if (PyErr_WarnEx(PyExc_RuntimeWarning,
                     "assigning __defaults__ of a compiled function does not change the defaults "
                     "its calls use",
                     1) < 0) {
        // When warnings are turned into errors, the assignment is refused and nothing is stored.
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(as_fn(self)->assigned_defaults, value);
    return 0;
}

// Built once and then cached: an empty code object carrying the module's file, the name and the
// line, which replace() then gives argument names (with "self" first for methods) so introspection
// sees the parameter list.
PyObject *get_code(PyObject *self, void *) {
    function_object *f = as_fn(self);
    if (f->code) {
        return Py_NewRef(f->code);
    }
    const function_decl &d = *f->decl;
    std::string file = std::string("quorvane/vantix/") + module_name();
    ref empty = ref::steal(reinterpret_cast<PyObject *>(PyCode_NewEmpty(file.c_str(), d.name, d.line)));
    if (!empty) {
        return nullptr;
    }
    bool method = d.flags & fn_method;
    auto n = static_cast<Py_ssize_t>(d.params.size() + (method ? 1 : 0));
    ref names = ref::steal(PyTuple_New(n));
    if (!names) {
        return nullptr;
    }
    Py_ssize_t i = 0;
    if (method) {
        PyTuple_SET_ITEM(names.get(), i++, PyUnicode_FromString("self"));
    }
    for (const param &p : d.params) {
        PyTuple_SET_ITEM(names.get(), i++, PyUnicode_FromString(p.name));
    }
    // A null item means PyUnicode_FromString failed; the names ref then frees the tuple.
    for (Py_ssize_t k = 0; k < n; ++k) {
        if (!PyTuple_GET_ITEM(names.get(), k)) {
            return nullptr;
        }
    }
    ref replace = ref::steal(PyObject_GetAttrString(empty.get(), "replace"));
    ref kw = ref::steal(Py_BuildValue("{s:n,s:O,s:n,s:s}", "co_argcount", n, "co_varnames", names.get(),
                                      "co_nlocals", n, "co_qualname", d.qualname));
    ref noargs = ref::steal(PyTuple_New(0));
    if (!replace || !kw || !noargs) {
        return nullptr;
    }
    // On failure f->code stays null, so the next access builds it again.
    f->code = PyObject_Call(replace.get(), noargs.get(), kw.get());
    return Py_XNewRef(f->code);
}

PyObject *get_signatures(PyObject *self, void *) {
    function_object *f = as_fn(self);
    if (!f->signatures) {
        return Py_NewRef(Py_None);
    }
    // A read-only proxy, so callers cannot change the dispatch table through __signatures__.
    return PyDictProxy_New(f->signatures);
}

/// Text of one indexing key: a str as it is, a class by its __name__, anything else by str().
PyObject *key_text(PyObject *key) {
    if (PyUnicode_CheckExact(key)) {
        return Py_NewRef(key);
    }
    if (PyType_Check(key)) {
        return PyObject_GetAttrString(key, "__name__");
    }
    return PyObject_Str(key);
}

// Subscripting a fused function looks up the key's text. A tuple's parts are joined with '|', so
// f[int, "double"] looks up "int|double". A missing key raises KeyError carrying that text.
PyObject *fn_getitem(PyObject *self, PyObject *key) {
    function_object *f = as_fn(self);
    if (!f->signatures) {
        PyErr_SetString(PyExc_TypeError, "Function is not fused");
        return nullptr;
    }
    ref text;
    if (PyTuple_Check(key)) {
        Py_ssize_t n = PyTuple_GET_SIZE(key);
        ref parts = ref::steal(PyList_New(n));
        if (!parts) {
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *t = key_text(PyTuple_GET_ITEM(key, i));
            if (!t) {
                return nullptr;
            }
            PyList_SET_ITEM(parts.get(), i, t);
        }
        ref sep = ref::steal(PyUnicode_FromString("|"));
        if (!sep) {
            return nullptr;
        }
        text = ref::steal(PyUnicode_Join(sep.get(), parts.get()));
    } else {
        text = ref::steal(key_text(key));
    }
    if (!text) {
        return nullptr;
    }
    PyObject *found = PyDict_GetItemWithError(f->signatures, text.get());
    if (!found) {
        if (!PyErr_Occurred()) {
            PyErr_SetObject(PyExc_KeyError, text.get());
        }
        return nullptr;
    }
    return Py_NewRef(found);
}

PyGetSetDef fn_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__signatures__", get_signatures, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

/// Pickled by reference, as the module attribute its qualified name names.
PyObject *fn_reduce(PyObject *self, PyObject *) { return PyUnicode_FromString(as_fn(self)->decl->qualname); }

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Only subscripting is provided; there is no length and no item assignment.
PyMappingMethods fn_mapping = {nullptr, fn_getitem, nullptr};

PyObject *new_function(const function_decl &d) {
    if (d.params.size() > max_params) {
        PyErr_SetString(PyExc_SystemError, "too many parameters for a function object");
        return nullptr;
    }
    // tp_alloc zeroes the memory, so signatures, dispatch, assigned_defaults and code all start
    // null.
    PyObject *self = function_type.tp_alloc(&function_type, 0);
    if (!self) {
        return nullptr;
    }
    function_object *f = as_fn(self);
    // A dict of keywords must reach the function as it is (keys may be any objects, and the
    // function's own refusal comes first), which the vectorcall convention does not allow.
    f->vectorcall = (d.flags & (fn_dict_keywords | fn_no_arguments)) ? nullptr : fn_vectorcall;
    f->decl = &d;
    return self;
}

} // namespace

bool ready_function_type() {
    if (function_type.tp_flags & Py_TPFLAGS_READY) {
        return true;
    }
    function_type_name = std::string(module_full_name()) + ".function";
    function_type.tp_name = function_type_name.c_str();
    function_type.tp_basicsize = sizeof(function_object);
    function_type.tp_dealloc = fn_dealloc;
    function_type.tp_vectorcall_offset = offsetof(function_object, vectorcall);
    function_type.tp_repr = fn_repr;
    function_type.tp_as_mapping = &fn_mapping;
    function_type.tp_call = fn_call;
    // With Py_TPFLAGS_METHOD_DESCRIPTOR the interpreter may call the function with the instance as
    // its first argument instead of building a bound method. This matches fn_method taking args[0]
    // as self.
    function_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    function_type.tp_getset = fn_getset;
    function_type.tp_methods = fn_methods;
    function_type.tp_descr_get = fn_descr_get;
    return PyType_Ready(&function_type) == 0;
}

PyObject *make_function(const function_decl &d) { return new_function(d); }

// The vectorcall slot is cleared, so every call goes through fn_call to call_fused.
PyObject *make_fused_function(const function_decl &d, PyObject *signatures, dispatch_fn dispatch) {
    PyObject *self = new_function(d);
    if (!self) {
        return nullptr;
    }
    as_fn(self)->vectorcall = nullptr;  // the dispatching step takes the tuple and the dict
    as_fn(self)->signatures = Py_NewRef(signatures);
    as_fn(self)->dispatch = dispatch;
    return self;
}

bool is_function(PyObject *obj) { return Py_TYPE(obj) == &function_type; }

const function_decl *decl_of(PyObject *function) { return as_fn(function)->decl; }

PyObject *add_function(PyObject *dict, const function_decl &d, std::source_location loc) {
    ref f = ref::steal(make_function(d));
    if (!f || PyDict_SetItemString(dict, d.name, f.get()) < 0) {
        mark(loc);
        return nullptr;
    }
    // A borrowed reference, kept alive by the dict.
    return f.get();  // the dict keeps it alive
}

PyObject *add_method(PyTypeObject *type, const function_decl &d, std::source_location loc) {
    ref f = ref::steal(make_function(d));
    if (!f || PyDict_SetItemString(type->tp_dict, d.name, f.get()) < 0) {
        mark(loc);
        return nullptr;
    }
    // PyType_Modified invalidates the type's attribute cache after tp_dict is written directly.
    PyType_Modified(type);
    return f.get();
}

} // namespace vx
