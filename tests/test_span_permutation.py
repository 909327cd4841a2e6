"""span_permutation: the sort order of byte sequences given as column ranges of rows."""
import os
import sys
import textwrap
import traceback
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from quorvane.vantix import span_permutation as sp_mod

from span_cases import (GUARDED_SRC, HERE, byte_keys, byte_set, entries, guard_page_outcome,
                        hard_set, race_empty_to_non_empty, race_in_loop)

span_permutation = sp_mod.span_permutation
ENTRY = ("quorvane.vantix.span_permutation.span_permutation", "quorvane/vantix/span_permutation")


def keys(src, idx, starts, ends):
    return [src[r, s:e].tobytes() for r, s, e in zip(idx, starts, ends)]


def assert_sort_order(order, src, idx, starts, ends):
    k = keys(src, idx, starts, ends)
    assert sorted(order.tolist()) == list(range(len(k)))
    assert [k[i] for i in order] == sorted(k)


@pytest.mark.parametrize("seqs, expected", [
    ([b"b", b"ab", b"a"], [2, 1, 0]),
    ([b"abc", b"", b"ab", b""], None),           # empties first, prefixes before longer ones
    ([b"\x80", b"\x7f", b"\xff\x00", b"\x00"], [3, 1, 0, 2]),
    ([b"az", b"b", b"a"], [2, 0, 1]),
    ([b"x"], [0]),
])
def test_small_orders(seqs, expected):
    args = byte_set(*seqs)
    order = span_permutation(*args)
    assert_sort_order(order, *args)
    if expected is not None:
        assert order.tolist() == expected


def test_random_against_sorted():
    rng = np.random.default_rng(7)
    n, width = 3000, 12
    # few distinct bytes and short rows: many ties, prefixes and shared rows
    src = rng.choice(np.array([0, 1, 0x7F, 0x80, 0xFF], np.uint8), size=(200, width))
    idx = rng.integers(0, 200, n)
    starts = rng.integers(0, width + 1, n)
    ends = np.minimum(starts + rng.integers(0, 6, n), width)
    order = span_permutation(src, idx, starts, ends)
    assert_sort_order(order, src, idx, starts, ends)


def test_result_array():
    args = byte_set(b"b", b"a", b"a")
    first, second = span_permutation(*args), span_permutation(*args)
    assert first is not second
    for order in (first, second):
        assert order.dtype == np.intp and order.shape == (3,)
        assert order.flags.c_contiguous and order.flags.owndata and order.flags.writeable
    assert first[0] in (1, 2) and first[2] == 0   # equal sequences stand next to each other


@pytest.mark.parametrize("args", [
    (None, None, None, None),
    (None, np.zeros(0, np.intp), None, None),
    (np.zeros((0, 5), np.uint8), np.zeros(0, np.intp), np.zeros(0, np.intp), np.zeros(0, np.intp)),
    (np.zeros((2, 2), np.uint8)[:, ::2], np.zeros(0, np.intp), np.zeros(9, np.intp), None),
])
def test_no_sequences(args):
    order = span_permutation(*args)
    assert order.dtype == np.intp and order.shape == (0,)


def test_only_the_first_items_of_starts_and_ends_are_used():
    src, idx, starts, ends = byte_set(b"b", b"a")
    order = span_permutation(src, idx, np.append(starts, [-5, 99]), np.append(ends, [-9, 1000]))
    assert order.tolist() == [1, 0]


def test_accepted_buffers():
    src = np.array([[True, False], [False, False], [True, True]])
    src.flags.writeable = False
    idx = np.repeat(np.arange(3, dtype=np.int64), 3)[::3]
    starts = np.zeros(9, np.intp)[::3]
    ends = memoryview(np.full(3, 2, np.intp)).toreadonly()
    assert span_permutation(src, idx, starts, ends).tolist() == [1, 0, 2]
    assert span_permutation(ends=ends, starts=starts, src_indices=idx, src=src).tolist() == [1, 0, 2]


def test_face():
    assert span_permutation.__module__ == "quorvane.vantix.span_permutation"
    lines = span_permutation.__doc__.split("\n")
    assert lines[0] == ("span_permutation(const uint8_t[:, :] src, const intp_t[:] src_indices, "
                        "const intp_t[:] starts, const intp_t[:] ends)")
    assert lines[1] == "" and lines[-2] == "" and lines[-1].startswith(":return:")
    assert [line.split(":")[1] for line in lines if line.startswith(":param")] == [
        "param src", "param src_indices", "param starts", "param ends"]
    assert sp_mod.np is np
    assert "quorvane.vantix.span_order" in sys.modules


