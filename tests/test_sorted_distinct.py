import sys
import traceback

import numpy as np
import pytest

import quorvane.vantix.sorted_distinct as module
from quorvane.vantix.sorted_distinct import sorted_distinct

from race import race
from row_cases import Recording, ix, lying, outcomes_in_subprocess, read_only

ENTRY = ("quorvane.vantix.sorted_distinct.sorted_distinct", "quorvane/vantix/sorted_distinct")
ALL = dict(return_index=True, return_inverse=True, return_counts=True)


def check_tuple(result, rows, index, inverse, counts):
    assert isinstance(result, tuple) and len(result) == 4
    got_rows, got_index, got_inverse, got_counts = result
    np.testing.assert_array_equal(got_rows, rows)
    for got, want in ((got_index, index), (got_inverse, inverse), (got_counts, counts)):
        assert got.dtype == np.intp and got.ndim == 1
        np.testing.assert_array_equal(got, want)


def oracle(a, order=None):
    """np.unique of the rows in sorted order, with the index moved to each run's last row."""
    s = np.arange(len(a)) if order is None else np.asarray(order)[:len(a)]
    sorted_rows = a[s]
    # Rows compare as raw bytes: unique over a byte view of each row.
    as_bytes = np.ascontiguousarray(sorted_rows).view(np.uint8).reshape(len(a), -1)
    _, first, inv_sorted, counts = np.unique(as_bytes, axis=0, return_index=True,
                                             return_inverse=True, return_counts=True)
    # np.unique orders by value; renumber the runs in sorted-position order.
    rank = np.argsort(first, kind="stable")
    first, counts = first[rank], counts[rank]
    renumber = np.empty_like(rank)
    renumber[rank] = np.arange(len(rank))
    inverse = np.empty(len(a), np.intp)
    inverse[s] = renumber[inv_sorted.ravel()]
    last = first + counts - 1
    return a[s[last]], s[last], inverse, counts


# --- results -------------------------------------------------------------------------------

@pytest.mark.parametrize("array, kwargs, expected", [
    ([7, 7, 8, 9, 9, 9], dict(presorted=True),
     ([7, 8, 9], [1, 2, 5], [0, 0, 1, 2, 2, 2], [2, 1, 3])),
    ([9, 7, 8, 7], dict(order=ix(1, 3, 2, 0)),
     ([7, 8, 9], [3, 2, 0], [2, 0, 1, 0], [2, 1, 1])),
    # declared presorted but not sorted: equal rows apart open separate runs
    ([1, 2, 1], dict(presorted=True), ([1, 2, 1], [0, 1, 2], [0, 1, 2], [1, 1, 1])),
    ([4], dict(presorted=True), ([4], [0], [0], [1])),
    ([4], dict(order=ix(0, 7, 7)), ([4], [0], [0], [1])),  # extra entries of order are ignored
])
def test_documented_cases(array, kwargs, expected):
    check_tuple(sorted_distinct(np.array(array, np.int64), **ALL, **kwargs), *expected)


def test_rows_are_compared_as_bytes():
    # 0.0 and -0.0 are equal values with different bytes
    rows, counts = sorted_distinct(np.array([0.0, -0.0, -0.0]), presorted=True, return_counts=True)
    assert list(np.signbit(rows)) == [False, True]
    assert list(counts) == [1, 2]


@pytest.mark.parametrize("flags, picks", [
    ({}, ()),
    (dict(return_counts=True), (3,)),
    (dict(return_counts=True, return_index=True), (1, 3)),
    (dict(return_inverse=True, return_counts=True, return_index=True), (1, 2, 3)),
    (dict(return_inverse=True), (2,)),
])
def test_result_order_is_fixed(flags, picks):
    a = np.array([3, 3, 5])
    full = sorted_distinct(a, True, True, True, None, True)
    got = sorted_distinct(a, presorted=True, **flags)
    assert len(got) == 1 + len(picks)
    for item, k in zip(got, (0,) + picks):
        np.testing.assert_array_equal(item, full[k])


class Explodes:
    def __bool__(self):
        raise ZeroDivisionError("truth")


def test_order_wins_over_presorted():
    got = sorted_distinct(np.array([2, 1]), order=ix(1, 0), presorted=Explodes())
    np.testing.assert_array_equal(got[0], [1, 2])


@pytest.mark.parametrize("flag", ["return_index", "return_inverse", "return_counts"])
def test_truth_value_errors_pass_through(flag):
    with pytest.raises(ZeroDivisionError):
        sorted_distinct(np.array([1, 2]), presorted=True, **{flag: Explodes()})


