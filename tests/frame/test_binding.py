"""Argument binding and conversions, seen through the modules' functions."""
import ctypes
import pickle
import traceback
import warnings

import numpy as np
import pytest

from quorvane.vantix.span_permutation import span_permutation
from quorvane.vantix.span_gather import span_gather
from quorvane.vantix.sorted_distinct import sorted_distinct
from quorvane.vantix.span_order import __zmk_unpickle_byte_ranges_context as unpickle_ctx
from quorvane.vantix.span_order import byte_ranges_context
from quorvane.vantix.tail_ident import tail_ident

src = np.zeros((2, 4), np.uint8)
idx = np.zeros(1, np.intp)


def native_call(f, args, kwargs):
    """Calls f the way native code does, with a dict whose keys may be any objects."""
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
    return call(f, args, kwargs)


@pytest.mark.parametrize("call, message", [
    (lambda: span_permutation(src, idx, idx), "span_permutation() takes exactly 4 positional arguments (3 given)"),
    (lambda: span_permutation(src, idx, idx, idx, idx), "span_permutation() takes exactly 4 positional arguments (5 given)"),
    # Too many positionals fail before any keyword is looked at.
    (lambda: span_permutation(src, idx, idx, idx, idx, bogus=1), "span_permutation() takes exactly 4 positional arguments (5 given)"),
    (lambda: span_permutation(src, idx, idx, idx, bogus=1), "span_permutation() got an unexpected keyword argument 'bogus'"),
    (lambda: span_permutation(src, idx, idx, src=src), "span_permutation() got multiple values for keyword argument 'src'"),
    # The first parameter left unbound after keyword matching is reported by its position.
    (lambda: span_gather(src=src, starts=idx), "span_gather() takes exactly 5 positional arguments (1 given)"),
    (lambda: sorted_distinct(), "sorted_distinct() takes at least 1 positional argument (0 given)"),
    (lambda: sorted_distinct(return_index=True), "sorted_distinct() takes at least 1 positional argument (0 given)"),
    (lambda: sorted_distinct(*range(7)), "sorted_distinct() takes at most 6 positional arguments (7 given)"),
    # A native caller's dict reaches a constructor unchanged; a function object takes the fast
    # calling convention, where the interpreter itself refuses such keys.
    (lambda: native_call(byte_ranges_context, (src,), {"src_indices": idx, 1: 2}), "__init__() keywords must be strings"),
    (lambda: native_call(span_permutation, (src,), {1: 2}), "keywords must be strings"),
    # A function without parameters refuses any keyword itself, whatever its key.
    (lambda: native_call(tail_ident, (), {1: 2}), "tail_ident() takes no keyword arguments"),
])
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keywords_bind_in_any_order():
    a = np.frombuffer(b"bab", np.uint8).reshape(1, 3)
    starts, ends = np.array([0, 1, 2]), np.array([1, 2, 3])
    by_kw = span_permutation(ends=ends, starts=starts, src_indices=np.zeros(3, np.intp), src=a)
    assert by_kw.tolist() == span_permutation(a, np.zeros(3, np.intp), starts, ends).tolist()


def test_binding_failure_carries_the_function_entry():
    with pytest.raises(TypeError) as info:
        span_permutation()
    last = traceback.extract_tb(info.value.__traceback__)[-1]
    assert last.name == "quorvane.vantix.span_permutation.span_permutation"
    assert last.filename == "quorvane/vantix/span_permutation"
    assert last.lineno > 0


class IntSub(int):
    pass


class WithInt:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


@pytest.mark.parametrize("checksum, exc, message", [
    ("x", TypeError, "an integer is required"),
    (WithInt("no"), TypeError, "__int__ returned non-int (type str)"),
    # Past 64 bits in either direction the system's own message names the target type.
    (2 ** 70, OverflowError, "value too large to convert to long"),
    (-2 ** 70, OverflowError, "value too large to convert to long"),
    (WithInt(2 ** 64), OverflowError, "value too large to convert to long"),
    # A negative checksum is printed as the value it is.
    (-1, pickle.PickleError, "Incompatible checksums (0x-1 vs (0x6b2856c, 0xc961668, 0x9614869) = "
                             "(ends, src, src_indices, starts))"),
    (-2 ** 63, pickle.PickleError, "Incompatible checksums (0x-8000000000000000 vs "),
])
def test_integer_conversion_errors(checksum, exc, message):
    with pytest.raises(exc) as info:
        unpickle_ctx(byte_ranges_context, checksum, None)
    assert str(info.value).startswith(message)


@pytest.mark.parametrize("checksum", [0x6b2856c, float(0x6b2856c) + 0.75, WithInt(0x6b2856c)])
def test_integer_conversion_accepts_int_like(checksum):
    unpickle_ctx(__import__("quorvane.vantix.span_order", fromlist=["x"]).byte_ranges_context, checksum, None)


def test_int_subclass_from_dunder_int_warns():
    ctx_type = __import__("quorvane.vantix.span_order", fromlist=["x"]).byte_ranges_context
    with pytest.warns(DeprecationWarning, match="strict subclass of int"):
        unpickle_ctx(ctx_type, WithInt(IntSub(0x6b2856c)), None)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            unpickle_ctx(ctx_type, WithInt(IntSub(0x6b2856c)), None)


@pytest.mark.parametrize("stride, message", [
    (-8, "can't convert negative value to size_t"),
    (2 ** 70, "value too large to convert to size_t"),
])
def test_unsigned_conversion_errors(stride, message):
    class Rows(np.ndarray):
        strides = property(lambda self: (stride,))

    with pytest.raises(OverflowError) as info:
        sorted_distinct(np.arange(4).view(Rows), presorted=True)
    assert str(info.value) == message
