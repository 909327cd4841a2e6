import sys
import traceback

import numpy as np
import pytest

import quorvane.vantix.permute_rows as module
from quorvane.vantix.permute_rows import permute_rows

from race import race
from row_cases import Recording, ix, lying, outcomes_in_subprocess, read_only

ENTRY = ("quorvane.vantix.permute_rows.permute_rows", "quorvane/vantix/permute_rows")


@pytest.mark.parametrize("indices, rows", [
    ([1, 0], [20, 10]),
    ([1, 2, 0], [20, 30, 10]),
    ([0, 1, 2], [10, 20, 30]),
    ([2, 1, 0, 3], [30, 20, 10, 40]),
])
def test_documented_cases(indices, rows):
    a = (np.arange(len(indices)) + 1) * 10
    idx = ix(*indices)
    assert permute_rows(a, idx) is None
    assert list(a) == rows
    assert list(idx) == list(range(len(indices)))


def padded(rng, n):
    a = np.zeros(n, np.dtype([("a", "u1"), ("b", "<i4")], align=True))  # 3 padding bytes
    a["a"], a["b"] = rng.integers(0, 255, n), rng.integers(-9, 9, n)
    return a


# Each layout: (make the base array for n rows, take the array to permute out of it).
LAYOUTS = {
    "1 byte": (lambda rng, n: rng.integers(0, 255, n).astype(np.uint8), lambda b: b),
    "2 bytes": (lambda rng, n: rng.integers(0, 9999, n).astype(np.int16), lambda b: b),
    "4 bytes": (lambda rng, n: rng.random(n).astype(np.float32), lambda b: b),
    "8 bytes": (lambda rng, n: rng.integers(0, 1 << 60, n), lambda b: b),
    "16 bytes": (lambda rng, n: rng.random(n) + 1j * rng.random(n), lambda b: b),
    "16 bytes, (n, 4) int32": (lambda rng, n: rng.integers(0, 99, (n, 4)).astype(np.int32),
                               lambda b: b),
    "3 bytes": (lambda rng, n: rng.integers(0, 255, (n, 3)).astype(np.uint8), lambda b: b),
    "6 bytes": (lambda rng, n: rng.integers(0, 9999, (n, 3)).astype(np.int16), lambda b: b),
    "24 bytes": (lambda rng, n: rng.random((n, 3)), lambda b: b),
    "40 bytes": (lambda rng, n: rng.integers(0, 1 << 60, (n, 5)), lambda b: b),
    "64 bytes": (lambda rng, n: rng.random((n, 8)), lambda b: b),
    "1 KiB rows": (lambda rng, n: rng.integers(0, 255, (n, 1024)).astype(np.uint8), lambda b: b),
    "3-d rows": (lambda rng, n: rng.integers(0, 9, (n, 3, 5)), lambda b: b),
    "structured, padded": (padded, lambda b: b),
    "view at an offset": (lambda rng, n: rng.integers(0, 99, n + 3), lambda b: b[3:]),
    "column of a 2-D array": (lambda rng, n: rng.integers(0, 99, (n, 3)), lambda b: b[:, 1]),
    "every other row": (lambda rng, n: rng.integers(0, 99, (2 * n, 3)), lambda b: b[::2]),
    "rows inside wider rows": (lambda rng, n: rng.integers(0, 99, (n + 2, 6)).astype(np.int32),
                               lambda b: b[2:, 1:4]),
}

