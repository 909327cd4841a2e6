import json
import sys

import numpy as np
import pytest

from quorvane.vantix.span_gather import span_gather

from race import race
from span_cases import GUARDED_SRC, HERE, entries, guard_page_outcome, ix, results_in_subprocess

ENTRY = ("quorvane.vantix.span_gather.span_gather", "quorvane/vantix/span_gather")


def reference(src, dest, src_indices, starts, ends):
    """span_gather on bytes objects: what dest must hold afterwards (as bytes rows)."""
    rows = [bytearray(bytes(r)) for r in np.asarray(dest, np.uint8)]
    src_rows = [bytes(r) for r in np.asarray(src, np.uint8)]
    for i in range(len(starts)):
        piece = src_rows[src_indices[i]][starts[i]:ends[i]]
        rows[i][:len(piece)] = piece
    return [bytes(r) for r in rows]


def rows_of(a):
    return [bytes(r) for r in np.asarray(a, np.uint8)]


def test_copies_left_aligned_and_leaves_the_rest():
    src = np.array([[0x41, 0x42, 0x43, 0x44], [0x45, 0x46, 0x47, 0x48]], np.uint8)
    dest = np.full((3, 3), 0x2E, np.uint8)
    assert span_gather(src, dest, ix(1, 0, 1), ix(1, 0, 2), ix(3, 1, 2)) is None
    # Range 2 is empty: row 2 stays as it was, like the row beyond the ranges would.
    assert rows_of(dest) == [b"FG.", b"A..", b"..."]


def layouts(rng, n_rows, n_cols, n):
    """(src, dest, src_indices, starts, ends) in the layouts the function must accept."""
    src = rng.integers(0, 256, (n_rows, n_cols), dtype=np.uint8)
    idx = rng.integers(0, n_rows, n).astype(np.intp)
    a = rng.integers(0, n_cols + 1, n)
    b = rng.integers(0, n_cols + 1, n)
    starts, ends = np.minimum(a, b).astype(np.intp), np.maximum(a, b).astype(np.intp)
    dest = rng.integers(0, 256, (n + 3, n_cols), dtype=np.uint8)
    ro = src.copy()
    ro.flags.writeable = False
    wide = np.zeros((n_rows * 2, n_cols + 5), np.uint8)
    wide[::2, 2:n_cols + 2] = src
    return {
        "plain": (src, dest, idx, starts, ends),
        "read-only src, keywords": (ro, dest, idx, starts, ends),
        "strided index vectors": (src, dest, np.repeat(idx, 3)[::3], np.repeat(starts, 2)[::2],
                                  np.repeat(ends, 2)[::2]),
        "src rows taken with a step, inside a wider array": (wide[::2, 2:n_cols + 2], dest, idx,
                                                             starts, ends),
        "reversed rows": (src[::-1], dest[::-1], idx, starts, ends),
        "longer src_indices and ends": (src, dest, np.r_[idx, -7], starts, np.r_[ends, 10**6]),
        "bool arrays": (src > 127, (dest > 127), idx, starts, ends),
    }


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("layout", ["plain", "read-only src, keywords", "strided index vectors",
                                    "src rows taken with a step, inside a wider array",
                                    "reversed rows", "longer src_indices and ends", "bool arrays"])
def test_matches_reference(seed, layout):
    rng = np.random.default_rng(seed)
    src, dest, idx, starts, ends = layouts(rng, 7, 12, 40)[layout]
    expected = reference(src, dest, idx, starts, ends)
    if "keywords" in layout:
        span_gather(ends=ends, dest=dest, src=src, starts=starts, src_indices=idx)
    else:
        span_gather(src, dest, idx, starts, ends)
    assert rows_of(dest) == expected


@pytest.mark.parametrize("dest_shares_src", [False, True],
                         ids=["separate dest", "dest overlapping src"])
