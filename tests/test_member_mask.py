"""member_mask: the typed variants, the dispatching entry and its specialisations, with np.isin
as the oracle."""
import array
import ctypes
import inspect
import os
import re
import subprocess
import sys
import textwrap
import threading
import traceback

import numpy as np
import pytest
from member_cases import MEMORY_CASES, crafted, set_memory_script
from race import race

from quorvane.vantix import member_mask as mm

KEYS = ["char", "int", "short", "long", "long long", "unsigned char", "unsigned int",
        "unsigned short", "unsigned long", "unsigned long long", "float", "double"]

# Typed variant -> (elements dtype, test_elements dtype).
VARIANTS = {
    "member_mask_long": (np.int64, np.int64),
    "member_mask_schar": (np.int8, np.int8),
    "member_mask_ushort": (np.uint16, np.uint16),
    "member_mask_double": (np.float64, np.float64),
    "member_mask_long_in_ushort": (np.int64, np.uint16),
}

# Every way of calling the kernel, with the dtypes it takes.
CALLERS = (
    [(name, lambda a, b, f=getattr(mm, name): f(a, b), *dt) for name, dt in VARIANTS.items()]
    + [(f"member_mask/{np.dtype(dt).name}", mm.member_mask, dt, dt)
       for dt in (np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64,
                  np.float32, np.float64)]
    + [('member_mask["long long"]', mm.member_mask["long long"], np.int64, np.int64),
       ('member_mask["unsigned long long"]', mm.member_mask["unsigned long long"], np.uint64, np.uint64),
       ('member_mask["char"]/uint8', mm.member_mask["char"], np.uint8, np.int8)]
)


def _values(rng, dtype, n, layout):
    """Seeded test data: "narrow" values (a small range: dense tables), "wide" ones (the whole
    type: sparse tables), each mixed with the type's extremes and zero."""
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        scale = 50.0 if layout == "narrow" else 1e30
        v = np.round(rng.standard_normal(n) * scale, 1 if layout == "narrow" else 0)
        extremes = [0.0, -0.0, np.inf, -np.inf, np.finfo(dtype).max, np.finfo(dtype).tiny]
    else:
        info = np.iinfo(dtype)
        if layout == "narrow":
            lo = max(info.min, -300)
            v = rng.integers(lo, min(info.max, lo + 600), n, endpoint=True)
        else:
            v = rng.integers(info.min, info.max, n, endpoint=True, dtype=dtype)
        extremes = [info.min, info.max, 0, 1]
    v = v.astype(dtype)
    v[:len(extremes)] = np.array(extremes, dtype=dtype)
    return rng.permutation(v)


def _oracle(a, b):
    """np.isin on the values the kernel compares: numbers, or bytes when both sides are one-byte
    types (the character specialisation)."""
    if a.itemsize == b.itemsize == 1:
        return np.isin(a.view(np.uint8), b.view(np.uint8))
    return np.isin(a, b)