@pytest.mark.parametrize("call, exc, pattern", [
    (lambda a: span_permutation(a[0], a[1]), TypeError,
     r"^span_permutation\(\) takes exactly 4 positional arguments \(2 given\)$"),
    (lambda a: span_permutation(src=a[0], starts=a[2]), TypeError,
     r"^span_permutation\(\) takes exactly 4 positional arguments \(1 given\)$"),
    (lambda a: span_permutation(*a, end=None), TypeError,
     r"^span_permutation\(\) got an unexpected keyword argument 'end'$"),
    (lambda a: span_permutation(*a, None, end=None), TypeError, r"takes exactly 4 positional arguments \(5 given\)"),
    (lambda a: span_permutation(a[0], a[1], a[2], a[3][:, None]), ValueError,
     r"^Buffer has wrong number of dimensions \(expected 1, got 2\)$"),
    (lambda a: span_permutation(a[0][0], a[1], a[2], a[3]), ValueError,
     r"^Buffer has wrong number of dimensions \(expected 2, got 1\)$"),
    (lambda a: span_permutation(a[0], a[1].astype(np.int32), a[2], a[3]), ValueError,
     r"Buffer dtype mismatch.*'const intp_t'"),
    (lambda a: span_permutation(a[0].astype(np.int8), a[1], a[2], a[3]), ValueError,
     r"Buffer dtype mismatch.*'const uint8_t'"),
], ids=["too-few", "unbound-keyword", "unexpected-keyword", "too-many", "ends-2d", "src-1d", "int32-index", "int8-src"])
def test_argument_errors(call, exc, pattern):
    with pytest.raises(exc, match=pattern) as info:
        call(byte_set(b"ab", b"c"))
    assert entries(info.value)[-1] == ENTRY
    # binding and conversion failures carry the line of the header
    with pytest.raises(TypeError) as binding:
        span_permutation()
    assert traceback.extract_tb(info.tb)[-1].lineno == traceback.extract_tb(binding.tb)[-1].lineno


BAD_INPUTS = {
    # name: (call, expected exception type)
    "negative-row": ("sp(src, np.array([0, -1]), starts, ends)", "IndexError"),
    "row-past-end": ("sp(src, np.array([0, 2]), starts, ends)", "IndexError"),
    "src-none": ("sp(None, idx, starts, ends)", "IndexError"),
    "starts-short": ("sp(src, idx, starts[:1], ends)", "ValueError"),
    "ends-none": ("sp(src, idx, starts, None)", "ValueError"),
    "start-negative": ("sp(src, idx, np.array([-1, 0]), ends)", "IndexError"),
    "end-past-columns": ("sp(src, idx, starts, np.array([2, 5]))", "IndexError"),
    "start-after-end": ("sp(src, idx, np.array([2, 1]), np.array([1, 1]))", "ValueError"),
    "huge-range": ("sp(src, idx, np.array([2**62, 0]), np.array([2**62 + 1, 1]))", "IndexError"),
    "column-stride": ("sp(np.zeros((2, 8), np.uint8)[:, ::2], idx, starts, ends)", "ValueError"),
    "fortran-src": ("sp(np.asfortranarray(np.zeros((2, 4), np.uint8)), idx, starts, ends)", "ValueError"),
    "strided-but-empty": ("sp(np.zeros((2, 8), np.uint8)[:, ::2], idx, starts, starts)", "ok"),
    "valid": ("sp(src, idx, starts, ends)", "ok"),
}


def test_bad_inputs_are_refused_before_sorting(subpython):
    # Run where a faulty build may crash without taking the test session down.
    proc = subpython(f"""
        import numpy as np
        from quorvane.vantix.span_permutation import span_permutation as sp
        src = np.arange(8, dtype=np.uint8).reshape(2, 4)
        idx = np.array([1, 0])
        starts = np.array([0, 1])
        ends = np.array([2, 4])
        for name, (call, _) in {BAD_INPUTS!r}.items():
            try:
                eval(call)
                print(name, "ok")
            except Exception as e:
                print(name, type(e).__name__, e)
    """)
    got = dict(line.split(" ", 2)[:2] for line in proc.stdout.splitlines())
    assert got == {name: want for name, (_, want) in BAD_INPUTS.items()}, proc.stdout


