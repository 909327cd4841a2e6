import gc
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import quorvane.vantix.distinct_spans as module
from quorvane.vantix.distinct_spans import distinct_spans

from span_cases import (GUARDED_SRC, byte_set, entries, guard_page_outcome, hard_set, ix,
                        race_empty_to_non_empty, race_in_loop, results_in_subprocess)
from test_span_permutation import repeated_runs

ENTRY = ("quorvane.vantix.distinct_spans.distinct_spans", "quorvane/vantix/distinct_spans")


def reference(src, src_indices, starts, ends):
    """distinct_spans on bytes objects: (rows as bytes, inverse as a list). Python orders bytes
    as the byte-range comparison does: unsigned bytes, a proper prefix first."""
    src = np.asarray(src, np.uint8)
    cols = src.shape[1]
    seqs = [bytes(src[src_indices[k], starts[k]:ends[k]]) for k in range(len(src_indices))]
    distinct = sorted(set(seqs))
    row = {s: r for r, s in enumerate(distinct)}
    return [s.ljust(cols, b"\0") for s in distinct], [row[s] for s in seqs]


def check(result, expected, cols):
    unique, inverse = result
    assert unique.dtype == np.uint8 and unique.flags.c_contiguous
    assert unique.shape == (len(expected[0]), cols)
    assert inverse.dtype == np.intp and inverse.shape == (len(expected[1]),)
    assert [bytes(r) for r in unique] == expected[0]
    assert inverse.tolist() == expected[1]


def from_bytes(*seqs, cols=None):
    """A byte-range set holding the given sequences, one per row, each placed after a filler."""
    cols = cols if cols is not None else max(map(len, seqs), default=0) + 2
    src = np.full((len(seqs), cols), 0x5A, np.uint8)
    starts = []
    for k, s in enumerate(seqs):
        start = (k % 3) if len(s) + 2 <= cols else 0
        src[k, start:start + len(s)] = list(s)
        starts.append(start)
    starts = np.array(starts, np.intp)
    return src, np.arange(len(seqs), dtype=np.intp), starts, starts + [len(s) for s in seqs]


@pytest.mark.parametrize("seqs, rows, inverse", [
    ([b"abc"], [b"abc"], [0]),
    ([b"xy", b"xy", b"xy"], [b"xy"], [0, 0, 0]),
    ([b"", b"q", b""], [b"", b"q"], [0, 1, 0]),
    ([b"ab", b"ab\0"], [b"ab", b"ab\0"], [0, 1]),
    ([b"b", b"ab", b"a"], [b"a", b"ab", b"b"], [2, 1, 0]),
    ([b"\x80", b"\x7f"], [b"\x7f", b"\x80"], [1, 0]),
    ([b"az", b"b"], [b"az", b"b"], [0, 1]),
], ids=["one", "all equal", "empty sequences first", "trailing zero byte", "ascending order",
        "unsigned bytes", "first difference before length"])
def test_edge_cases(seqs, rows, inverse):
    src, idx, starts, ends = from_bytes(*seqs)
    cols = src.shape[1]
    check(distinct_spans(src, idx, starts, ends), ([r.ljust(cols, b"\0") for r in rows], inverse),
          cols)


def test_zero_columns_and_no_sequences():
    src = np.zeros((3, 0), np.uint8)
    check(distinct_spans(src, ix(0, 2), ix(0, 0), ix(0, 0)), ([b""], [0, 0]), 0)
    # No sequences: no row, an empty inverse; the other vectors are not read.
    check(distinct_spans(np.zeros((2, 5), np.uint8), ix(), None, None), ([], []), 5)
    check(distinct_spans(None, None, None, None), ([], []), 0)