def test_every_length_at_every_column(dest_shares_src):
    # Short ranges are copied with fixed-width moves chosen by length: every length from 0 to
    # past 32, from every column, out of the first row (which starts the buffer) and the last
    # (which ends it), into rows whose bytes past the range must survive. The last range is
    # a whole row, so it also writes the last byte of dest.
    width = 40
    cases = [(row, start, n) for n in range(width + 1) for start in range(width - n + 1)
             for row in (0, 1)]
    cases.remove((1, 0, width))
    cases.append((1, 0, width))
    rows, starts, lengths = (np.array(c, np.intp) for c in zip(*cases))
    rng = np.random.default_rng(5)
    if dest_shares_src:
        # dest row 0 is src row 1: ranges copied early overwrite what later ones read.
        buf = rng.integers(0, 256, (len(cases) + 1, width), dtype=np.uint8)
        src, dest = buf[:2], buf[1:]
    else:
        src = rng.integers(0, 256, (2, width), dtype=np.uint8)
        dest = rng.integers(0, 256, (len(cases), width), dtype=np.uint8)
    expected = reference(src.copy(), dest.copy(), rows, starts, starts + lengths)
    span_gather(src, dest, rows, starts, starts + lengths)
    assert rows_of(dest) == expected


@pytest.mark.parametrize("starts", [ix(), None], ids=["empty", "None"])
def test_no_ranges_writes_nothing(starts):
    src = np.arange(8, dtype=np.uint8).reshape(2, 4)
    dest = np.full((2, 4), 9, np.uint8)
    assert span_gather(src, dest, None, starts, None) is None
    assert (dest == 9).all()


def test_arrays_without_rows_pass_the_subarrays_check():
    # Zero rows: the first row is not looked at, even of a column-strided array.
    src = np.zeros((0, 8), np.uint8)[:, ::2]
    dest = np.zeros((0, 8), np.uint8)[:, ::2]
    assert span_gather(src, dest, ix(), ix(), ix()) is None


class Overlap:
    """dest sharing memory with an input; the result must be as if all input was read first."""

    @staticmethod
    def dest_is_src():
        buf = np.arange(40, dtype=np.uint8).reshape(5, 8)
        return buf, buf, ix(4, 3, 2, 1, 0), ix(0, 1, 2, 3, 4), ix(8, 7, 6, 5, 8)

    @staticmethod
    def dest_is_src_shifted_by_a_row():
        buf = np.arange(48, dtype=np.uint8).reshape(6, 8)
        return buf[1:], buf[:5], ix(4, 3, 2, 1, 0), ix(0, 0, 0, 0, 0), ix(8, 8, 8, 8, 8)

    @staticmethod
    def dest_holds_the_index_vectors():
        # The bounds of range i live in row 3 - i of dest: the first copies overwrite the
        # bounds of the last ranges.
        dest = np.zeros((4, 16), np.uint8)
        words = dest.view(np.intp)
        starts, ends = words[::-1, 0], words[::-1, 1]
        starts[:] = 0
        ends[:] = 16
        src = np.full((2, 16), 0xAB, np.uint8)
        return src, dest, ix(0, 1, 0, 1), starts, ends


@pytest.mark.parametrize("case", ["dest_is_src", "dest_is_src_shifted_by_a_row",
                                  "dest_holds_the_index_vectors"])
def test_overlapping_dest_reads_all_input_first(case, subpython):
    # A faulty build could read or write out of bounds here: run it in a subprocess.
    proc = subpython(f"""
        import sys, json
        sys.path.insert(0, {HERE!r})
        from test_span_gather import Overlap, reference, rows_of
        src, dest, idx, starts, ends = Overlap.{case}()
        expected = reference(src.copy(), dest.copy(), idx.copy(), starts.copy(), ends.copy())
        from quorvane.vantix.span_gather import span_gather
        span_gather(src, dest, idx, starts, ends)
        print(json.dumps(rows_of(dest) == expected))
    """)
    assert json.loads(proc.stdout) is True


@pytest.mark.parametrize("src", list(GUARDED_SRC))
def test_columns_not_a_byte_apart_are_refused_before_a_byte_is_read(src):
    # The bytes of src end at a page without access: a copy of a range read forward from its
    # first byte would fault.
    got = guard_page_outcome("from quorvane.vantix.span_gather import span_gather",
                             "span_gather(src, np.zeros(src.shape, np.uint8), rows, zeros, widths)",
                             src)
    assert got == "ValueError: Subarrays must be C-contiguous"


