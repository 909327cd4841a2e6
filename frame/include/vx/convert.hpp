// Conversions of Python arguments to fixed-width numbers and flags.
//
// Integers: an int, or an object with __int__ (a float is truncated); otherwise TypeError
// "an integer is required". Out of range: OverflowError "value too large to convert to <T>";
// negative into an unsigned type: OverflowError "can't convert negative value to <T>".
// An __int__ returning a strict subclass of int gives a DeprecationWarning.
#pragma once
#include <Python.h>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace vx {

/// The integer an argument stands for, as a new reference to an exact or subclassed int.
PyObject *integer_of(PyObject *obj);

/// Signed conversion through long long. A value past 64 bits raises OverflowError "value too
/// large to convert to <type_name>", or the interpreter's own message when type_name is null.
[[nodiscard]] bool as_long_long(PyObject *obj, long long *out, const char *type_name = nullptr);
/// Unsigned conversion through unsigned long long; `type_name` names the target in the
/// negative-value message. Past 64 bits the interpreter's own OverflowError passes, unless
/// `own_overflow_message` asks for "value too large to convert to <type_name>" (the rule of
/// fixed-width parameters; the result of secrets.randbits keeps the interpreter's).
[[nodiscard]] bool as_unsigned_long_long(PyObject *obj, unsigned long long *out, const char *type_name,
                                         bool own_overflow_message = false);

void raise_too_large(const char *type_name);

/// Fixed-width integer conversion; type_name is what the OverflowErrors print
/// (e.g. "int", "long", "size_t", "unsigned PY_LONG_LONG").
template <class T>
[[nodiscard]] bool as_integer(PyObject *obj, T *out, const char *type_name) {
    static_assert(std::is_integral_v<T>);
    if constexpr (std::is_signed_v<T>) {
        long long v;
        if (!as_long_long(obj, &v, type_name)) {
            return false;
        }
        if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
            v > static_cast<long long>(std::numeric_limits<T>::max())) {
            raise_too_large(type_name);
            return false;
        }
        *out = static_cast<T>(v);
    } else {
        unsigned long long v;
        if (!as_unsigned_long_long(obj, &v, type_name, /*own_overflow_message=*/true)) {
            return false;
        }
        if (v > static_cast<unsigned long long>(std::numeric_limits<T>::max())) {
            raise_too_large(type_name);
            return false;
        }
        *out = static_cast<T>(v);
    }
    return true;
}

inline bool as_int32(PyObject *obj, int32_t *out) { return as_integer(obj, out, "int"); }
inline bool as_int64(PyObject *obj, int64_t *out) { return as_integer(obj, out, "long"); }

/// Float conversion: a float, or an object with __float__ or __index__.
[[nodiscard]] bool as_double(PyObject *obj, double *out);

/// Flag conversion: the truth value; -1 with an error set when it cannot be taken.
inline int as_flag(PyObject *obj) { return PyObject_IsTrue(obj); }

} // namespace vx