def random_set(rng, n, n_rows=50, n_cols=40):
    """Many repeats: short random words written into random places of random rows."""
    words = [bytes(rng.integers(0, 4, rng.integers(0, 6)).astype(np.uint8)) for _ in range(12)]
    src = rng.integers(0, 4, (n_rows, n_cols), dtype=np.uint8)
    idx = rng.integers(0, n_rows, n).astype(np.intp)
    starts = rng.integers(0, n_cols - 6, n).astype(np.intp)
    ends = starts.copy()
    for k in range(n):
        w = words[rng.integers(len(words))]
        src[idx[k], starts[k]:starts[k] + len(w)] = list(w)
        ends[k] = starts[k] + len(w)
    return src, idx, starts, ends


def variant(name, src, idx, starts, ends):
    if name == "read-only":
        for a in (src, idx, starts, ends):
            a.flags.writeable = False
    elif name == "strided index vectors and longer starts, ends":
        idx = np.repeat(idx, 2)[::2]
        starts = np.repeat(np.r_[starts, -5], 3)[::3]
        ends = np.repeat(np.r_[ends, 10**9], 3)[::3]
    elif name == "src rows with a step, reversed":
        wide = np.zeros((src.shape[0] * 2, src.shape[1] + 3), np.uint8)
        wide[::2, 3:][::-1] = src
        src = wide[::-2, 3:]
    elif name == "bool src":
        src = src > 1
    return src, idx, starts, ends


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("name", ["plain", "read-only", "strided index vectors and longer starts, ends",
                                  "src rows with a step, reversed", "bool src"])
def test_matches_reference(seed, name):
    rng = np.random.default_rng(seed)
    src, idx, starts, ends = variant(name, *random_set(rng, 500))
    expected = reference(src, idx, starts, ends)
    result = distinct_spans(src=src, src_indices=idx, starts=starts, ends=ends)
    check(result, expected, src.shape[1])


@pytest.mark.parametrize("n", [1, 31, 1000, 20000])   # 20000: the lock is released
@pytest.mark.parametrize("variant", ["plain", "strided", "read-only"])
def test_matches_reference_on_hard_sets(n, variant):
    src, idx, starts, ends = hard_set(n + 1, n, variant)
    check(distinct_spans(src, idx, starts, ends), reference(src, idx, starts, ends), src.shape[1])


@pytest.mark.parametrize("case", ["copies", "late differences", "late zero and 0xFF bytes"])
@pytest.mark.parametrize("presorted", [False, True], ids=["shuffled", "presorted"])
def test_matches_reference_on_repeated_runs(case, presorted):
    seqs = repeated_runs(case)
    src, idx, starts, ends = byte_set(*(sorted(seqs) if presorted else seqs))
    check(distinct_spans(src, idx, starts, ends), reference(src, idx, starts, ends), src.shape[1])


K = b"kkkkkkkkkkkk"
K32 = (K * 3)[:32]


@pytest.mark.parametrize("seqs, changes", [
    ([K + b"b", K + b"a", K + b"a"], {2: K + b"b"}),
    ([K + b"b", K + b"a", K + b"a"], {2: b"j" + K[1:] + b"a"}),
    *[([K32, K32, b"a"], {1: K32[:at] + b"j" + K32[at + 1:]}) for at in (0, 9, 20, 31)],
    # as many rows, but row 1 now holds a shorter value than was first copied there
    ([K + b"bbbb", K + b"d", K + b"aaaa", K + b"c", K + b"d"], {0: K + b"aaaa", 4: K + b"e"}),
], ids=["a copy becomes the next value", "a copy changes in its first byte",
        *[f"a copy of 32 bytes changes in byte {at}" for at in (0, 9, 20, 31)],
        "a value joins the one before, a copy splits off"])