# Bad input: (case, call arguments as an expression over src, dest and the vectors i, i32,
# exception, message, whether the error carries this function's traceback entry).
# src is 3 x 4 bytes, dest 2 x 3 bytes (filled with 7); i = [0, 1].
ERRORS = [
    ("keywords leave a parameter unbound", "(src=src, starts=i)", TypeError,
     "span_gather() takes exactly 5 positional arguments (1 given)", True),
    ("index vector of int32", "(src, dest, i, i32, i)", ValueError,
     "Buffer dtype mismatch, expected 'const intp_t' but got 'int'", True),
    ("2-D index vector, checked before src", "([1], dest, i, i, i.reshape(1, 2))", ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)", True),
    ("src a list", "([[1]], dest, i, i, i)", TypeError,
     "Argument 'src' has incorrect type (expected numpy.ndarray, got list)", False),
    ("dest a list", "(src, [[1]], i, i, i)", TypeError,
     "Argument 'dest' has incorrect type (expected numpy.ndarray, got list)", False),
    ("src None", "(None, dest, i, i, i)", TypeError,
     "Argument 'src' must be a numpy.ndarray, not None", True),
    ("dest None", "(src, None, i, i, i)", TypeError,
     "Argument 'dest' must be a numpy.ndarray, not None", True),
    ("0-d src", "(np.array(5, np.uint8), dest, i, i, i)", ValueError,
     "Buffer has wrong number of dimensions (expected 2, got 0)", True),
    ("src rows not contiguous, tested before dest", "(np.zeros((3, 8), np.uint8)[:, ::2], None, i, i, i)",
     ValueError, "Subarrays must be C-contiguous", True),
    ("dest rows not contiguous", "(src, np.zeros((2, 6), np.uint8)[:, ::2], i, i, i)", ValueError,
     "Subarrays must be C-contiguous", True),
    ("1-D src", "(np.zeros(4, np.uint8), dest, i, i, i)", ValueError,
     "Buffer has wrong number of dimensions (expected 2, got 1)", True),
    ("read-only dest", "(src, ro_dest, i, i, i)", ValueError, "buffer source array is read-only", True),
    ("float src", "(src.astype(np.float32), dest, i, i, i)", ValueError,
     "Buffer dtype mismatch, expected 'const uint8_t' but got 'float'", True),
    ("short src_indices", "(src, dest, i[:1], i, i + 1)", ValueError,
     "src_indices and ends must hold at least as many items as starts (2), got 1 and 2", True),
    ("short ends", "(src, dest, i, i, ix(1))", ValueError,
     "src_indices and ends must hold at least as many items as starts (2), got 2 and 1", True),
    ("dest with fewer rows than ranges", "(src, dest, ix(0, 1, 2), ix(0, 0, 0), ix(1, 1, 1))",
     ValueError, "dest must have at least as many rows as there are ranges (3), got 2", True),
    ("negative row index", "(src, dest, ix(0, -1), i, i + 1)", IndexError,
     "src_indices[1] = -1 is out of bounds for src with 3 rows", True),
    ("row index past the end", "(src, dest, ix(3, 0), i, i + 1)", IndexError,
     "src_indices[0] = 3 is out of bounds for src with 3 rows", True),
    ("starts after ends", "(src, dest, i, ix(0, 2), ix(1, 1))", ValueError,
     "starts[1] = 2 is greater than ends[1] = 1", True),
    ("negative start", "(src, dest, i, ix(-1, 0), ix(1, 1))", IndexError,
     "columns -1 to 1 of range 0 are out of bounds for src with 4 columns", True),
    ("end past the columns", "(src, dest, i, ix(0, 2), ix(1, 5))", IndexError,
     "columns 2 to 5 of range 1 are out of bounds for src with 4 columns", True),
    ("range wider than dest", "(src, dest, i, ix(0, 0), ix(1, 4))", ValueError,
     "range 1 has 4 bytes, more than the 3 columns of dest", True),
    ("src column stride, one column", "(np.zeros((3, 8), np.uint8)[:, ::8], dest, i, ix(0, 0), ix(0, 1))",
     ValueError, "src must be contiguous along axis 1 (column stride 8 bytes)", True),
    ("dest column stride, one column", "(src, np.zeros((2, 8), np.uint8)[:, ::8], i, ix(0, 0), ix(0, 1))",
     ValueError, "dest must be contiguous along axis 1 (column stride 8 bytes)", True),
]