@pytest.mark.parametrize("src", list(GUARDED_SRC))
@pytest.mark.parametrize("ends", ["widths", "zeros"], ids=["whole rows", "empty ranges"])
def test_columns_not_a_byte_apart_are_refused_before_a_byte_is_read(src, ends):
    # Non-empty ranges over such a src are refused before the sort reads any byte (the bytes
    # end at a page without access); empty ones are accepted as before.
    _, stride, (rows, _) = GUARDED_SRC[src]
    got = guard_page_outcome("from quorvane.vantix.span_permutation import span_permutation",
                             f"span_permutation(src, rows, zeros, {ends}).tolist()", src)
    assert got == (repr(list(range(rows))) if ends == "zeros" else
                   "ValueError: src must be contiguous along axis 1 "
                   f"(column stride {stride} bytes)")


def test_refusal_carries_the_entry_and_releases_buffers():
    src, idx, starts, ends = byte_set(b"ab", b"c")
    bad_idx = np.array([0, 5])
    arrays = (src, bad_idx, starts, ends)
    before = [sys.getrefcount(a) for a in arrays]
    with pytest.raises(IndexError) as info:
        span_permutation(*arrays)
    assert entries(info.value)[-1] == ENTRY
    span_permutation(src, idx, starts, ends)
    assert [sys.getrefcount(a) for a in arrays] == before


def test_np_is_looked_up_at_each_call(monkeypatch):
    args = byte_set(b"b", b"a")
    monkeypatch.delattr(sp_mod, "np")
    with pytest.raises(NameError, match="^name 'np' is not defined$") as info:
        span_permutation(*args)
    assert entries(info.value)[-1] == ENTRY

    class FakeNumpy:
        intp = np.intp

        def __init__(self, arange):
            self.arange = arange

    # an arange that does not return num_inputs contiguous items must not be sorted in place
    for bad in (lambda n, dtype: np.arange(2 * n, dtype=dtype)[::2],
                lambda n, dtype: np.arange(n - 1, dtype=dtype)):
        monkeypatch.setattr(sp_mod, "np", FakeNumpy(bad), raising=False)
        with pytest.raises(ValueError, match="np.arange returned"):
            span_permutation(*args)
    monkeypatch.setattr(sp_mod, "np", FakeNumpy(lambda n, dtype: np.arange(n, dtype=dtype)[::-1].copy()),
                        raising=False)
    assert span_permutation(*args).tolist() == [1, 0]


def test_np_is_looked_up_for_each_attribute(subpython):
    # np.arange(num_inputs, dtype=np.intp) looks np up twice: once it has unbound itself (and
    # is freed), the second look-up fails as in Python.
    proc = subpython("""
        import numpy as np
        import quorvane.vantix.span_permutation as m

        class Vanishing:
            def __getattr__(self, name):
                del m.np
                return getattr(np, name)

        m.np = Vanishing()
        try:
            m.span_permutation(None, None, None, None)
        except NameError as e:
            print(e)
    """)
    assert proc.stdout.strip() == "name 'np' is not defined"


def test_repeated_import_and_reload_give_the_same_module(subpython):
    subpython("""
        import importlib, sys
        import quorvane.vantix.span_permutation as first
        del sys.modules["quorvane.vantix.span_permutation"]
        import quorvane.vantix.span_permutation as second
        assert second is first
        assert importlib.reload(first) is first
        assert first.span_permutation.__module__ == "quorvane.vantix.span_permutation"
    """)


@pytest.mark.parametrize("n", [2, 31, 1000, 20000])   # small groups, radix passes, lock released
@pytest.mark.parametrize("variant", ["plain", "strided", "read-only"])
def test_against_sorted_bytes(n, variant):
    args = hard_set(n, n, variant)
    order = span_permutation(*args)
    keys = byte_keys(*args)
    assert order.dtype == np.intp and sorted(order.tolist()) == list(range(n))
    assert [keys[i] for i in order] == sorted(keys)