def test_bytes_changed_after_the_neighbours_were_told_apart(monkeypatch, seqs, changes):
    # np.zeros rewrites sequences once the sorted neighbours are told apart by their summaries
    # (as they are for an order other than 0, 1, 2, ...): filling the rows finds a copy that
    # differs from its row, and the neighbours are then compared by their bytes as they are
    # now (the rows in a new array when their number differs).
    src, idx, starts, ends = from_bytes(*seqs)
    orders, shapes = [], []
    span_permutation = module.span_permutation

    def recorded(*args):
        orders.append(span_permutation(*args).copy())
        return orders[-1]

    class Numpy:
        def __getattr__(self, name):
            return getattr(np, name)

        def zeros(self, shape, dtype):
            if not shapes:
                for k, value in changes.items():
                    src[k, starts[k]:ends[k]] = list(value)
            shapes.append(shape)
            return np.zeros(shape, dtype)

    monkeypatch.setattr(module, "span_permutation", recorded)
    monkeypatch.setattr(module, "np", Numpy())
    result = distinct_spans(src, idx, starts, ends)
    assert orders[0].tolist() != list(range(len(seqs)))
    # the rows of equal neighbours in the order used, by the bytes after the change
    cols = src.shape[1]
    now = [bytes(src[r, s:e]) for r, s, e in zip(idx, starts, ends)]
    rows, inverse = [], [0] * len(seqs)
    for j, k in enumerate(orders[0]):
        if j == 0 or now[k] != now[orders[0][j - 1]]:
            rows.append(now[k].ljust(cols, b"\0"))
        inverse[k] = len(rows) - 1
    check(result, (rows, inverse), cols)
    before = len(set(seqs))
    assert shapes == [(before, cols)] + ([(len(rows), cols)] if len(rows) != before else [])


def test_threads_get_the_serial_results():
    args = hard_set(4, 20000)
    unique, inverse = distinct_spans(*args)
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: distinct_spans(*args), range(16)))
    assert all(np.array_equal(u, unique) and np.array_equal(i, inverse) for u, i in results)


@pytest.mark.parametrize("vector", ["ri", "st", "en", "order"])
def test_a_racing_writer_cannot_make_it_read_or_write_outside(vector):
    # "order": the sort order comes from a span_permutation that hands out one shared array.
    race_in_loop("import quorvane.vantix.distinct_spans as m", "m.distinct_spans(src, ri, st, en)",
                 vector, before="""
                     order = m.span_permutation(src, ri, st, en)
                     m.span_permutation = lambda *args: order
                 """ if vector == "order" else "")


def test_a_racing_writer_cannot_make_it_read_ranges_over_a_reversed_src():
    # The ranges are empty when they are first tested; the writer may make them non-empty
    # before the sort or the summaries read them.
    race_empty_to_non_empty("from quorvane.vantix.distinct_spans import distinct_spans",
                            "distinct_spans(src, ri, st, en)")


@pytest.mark.parametrize("src", list(GUARDED_SRC))
@pytest.mark.parametrize("ends", ["widths", "zeros"], ids=["whole rows", "empty ranges"])
def test_columns_not_a_byte_apart_are_refused_before_a_byte_is_read(src, ends):
    _, stride, (rows, cols) = GUARDED_SRC[src]
    got = guard_page_outcome("from quorvane.vantix.distinct_spans import distinct_spans",
                             f"[a.tolist() for a in distinct_spans(src, rows, zeros, {ends})]",
                             src)
    assert got == (repr([[[0] * cols], [0] * rows]) if ends == "zeros" else
                   "ValueError: src must be contiguous along axis 1 "
                   f"(column stride {stride} bytes)")