def random_cycles(rng, n):
    """A permutation made of cycles of random lengths over shuffled positions."""
    positions = rng.permutation(n)
    cuts = np.sort(rng.choice(np.arange(1, n), size=(n - 1) // 8, replace=False)) if n > 1 else []
    perm = np.empty(n, np.intp)
    for cycle in np.split(positions, cuts):
        perm[cycle] = np.roll(cycle, 1)
    return perm


PERMUTATIONS = {
    "random cycle lengths": random_cycles,
    "random": lambda rng, n: rng.permutation(n),
    "identity": lambda rng, n: np.arange(n),
    "reversed": lambda rng, n: np.arange(n)[::-1],
    "one long cycle": lambda rng, n: np.roll(np.arange(n), 1),
    "pairs swapped": lambda rng, n: np.r_[np.arange(n - n % 2) ^ 1, np.arange(n - n % 2, n)],
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("perm", list(PERMUTATIONS))
@pytest.mark.parametrize("n", [1, 1000])
def test_matches_fancy_indexing(layout, perm, n):
    rng = np.random.default_rng(n)
    make, take = LAYOUTS[layout]
    base = make(rng, n)
    order = np.ascontiguousarray(PERMUTATIONS[perm](rng, n), dtype=np.intp)
    expected = base.copy()
    take(expected)[...] = take(expected)[order]
    permute_rows(take(base), order)
    # the array's rows are permuted and the rest of its base is untouched
    assert base.tobytes() == expected.tobytes()
    assert list(order) == list(range(n))


def at_odd_address(values):
    """An np.intp vector of `values` whose data starts one byte past an 8-byte boundary."""
    buf = np.zeros(8 * len(values) + 8, np.uint8)
    v = buf[1:1 + 8 * len(values)].view(np.intp)
    v[:] = values
    return v


@pytest.mark.parametrize("width", [0, 3, 8, 16, 24, 1024])
def test_indices_at_an_odd_address(width):
    # A view at an odd byte offset is a valid index vector: its entries must be read and
    # written as unaligned integers by the check, the refusal and every kernel.
    rng = np.random.default_rng(width)
    a = rng.integers(0, 255, (300, width)).astype(np.uint8)
    order = rng.permutation(300)
    repeat = at_odd_address(np.r_[order[:-1], order[0]])
    with pytest.raises(ValueError, match="indices.299. = .* repeats an earlier entry"):
        permute_rows(a, repeat)
    assert list(repeat) == list(order[:-1]) + [order[0]]
    idx = at_odd_address(order)
    expected = a[order]
    permute_rows(a, idx)
    assert a.tobytes() == expected.tobytes() and list(idx) == list(range(300))


def test_entries_past_the_rows_are_left_alone():
    a, idx = np.array([5, 6, 7]), ix(2, 0, 1, 9, -4)
    permute_rows(a, idx)
    assert list(a) == [7, 5, 6] and list(idx) == [0, 1, 2, 9, -4]


def test_rows_without_bytes_still_reset_indices():
    base = np.arange(12).reshape(4, 3)
    idx = ix(3, 2, 0, 1)
    permute_rows(base[:, :0], idx)
    assert list(idx) == [0, 1, 2, 3] and list(base.ravel()) == list(range(12))


@pytest.mark.parametrize("indices", [None, ix(), ix(5, -1)])
def test_array_without_rows(indices):
    a = np.zeros((0, 3))
    before = None if indices is None else indices.copy()
    assert permute_rows(a, indices) is None
    if indices is not None:
        np.testing.assert_array_equal(indices, before)


def test_read_only_view_of_a_writable_array_is_permuted():
    a = np.array([1, 2, 3])
    v = a.view()
    v.flags.writeable = False
    permute_rows(v, ix(2, 1, 0))
    assert list(a) == [3, 2, 1]


# indices and array viewing one buffer `base`: (base, array of base, indices of base).
SHARING_A_BUFFER = {
    "indices is array": (lambda: np.arange(4), lambda b: b, lambda b: b),
    "indices overlaps the first rows": (lambda: np.arange(8), lambda b: b[4:], lambda b: b[2:6]),
    "indices ends in the first byte of row 0": (lambda: np.zeros(64, np.uint8),
                                                lambda b: b[23:47].reshape(3, 8),
                                                lambda b: b.view(np.intp)[:3]),
    "indices inside a row": (lambda: np.zeros((3, 8), np.intp), lambda b: b[:, :4],
                             lambda b: b.ravel()[1:4]),
}
# The same, where the entries read share no byte with the rows.
NOT_SHARING_A_BUFFER = {
    "indices ends where row 0 begins": (lambda: np.zeros(64, np.uint8),
                                        lambda b: b[24:48].reshape(3, 8),
                                        lambda b: b.view(np.intp)[:3]),
    "indices in the gap after row 0": (lambda: np.zeros((3, 8), np.intp), lambda b: b[:, :2],
                                       lambda b: b.ravel()[4:7]),
    # entries past the first len(array) are not read
    "unread entries in row 1": (lambda: np.zeros((3, 8), np.intp), lambda b: b[:, :2],
                                lambda b: b.ravel()[4:10]),
    "rows of zero bytes": (lambda: np.zeros(4, np.intp), lambda b: b.view(np.uint8).reshape(4, 8)[:, :0],
                           lambda b: b),
}


@pytest.mark.parametrize("case", list(SHARING_A_BUFFER))
def test_indices_sharing_bytes_with_the_rows_is_refused(case):
    make, array_of, indices_of = SHARING_A_BUFFER[case]
    base = make()
    before = base.copy()
    with pytest.raises(ValueError, match="^indices shares memory with the rows of array$"):
        permute_rows(array_of(base), indices_of(base))
    assert base.tobytes() == before.tobytes()  # neither array changed


@pytest.mark.parametrize("case", list(NOT_SHARING_A_BUFFER))
def test_indices_in_the_same_buffer_but_apart_from_the_rows(case):
    make, array_of, indices_of = NOT_SHARING_A_BUFFER[case]
    base = make()
    array, indices = array_of(base), indices_of(base)
    n = len(array)
    array[...] = (np.arange(array.size) + 11).reshape(array.shape)
    order = np.roll(np.arange(n), 1)
    indices[:n] = order
    expected = base.copy()
    rows = array_of(expected)
    rows[...] = rows[order]
    indices_of(expected)[:n] = np.arange(n)
    permute_rows(array, indices)
    assert base.tobytes() == expected.tobytes()


def test_keywords():
    a = np.array([1, 2])
    permute_rows(indices=ix(1, 0), array=a)
    assert list(a) == [2, 1]


# --- errors --------------------------------------------------------------------------------

@pytest.mark.parametrize("array, indices, exc, message", [
    (np.zeros((3, 2)).T, ix(1, 0), ValueError, "Subarrays must be C-contiguous"),
    (np.arange(3)[::-1], ix(2, 1, 0), OverflowError, "can't convert negative value to size_t"),
    (lying(itemsize=-8), ix(0, 1, 2, 3), OverflowError, "can't convert negative value to size_t"),
    (np.array(5), ix(0), ValueError, "at least one dimension"),
    ([1, 2], ix(1, 0), AttributeError, "ndim"),
    (read_only([1, 2]), ix(1, 0), ValueError, "read-only"),
    (np.frombuffer(b"abcd", np.uint8), ix(1, 0, 2, 3), ValueError, "read-only"),
    # rows that share bytes cannot be moved onto each other
    (np.broadcast_to(np.arange(3), (4, 3)), ix(1, 0, 2, 3), ValueError,
     "rows of array overlap"),
    (np.arange(3), np.arange(3, dtype=np.int32), ValueError, "Buffer dtype mismatch"),
    (np.arange(3), np.arange(3, dtype=np.uint64), ValueError, "Buffer dtype mismatch"),
    (np.arange(3), ix(0, 1, 2).reshape(1, 3), ValueError, "wrong number of dimensions"),
    (np.arange(3), read_only(ix(0, 1, 2)), ValueError, "read-only"),
    (np.arange(3), ix(0, 0, 1, 1, 2, 2)[::2], ValueError, "contiguous"),
    (np.arange(3), None, ValueError, "indices has 0 entries, fewer than the 3 rows of array"),
    (np.arange(3), ix(1, 0), ValueError, "indices has 2 entries, fewer than the 3 rows of array"),
    (np.arange(3), ix(0, 3, 1), IndexError, "indices[1] = 3 is out of bounds for 3 rows"),
    (np.arange(3), ix(0, 1, -1), IndexError, "indices[2] = -1 is out of bounds for 3 rows"),
    (np.arange(4), ix(3, 1, 0, 1), ValueError, "indices[3] = 1 repeats an earlier entry"),
    (np.arange(5), ix(4, 4, 4, 4, 4), ValueError, "indices[1] = 4 repeats an earlier entry"),
])
def test_errors_leave_both_arrays_unchanged(array, indices, exc, message):
    array_before = np.array(array, copy=True)
    indices_before = None if indices is None else indices.copy()
    with pytest.raises(exc) as info:
        permute_rows(array, indices)
    assert message in str(info.value)
    assert (ENTRY[0], ENTRY[1]) in [(f.name, f.filename) for f in traceback.extract_tb(info.tb)]
    np.testing.assert_array_equal(np.asarray(array), array_before)
    if indices is not None:
        assert indices.tobytes() == indices_before.tobytes()


@pytest.mark.parametrize("shape, names", [
    ((4,), ["frombuffer", "uint8"]),
    ((4, 2), ["frombuffer", "uint8", "prod"]),
])
def test_np_is_looked_up_for_every_attribute(monkeypatch, shape, names):
    # np.frombuffer(base, dtype=np.uint8), ..., np.empty(itemsize, np.uint8)
    recording = Recording()
    monkeypatch.setattr(module, "np", recording)
    permute_rows(np.zeros(shape), np.arange(4))
    assert recording.names == names + ["empty", "uint8"]


def test_binding_error():
    with pytest.raises(TypeError, match=r"^permute_rows\(\) takes exactly 2 positional arguments \(1 given\)$"):
        permute_rows(array=np.arange(2))


def test_failed_calls_release_their_buffers():
    a, idx = np.arange(3), ix(0, 2, 2)
    counts = sys.getrefcount(a), sys.getrefcount(idx)
    for _ in range(3):
        with pytest.raises(ValueError):
            permute_rows(a, idx)
    assert (sys.getrefcount(a), sys.getrefcount(idx)) == counts


# Inputs that would make a kernel without tests read or write outside a buffer or loop without
# end: run in a fresh interpreter, so a faulty build fails these tests instead of the session.
OUT_OF_BOUNDS = {
    "index past the rows": "permute_rows(np.arange(4), np.array([1, 0, 1 << 40, 2]))",
    "negative index": "permute_rows(np.arange(4), np.array([1, 0, -5000, 2]))",
    "short indices": "permute_rows(np.arange(4), np.array([1]))",
    "repeat that closes no cycle": "permute_rows(np.arange(4), np.array([1, 2, 3, 1]))",
    # array is used through its attributes, so a subclass can claim rows its base does not hold
    "rows past the base buffer": "permute_rows(lying(shape=(1000,)), np.arange(1000))",
    "stride past the base buffer": "permute_rows(lying(strides=(1 << 40,)), np.arange(4))",
    "row longer than the base buffer": "permute_rows(lying(itemsize=72), np.arange(4))",
    # np is whatever the module global names at the call
    "np.empty one byte short for the scratch row":
        "with_np(permute_rows, Short(), lambda: permute_rows(np.zeros((4, 9)), np.arange(4)[::-1].copy()))",
    "np unbound while the call runs":
        "vanishing_np(permute_rows, lambda: permute_rows(np.arange(3), np.arange(3)))",
}


@pytest.fixture(scope="module")
def out_of_bounds_results():
    return outcomes_in_subprocess("permute_rows", OUT_OF_BOUNDS)


@pytest.mark.parametrize("name, expected", [
    ("index past the rows", "IndexError: indices[2] = 1099511627776 is out of bounds for 4 rows"),
    ("negative index", "IndexError: indices[2] = -5000 is out of bounds for 4 rows"),
    ("short indices", "ValueError: indices has 1 entries, fewer than the 4 rows of array"),
    ("repeat that closes no cycle",
     "ValueError: indices[3] = 1 repeats an earlier entry; indices must be a permutation of the rows"),
    ("rows past the base buffer", "ValueError: rows of array lie outside its base buffer (32 bytes)"),
    ("stride past the base buffer", "ValueError: rows of array lie outside its base buffer (32 bytes)"),
    ("row longer than the base buffer", "ValueError: rows of array lie outside its base buffer (32 bytes)"),
    ("np.empty one byte short for the scratch row", "ValueError: np.empty returned 71 items, expected 72"),
    ("np unbound while the call runs", "NameError: name 'np' is not defined"),
])
def test_out_of_bounds_inputs_are_refused(out_of_bounds_results, name, expected):
    assert out_of_bounds_results[name] == expected


# While calls run, a writer thread rewrites every 1000th entry of indices once per call, at a
# random moment of it: past the rows, flipped past the rows, the flipped look of a row in range,
# a repeat. Some writes land before the check, some while the rows move.
RACING_ROWS = {
    "8-byte rows": "np.arange(2 * 10**6)",
    "24-byte rows": "np.zeros((10**6, 3))",
    "1 KiB rows": "np.zeros((2 * 10**4, 1024), np.uint8)",
}


@pytest.mark.parametrize("rows", list(RACING_ROWS))
def test_a_writer_racing_the_call_cannot_make_it_leave_the_buffers(rows):
    race(setup=f"""
             import random
             from quorvane.vantix.permute_rows import permute_rows
             a = {RACING_ROWS[rows]}
             half = len(a) // 2  # long cycles in the first half, swapped pairs in the second
             perm = np.r_[np.random.default_rng(0).permutation(half), half + (np.arange(half) ^ 1)]
             idx = perm.copy()
             took = time.perf_counter()
             permute_rows(a, idx)
             took = time.perf_counter() - took
             called = threading.Event()
         """,
         call="""
             idx[:] = perm
             called.set()
             permute_rows(a, idx)
         """,
         mutate="""
             if called.wait(0.1):
                 called.clear()
                 time.sleep(random.random() * took)
                 idx[::1000] = random.choice((10**12, -10**12, -3, 7))
         """,
         seconds=1.5)
