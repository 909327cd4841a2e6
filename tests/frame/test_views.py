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


class Py_buffer(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.py_object), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.c_void_p), ("strides", ctypes.c_void_p),
                ("suboffsets", ctypes.c_void_p), ("internal", ctypes.c_void_p)]


_keep = []


def exported(fmt, itemsize, data=np.array([0, 1], np.int64)):
    """A read-only 1-D buffer with any format and item size, as a foreign provider may describe
    it (a memoryview over a hand-filled Py_buffer)."""
    n = data.nbytes // itemsize
    shape, strides = (ctypes.c_ssize_t * 1)(n), (ctypes.c_ssize_t * 1)(itemsize)
    fmt = ctypes.create_string_buffer(fmt.encode())
    info = Py_buffer(buf=data.ctypes.data, len=n * itemsize, itemsize=itemsize, readonly=1, ndim=1,
                     format=ctypes.cast(fmt, ctypes.c_char_p), shape=ctypes.cast(shape, ctypes.c_void_p),
                     strides=ctypes.cast(strides, ctypes.c_void_p))
    make = ctypes.pythonapi.PyMemoryView_FromBuffer
    make.argtypes, make.restype = [ctypes.POINTER(Py_buffer)], ctypes.py_object
    view = make(ctypes.byref(info))
    _keep.append((data, shape, strides, fmt))  # memoryview keeps the format pointer only
    return view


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


@pytest.mark.parametrize("fmt, itemsize, message", [
    ("q", 8, None),
    ("<q", 8, None),
    ("@l", 8, None),
    # Standard sizes after '<' or '=': l is 4 bytes; the element type test precedes the size test.
    ("=l", 4, "Buffer dtype mismatch, expected 'const intp_t' but got 'long'"),
    ("<L", 4, "Buffer dtype mismatch, expected 'const intp_t' but got 'unsigned long'"),
    ("2l", 16, "Buffer dtype mismatch, expected 'const intp_t' but got 'long[2]'"),
    ("ll", 16, "Buffer dtype mismatch, expected end but got 'long'"),
    ("T{l:a:}", 8, "Buffer dtype mismatch, expected 'const intp_t' but got a struct"),
    ("!q", 8, "Big-endian buffer not supported on little-endian compiler"),
    ("q", 16, "Item size of buffer (16 bytes) does not match size of 'const intp_t' (8 bytes)"),
])
def test_element_type_test_on_foreign_formats(fmt, itemsize, message):
    buf = exported(fmt, itemsize, np.array([0, 1, 0, 1], np.int64))
    if message is None:
        assert span_permutation(src, buf, starts[:1].repeat(4), ends.repeat(2)).size == 4
    else:
        with pytest.raises(ValueError) as info:
            span_permutation(src, buf, starts, ends)
        assert str(info.value) == message


def _record(fields, offsets=None):
    if offsets is None:
        return np.dtype(list(fields))
    return np.dtype({"names": [f[0] for f in fields], "formats": [f[1] for f in fields], "offsets": offsets,
                     "itemsize": offsets[-1] + 1})


MINIMAL = [("mz", "f8"), ("ion_type", "S1"), ("term", "S1"), ("idx", "u1"), ("start", "u1"), ("end", "u1")]


@pytest.mark.parametrize("layout, dtype, message", [
    # Field names are not compared; one-byte kinds pass for the character fields.
    ("basic_fragments", _record([("a", "f8"), ("b", "i1"), ("c", "?"), ("d", "u1"), ("e", "u1"),
                                 ("f", "u1")]), None),
    ("basic_fragments", _record(MINIMAL, [0, 9, 10, 11, 12, 13]),
     "Buffer dtype mismatch; next field is at offset 9 but 8 expected"),
    ("basic_fragments", _record(MINIMAL[:3] + [("idx", "i1")] + MINIMAL[4:]),
     "Buffer dtype mismatch, expected 'uint8_t' but got 'signed char' in 'cfragment_minimal_dtype.idx'"),
    ("basic_fragments", _record(MINIMAL[:5]),
     "Buffer dtype mismatch, expected 'uint8_t' but got end in 'cfragment_minimal_dtype.end'"),
    ("basic_fragments", _record(MINIMAL + [("extra", "u1")]),
     "Buffer dtype mismatch, expected end but got 'unsigned char'"),
    ("basic_fragments", np.dtype("f8"),
     "Buffer dtype mismatch, expected 'cfragment_minimal_dtype' but got 'double'"),
    # Sub-array shapes are compared.
    ("fragments", _record([("mz", "f8"), ("charge", "u1"), ("LN", "u1"), ("loss", "S25"), ("nlosses", "u1"),
                           ("stub", "S1"), ("ion_type", "S1"), ("term", "S1"), ("idx", "u1"), ("pep_id", "u1"),
                           ("ranges", "u1", (4,))]),
     "Buffer dtype mismatch, expected 'uint8_t[2][2]' but got 'unsigned char[4]' in 'cfragment_dtype.ranges'"),
])
def test_record_views(monkeypatch, layout, dtype, message):
    from fakecontext import make_context
    from quorvane.vantix import fragmentation as fmod
    f = fmod.Fragmentation(make_context(peptides=[(b"GAS", [0] * 5)]))
    monkeypatch.setattr(fmod, "dtypes", type("D", (), {layout: dtype})())
    method = f.fragment_peptide_minimal if layout == "basic_fragments" else f.fragment_peptide
    if message is None:
        assert method(0).dtype == dtype
    else:
        with pytest.raises(ValueError) as info:
            method(0)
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


PyBUF_WRITABLE, PyBUF_STRIDES, PyBUF_C_CONTIGUOUS, PyBUF_F_CONTIGUOUS, PyBUF_ANY_CONTIGUOUS = 0x1, 0x18, 0x38, 0x58, 0x98


@pytest.mark.parametrize("flags, exc", [
    (PyBUF_WRITABLE, ValueError),              # the view is read-only
    (PyBUF_STRIDES, None),
    (PyBUF_C_CONTIGUOUS, None),
    (PyBUF_ANY_CONTIGUOUS, None),
    (PyBUF_F_CONTIGUOUS, BufferError),         # a C-ordered 2-D view is not Fortran-ordered
])
def test_array_view_object_export_requests(state_views, flags, exc):
    get = ctypes.pythonapi.PyObject_GetBuffer
    get.argtypes = [ctypes.py_object, ctypes.POINTER(Py_buffer), ctypes.c_int]
    release = ctypes.pythonapi.PyBuffer_Release
    release.argtypes = [ctypes.POINTER(Py_buffer)]
    buf = Py_buffer()
    if exc:
        with pytest.raises(exc):
            get(state_views[1], ctypes.byref(buf), flags)
    else:
        get(state_views[1], ctypes.byref(buf), flags)
        assert (buf.ndim, buf.len, buf.readonly) == (2, 8, 1)
        release(ctypes.byref(buf))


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