def layouts(rng):
    """Arrays of every row length the kernels specialise, and views the rows are found in."""
    def sorted_rows(n, shape, dtype, high=4):
        a = rng.integers(0, high, (n,) + shape).astype(dtype)
        return a[np.lexsort(a.reshape(n, -1).T[::-1])] if shape else np.sort(a)

    wide = np.zeros((40, 5), np.int32)
    wide[:, 1:3] = sorted_rows(40, (2,), np.int32)
    column = np.zeros((60, 3), np.int64)
    column[:, 1] = np.sort(rng.integers(0, 5, 60))
    padded = np.zeros(50, np.dtype([("a", "u1"), ("b", "<i4")], align=True))  # 3 padding bytes
    padded["a"] = rng.integers(0, 3, 50)
    padded["b"] = rng.integers(0, 3, 50)
    padded.sort(order=["a", "b"])
    big = np.repeat(sorted_rows(30, (2,), np.int64), 3, axis=0)
    # rows one byte past an aligned address, the last ending the buffer
    odd = np.empty(8 * 300 + 1, np.uint8)[1:].view(np.int64)
    odd[:] = sorted_rows(300, (), np.int64)
    return {
        "1 byte": sorted_rows(200, (), np.uint8),
        "2 bytes": sorted_rows(200, (), np.int16),
        "4 bytes": sorted_rows(200, (), np.float32),
        "8 bytes": sorted_rows(300, (), np.int64),
        "16 bytes": sorted_rows(100, (4,), np.int32),
        "16 bytes complex": np.sort(rng.integers(0, 3, 80) + 0j),
        "3 bytes": np.sort(rng.integers(0, 3, 60).astype("S3")),
        "12 bytes (n, 3)": sorted_rows(90, (3,), np.int32, high=2),
        "3-d rows": sorted_rows(60, (2, 2), np.int8, high=2).reshape(60, 2, 2),
        "structured, padded": padded,
        "view at an offset": sorted_rows(100, (), np.int64)[37:],
        "every other row": big[::2],
        "column of a 2-D array": column[:, 1],
        "rows inside wider rows": wide[3:, 1:3],
        "8 bytes at an odd address": odd,
    }


@pytest.mark.parametrize("name", list(layouts(np.random.default_rng(0))))
@pytest.mark.parametrize("with_order", [False, True])
def test_matches_numpy_unique(name, with_order):
    rng = np.random.default_rng(1)
    a = layouts(rng)[name]
    order = None
    if with_order:
        # shuffle the rows in place (the view keeps its layout) and sort them by order
        order = rng.permutation(len(a)).astype(np.intp)
        a[order] = a.copy()
        order_before = order.copy()
    before = a.copy()
    if with_order:
        got = sorted_distinct(a, **ALL, order=order)
        np.testing.assert_array_equal(order, order_before)
    else:
        got = sorted_distinct(a, **ALL, presorted=True)
    check_tuple(got, *oracle(a, order))
    assert got[0].dtype == a.dtype and got[0].shape[1:] == a.shape[1:]
    np.testing.assert_array_equal(a, before)


@pytest.mark.parametrize("n", [2, 63, 64, 65, 128, 129])
def test_run_flag_word_boundaries(n):
    # runs that open exactly at, and just before and after, multiples of 64 positions
    a = np.repeat(np.arange(n), 2)[:n]
    a[63::64] = a[62::64][: len(a[63::64])]
    a = np.sort(a)
    check_tuple(sorted_distinct(a, **ALL, presorted=True), *oracle(a))
    order = np.random.default_rng(n).permutation(n).astype(np.intp)
    shuffled = np.empty_like(a)
    shuffled[order] = a
    check_tuple(sorted_distinct(shuffled, **ALL, order=order), *oracle(shuffled, order))


def test_column_view_of_a_2d_array():
    a = np.array([[5, 1], [6, 1], [0, 2], [9, 2]])
    check_tuple(sorted_distinct(a[:, 1], **ALL, presorted=True), [1, 2], [1, 3], [0, 0, 1, 1], [2, 2])


def test_offset_view_of_the_documented_base():
    a = np.array([5, 1, 1, 2])
    check_tuple(sorted_distinct(a[1:], **ALL, presorted=True), [1, 2], [1, 2], [0, 0, 1], [2, 1])


