// Raising errors and remembering where they were raised.
//
// The Python error indicator is the only error channel. Every fallible function returns
// nullptr, false or -1 with the error set. The line of the failing statement is recorded in
// vx::error_line by the helpers below (through std::source_location, so no line is ever typed
// by hand); the call trampoline of the function object turns it into the traceback entry
// "quorvane.vantix.<module>.<qualname>".
#pragma once
#include <Python.h>
#include <cstddef>
#include <source_location>

#include "vx/ref.hpp"

namespace vx {

/// Line of the statement that failed last; 0 when nothing was recorded, no_entry when the
/// error must leave the function without a traceback entry of the module.
extern int error_line;
inline constexpr int no_entry = -1;

/// Records the caller's line as the failing statement.
inline void mark(std::source_location loc = std::source_location::current()) noexcept {
    error_line = static_cast<int>(loc.line());
}

/// For a failed conversion of an argument: no line of its own is recorded, so the traceback
/// entry carries the header line of the function being called. Returns nullptr for
/// `return vx::at_header();`.
inline std::nullptr_t at_header() noexcept {
    error_line = 0;
    return nullptr;
}

/// A format string that remembers the line where it was written.
struct here_fmt {
    const char *fmt;
    int line;
    here_fmt(const char *f, std::source_location loc = std::source_location::current()) noexcept
        : fmt(f), line(static_cast<int>(loc.line())) {}
};

/// PyErr_Format with the caller's line recorded; returns nullptr for `return vx::raise(...)`.
template <class... Args>
std::nullptr_t raise(PyObject *type, here_fmt f, Args... args) noexcept {
    error_line = f.line;
    PyErr_Format(type, f.fmt, args...);
    return nullptr;
}

/// Passes a result through and records the caller's line when it signals failure.
inline bool check(bool ok, std::source_location loc = std::source_location::current()) noexcept {
    if (!ok) {
        error_line = static_cast<int>(loc.line());
    }
    return ok;
}
inline PyObject *check(PyObject *p, std::source_location loc = std::source_location::current()) noexcept {
    if (!p) {
        error_line = static_cast<int>(loc.line());
    }
    return p;
}
inline ref check(ref &&r, std::source_location loc = std::source_location::current()) noexcept {
    if (!r) {
        error_line = static_cast<int>(loc.line());
    }
    return std::move(r);
}
/// For C API status codes: true when rc >= 0.
inline bool check_status(int rc, std::source_location loc = std::source_location::current()) noexcept {
    return check(rc >= 0, loc);
}

/// Object conversion failure: TypeError "Cannot convert <type of obj> to <target>".
std::nullptr_t raise_cannot_convert(PyObject *obj, const char *target,
                                    std::source_location loc = std::source_location::current());

/// Array parameter test: obj must be an ndarray, a subclass or None, else TypeError
/// "Argument '<name>' has incorrect type (expected numpy.ndarray, got <type>)".
/// The failure carries no traceback entry of the module.
[[nodiscard]] bool check_ndarray_param(PyObject *obj, const char *name);

/// TypeError "Argument '<name>' has incorrect type (expected <expected>, got <type>)".
std::nullptr_t raise_arg_type(const char *name, const char *expected, PyObject *got,
                              std::source_location loc = std::source_location::current());

/// Reports the pending exception where none may propagate (a qsort_r comparison): prints it
/// through sys.excepthook, then hands the same exception to the unraisable hook with
/// `context` as its text. Leaves no exception pending.
void report_unraisable(const char *context);

/// Looks `name` up in the module's globals, then among the builtins; NameError
/// "name '<name>' is not defined" when both miss. Returns a borrowed reference: hold it
/// (vx::ref::borrow) across anything that can run Python code, which may rebind the name.
PyObject *global(PyObject *name, std::source_location loc = std::source_location::current());

} // namespace vx