def run_error_cases():
    """Runs every case of ERRORS; returns {case: [type, message, entry names, dest unchanged,
    reference counts unchanged]}."""
    ix_ = ix
    out = {}
    for case, call, *_ in ERRORS:
        src = np.arange(12, dtype=np.uint8).reshape(3, 4)
        dest = np.full((2, 3), 7, np.uint8)
        ro_dest = dest.copy()
        ro_dest.flags.writeable = False
        i = ix_(0, 1)
        i32 = i.astype(np.int32)
        scope = {"span_gather": span_gather, "np": np, "ix": ix_, "src": src, "dest": dest,
                 "ro_dest": ro_dest, "i": i, "i32": i32}
        counts = [sys.getrefcount(a) for a in (src, dest, i, i32)]
        try:
            eval("span_gather" + call, scope)
            result = ["no error", "", []]
        except Exception as exc:
            result = [type(exc).__name__, str(exc), [n for n, _ in entries(exc)]]
        # The exception is gone: every buffer taken by the call must have been released.
        after = [sys.getrefcount(a) for a in (src, dest, i, i32)]
        out[case] = result + [bool((dest == 7).all()), counts == after]
    return out


@pytest.fixture(scope="module")
def error_results():
    # Out-of-bounds cases could crash a faulty build: all cases run in one subprocess.
    return results_in_subprocess("test_span_gather", "run_error_cases")


@pytest.mark.parametrize("case, call, exc, message, has_entry", ERRORS, ids=[e[0] for e in ERRORS])
def test_errors(error_results, case, call, exc, message, has_entry):
    name, text, names, dest_unchanged, refcounts_unchanged = error_results[case]
    assert (name, text) == (exc.__name__, message)
    assert (ENTRY[0] in names) == has_entry
    assert dest_unchanged and refcounts_unchanged


def test_traceback_entry_names_the_module_file():
    with pytest.raises(IndexError) as info:
        span_gather(np.zeros((1, 1), np.uint8), np.zeros((1, 1), np.uint8), ix(1), ix(0), ix(0))
    assert entries(info.value)[-1] == ENTRY


def test_function_face():
    assert span_gather.__name__ == span_gather.__qualname__ == "span_gather"
    assert span_gather.__module__ == "quorvane.vantix.span_gather"
    doc = span_gather.__doc__.splitlines()
    assert doc[0] == ("span_gather(ndarray src, ndarray dest, const intp_t[:] src_indices, "
                      "const intp_t[:] starts, const intp_t[:] ends)")
    assert doc[1] == "" and '"left aligned"' in doc[-1]
    import quorvane.vantix.span_gather as module
    assert module.np is np


# A writer that needs no interpreter lock: one long NumPy copy into a destination of stride 0
# flips a single entry of an index vector between two values, over and over, while span_gather
# runs with the lock held. Each case: (vector, its last entry's good value, the other value,
# dest). The 100 ranges are columns 0 to 32 of rows 0 to 3 of src (100 x 64 bytes), but for the
# last entry; "src" as dest makes dest share memory with src, so that the ranges are packed
# before they are written.
FLIPS = {
    "end before its start": ("ends", 64, -1, "wide"),
    "row past the rows": ("src_indices", 0, 1 << 40, "wide"),
    "range wider than dest": ("ends", 32, 64, "narrow"),
    # both values pass every test: only the lengths packed can tell the change
    "dest is src, a range grows": ("ends", 1, 64, "src"),
}


@pytest.mark.parametrize("case", list(FLIPS))
def test_a_writer_without_the_lock_cannot_make_it_leave_the_buffers(case):
    vector, good, other, dest = FLIPS[case]
    race(setup=f"""
             from numpy.lib.stride_tricks import as_strided
             from quorvane.vantix.span_gather import span_gather
             src = np.zeros((100, 64), np.uint8)
             dest = {{"wide": np.zeros((100, 64), np.uint8),
                     "narrow": np.zeros((100, 32), np.uint8), "src": src}}[{dest!r}]
             src_indices = np.arange(100) % 4
             starts = np.zeros(100, np.intp)
             ends = np.full(100, {good if vector == "ends" else 32})
             {vector}[-1] = {good}
             flip = as_strided({vector}[-1:], (10**7,), (0,))
             values = np.resize(np.array([{good}, {other}], np.intp), 10**7)
         """,
         call="span_gather(src, dest, src_indices, starts, ends)",
         mutate="np.copyto(flip, values)",
         seconds=1.0)