@pytest.mark.parametrize("layout", ["narrow", "wide"])
@pytest.mark.parametrize("sizes", [(2000, 300), (3000, 50000)], ids=["small-set", "large-set"])
@pytest.mark.parametrize("name, fn, edtype, tdtype", CALLERS, ids=[c[0] for c in CALLERS])
def test_matches_isin(name, fn, edtype, tdtype, layout, sizes):
    rng = np.random.default_rng(abs(hash((name, layout, sizes))) % 2**32)
    n, m = sizes
    b = _values(rng, tdtype, m, layout)
    # Half of the elements are drawn from the test values, so both answers occur often.
    a = np.concatenate([_values(rng, edtype, n // 2, layout),
                        rng.choice(b, n - n // 2).astype(edtype)])
    got = fn(a, b)
    assert got.dtype == np.bool_ and got.shape == (n,)
    assert np.array_equal(got, _oracle(a, b))


@pytest.mark.parametrize("fn, dtype, span", [
    (mm.member_mask_long, np.int64, None), (mm.member_mask_long, np.int64, 3 * 10**6),
    (mm.member_mask_double, np.float64, None), (mm.member_mask, np.uint32, None),
    (mm.member_mask, np.int32, 3 * 10**6), (mm.member_mask_long_in_ushort, np.int64, 70000),
    (mm.member_mask_ushort, np.uint16, None), (mm.member_mask, np.int16, None),
    (mm.member_mask, np.uint8, None), (mm.member_mask_schar, np.int8, None),
], ids=["int64-wide", "int64-span", "float64", "uint32-wide", "int32-span", "long_in_ushort",
        "uint16", "int16", "uint8", "int8"])
def test_large_inputs_match_isin(fn, dtype, span):
    # Sizes at which the sets leave the caches: large hash tables, bitmaps sized by the elements,
    # tables of a byte per value for the small types.
    rng = np.random.default_rng(5)
    n = m = 300_000
    tdtype = np.uint16 if fn is mm.member_mask_long_in_ushort else dtype
    if span is None:
        b = _values(rng, tdtype, m, "wide")
        a = np.concatenate([_values(rng, dtype, n // 2, "wide"), rng.choice(b, n // 2).astype(dtype)])
    else:
        b = rng.integers(0, min(span, np.iinfo(tdtype).max), m).astype(tdtype)
        a = rng.integers(-span // 10, span, n).astype(dtype)
    assert np.array_equal(fn(a, b), np.isin(a, b))
    assert np.array_equal(fn(a[::-3], b), np.isin(a[::-3], b))


@pytest.mark.parametrize("view", [
    lambda v: v[::2], lambda v: v[::-1], lambda v: v[1::-3], lambda v: v[:0], lambda v: v[5:6],
], ids=["step2", "reversed", "reversed-step3", "empty", "one"])
@pytest.mark.parametrize("dtype", [np.int64, np.uint16, np.float64, np.int32])
def test_strided_views_follow_element_order(dtype, view):
    rng = np.random.default_rng(7)
    a = _values(rng, dtype, 1001, "narrow")
    b = _values(rng, dtype, 301, "narrow")
    for x, y in [(view(a), b), (a, view(b)), (view(a), view(b))]:
        assert np.array_equal(mm.member_mask(x, y), np.isin(x, y))


def _at_odd_address(v):
    """A copy of v whose data starts one byte past an aligned address and ends its buffer."""
    out = np.empty(v.nbytes + 1, np.uint8)[1:].view(v.dtype)
    out[:] = v
    return out


@pytest.mark.parametrize("n", [31, 32, 33, 65])
@pytest.mark.parametrize("name, fn, edtype, tdtype", CALLERS, ids=[c[0] for c in CALLERS])
def test_lengths_around_vector_widths_at_odd_addresses(name, fn, edtype, tdtype, n):
    # Vector loops read whole blocks of elements: none may reach past the last element.
    rng = np.random.default_rng(n)
    b = _at_odd_address(_values(rng, tdtype, 40, "narrow"))
    a = _at_odd_address(np.concatenate([_values(rng, edtype, n - n // 2, "narrow"),
                                        rng.choice(b, n // 2).astype(edtype)]))
    assert np.array_equal(fn(a, b), _oracle(a, b))


@pytest.mark.parametrize("fn", [mm.member_mask_long, mm.member_mask, mm.member_mask["long"]])
def test_none_and_empty_vectors(fn):
    a = np.array([5, -1, 7], dtype=np.int64)
    empty = np.array([], dtype=np.int64)
    # (The entry chooses "char" for a first argument None; see the dispatch tests.)
    for elements in (empty,) if fn is mm.member_mask else (None, empty):
        r = fn(elements, a)
        assert r.dtype == np.bool_ and r.shape == (0,)
    for tests in (None, empty):
        assert fn(a, tests).tolist() == [False, False, False]
    r = fn(None, None)
    assert r.dtype == np.bool_ and r.shape == (0,)


def test_spec_examples():
    assert mm.member_mask_long(np.array([1, 2, 3]), np.array([3, 1])).tolist() == [True, False, True]
    assert mm.member_mask_long_in_ushort(
        np.array([-1, 0, 65535, 65536]), np.array([0, 65535], dtype=np.uint16)).tolist() == \
        [False, True, True, False]
    # Keywords in any order bind like positionals.
    a, b = np.array([1, 2], dtype=np.uint16), np.array([2], dtype=np.uint16)
    assert mm.member_mask_ushort(test_elements=b, elements=a).tolist() == [False, True]
    assert mm.member_mask(test_elements=b, elements=a).tolist() == [False, True]


@pytest.mark.parametrize("fn, dtype", [(mm.member_mask_double, np.float64), (mm.member_mask, np.float32),
                                       (mm.member_mask, np.float64)])
def test_float_values(fn, dtype):
    f = lambda *v: np.array(v, dtype=dtype)
    nan, inf = np.nan, np.inf
    assert fn(f(0.0, -0.0), f(-0.0)).tolist() == [True, True]
    assert fn(f(-0.0, 0.0), f(0.0)).tolist() == [True, True]
    assert fn(f(nan, 1.0), f(nan, 1.0)).tolist() == [False, True]
    assert fn(f(inf, -inf, 2.0), f(inf)).tolist() == [True, False, False]
    assert fn(f(-inf, inf), f(-inf)).tolist() == [True, False]
    # The same array on both sides: True everywhere but at its NaNs.
    a = f(1.5, nan, -0.0, inf, nan, 0.0)
    assert fn(a, a).tolist() == [True, False, True, True, False, True]
    # Only NaNs as test values: nothing is found, NaN included.
    assert not fn(f(nan, 0.0, 1.0), f(nan, nan)).any()


def _few_values(rng, dtype, d):
    """d distinct values of dtype around zero (for floats -0.0 among them, which equals 0.0)."""
    pool = np.arange(-40, 40) if np.dtype(dtype).kind != "u" else np.arange(80)
    v = rng.choice(pool, d, replace=False).astype(dtype)
    if np.dtype(dtype).kind == "f":
        v[v == 0] = -0.0
        v[0] = -0.0
    return v


@pytest.mark.parametrize("d", [1, 2, 5, 16, 17])
@pytest.mark.parametrize("name, fn, edtype, tdtype", CALLERS, ids=[c[0] for c in CALLERS])
def test_few_distinct_test_values(name, fn, edtype, tdtype, d):
    # A handful of distinct test values, repeated (for floats with NaN among them), against
    # elements holding them, their neighbours, both zeros and NaN: contiguous at an odd address
    # with a length that no vector width divides, strided, and reversed.
    rng = np.random.default_rng(d)
    values = _few_values(rng, tdtype, d)
    b = values[rng.integers(0, d, 5 * d + 3)]
    if np.dtype(tdtype).kind == "f":
        b[rng.integers(0, len(b), 3)] = np.nan
    a = np.concatenate([values, values + 1, rng.integers(0, 60, 1001 - 2 * d)]).astype(edtype)
    if np.dtype(edtype).kind == "f":
        a[-4:] = [0.0, -0.0, np.nan, np.inf]
    a = _at_odd_address(rng.permutation(a))
    for x, y in [(a, b), (a[::-3], b), (a, b[::-2]), (a[::-1], b[::-1])]:
        assert np.array_equal(fn(x, y), _oracle(x, y))


@pytest.mark.parametrize("late", [None, "second value", "seventeenth value"])
@pytest.mark.parametrize("name, fn, edtype, tdtype", CALLERS, ids=[c[0] for c in CALLERS])
def test_one_test_value_repeated(name, fn, edtype, tdtype, late):
    # 100,003 copies of one value; then, at the very end, a second distinct value, or sixteen
    # more (one too many to compare each element with: the set is built after all).
    rng = np.random.default_rng(1)
    values = _few_values(rng, tdtype, 17)
    b = np.full(100_003, values[0])
    if late == "second value":
        b[-1] = values[1]
    elif late == "seventeenth value":
        b[-16:] = values[1:]
    a = np.concatenate([values, values + 1, rng.integers(0, 60, 100)]).astype(edtype)
    assert np.array_equal(fn(a, b), _oracle(a, b))


@pytest.mark.parametrize("dtype", [np.int64, np.float64])
def test_distinct_values_fill_the_table_exactly_then_repeat(dtype):
    # 2**16 distinct test values, then repeats of them with one value as a tenth of all: the
    # sample plans a small table, which doubles until its room holds exactly the 2**16 keys,
    # and every later test value is a repeat.
    rng = np.random.default_rng(8)
    m, d = 600_000, 1 << 16
    keys = rng.permutation(np.unique(_values(rng, dtype, d + 1000, "wide"))[:d])
    assert len(keys) == d
    tail = keys[rng.integers(0, d, m - d)]
    tail[rng.random(m - d) < 0.1] = keys[0]
    tests = np.concatenate([keys, tail])
    elements = np.concatenate([keys[::7], _values(rng, dtype, 5000, "wide")])
    assert np.array_equal(mm.member_mask(elements, tests), np.isin(elements, tests))


@pytest.mark.parametrize("kind, dtype, fn", [
    ("progression", np.int64, mm.member_mask_long),
    ("progression", np.float64, mm.member_mask_double),
    ("one home", np.int64, mm.member_mask),
    ("one home", np.uint64, mm.member_mask),
    ("one home", np.float64, mm.member_mask),
    ("one home, 4 bytes", np.uint32, mm.member_mask),
    ("one home, 4 bytes", np.int32, mm.member_mask),
    ("one home, 4 bytes", np.float32, mm.member_mask),
])
def test_values_crafted_against_a_fixed_multiplier(kind, dtype, fn):
    # 2**16 such test values (float forms: the same bit patterns, NaNs among them), elements
    # half of them and half further keys of the same kind; the key 0 added in a second round.
    n = 2**16
    rng = np.random.default_rng(16)
    keys, buckets = crafted(kind, n, rng)
    assert buckets == 1
    keys = keys.view(dtype)
    tests = keys[:n]
    elements = rng.permutation(np.concatenate([tests[: n // 2], keys[n:], np.zeros(1, dtype)]))
    assert np.array_equal(fn(elements, tests), np.isin(elements, tests))
    tests = np.append(tests, np.zeros(1, dtype))
    assert np.array_equal(fn(elements, tests), np.isin(elements, tests))


@pytest.mark.parametrize("dtype", [np.int64, np.float64, np.uint32])
def test_test_values_mostly_repeats(dtype):
    # Long enough to be sampled for its distinct values, which are few in the sample (nine test
    # values in ten are one value): the table starts small and grows as the other 120,000 come.
    rng = np.random.default_rng(6)
    distinct = _values(rng, dtype, 120_000, "wide")
    tests = np.full(1_200_000, distinct[0])
    tests[::10] = distinct
    elements = np.concatenate([distinct[::3], _values(rng, dtype, 50_000, "wide")])
    assert np.array_equal(mm.member_mask(elements, tests), np.isin(elements, tests))


@pytest.mark.parametrize("dtype, draw, nan", MEMORY_CASES,
                         ids=["int64", "int64-within-2**31", "int32", "float64",
                              "float64-the-rest-nan", "float64-90%-nan"])
def test_memory_follows_distinct_test_values(subpython, dtype, draw, nan):
    # 10**7 test values holding 1,000 distinct ones (or 10**5 among NaN): the set takes memory
    # for those, not for 10**7 (the peak resident size of the call, beyond its inputs and its
    # result). NaN never enters the set, so the plan leaves it out.
    out = subpython(set_memory_script(draw, dtype, nan)).stdout.split()
    assert out[1] == "True"
    assert int(out[0]) < 16 << 10


def test_same_array_both_sides_integer():
    a = np.random.default_rng(3).integers(-10**12, 10**12, 5000)
    assert mm.member_mask_long(a, a).all()


def test_result_is_new_and_arguments_untouched():
    a = np.array([3, 1, 2], dtype=np.int64)
    b = np.array([1], dtype=np.int64)
    a0, b0 = a.copy(), b.copy()
    r1, r2 = mm.member_mask_long(a, b), mm.member_mask_long(a, b)
    assert r1 is not r2 and not np.shares_memory(r1, r2)
    assert np.array_equal(a, a0) and np.array_equal(b, b0)


# --- errors ---------------------------------------------------------------------------------

def _readonly(dtype):
    v = np.zeros(3, dtype=dtype)
    v.flags.writeable = False
    return v


@pytest.mark.parametrize("fn, args, exc, message", [
    (mm.member_mask_ushort, (np.zeros(1, np.uint16),), TypeError,
     "member_mask_ushort() takes exactly 2 positional arguments (1 given)"),
    (mm.member_mask_long, (1, 2, 3), TypeError,
     "member_mask_long() takes exactly 2 positional arguments (3 given)"),
    (mm.member_mask_long, (np.zeros((2, 2), np.int64), np.zeros(1, np.int64)), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (mm.member_mask_long, (np.zeros(1, np.int64), np.zeros((2, 2), np.int64)), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (mm.member_mask_long, (np.zeros(1), np.zeros(1, np.int64)), ValueError,
     "Buffer dtype mismatch, expected 'int64_t' but got 'double'"),
    (mm.member_mask_schar, (np.zeros(1, np.uint8), np.zeros(1, np.int8)), ValueError,
     "Buffer dtype mismatch, expected 'signed char' but got 'unsigned char'"),
    (mm.member_mask_schar, (np.zeros(1, np.int8), np.zeros(1, np.bool_)), ValueError,
     "Buffer dtype mismatch, expected 'signed char' but got 'bool'"),
    (mm.member_mask_ushort, (np.zeros(1, np.int64), np.zeros(1, np.uint16)), ValueError,
     "Buffer dtype mismatch, expected 'unsigned short' but got 'long'"),
    (mm.member_mask_double, (np.zeros(1, np.float32), np.zeros(1)), ValueError,
     "Buffer dtype mismatch, expected 'double' but got 'float'"),
    (mm.member_mask_long_in_ushort, (np.zeros(1, np.int64), np.zeros(1, np.int16)), ValueError,
     "Buffer dtype mismatch, expected 'unsigned short' but got 'short'"),
    # An error in elements hides one in test_elements.
    (mm.member_mask_long, (np.zeros(1), np.zeros((2, 2))), ValueError,
     "Buffer dtype mismatch, expected 'int64_t' but got 'double'"),
    (mm.member_mask_long, ([1, 2], np.zeros(1, np.int64)), TypeError, None),
    (mm.member_mask_long, (_readonly(np.int64), np.zeros(1, np.int64)), ValueError, "read-only"),
    (mm.member_mask_long, (np.zeros(1, np.int64), _readonly(np.int64)), ValueError, "read-only"),
    (mm.member_mask, (np.zeros(3, np.int64), np.zeros(1)), ValueError,
     "Buffer dtype mismatch, expected 'long' but got 'double'"),
    (mm.member_mask, (None, np.zeros(1, np.int64)), ValueError,
     "Buffer dtype mismatch, expected 'char' but got 'long'"),
    (mm.member_mask, (np.zeros(3, np.uint8), np.zeros(1, np.int8)), ValueError,
     "Buffer dtype mismatch, expected 'unsigned char' but got 'signed char'"),
    (mm.member_mask, (np.zeros(3, np.int64), _readonly(np.int64)), ValueError, "read-only"),
])
def test_argument_errors(fn, args, exc, message):
    with pytest.raises(exc) as info:
        fn(*args)
    if message is not None:
        if message == "read-only":
            assert "read-only" in str(info.value)
        else:
            assert str(info.value) == message


def _entries(excinfo):
    return [(fs.name, fs.filename, fs.lineno) for fs in traceback.extract_tb(excinfo.value.__traceback__)]


@pytest.mark.parametrize("fn, entry", [
    (mm.member_mask_double, "quorvane.vantix.member_mask.member_mask_double"),
    (mm.member_mask["double"], "quorvane.vantix.member_mask.member_mask"),
    (mm.member_mask, "quorvane.vantix.member_mask.member_mask"),
])
def test_traceback_entry_at_header_line(fn, entry):
    spec = fn if fn is not mm.member_mask else mm.member_mask["double"]
    with pytest.raises(ValueError) as info:
        fn(np.zeros(2), np.zeros(2, np.int8))
    name, filename, line = _entries(info)[-1]
    assert (name, filename) == (entry, "quorvane/vantix/member_mask")
    assert line == spec.__code__.co_firstlineno


def test_failed_calls_release_their_arguments():
    a = np.zeros(4, np.int64)
    b = np.zeros(4, np.int64)
    before = sys.getrefcount(a), sys.getrefcount(b)
    for call in (lambda: mm.member_mask_long(a, b[None]), lambda: mm.member_mask_long(a, np.zeros(1)),
                 lambda: mm.member_mask(a, np.zeros(1)), lambda: mm.member_mask(a, b, b)):
        with pytest.raises((TypeError, ValueError)):
            call()
    mm.member_mask_long(a, b)
    assert (sys.getrefcount(a), sys.getrefcount(b)) == before


class _FakeNumpy:
    """Stands in for the module global np; empty() returns what the test wants."""

    bool_ = np.bool_

    def __init__(self, make):
        self.empty = make


@pytest.fixture
def replaced_np(monkeypatch):
    def replace(value):
        if value is None:
            monkeypatch.delitem(mm.__dict__, "np")
        else:
            monkeypatch.setitem(mm.__dict__, "np", value)
    return replace


def test_result_written_through_its_stride(replaced_np):
    # A result that is a strided view is written entry by entry through its stride.
    backing = np.ones(20, dtype=np.bool_)
    replaced_np(_FakeNumpy(lambda n, dtype: backing[::2][:n]))
    r = mm.member_mask_long(np.array([1, 2, 3, 4, 5]), np.array([2, 4]))
    assert r.tolist() == [False, True, False, True, False]
    assert backing.tolist() == [False, True, True, True, False, True, True, True, False] + [True] * 11


def _path_inputs(kind):
    """Elements and test values that take one kernel path each."""
    rng = np.random.default_rng(9)
    if kind == "hash":
        b = rng.integers(-2**62, 2**62, 5000)
        return np.concatenate([rng.integers(-2**62, 2**62, 3000), b[:3000]]), b
    if kind == "float-hash":
        b = rng.standard_normal(5000)
        a = np.concatenate([rng.standard_normal(3000), b[:3000], [-0.0, np.nan]])
        return a, np.append(b, 0.0)
    if kind == "range-bitmap":
        return rng.integers(-50, 5000, 6000), rng.integers(0, 4000, 1000)
    if kind == "byte-table":
        return rng.integers(0, 256, 6001, dtype=np.uint8), rng.integers(0, 256, 90, dtype=np.uint8)
    if kind == "word-table":
        # Enough elements for a byte per value rather than a bit.
        return (rng.integers(0, 2**16, 70001, dtype=np.uint16),
                rng.integers(0, 2**16, 9000, dtype=np.uint16))
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["hash", "float-hash", "range-bitmap", "byte-table", "word-table"])
def test_every_path_writes_through_the_result_stride(replaced_np, kind):
    a, b = _path_inputs(kind)
    backing = np.ones(2 * len(a) + 1, dtype=np.bool_)
    replaced_np(_FakeNumpy(lambda n, dtype: backing[::2][:n]))
    r = mm.member_mask(a, b)
    assert np.shares_memory(r, backing)
    assert np.array_equal(r, np.isin(a, b))
    assert backing[1::2].all()


@pytest.mark.parametrize("make, exc, message", [
    (None, NameError, "name 'np' is not defined"),
    (lambda n, dtype: [False] * n, TypeError, "Cannot convert list to numpy.ndarray"),
    (lambda n, dtype: None, TypeError, "Cannot convert NoneType to numpy.ndarray"),
    (lambda n, dtype: np.zeros(n + 1, np.bool_), ValueError,
     "np.empty returned an array of length 4, expected 3"),
    (lambda n, dtype: np.zeros(n, np.int16), ValueError,
     "Buffer dtype mismatch, expected 'npy_bool' but got 'short'"),
    (lambda n, dtype: 1 / 0, ZeroDivisionError, "division by zero"),
])
def test_result_array_failures(replaced_np, make, exc, message):
    replaced_np(None if make is None else _FakeNumpy(make))
    for fn in (mm.member_mask_long, mm.member_mask):
        with pytest.raises(exc) as info:
            fn(np.array([1, 2, 3]), np.array([1]))
        assert str(info.value) == message
        assert f"quorvane.vantix.member_mask.{fn.__name__}" in [e[0] for e in _entries(info)]


def test_result_made_by_np_empty_looked_up_at_each_call(replaced_np):
    calls = []

    def empty(n, dtype):
        calls.append((n, dtype))
        return np.empty(n, dtype)

    replaced_np(_FakeNumpy(empty))
    mm.member_mask_double(np.zeros(3), None)
    mm.member_mask(None, None)
    assert calls == [(3, np.bool_), (0, np.bool_)]


def _run_with_env(code, **env):
    full = dict(os.environ, **env)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=120, env=full)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def test_allocation_failure_is_memory_error():
    # 2**23 distinct test values need a table of 128 MiB, which the table cannot grow to when the
    # address space is capped 48 MiB above what the process holds after making its inputs.
    asan = os.environ.get("ASAN_OPTIONS", "")
    out = _run_with_env("""
        import re, resource, traceback
        import numpy as np
        from quorvane.vantix import member_mask as mm
        distinct = np.arange(2**23, dtype=np.float64)
        a, b = np.array([1.0, 2.0]), np.array([2.0])
        held = int(re.search(r"VmSize:\\s+(\\d+) kB", open("/proc/self/status").read()).group(1))
        resource.setrlimit(resource.RLIMIT_AS, ((held << 10) + (48 << 20), resource.RLIM_INFINITY))
        for fn in (mm.member_mask_double, mm.member_mask):
            try:
                fn(np.zeros(3), distinct)
            except MemoryError as e:
                print(type(e).__name__, e, traceback.extract_tb(e.__traceback__)[-1].name)
            print(fn(a, b).tolist())
    """, ASAN_OPTIONS=(asan + ":" if asan else "") + "allocator_may_return_null=1")
    assert out.splitlines() == [
        "MemoryError std::bad_alloc quorvane.vantix.member_mask.member_mask_double", "[False, True]",
        "MemoryError std::bad_alloc quorvane.vantix.member_mask.member_mask", "[False, True]"]


def test_concurrent_calls(subpython):
    # The lock is released while the set is built and probed; threads share nothing.
    rng = np.random.default_rng(11)
    jobs = [(rng.integers(-10**15, 10**15, 200_000), rng.integers(-10**15, 10**15, 50_000))
            for _ in range(4)]
    for a, b in jobs:
        b[:1000] = a[:1000]
    results = [None] * len(jobs)

    def work(i):
        a, b = jobs[i]
        results[i] = mm.member_mask_long(a, b)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for (a, b), r in zip(jobs, results):
        assert np.array_equal(r, np.isin(a, b))


def test_vectors_rewritten_while_the_kernels_run():
    # The kernels run without the lock while another thread keeps rewriting both vectors, here
    # flipping the test values between a narrow range (which chooses a bitmap over that range),
    # a few values (compared with each element) and the whole type: answers may be wrong, but
    # no read or write leaves the buffers and every call ends.
    calls, refused = race(setup="""
        from quorvane.vantix import member_mask as mm
        rng = np.random.default_rng(2)
        n, m = 1 << 17, 1 << 14
        cases = []
        for dt in (np.int64, np.int32, np.float64, np.uint16, np.uint8):
            if dt == np.float64:
                wide = rng.standard_normal(n) * 1e300
            else:
                wide = rng.integers(-2**62, 2**62, n).astype(dt)
            narrow = (np.arange(n) % 1000).astype(dt)
            cases.append((np.array(wide), np.array(narrow[:m]), wide, narrow))
        long_b = np.array(np.arange(m) % 1000, dtype=np.uint16)
    """, call="""
        for a, b, _, _ in cases:
            mm.member_mask(a, b)
            mm.member_mask(a[::-3], b[::2])
        mm.member_mask_long_in_ushort(cases[0][0], long_b)
    """, mutate="""
        for a, b, wide, narrow in cases:
            np.copyto(b, wide[:m])
            np.copyto(a, narrow)
            np.copyto(b, narrow[:m])
            np.copyto(b, narrow[:m] % 5)
            np.copyto(a, wide)
        np.copyto(long_b, cases[3][2][:m])
        np.copyto(long_b, cases[3][3][:m])
    """, seconds=3.0)
    assert refused == 0


def test_test_values_rewritten_while_the_table_is_sized_and_grown():
    # Test values long enough to be sampled, flipped by another thread between 1,000 distinct
    # values (a small table is planned) and 2**20 (the table grows as they come, or the plan was
    # large and they go): the table follows its own count of keys, so every call ends within
    # the buffers.
    calls, refused = race(setup="""
        from quorvane.vantix import member_mask as mm
        rng = np.random.default_rng(3)
        m = 1 << 20
        wide = rng.integers(-2**62, 2**62, m)
        few = wide[np.arange(m) % 1000]
        cases = [(wide[: 1 << 16].copy(), few.copy(), wide, few)]
        cases.append(tuple(v.astype(np.float64) for v in cases[0]))
    """, call="""
        for a, b, _, _ in cases:
            mm.member_mask(a, b)
            mm.member_mask(a, b[::-1])
    """, mutate="""
        for _, b, wide, few in cases:
            np.copyto(b, wide)
            np.copyto(b, few)
    """, seconds=3.0)
    assert refused == 0


# --- the dispatching step ---------------------------------------------------------------------

_PROBE = np.zeros(1, np.float16)  # a second argument that no key accepts


def chosen_key(first):
    """The key member_mask chooses for `first`, read from the dtype mismatch message that the
    specialisation gives for a float16 second argument."""
    with pytest.raises(ValueError) as info:
        mm.member_mask(first, _PROBE)
    m = re.fullmatch(r"Buffer dtype mismatch, expected '([a-z ]+)' but got 'half'", str(info.value))
    assert m, str(info.value)
    return m.group(1)


@pytest.mark.parametrize("first, key", [
    (np.zeros(2, np.int8), "char"), (np.zeros(2, np.int16), "short"), (np.zeros(2, np.int32), "int"),
    (np.zeros(2, np.int64), "long"), (np.zeros(2, np.longlong), "long"),
    (np.zeros(2, np.uint8), "unsigned char"), (np.zeros(2, np.uint16), "unsigned short"),
    (np.zeros(2, np.uint32), "unsigned int"), (np.zeros(2, np.uint64), "unsigned long"),
    (np.zeros(2, np.ulonglong), "unsigned long"), (np.zeros(2, np.float32), "float"),
    (np.zeros(2, np.float64), "double"), (np.zeros(2, np.bool_), "char"),
    (np.zeros(2, np.int64)[::-1], "long"), (None, "char"),
    (memoryview(np.zeros(2, np.uint8)), "char"), (bytearray(b"ab"), "char"),
    (memoryview(np.zeros(2, np.int64)), "long"), (memoryview(np.zeros(2, np.uint64)), "unsigned long"),
    (memoryview(np.zeros(2, np.int16)), "short"), (array.array("q", [1]), "long"),
    (array.array("I", [1]), "unsigned int"), (array.array("f", [1]), "float"),
    (array.array("d", [1]), "double"),
], ids=lambda v: v if isinstance(v, str) else None)
def test_dispatch_chooses_key(first, key):
    assert chosen_key(first) == key


@pytest.mark.parametrize("first", [
    [1, 2], 3, "text", np.zeros((2, 2), np.int64), np.array(5, np.int64), np.zeros(2, np.float16),
    np.zeros(2, np.complex128), np.zeros(2, "M8[D]"), np.zeros(2, np.longdouble), np.zeros(2, object),
    memoryview(np.zeros((2, 2), np.int8)),
], ids=["list", "int", "str", "2d", "0d", "float16", "complex", "datetime", "longdouble", "object",
        "2d-memoryview"])
def test_dispatch_no_matching_signature(first):
    with pytest.raises(TypeError, match=r"^No matching signature found$"):
        mm.member_mask(first, np.zeros(1))
    # It comes before any complaint about the argument count.
    with pytest.raises(TypeError, match=r"^No matching signature found$"):
        mm.member_mask(first, 1, 2)


def test_dispatch_missing_first_argument():
    message = r"^Expected at least 2 arguments, got 0$"
    with pytest.raises(TypeError, match=message):
        mm.member_mask()
    with pytest.raises(TypeError, match=message):
        mm.member_mask(test_elements=np.zeros(1))
    e = np.array([4, 5], dtype=np.int16)
    assert mm.member_mask(elements=e, test_elements=np.array([5], np.int16)).tolist() == [False, True]


def test_array_class_slot(subpython):
    # Filled once by the first call that gets through the look-up; without the class, arrays
    # are chosen by buffer probing alone (a uint8 array then chooses "char").
    out = subpython("""
        import numpy as np
        from quorvane.vantix import member_mask as mm
        u8 = np.array([1, 200], np.uint8)
        i8 = np.array([-56], np.int8)  # byte value 200: accepted by "char" only

        def interrupt(name):
            raise KeyboardInterrupt(name)

        saved = np.ndarray
        del np.ndarray
        np.__getattr__ = interrupt
        try:
            mm.member_mask(u8, i8)
        except KeyboardInterrupt as e:
            print("interrupted", e)
        np.ndarray = 5                  # not a class: the slot takes None
        print(mm.member_mask(u8, i8).tolist())
        np.ndarray = saved
        del np.__getattr__
        print(mm.member_mask(u8, i8).tolist())
    """).stdout
    assert out.splitlines() == ["interrupted ndarray", "[False, True]", "[False, True]"]


def test_memoryview_first_argument_accepts_any_byte_type():
    u8 = np.array([1, 200, 3], dtype=np.uint8)
    i8 = np.array([-56, 3], dtype=np.int8)  # -56 has the byte value 200
    assert mm.member_mask(memoryview(u8), i8).tolist() == [False, True, True]
    assert mm.member_mask(u8, np.array([200], np.uint8)).tolist() == [False, True, False]
    assert mm.member_mask(u8, np.array([True, False])).tolist() == [True, False, False]
    assert mm.member_mask(np.array([True, False]), bytearray(b"\x01")).tolist() == [True, False]
    # bytes choose "char" too, and are then refused as read-only by the specialisation.
    with pytest.raises(BufferError):
        mm.member_mask(b"ab", bytearray(b"a"))


# Binding of the specialisations names "member_mask" in its messages.
@pytest.mark.parametrize("call, message", [
    (lambda a: mm.member_mask(a, a, a), "member_mask() takes exactly 2 positional arguments (3 given)"),
    (lambda a: mm.member_mask(a), "member_mask() takes exactly 2 positional arguments (1 given)"),
    (lambda a: mm.member_mask["double"](a), "member_mask() takes exactly 2 positional arguments (1 given)"),
    (lambda a: mm.member_mask(a, a, other=1), "member_mask() got an unexpected keyword argument 'other'"),
    (lambda a: mm.member_mask(a, elements=a), "member_mask() got multiple values for keyword argument 'elements'"),
])
def test_specialisation_binding_messages(call, message):
    with pytest.raises(TypeError) as info:
        call(np.zeros(2, np.int64))
    assert str(info.value) == message
    assert _entries(info)[-1][0] == "quorvane.vantix.member_mask.member_mask"


_A = np.zeros(2, np.int64)


# A keyword dict may hold keys of any type: the first argument chooses first, the positional
# count is checked next, and only then is a non-str key refused.
@pytest.mark.parametrize("fn, args, kwargs, message", [
    (mm.member_mask, (_A,), {1: _A}, "keywords must be strings"),
    (mm.member_mask["long"], (_A,), {1: _A}, "keywords must be strings"),
    (mm.member_mask, (), {1: _A, "elements": _A}, "keywords must be strings"),
    (mm.member_mask, (_A, _A, _A), {1: _A}, "member_mask() takes exactly 2 positional arguments (3 given)"),
    (mm.member_mask["long"], (_A, _A, _A), {1: _A},
     "member_mask() takes exactly 2 positional arguments (3 given)"),
    (mm.member_mask, ([1],), {1: _A}, "No matching signature found"),
    (mm.member_mask, (), {1: _A}, "Expected at least 2 arguments, got 0"),
], ids=["entry", "specialisation", "elements-keyword", "entry-count", "specialisation-count",
        "no-signature", "no-first-argument"])
def test_keyword_dict_with_non_string_key(fn, args, kwargs, message):
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
    with pytest.raises(TypeError) as info:
        call(fn, args, kwargs)
    assert str(info.value) == message
    assert _entries(info)[-1][0] == "quorvane.vantix.member_mask.member_mask"


# --- indexing, signatures, names ---------------------------------------------------------------

def test_indexing():
    f = mm.member_mask
    assert f["long long"] is f[("long long",)] is f.__signatures__["long long"]
    assert f[float] is f["float"] and f[int] is f["int"]
    a, b = np.array([1, -5, 9], np.int64), np.array([9, 2], np.int64)
    assert f["long long"](a, b).tolist() == f(a, b).tolist() == [False, False, True]
    # The float specialisation is 32-bit.
    with pytest.raises(ValueError, match="expected 'float' but got 'double'"):
        f[float](np.zeros(1), np.zeros(1))
    for key, text in [("int64", "int64"), (("long", "long"), "long|long"), (np.int64, "int64"),
                      (("long", int), "long|int"), (3, "3")]:
        with pytest.raises(KeyError) as info:
            f[key]
        assert info.value.args == (text,)
    for not_fused in (f["long"], mm.member_mask_long):
        with pytest.raises(TypeError, match=r"^Function is not fused$"):
            not_fused["long"]


def test_signatures_mapping():
    sigs = mm.member_mask.__signatures__
    assert list(sigs) == KEYS
    with pytest.raises(TypeError):
        sigs["long"] = None
    with pytest.raises((TypeError, AttributeError)):
        mm.member_mask.__signatures__ = {}
    assert list(mm.member_mask.__signatures__) == KEYS
    assert all(mm.member_mask.__signatures__[k] is sigs[k] for k in KEYS)
    assert mm.member_mask.__signatures__ is not sigs  # a new view on each access
    assert mm.member_mask["char"].__signatures__ is None
    assert mm.member_mask_long.__signatures__ is None


@pytest.mark.parametrize("i, key", list(enumerate(KEYS)))
def test_specialisation_names(i, key):
    s = mm.member_mask[key]
    assert s.__name__ == f"__zmk_fuse_{i}member_mask"
    assert s.__qualname__ == f"member_mask[{key}[:],{key}[:]]"
    assert s.__module__ == "quorvane.vantix.member_mask"
    assert s.__doc__ == mm.member_mask.__doc__
    assert s.__defaults__ == ()
    assert str(inspect.signature(s)) == "(elements, test_elements)"
    assert not hasattr(mm, s.__name__)


def test_entry_and_variant_faces():
    f = mm.member_mask
    assert (f.__name__, f.__qualname__, f.__module__) == ("member_mask", "member_mask",
                                                           "quorvane.vantix.member_mask")
    assert f.__doc__.splitlines()[0] == "member_mask(elements, test_elements)"
    assert f.__defaults__ == ()
    assert str(inspect.signature(f)) == "(elements, test_elements)"
    heads = {
        "member_mask_long": "member_mask_long(int64_t[:] elements, int64_t[:] test_elements)",
        "member_mask_schar": "member_mask_schar(signed char[:] elements, signed char[:] test_elements)",
        "member_mask_ushort": "member_mask_ushort(unsigned short[:] elements, unsigned short[:] test_elements)",
        "member_mask_double": "member_mask_double(double[:] elements, double[:] test_elements)",
        "member_mask_long_in_ushort":
            "member_mask_long_in_ushort(int64_t[:] elements, unsigned short[:] test_elements)",
    }
    bodies = set()
    for name, head in heads.items():
        v = getattr(mm, name)
        assert (v.__name__, v.__qualname__, v.__module__) == (name, name, "quorvane.vantix.member_mask")
        first, blank, *rest = v.__doc__.splitlines()
        assert (first, blank) == (head, "")
        bodies.add("\n".join(rest))
        assert str(inspect.signature(v)) == "(elements, test_elements)"
    assert len(bodies) == 1
    # The shared docstring is the variants' text plus a note on the cost of choosing.
    shared = f.__doc__.splitlines()[2:]
    assert set(bodies.pop().splitlines()) <= set(shared)
    assert len(shared) > len(rest)


def test_module_face():
    assert "np.isin" in mm.__doc__ and "member_mask_long_in_ushort" in mm.__doc__
    assert [f.__name__ for f in mm.exports] == [
        "member_mask_long", "member_mask_schar", "member_mask_double", "member_mask_long_in_ushort",
        "member_mask_ushort", "member_mask"]
    assert all(f is getattr(mm, f.__name__) for f in mm.exports)
    assert mm.np is np


def test_module_body_order(subpython):
    # Fresh module: other tests replace and restore np, which moves it in the dict.
    out = subpython("""
        from quorvane.vantix import member_mask as mm
        print(*[k for k in vars(mm) if not k.startswith("__")])
    """).stdout.split()
    assert out == ["np", "member_mask_long", "member_mask_schar", "member_mask_ushort",
                   "member_mask_double", "member_mask", "member_mask_long_in_ushort", "exports"]
