// Attribute look-ups and calls into Python code that record where they failed.
//
// Each helper returns a vx::ref, null with the exception set when the step fails, and then
// records the caller's line as the failing statement, exactly as vx::check does (through
// std::source_location, so no line is typed by hand). A module writes one statement per
// Python-level step instead of "call, steal, check, test" by hand.
#pragma once
#include <Python.h>
#include <cassert>
#include <cstddef>
#include <source_location>

#include "vx/errors.hpp"
#include "vx/ref.hpp"

namespace vx {

/// `obj.<name>`.
inline ref getattr(PyObject *obj, PyObject *name,
                   std::source_location loc = std::source_location::current()) {
    return check(ref::steal(PyObject_GetAttr(obj, name)), loc);
}

/// `<global_name>.<name>`: the module global (or builtin) looked up now, then its attribute
/// (np.empty, const.H2O_MASS, ...). NameError when the global is missing.
inline ref global_attr(PyObject *global_name, PyObject *name,
                       std::source_location loc = std::source_location::current()) {
    PyObject *owner = global(global_name, loc);
    return owner ? getattr(owner, name, loc) : nullptr;
}

/// The attribute `name` of the module `module`, imported now (no submodule fallback).
ref import_attr(const char *module, const char *name,
                std::source_location loc = std::source_location::current());

/// `callable(arg)`.
inline ref call(PyObject *callable, PyObject *arg,
                std::source_location loc = std::source_location::current()) {
    return check(ref::steal(PyObject_CallOneArg(callable, arg)), loc);
}

/// `obj.<name>(arg)`.
inline ref call_method(PyObject *obj, PyObject *name, PyObject *arg,
                       std::source_location loc = std::source_location::current()) {
    return check(ref::steal(PyObject_CallMethodOneArg(obj, name, arg)), loc);
}

/// `<global_name>(arg)`: calls the module global (or builtin) looked up now; the function is
/// held for the call, so the call may rebind or delete the global.
inline ref call_global(PyObject *global_name, PyObject *arg,
                       std::source_location loc = std::source_location::current()) {
    ref fn = ref::borrow(global(global_name, loc));
    return fn ? call(fn.get(), arg, loc) : nullptr;
}

/// The keyword names of a call, made into the tuple that vectorcall takes on first use and
/// kept for the life of the process. Give each call shape one with static storage:
///     static vx::kwnames dtype_keyword{"dtype"};
class kwnames {
public:
    template <class... Names>
    constexpr explicit kwnames(Names... names) noexcept : names_{names...}, count_(sizeof...(Names)) {
        static_assert(sizeof...(Names) >= 1 && sizeof...(Names) <= max_names);
    }
    kwnames(const kwnames &) = delete;
    kwnames &operator=(const kwnames &) = delete;

    /// The tuple (borrowed), or nullptr with an exception set.
    PyObject *tuple() { return tuple_ ? tuple_ : make_tuple(); }
    std::size_t size() const noexcept { return count_; }

private:
    PyObject *make_tuple();

    static constexpr std::size_t max_names = 4;
    const char *names_[max_names];
    std::size_t count_;
    PyObject *tuple_ = nullptr;
};

/// `callable(positional..., name=value, ...)`: `args` holds the positional arguments followed
/// by one value per keyword name, e.g. vx::call(empty, {length, dtype}, dtype_keyword) for
/// np.empty(length, dtype=dtype).
template <std::size_t N>
ref call(PyObject *callable, PyObject *const (&args)[N], kwnames &names,
         std::source_location loc = std::source_location::current()) {
    assert(names.size() <= N);
    PyObject *keywords = names.tuple();
    if (!keywords) {
        mark(loc);
        return nullptr;
    }
    // The slot before the arguments may be borrowed by the callee.
    PyObject *slots[N + 1];
    slots[0] = nullptr;
    for (std::size_t i = 0; i < N; ++i) {
        slots[i + 1] = args[i];
    }
    const std::size_t nargs = N - names.size();
    return check(ref::steal(PyObject_Vectorcall(callable, slots + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                keywords)),
                 loc);
}

/// `callable(positional...)`.
template <std::size_t N>
ref call(PyObject *callable, PyObject *const (&args)[N],
         std::source_location loc = std::source_location::current()) {
    return check(ref::steal(PyObject_Vectorcall(callable, args, N, nullptr)), loc);
}

/// How np_call passes the dtype: `np.<maker>(arg, dtype)` or `np.<maker>(arg, dtype=dtype)`.
enum class dtype_arg : unsigned char { positional, keyword };

/// `np.<maker>(arg, <dtype>)`, the way the modules make their arrays: `np` is looked up as a
/// module global for each attribute, the maker first. A str `dtype` names an attribute of np
/// (np.intp, looked up after the maker); any other object (the interpreter's bool, a record
/// dtype) is passed as it is.
inline ref np_call(PyObject *maker, PyObject *arg, PyObject *dtype, dtype_arg how,
                   std::source_location loc = std::source_location::current()) {
    ref fn = global_attr(VX_STR("np"), maker, loc);
    if (!fn) {
        return nullptr;
    }
    ref type = PyUnicode_Check(dtype) ? global_attr(VX_STR("np"), dtype, loc) : ref::borrow(dtype);
    if (!type) {
        return nullptr;
    }
    if (how == dtype_arg::keyword) {
        static kwnames dtype_keyword{"dtype"};
        return call(fn.get(), {arg, type.get()}, dtype_keyword, loc);
    }
    return call(fn.get(), {arg, type.get()}, loc);
}

} // namespace vx