def test_rows_without_bytes_form_one_run():
    a = np.arange(12).reshape(4, 3)[:, :0]
    check_tuple(sorted_distinct(a, **ALL, presorted=True), np.empty((1, 0)), [3], [0, 0, 0, 0], [4])


@pytest.mark.parametrize("array", [np.zeros(0, np.int64), np.zeros((0, 3), np.float32),
                                   np.zeros((5, 2), np.int16)[5:]])
@pytest.mark.parametrize("order", [None, ix(), ix(4, 4)])
def test_arrays_without_rows_give_empty_results(array, order):
    got = sorted_distinct(array, **ALL, order=order, presorted=True)
    want = np.unique(array, axis=0, return_index=True, return_inverse=True, return_counts=True)
    for g, w in zip(got, want):
        assert g.dtype == w.dtype and g.shape == w.shape


def test_rows_of_a_subclass_are_taken_by_its_indexing():
    class Tagged(np.ndarray):
        def __getitem__(self, key):
            got = super().__getitem__(key)
            return ("taken", got) if isinstance(key, np.ndarray) else got

    a = np.array([[1, 2], [1, 2], [3, 4]]).view(Tagged)
    tag, rows = sorted_distinct(a, presorted=True)[0]
    assert tag == "taken" and np.asarray(rows).tolist() == [[1, 2], [3, 4]]


def test_read_only_view_of_a_writable_array_is_accepted():
    a = np.array([1, 1, 2])
    v = a.view()
    v.flags.writeable = False
    assert list(sorted_distinct(v, presorted=True)[0]) == [1, 2]


def test_repeated_order_entries_without_inverse():
    # Without the inverse the runs over the given positions are well defined.
    rows, index, counts = sorted_distinct(np.array([3, 4]), return_index=True, return_counts=True,
                                          order=ix(0, 0))
    assert list(rows) == [3] and list(index) == [0] and list(counts) == [2]


def neighbour_runs(a, inverse=True):
    """Rows, index, inverse (or None) and counts of presorted a, from neighbour comparisons in
    NumPy."""
    b = np.ascontiguousarray(a).view(np.uint8).reshape(len(a), -1)
    opens = np.ones(len(a), bool)
    opens[1:] = (b[1:] != b[:-1]).any(axis=1)
    starts = np.flatnonzero(opens)
    last = np.append(starts[1:], len(a)) - 1
    runs = np.cumsum(opens) - 1 if inverse else None
    return a[last], last, runs, np.diff(np.append(starts, len(a)))


