"""Typed buffer views and array-view objects, seen through span_permutation and the
comparison context of span_order."""
import collections.abc
import copy
import ctypes
import pickle
import sys

import numpy as np
import pytest

from quorvane.vantix.span_order import byte_ranges_context
from quorvane.vantix.span_permutation import span_permutation

src = np.frombuffer(b"abcdefgh", np.uint8).reshape(2, 4)
idx = np.array([0, 1])
starts = np.array([0, 0])
ends = np.array([4, 4])


@pytest.mark.parametrize("args, exc, message", [
    ((src[0], idx, starts, ends), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
    ((src, idx.reshape(2, 1), starts, ends), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    ((src.astype(np.float64), idx, starts, ends), ValueError,
     "Buffer dtype mismatch, expected 'const uint8_t' but got 'double'"),
    ((src, idx.astype(np.int32), starts, ends), ValueError,
     "Buffer dtype mismatch, expected 'const intp_t' but got 'int'"),
    ((src, idx.astype(np.uint64), starts, ends), ValueError,
     "Buffer dtype mismatch, expected 'const intp_t' but got 'unsigned long'"),
    ((src, idx.astype(">i8"), starts, ends), ValueError, "Big-endian buffer not supported on little-endian compiler"),
    ((src, 5, starts, ends), TypeError, None),
    ((src, [0, 1], starts, ends), TypeError, None),
])
def test_view_errors(args, exc, message):
    with pytest.raises(exc) as info:
        span_permutation(*args)
    if message:
        assert str(info.value) == message


def test_conversion_order_reports_first_bad_parameter():
    with pytest.raises(ValueError, match="expected 'const uint8_t'"):
        span_permutation(src.astype(np.int16), idx.astype(np.int32), starts, ends)


@pytest.mark.parametrize("view", [
    src.astype(bool),                   # byte views accept boolean arrays
    np.asarray(memoryview(src.tobytes()).cast("B", (2, 4))),
    src.copy().view(np.int8),           # signed one-byte items are not bytes
])
def test_accepted_byte_buffers(view):
    if view.dtype == np.int8:
        with pytest.raises(ValueError, match="expected 'const uint8_t' but got 'signed char'"):
            span_permutation(view, idx, starts, ends)
    else:
        span_permutation(view, idx, starts, ends)


def test_readonly_strided_and_longlong_inputs_are_accepted():
    ro = src.copy()
    ro.flags.writeable = False
    wide = np.array([0, 9, 1, 9])[::2]
    order = span_permutation(ro, wide, starts.astype(np.longlong), ends)
    assert sorted(order.tolist()) == [0, 1]


def test_no_buffer_leak_on_failure():
    bad = idx.astype(np.int32)
    before = sys.getrefcount(src), sys.getrefcount(bad)
    for _ in range(10):
        with pytest.raises(ValueError):
            span_permutation(src, idx, bad, ends)
    assert (sys.getrefcount(src), sys.getrefcount(bad)) == before


@pytest.fixture
def state_views():
    ctx = byte_ranges_context(src, idx, starts, ends)
    return ctx.__reduce__()[1][2]  # (ends, src, src_indices, starts) as array-view objects


def test_array_view_object_reexports_the_view(state_views):
    ends_v, src_v, idx_v, starts_v = state_views
    assert src_v.base is src and ends_v.base is ends
    assert src_v.ndim == 2 and idx_v.ndim == 1
    assert isinstance(src_v, collections.abc.Sequence)
    m = memoryview(src_v)
    assert (m.shape, m.format, m.readonly) == ((2, 4), "B", True)
    assert np.array_equal(np.asarray(src_v), src)
    assert np.asarray(ends_v).tolist() == [4, 4]


def test_array_view_object_refuses_writable_export(state_views):
    class Py_buffer(ctypes.Structure):
        _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.py_object), ("len", ctypes.c_ssize_t),
                    ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                    ("format", ctypes.c_char_p), ("shape", ctypes.c_void_p), ("strides", ctypes.c_void_p),
                    ("suboffsets", ctypes.c_void_p), ("internal", ctypes.c_void_p)]
    get = ctypes.pythonapi.PyObject_GetBuffer
    get.argtypes = [ctypes.py_object, ctypes.POINTER(Py_buffer), ctypes.c_int]
    PyBUF_WRITABLE = 1
    with pytest.raises(ValueError):
        get(state_views[1], ctypes.byref(Py_buffer()), PyBUF_WRITABLE)


def test_array_view_object_cannot_be_pickled(state_views):
    with pytest.raises(TypeError):
        pickle.dumps(state_views[0])
    with pytest.raises(TypeError):
        copy.deepcopy(state_views[0])


def test_array_view_object_is_taken_over_directly(state_views):
    # Given back to a view of the same module and element type, the object itself is used.
    ends_v, src_v, idx_v, starts_v = state_views
    ctx = byte_ranges_context(src_v, idx_v, starts_v, ends_v)
    views = ctx.__reduce__()[1][2]
    assert views[1].base is src