def repeated_runs(case, seed=0):
    """Sequences as repeated data leaves them to a sort: few copies each, whose first bytes
    agree with those of other values. "copies": 600 values of 0 to 69 letters A-C, 1 to 25
    copies each; "late differences": 40 sequences of 9 to 90 bytes, each with variants that
    differ from it in one byte from byte 8 on or are its prefixes of 8 bytes or more, 1 to 4
    copies of each (a variant in every byte past the eighth for the 16 shortest); "late zero and
    0xFF bytes": the same, the differing bytes 00 or FF."""
    rng = np.random.default_rng(seed)
    if case == "copies":
        pool = [bytes(rng.integers(0x41, 0x44, rng.integers(0, 70), dtype=np.uint8))
                for _ in range(600)]
    else:
        values = (0, 0xFF) if "0xFF" in case else (0x41, 0x42, 0x43)
        pool = []
        for i in range(40):
            base = rng.integers(0x41, 0x44, 9 + i if i < 16 else rng.integers(25, 91), np.uint8)
            pool += [bytes(base), bytes(base[:rng.integers(8, len(base))])]
            for at in range(8, len(base)) if i < 16 else rng.integers(8, len(base), 6):
                variant = base.copy()
                variant[at] = rng.choice(values)
                pool.append(bytes(variant))
    copies = rng.integers(1, 26 if case == "copies" else 5, len(pool))
    return [pool[i] for i in rng.permutation(np.repeat(np.arange(len(pool)), copies))]


def naive_sort_breakers(case, n=6000):
    """Inputs on which a careless sort of byte strings turns quadratic or recurses deeply."""
    if case in ("copies", "late differences", "late zero and 0xFF bytes"):
        return byte_set(*repeated_runs(case))
    rng = np.random.default_rng(5)
    width = 300 if case.startswith("300-byte") else 32
    src = np.tile(rng.integers(65, 70, width, dtype=np.uint8), (n, 1))
    lengths = np.full(n, width)
    if case == "24 of 32 bytes shared":
        src[:, 24:] = rng.integers(65, 70, (n, 8))
    elif case == "mostly empty":
        lengths = np.where(rng.random(n) < 0.9, 0, rng.integers(1, width + 1, n))
    elif case == "lengths 0-8, two letters":
        src = rng.integers(0, 2, (n, width), dtype=np.uint8)
        lengths = rng.integers(0, 9, n)
    elif case == "300-byte sequences differing in the last byte":
        src[:, -1] = rng.integers(0, 3, n)
    elif case == "300-byte sequences, lengths 290-300":
        lengths = rng.integers(290, width + 1, n)
    elif case.startswith("in order"):
        # sorted sequences of 0-32 bytes with repeats; or all but the first, which goes last
        lengths = rng.integers(0, width + 1, n)
        src = rng.integers(0, 3, (n, width), dtype=np.uint8)
        keys = [bytes(r[:k]) for r, k in zip(src, lengths)]
        rank = sorted(range(n), key=keys.__getitem__)
        if case == "in order but the last":
            rank = rank[1:] + rank[:1]
        src, lengths = src[rank], lengths[rank]
    return src, np.arange(n, dtype=np.intp), np.zeros(n, np.intp), lengths.astype(np.intp)


@pytest.mark.parametrize("case", ["all equal", "24 of 32 bytes shared", "mostly empty",
                                  "lengths 0-8, two letters",
                                  "300-byte sequences differing in the last byte",
                                  "300-byte sequences, lengths 290-300",
                                  "in order", "in order but the last",
                                  "copies", "late differences", "late zero and 0xFF bytes"])
def test_inputs_that_break_naive_sorts(case):
    args = naive_sort_breakers(case)
    order = span_permutation(*args)
    keys = byte_keys(*args)
    assert sorted(order.tolist()) == list(range(len(keys)))
    assert [keys[i] for i in order] == sorted(keys)


def test_threads_get_the_serial_results():
    args = hard_set(3, 20000)
    serial = span_permutation(*args)
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: span_permutation(*args), range(16)))
    assert all(np.array_equal(r, serial) for r in results)


@pytest.mark.parametrize("vector", ["ri", "st", "en"])
def test_a_racing_writer_cannot_make_it_read_outside_src(vector):
    race_in_loop("from quorvane.vantix.span_permutation import span_permutation",
                 "span_permutation(src, ri, st, en)", vector)


def test_a_racing_writer_cannot_make_it_read_ranges_over_a_reversed_src():
    race_empty_to_non_empty("from quorvane.vantix.span_permutation import span_permutation",
                            "span_permutation(src, ri, st, en)")