def cut_runs(pattern, n):
    """Run lengths that repeat `pattern` and add up to n."""
    lengths = np.resize(pattern, n // max(1, int(np.mean(pattern))) + len(pattern))
    ends = np.cumsum(lengths)
    k = np.searchsorted(ends, n)
    lengths = lengths[:k + 1].copy()
    lengths[k] -= ends[k] - n
    return lengths


def run_rows(lengths, width):
    """Rows of `width` bytes in runs of the given lengths; each run's row differs from the one
    before it in one byte only, a different byte from run to run."""
    k = np.arange(1, len(lengths))
    steps = np.zeros((len(lengths), width), np.int64)
    steps[k, k % width] = 1 + (k // width) % 255
    return np.repeat((np.cumsum(steps, axis=0) % 256).astype(np.uint8), lengths, axis=0)


RUN_PATTERNS = {
    "all distinct": lambda rng, n: np.ones(n, int),
    "one run": lambda rng, n: np.array([n]),
    "random runs": lambda rng, n: rng.integers(1, 90, n),
    # runs that end just before, at and after the edges of 64 positions
    "runs at word edges": lambda rng, n: np.resize([63, 1, 64, 2, 126, 64], n),
    # long stretches of single rows between long runs
    "dense and sparse": lambda rng, n: np.resize([1] * 70 + [200], n),
}


@pytest.mark.parametrize("width", [1, 2, 4, 8, 16, 3])
@pytest.mark.parametrize("pattern", list(RUN_PATTERNS))
@pytest.mark.parametrize("n", [100, 64 * 7, 64 * 9 + 37])
def test_contiguous_rows_of_every_width(width, pattern, n):
    rng = np.random.default_rng(n + width)
    a = run_rows(cut_runs(RUN_PATTERNS[pattern](rng, n), n), width)
    assert len(a) == n
    want = neighbour_runs(a)
    check_tuple(sorted_distinct(a, **ALL, presorted=True), *want)
    rows, counts = sorted_distinct(a, return_counts=True, presorted=True)
    np.testing.assert_array_equal(rows, want[0])
    np.testing.assert_array_equal(counts, want[3])


def like_numpy_indexing(rows, a, index):
    """rows is the new array that a[index] makes."""
    want = a[index]
    assert type(rows) is type(want) and rows.dtype is want.dtype
    assert rows.shape == want.shape and rows.strides == want.strides and rows.base is None
    assert rows.flags.c_contiguous and rows.flags.owndata and rows.flags.writeable
    np.testing.assert_array_equal(rows, want)


# Inputs of more than 32 MiB: their rows are copied while they are compared.
BIG = 33 << 20


@pytest.mark.parametrize("width", [1, 2, 4, 8, 16, 12])
def test_big_inputs(width):
    # the last run opens the last, partial word of flags
    lengths = cut_runs(np.r_[[1] * 70, 200, 1:64, [64] * 3, 127, 1, 1], BIG // width)
    a = run_rows(np.append(lengths, 37), width)
    rows, last, _, counts = neighbour_runs(a, inverse=False)
    got = sorted_distinct(a, return_index=True, return_counts=True, presorted=True)
    for g, want in zip(got, (rows, last, counts)):
        np.testing.assert_array_equal(g, want)
    alone = sorted_distinct(a, presorted=True)
    assert len(alone) == 1
    like_numpy_indexing(alone[0], a, last)


def test_big_input_with_order():
    rng = np.random.default_rng(7)
    n = BIG // 8
    order = rng.permutation(n).astype(np.intp)
    a = np.empty(n, np.int64)
    a[order] = np.sort(rng.integers(0, n // 10, n))
    rows, last, runs, counts = neighbour_runs(a[order])
    inverse = np.empty(n, np.intp)
    inverse[order] = runs
    check_tuple(sorted_distinct(a, **ALL, order=order), rows, order[last], inverse, counts)
    like_numpy_indexing(sorted_distinct(a, order=order)[0], a, order[last])


# Sorted arrays made from the run numbers 0, 0, 0, 1, 1, 1, 2, ...
SORTED_ARRAYS = {
    "int64": lambda v: v,
    "big-endian int32": lambda v: v.astype(">i4"),
    "bytes": lambda v: v.astype("S3"),
    "datetime": lambda v: v.astype("M8[s]"),
    "float16": lambda v: v.astype(np.float16),
    "bool": lambda v: v > 5,
    "complex64": lambda v: v.astype(np.complex64),
    "rows of 3 int16": lambda v: np.repeat(v, 3).reshape(-1, 3).astype(np.int16),
    "2x2 uint8 rows": lambda v: np.repeat(v, 4).reshape(-1, 2, 2).astype(np.uint8),
    "structured": lambda v: np.array([(0, x) for x in v], [("a", "u1"), ("b", "<i4")]),
    "object": lambda v: v.astype(str).astype(object),
}


@pytest.mark.parametrize("name", list(SORTED_ARRAYS))
def test_rows_are_a_new_array_as_numpy_indexing_makes(name):
    a = SORTED_ARRAYS[name](np.arange(40) // 3).view()
    a.flags.writeable = False   # a read-only view of writable memory
    rows, index = sorted_distinct(a, return_index=True, presorted=True)
    like_numpy_indexing(rows, a, index)


def test_object_rows_hold_references():
    x, y = object(), object()
    a = np.array([x, x, y, y, y], dtype=object)
    before = sys.getrefcount(x), sys.getrefcount(y)
    rows, counts = sorted_distinct(a, return_counts=True, presorted=True)
    assert rows[0] is x and rows[1] is y and list(counts) == [2, 3]
    assert (sys.getrefcount(x), sys.getrefcount(y)) == (before[0] + 1, before[1] + 1)
    del rows
    assert (sys.getrefcount(x), sys.getrefcount(y)) == before


@pytest.mark.parametrize("flag", [True, 1, np.True_, "yes", False, 0, None, np.False_, 2 ** 70])
def test_index_for_any_truth_value(flag):
    a = np.array([4, 4, 5, 6, 6])
    got = sorted_distinct(a, return_index=flag, presorted=True)
    assert len(got) == (2 if flag else 1)
    if flag:
        assert list(got[1]) == [1, 2, 4]


# --- errors --------------------------------------------------------------------------------

@pytest.mark.parametrize("array, kwargs, exc, message", [
    # neither order nor presorted: raised before array is looked at
    ([1, 2], {}, ValueError, "Input must either be presorted, or an order must be provided"),
    (np.array([1, 2]), dict(presorted=0), ValueError, "Input must either be presorted"),
    (np.zeros((3, 2)).T, dict(presorted=True), ValueError, "Subarrays must be C-contiguous"),
    (np.arange(4)[::-1], dict(presorted=True), OverflowError, "can't convert negative value to size_t"),
    (lying(itemsize=-8), dict(presorted=True), OverflowError, "can't convert negative value to size_t"),
    (np.array(5), dict(presorted=True), ValueError, "at least one dimension"),
    ([1, 2], dict(presorted=True), AttributeError, "ndim"),
    (read_only([1, 2]), dict(presorted=True), ValueError, "read-only"),
    (np.frombuffer(b"abcd", np.uint8), dict(presorted=True), ValueError, "read-only"),
    # a base without the buffer protocol: np.frombuffer's own error
    (np.lib.stride_tricks.as_strided(np.arange(4)), dict(presorted=True), TypeError,
     "a bytes-like object is required"),
    (np.arange(3), dict(order=read_only(ix(0, 1, 2))), ValueError, "read-only"),
    (np.arange(3), dict(order=np.arange(3, dtype=np.int32)), ValueError, "Buffer dtype mismatch"),
    (np.arange(3), dict(order=ix(0, 0, 1, 1, 2, 2)[::2]), ValueError, "contiguous"),
    (np.arange(3), dict(order=ix(0, 1, 2).reshape(1, 3)), ValueError, "wrong number of dimensions"),
    (np.arange(3), dict(order=ix(0, 1)), ValueError, "order has 2 entries, fewer than the 3 rows"),
    (np.arange(3), dict(order=ix(0, 3, 1)), IndexError, "order[1] = 3 is out of bounds"),
    (np.arange(3), dict(order=ix(0, 1, -1)), IndexError, "order[2] = -1 is out of bounds"),
    (np.arange(3), dict(order=ix(2, 0, 2), return_inverse=True), ValueError,
     "order[2] = 2 repeats an earlier entry"),
    # an entry out of range is reported before an earlier repeat
    (np.arange(3), dict(order=ix(1, 1, 5), return_inverse=True), IndexError,
     "order[2] = 5 is out of bounds"),
])
def test_errors(array, kwargs, exc, message):
    with pytest.raises(exc) as info:
        sorted_distinct(array, **kwargs)
    assert message in str(info.value)
    assert (ENTRY[0], ENTRY[1]) in [(f.name, f.filename) for f in traceback.extract_tb(info.tb)]


@pytest.mark.parametrize("shape, names", [
    ((4,), ["frombuffer", "uint8"]),
    ((4, 2), ["frombuffer", "uint8", "prod"]),
])
def test_np_is_looked_up_for_every_attribute(monkeypatch, shape, names):
    # As the Python expressions evaluate: np.empty(length, bool), np.empty(length, np.intp), ...
    recording = Recording()
    monkeypatch.setattr(module, "np", recording)
    monkeypatch.setattr(module, "bool", int, raising=False)   # the interpreter's bool is used
    sorted_distinct(np.zeros(shape), presorted=True, **ALL)
    assert recording.names == names + ["empty", "empty", "intp", "empty", "intp", "zeros", "intp"]
    recording.names.clear()
    sorted_distinct(np.zeros(shape), presorted=True)
    assert recording.names == names + ["empty", "empty", "intp"]


def test_binding_error():
    with pytest.raises(TypeError, match=r"sorted_distinct\(\) takes at least 1 positional argument \(0 given\)"):
        sorted_distinct(presorted=True)


def test_failed_calls_release_their_buffers():
    a, order = np.arange(3), ix(0, 5, 1)
    counts = sys.getrefcount(a), sys.getrefcount(order)
    for _ in range(3):
        with pytest.raises(IndexError):
            sorted_distinct(a, order=order, return_inverse=True)
    assert (sys.getrefcount(a), sys.getrefcount(order)) == counts


# Inputs that would make a kernel without bounds tests read or write outside a buffer: run in a
# fresh interpreter, so a faulty build fails these tests instead of the whole session.
OUT_OF_BOUNDS = {
    "order past the rows": "sorted_distinct(np.arange(4), order=np.array([0, 1, 2, 1 << 40]))",
    "negative order": "sorted_distinct(np.arange(4), order=np.array([0, -5000, 1, 2]), return_inverse=True)",
    "short order": "sorted_distinct(np.arange(4), order=np.array([0]), return_inverse=True)",
    # array is used through its attributes, so a subclass can claim rows its base does not hold
    "rows past the base buffer": "sorted_distinct(lying(shape=(1000,)), presorted=True)",
    "stride past the base buffer": "sorted_distinct(lying(strides=(1 << 40,)), presorted=True)",
    "row longer than the base buffer": "sorted_distinct(lying(itemsize=72), presorted=True)",
    "view past the end of its base":
        "sorted_distinct(lying(base=np.zeros(2))[1:], presorted=True)",
    # Python code that runs during the call (a truth value, a stand-in for np) rewrites what
    # was tested before it
    "order rewritten by a truth value":
        "(lambda o: sorted_distinct(np.arange(4), order=o,"
        " return_inverse=Truth(lambda: o.__setitem__(1, 1 << 40))))(np.arange(4))",
    "run flags rewritten between the passes":
        "(lambda k: with_np(sorted_distinct, k, lambda: sorted_distinct(np.zeros(200), presorted=True,"
        " return_counts=Truth(lambda: k.made[0].fill(True)))))(Keeping())",
    "np.empty one item short": "with_np(sorted_distinct, Short(), lambda: sorted_distinct("
                               "np.arange(200), presorted=True, return_inverse=True))",
    "np unbound while the call runs":
        "vanishing_np(sorted_distinct, lambda: sorted_distinct(np.arange(3), presorted=True))",
}


@pytest.fixture(scope="module")
def out_of_bounds_results():
    return outcomes_in_subprocess("sorted_distinct", OUT_OF_BOUNDS)


@pytest.mark.parametrize("name, expected", [
    ("order past the rows", "IndexError: order[3] = 1099511627776 is out of bounds for 4 rows"),
    ("negative order", "IndexError: order[1] = -5000 is out of bounds for 4 rows"),
    ("short order", "ValueError: order has 1 entries, fewer than the 4 rows of array"),
    ("rows past the base buffer", "ValueError: rows of array lie outside its base buffer (32 bytes)"),
    ("stride past the base buffer", "ValueError: rows of array lie outside its base buffer (32 bytes)"),
    ("row longer than the base buffer", "ValueError: rows of array lie outside its base buffer (32 bytes)"),
    ("view past the end of its base", "ValueError: rows of array lie outside its base buffer (16 bytes)"),
    ("order rewritten by a truth value", "IndexError: order[1] = 1099511627776 is out of bounds for 4 rows"),
    ("run flags rewritten between the passes", "ValueError: the run flags changed during the call"),
    ("np.empty one item short", "ValueError: np.empty returned 199 items, expected 200"),
    ("np unbound while the call runs", "NameError: name 'np' is not defined"),
])
def test_out_of_bounds_inputs_are_refused(out_of_bounds_results, name, expected):
    assert out_of_bounds_results[name] == expected


# Another thread rewrites an input while the kernels run without the interpreter lock: the
# results may be wrong or the call refused, but the process must survive.
RACE_SETUP = """
from quorvane.vantix.sorted_distinct import sorted_distinct
rng = np.random.default_rng(0)
a = rng.integers(0, {high}, {n})
o = np.argsort(a, kind="stable")
good = o[::100].copy()
b = np.sort(a)
kept = b[::7].copy()
"""
# every 100th entry of order set out of range, back, to a repeat, and back
REWRITE_ORDER = "o[::100] = 1 << 40\no[::100] = good\no[::100] = 0\no[::100] = good"
REWRITE_ROWS = "b[::7] = -1\nb[::7] = kept"


@pytest.mark.parametrize("n, call, mutate", [
    (200_000, "sorted_distinct(a, True, True, True, order=o)", REWRITE_ORDER),
    (200_000, "sorted_distinct(a, False, False, True, order=o)", REWRITE_ORDER),
    (200_000, "sorted_distinct(a, True, order=o)", REWRITE_ORDER),
    (BIG // 8, "sorted_distinct(a, True, True, True, order=o)", REWRITE_ORDER),
    (200_000, "sorted_distinct(b, True, True, True, presorted=True)", REWRITE_ROWS),
    (BIG // 8, "sorted_distinct(b, False, False, True, presorted=True)", REWRITE_ROWS),
], ids=["order, all outputs", "order, counts", "order, index", "order, big input",
        "rows", "rows, big input"])
def test_racing_writer(n, call, mutate):
    calls, refused = race(RACE_SETUP.format(n=n, high=n // 10), call, mutate, seconds=1.0)
    if mutate is REWRITE_ORDER:
        assert refused > 0