def test_span_permutation_is_looked_up_at_every_call(monkeypatch):
    import builtins

    from quorvane.vantix.span_permutation import span_permutation
    assert module.span_permutation is span_permutation
    src, idx, starts, ends = from_bytes(b"b", b"a", b"b")
    seen = []

    def spy(*args):
        seen.append([None if a is None else (type(a).__name__, a.base is b, a.ndim)
                     for a, b in zip(args, (src, idx, starts, ends))])
        return span_permutation(*args)

    monkeypatch.setattr(module, "span_permutation", spy)
    check(distinct_spans(src, idx, starts, ends), ([b"a\0\0", b"b\0\0"], [1, 0, 1]), 3)
    assert seen == [[("array_view", True, 2), ("array_view", True, 1), ("array_view", True, 1),
                     ("array_view", True, 1)]]
    distinct_spans(src, ix(), None, None)
    assert seen[-1][2:] == [None, None]
    # Missing from the module globals: the builtins are searched, then NameError.
    monkeypatch.delattr(module, "span_permutation")
    monkeypatch.setattr(builtins, "span_permutation", spy, raising=False)
    distinct_spans(src, idx, starts, ends)
    assert len(seen) == 3
    monkeypatch.delattr(builtins, "span_permutation")
    with pytest.raises(NameError, match="^name 'span_permutation' is not defined$"):
        distinct_spans(src, idx, starts, ends)


def test_np_is_looked_up_at_every_call(monkeypatch):
    looked_up = []

    class Proxy:
        def __getattr__(self, name):
            looked_up.append(name)
            return getattr(np, name)

    monkeypatch.setattr(module, "np", Proxy())
    distinct_spans(*from_bytes(b"a", b"b"))
    assert looked_up == ["empty", "empty", "intp", "zeros", "uint8"]


# Bad input: (case, call as an expression, exception, message). src is 3 x 4 bytes,
# i = [0, 1]; `returns(x)` rebinds span_permutation to a function returning x.
ERRORS = [
    ("keywords leave a parameter unbound", "distinct_spans(src=src, starts=i)", TypeError,
     "distinct_spans() takes exactly 4 positional arguments (1 given)"),
    ("float src", "distinct_spans(src.astype(np.float32), i, i, i)", ValueError,
     "Buffer dtype mismatch, expected 'const uint8_t' but got 'float'"),
    ("1-D src", "distinct_spans(np.zeros(4, np.uint8), i, i, i)", ValueError,
     "Buffer has wrong number of dimensions (expected 2, got 1)"),
    ("int32 index vector", "distinct_spans(src, i, i.astype(np.int32), i)", ValueError,
     "Buffer dtype mismatch, expected 'const intp_t' but got 'int'"),
    ("short starts", "distinct_spans(src, i, i[:1], i)", ValueError,
     "starts and ends must hold at least as many items as src_indices (2), got 1 and 2"),
    ("None ends", "distinct_spans(src, i, i, None)", ValueError,
     "starts and ends must hold at least as many items as src_indices (2), got 2 and 0"),
    ("None src", "distinct_spans(None, i, i, i)", IndexError,
     "src_indices[0] = 0 is out of bounds for src with 0 rows"),
    ("negative row index", "distinct_spans(src, ix(0, -1), i, i)", IndexError,
     "src_indices[1] = -1 is out of bounds for src with 3 rows"),
    ("row index past the end", "distinct_spans(src, ix(3, 0), i, i)", IndexError,
     "src_indices[0] = 3 is out of bounds for src with 3 rows"),
    ("starts after ends", "distinct_spans(src, i, ix(0, 2), ix(1, 1))", ValueError,
     "starts[1] = 2 is greater than ends[1] = 1"),
    ("negative start", "distinct_spans(src, i, ix(-2, 0), ix(1, 1))", IndexError,
     "columns -2 to 1 of sequence 0 are out of bounds for src with 4 columns"),
    ("end past the columns", "distinct_spans(src, i, ix(0, 1), ix(1, 5))", IndexError,
     "columns 1 to 5 of sequence 1 are out of bounds for src with 4 columns"),
    ("column stride", "distinct_spans(np.zeros((3, 8), np.uint8)[:, ::2], i, i, i + 1)", ValueError,
     "src must be contiguous along axis 1 (column stride 2 bytes)"),
    ("order out of range", "returns(ix(0, 2))", ValueError,
     "span_permutation did not return a permutation of the 2 sequence numbers"),
    ("order with a repeat", "returns(ix(1, 1))", ValueError,
     "span_permutation did not return a permutation of the 2 sequence numbers"),
    ("order too short", "returns(ix(1))", ValueError,
     "span_permutation returned 1 sequence numbers for 2 sequences"),
    ("order of int32", "returns(ix(1, 0).astype(np.int32))", ValueError,
     "Buffer dtype mismatch, expected 'intp_t' but got 'int'"),
    ("order read-only", "returns(readonly(ix(1, 0)))", ValueError, "buffer source array is read-only"),
    ("span_permutation moves a row index out of src after sorting", "mutates(i, 1, 99)", IndexError,
     "src_indices[1] = 99 is out of bounds for src with 3 rows"),
    ("span_permutation raises", "returns(None, raises=KeyError('x'))", KeyError, "'x'"),
]