def test_lengths_past_32_bits_sort_by_the_comparison(tmp_path):
    # A row of 2^33 columns, mapped from a sparse file: only the first bytes are ever read.
    path = tmp_path / "wide"
    with open(path, "wb") as f:
        f.truncate(2**33)
    src = np.memmap(path, np.uint8, "r", shape=(1, 2**33))
    order = span_permutation(src, np.zeros(3, np.intp), np.array([0, 0, 1]), np.array([3, 1, 3]))
    assert order.tolist() == [1, 2, 0]     # 00, 00 00, 00 00 00
    del src


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer runtime needs more address space than the limit")
def test_running_out_of_memory_is_memory_error(subpython):
    # The result (8 bytes per sequence) fits under the address-space limit, the sort's own
    # copy (24 bytes per sequence) does not (NumPy's MemoryError would carry a message);
    # zero-stride index vectors take no memory.
    proc = subpython("""
        import resource, sys, traceback
        import numpy as np
        from numpy.lib.stride_tricks import as_strided
        from quorvane.vantix.span_permutation import span_permutation
        src = np.zeros((1, 4), np.uint8)
        n = 2**26
        zeros = as_strided(np.zeros(1, np.intp), shape=(n,), strides=(0,))
        ends = as_strided(np.ones(1, np.intp), shape=(n,), strides=(0,))
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + 8 * n + 2**28, resource.RLIM_INFINITY))
        counts = [sys.getrefcount(a) for a in (src, zeros, ends)]
        try:
            span_permutation(src, zeros, zeros, ends)
        except MemoryError as e:
            print(repr(e), traceback.extract_tb(e.__traceback__)[-1].name)
        assert counts == [sys.getrefcount(a) for a in (src, zeros, ends)]
        print(span_permutation(src, zeros[:3], zeros[:3], ends[:3]).tolist())
    """)
    assert proc.stdout.splitlines() == [
        "MemoryError() quorvane.vantix.span_permutation.span_permutation", "[0, 1, 2]"]


# A comparison published in span_order's place before span_permutation is imported: a function
# of span_order's signature made with ctypes, in a capsule of the right name.
REPLACED_CAPSULE = """
    import ctypes
    import sys
    import numpy as np
    sys.path.insert(0, HERE)
    from span_cases import SPAN_ORDER_SIGNATURE as SIGNATURE, capsule_api
    from quorvane.vantix import span_order as so
    api = capsule_api()
    original = so.__zmk_capi__["span_order"]
    contexts = []

    @ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_int64),
                      ctypes.POINTER(ctypes.c_int64), ctypes.py_object)
    def descending(a, b, ctx):
        contexts.append(type(ctx).__name__)
        return (a[0] < b[0]) - (a[0] > b[0])   # by sequence number, descending

    if CASE == "span_order's function in a new capsule":
        fn = api.PyCapsule_GetPointer(original, SIGNATURE)
    else:
        fn = ctypes.cast(descending, ctypes.c_void_p)
    capsule = api.PyCapsule_New(fn, SIGNATURE, None)
    if CASE == "another function with span_order's capsule context":
        api.PyCapsule_SetContext(capsule, api.PyCapsule_GetContext(original))
    so.__zmk_capi__["span_order"] = capsule

    from quorvane.vantix.span_permutation import span_permutation
    from quorvane.vantix.distinct_spans import distinct_spans
    src = np.frombuffer(b"banana", np.uint8).reshape(1, 6)
    # "an", "b", "an", "a", "" from the one row
    args = (src, np.zeros(5, np.intp), np.array([1, 0, 3, 5, 2]), np.array([3, 1, 5, 6, 2]))
    order = span_permutation(*args).tolist()
    unique, inverse = distinct_spans(*args)
    print(order, [bytes(r).rstrip(b"\\0").decode() for r in unique], inverse.tolist(),
          sorted(set(contexts)))
"""


@pytest.mark.parametrize("case, expected", [
    # the sort order by bytes, from qsort_r with span_order's comparison
    ("span_order's function in a new capsule",
     "[4, 3, 0, 2, 1] ['', 'a', 'an', 'b'] [2, 3, 2, 1, 0] []"),
    # the foreign comparison decides: no byte is compared, no two sequences are equal
    ("a comparison of its own",
     "[4, 3, 2, 1, 0] ['', 'a', 'an', 'b', 'an'] [4, 3, 2, 1, 0] ['byte_ranges_context']"),
    ("another function with span_order's capsule context",
     "[4, 3, 2, 1, 0] ['', 'a', 'an', 'b', 'an'] [4, 3, 2, 1, 0] ['byte_ranges_context']"),
])
def test_a_comparison_bound_in_span_orders_place_is_called(subpython, case, expected):
    proc = subpython(f"CASE = {case!r}\nHERE = {HERE!r}\n" + textwrap.dedent(REPLACED_CAPSULE))
    assert proc.stdout.strip() == expected