def run_error_cases():
    """Runs every case of ERRORS; returns {case: [type, message, entry names, reference counts
    unchanged]}."""
    from quorvane.vantix.span_permutation import span_permutation

    def readonly(a):
        a.flags.writeable = False
        return a

    out = {}
    for case, call, *_ in ERRORS:
        src = np.arange(12, dtype=np.uint8).reshape(3, 4)
        i = ix(0, 1)

        def returns(order, raises=None):
            def fake(*args):
                if raises is not None:
                    raise raises
                return order
            module.span_permutation = fake
            return distinct_spans(src, i, i, i + 1)

        def mutates(vector, at, value):
            def fake(*args):
                order = span_permutation(*args)
                vector[at] = value
                return order
            module.span_permutation = fake
            return distinct_spans(src, i, i, i + 1)

        scope = {"distinct_spans": distinct_spans, "np": np, "ix": ix, "src": src, "i": i,
                 "returns": returns, "mutates": mutates, "readonly": readonly}
        counts = [sys.getrefcount(src), sys.getrefcount(i)]
        try:
            eval(call, scope)
            result = ["no error", "", []]
        except Exception as exc:
            result = [type(exc).__name__, str(exc), [n for n, _ in entries(exc)]]
        finally:
            module.span_permutation = span_permutation
        # The exception is gone (with the cycle through a raising fake's frame): every buffer
        # taken by the call must have been released.
        gc.collect()
        out[case] = result + [counts == [sys.getrefcount(src), sys.getrefcount(i)]]
    return out


@pytest.fixture(scope="module")
def error_results():
    # Out-of-bounds cases could crash a faulty build: all cases run in one subprocess.
    return results_in_subprocess("test_distinct_spans", "run_error_cases")


@pytest.mark.parametrize("case, call, exc, message", ERRORS, ids=[e[0] for e in ERRORS])
def test_errors(error_results, case, call, exc, message):
    name, text, names, refcounts_unchanged = error_results[case]
    assert (name, text) == (exc.__name__, message)
    assert ENTRY[0] in names
    assert refcounts_unchanged


def test_traceback_entry_names_the_module_file():
    with pytest.raises(IndexError) as info:
        distinct_spans(np.zeros((1, 1), np.uint8), ix(1), ix(0), ix(0))
    assert entries(info.value)[-1] == ENTRY


def test_function_face():
    assert distinct_spans.__name__ == distinct_spans.__qualname__ == "distinct_spans"
    assert distinct_spans.__module__ == "quorvane.vantix.distinct_spans"
    doc = distinct_spans.__doc__.splitlines()
    assert doc[0] == ("distinct_spans(const uint8_t[:, :] src, const intp_t[:] src_indices, "
                      "const intp_t[:] starts, const intp_t[:] ends)")
    assert doc[1] == "" and doc[-1].startswith(":return:")
    assert module.np is np


def test_import_loads_span_order_and_span_permutation(subpython):
    proc = subpython("""
        import sys
        import quorvane.vantix.distinct_spans as m
        import quorvane.vantix.span_permutation as p
        print("quorvane.vantix.span_order" in sys.modules, m.span_permutation is p.span_permutation)
    """)
    assert proc.stdout.split() == ["True", "True"]
