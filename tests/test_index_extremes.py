"""Index values at the extremes of int64, wherever Python code hands a kernel a row, a column or
a position: a value out of range must be refused with ValueError or IndexError before anything
is read or written through it, and a good one answered as usual, whatever int64 value it holds.
The calls run in fresh interpreters, so that a stray read or write fails the test, not the run.

Byte ranges: every pair (start, end) from a table of extremes, and row indices likewise, given
to every byte-range function on each of its paths (the radix sort and qsort_r, summaries and
byte comparison, the copy after a rebound span_permutation, a dest apart from or shared with
src), over a src whose bytes end where a page without access begins. Permutations: one entry of
the indices of permute_rows or the order of sorted_distinct set to each value of such a
table."""
import json

import numpy as np
import pytest

from conftest import run_python
from span_cases import HERE

ROWS, COLS = 3, 10
I64_MIN, I64_MAX = -2**63, 2**63 - 1
EDGES = [I64_MIN, I64_MIN + 1, -2**62, -1, 0, 1, COLS - 1, COLS, COLS + 1, 2**62,
         I64_MAX - COLS, I64_MAX - 1, I64_MAX]
ROW_EDGES = [I64_MIN, I64_MIN + 1, -1, 0, ROWS - 1, ROWS, ROWS + 1, 2**62, I64_MAX]
# Range 1 of three is the one under test: (row, start, end).
CASES = [(1, s, e) for s in EDGES for e in EDGES] + [(r, 0, 3) for r in ROW_EDGES]
# Ranges 0 and 2, which sort in the reverse of their order (src[2, 0] is 0xFF, src[0, 2] 0).
OTHERS = ((2, 0, 4), (0, 2, 7))

# Paths through which a range reaches the bytes, as (name, call): `ri`, `st`, `en` are the index
# vectors (range 1 set to the case, or, with a rebound span_permutation, set to it once the
# order was taken from the vectors as they were).
PATHS = {
    "span_permutation": "span_permutation(src, ri, st, en).tolist()",
    "distinct_spans": "[a.tolist() for a in ds.distinct_spans(src, ri, st, en)]",
    "span_gather": "gather(src, np.full((ROWS, COLS), 0x2E, np.uint8), ri, st, en)",
    "span_gather, dest is src": "gather(fresh_src(), None, ri, st, en)",
    "distinct_spans, rebound sort order": "rebound(ri, st, en, case, identity=False)",
    "distinct_spans, rebound identity order": "rebound(ri, st, en, case, identity=True)",
}

CHILD = """
import json, sys
sys.path.insert(0, {here!r})
import numpy as np
from span_cases import guarded
REPUBLISH = {republish}
if REPUBLISH:
    # span_order's own function in a capsule of its own: it is then called as a foreign
    # comparison (qsort_r, the lock held), not computed by the radix kernel.
    from span_cases import SPAN_ORDER_SIGNATURE, capsule_api
    from quorvane.vantix import span_order as so
    api = capsule_api()
    fn = api.PyCapsule_GetPointer(so.__zmk_capi__["span_order"], SPAN_ORDER_SIGNATURE)
    so.__zmk_capi__["span_order"] = api.PyCapsule_New(fn, SPAN_ORDER_SIGNATURE, None)
import quorvane.vantix.distinct_spans as ds
from quorvane.vantix.span_permutation import span_permutation
from quorvane.vantix.span_gather import span_gather

ROWS, COLS, OTHERS = {rows}, {cols}, {others!r}
BYTES = (np.arange(ROWS * COLS) * 37 % 251).astype(np.uint8).reshape(ROWS, COLS)
BYTES[2, 0], BYTES[0, 2] = 0xFF, 0

def fresh_src():
    src = guarded(ROWS * COLS).reshape(ROWS, COLS)
    src[:] = BYTES
    return src

src = fresh_src()

def gather(src, dest, ri, st, en):
    dest = src if dest is None else dest
    span_gather(src, dest, ri, st, en)
    return dest.tolist()

sort_order = ds.span_permutation

def rebound(ri, st, en, case, identity):
    def permute(*args):
        order = sort_order(*args)
        ri[1], st[1], en[1] = case
        return np.arange(len(order)) if identity else order
    ds.span_permutation = permute
    try:
        ri[1], st[1], en[1] = 0, 0, 3
        return [a.tolist() for a in ds.distinct_spans(src, ri, st, en)]
    finally:
        ds.span_permutation = sort_order

out = []
for case in {cases!r}:
    ri, st, en = (np.array(v, np.int64) for v in zip(OTHERS[0], case, OTHERS[1]))
    try:
        got = ["ok", {call}]
    except (ValueError, IndexError) as e:
        got = [type(e).__name__, str(e)]
    out.append([case, got])
print(json.dumps({{"src": BYTES.tolist(), "out": out}}))
"""


def child_json(code):
    """What `code` prints as JSON in a fresh interpreter, which must exit normally."""
    proc = run_python(code, check=False)
    assert proc.returncode == 0, (f"ended with {proc.returncode}:\n"
                                  f"{proc.stdout}\n{proc.stderr[-4000:]}")
    return json.loads(proc.stdout)


def outcomes(republish, path):
    """{case: [kind, result or message]} of the call of `path` on every case, from a fresh
    interpreter, with span_order's comparison republished or not; and the bytes of src."""
    got = child_json(CHILD.format(here=HERE, republish=republish, rows=ROWS, cols=COLS,
                                  others=OTHERS, call=PATHS[path], cases=CASES))
    return {tuple(case): outcome for case, outcome in got["out"]}, got["src"]


def refusal(path, row, start, end):
    """The error a range set whose range 1 is (row, start, end) must raise, or None."""
    item = "range" if path.startswith("span_gather") else "sequence"
    if not 0 <= row < ROWS:
        return ["IndexError", f"src_indices[1] = {row} is out of bounds for src with {ROWS} rows"]
    if start > end:
        return ["ValueError", f"starts[1] = {start} is greater than ends[1] = {end}"]
    if start < 0 or end > COLS:
        return ["IndexError", f"columns {start} to {end} of {item} 1 are out of bounds for src "
                              f"with {COLS} columns"]
    return None


def answer(path, src, ranges):
    """What distinct_spans or span_gather must return for `ranges`."""
    seqs = [bytes(src[r][s:e]) for r, s, e in ranges]
    if path == "distinct_spans":
        distinct = sorted(set(seqs))
        return [[list(s.ljust(COLS, b"\0")) for s in distinct], [distinct.index(s) for s in seqs]]
    dest = [list(r) for r in src] if path.endswith("src") else [[0x2E] * COLS for _ in ranges]
    for k, s in enumerate(seqs):
        dest[k][:len(s)] = list(s)
    return dest


@pytest.mark.parametrize("path", list(PATHS))
@pytest.mark.parametrize("republish", [False, True], ids=["own comparison", "republished"])
def test_every_pair_of_extremes_is_refused_or_answered(republish, path):
    results, src = outcomes(republish, path)
    for case in CASES:
        got = results[case]
        expected = refusal(path, *case)
        if expected is not None:
            assert got == expected, case
        elif "rebound" in path:
            assert got[0] == "ok", case  # the order was taken before the change
        else:
            got = got[1]
            if path == "span_permutation":
                # equal sequences may stand in either order
                seqs = [bytes(src[r][s:e]) for r, s, e in (OTHERS[0], case, OTHERS[1])]
                assert [seqs[k] for k in got] == sorted(seqs), case
            else:
                assert got == answer(path, src, (OTHERS[0], case, OTHERS[1])), case


# ---------------------------------------------------------------------------------------------
# Entries of a permutation of rows: permute_rows' indices, sorted_distinct's order

N = 5
PERMUTATION = [3, 0, 4, 1, 2]


def entry_values(n):
    return [I64_MIN, I64_MIN + 1, -2**62, -n - 1, -n, -1, 0, 1, n - 1, n, n + 1, 2**62,
            I64_MAX - 1, I64_MAX]


def permutation_outcomes(call, cases):
    """[kind, result or message, whether both arrays kept their contents] of `call` for each
    (rows, n, position, value): `array`, n rows of `rows` (a dtype and shape of a row), and
    `entries`, a permutation of them with the entry at `position` set to `value`."""
    return child_json(f"""
        import json, sys
        sys.path.insert(0, {HERE!r})
        import numpy as np
        from quorvane.vantix.permute_rows import permute_rows
        from quorvane.vantix.sorted_distinct import sorted_distinct
        from test_index_extremes import entries_of, rows_of
        out = []
        for row, n, position, value in {cases!r}:
            array = rows_of(row, n)
            entries = np.array(entries_of(n, position, value), np.intp)
            before = array.copy(), entries.copy()
            try:
                got = ["ok", {call}]
            except (ValueError, IndexError) as e:
                got = [type(e).__name__, str(e)]
            got.append(np.array_equal(array, before[0]) and np.array_equal(entries, before[1]))
            out.append(got)
        print(json.dumps(out))
    """)


def rows_of(row, n):
    """n rows of `row`, a dtype and the shape of a row, holding 0, 1 and 2, so that some repeat."""
    dtype, shape = row
    count = n * int(np.prod(shape, dtype=np.int64))
    return (np.arange(count) * 7 % 3).astype(dtype).reshape((n,) + tuple(shape))


def entries_of(n, position, value):
    """A permutation of n rows with the entry at `position` set to `value`, as a list."""
    entries = PERMUTATION + list(range(N, n))
    entries[position] = value
    return entries


def first_fault(name, entries, repeats=True):
    """The error for a vector of entries naming n rows: the first entry out of range, else (with
    `repeats`) the first that names a row named before; None when there is none."""
    n = len(entries)
    for j, v in enumerate(entries):
        if not 0 <= v < n:
            return ["IndexError", f"{name}[{j}] = {v} is out of bounds for {n} rows"]
    seen = set()
    for j, v in enumerate(entries):
        if repeats and v in seen:
            return ["ValueError", f"{name}[{j}] = {v} repeats an earlier entry; {name} must be a "
                                  "permutation of the rows"]
        seen.add(v)
    return None


# Rows of 1 and 8 bytes go through the index vector, 16 as one word, 24 in short slots, 100
# through one scratch row; 2^17 rows or more are marked with the next entries prefetched.
ROW_KINDS = {"1 byte": ("u1", ()), "8 bytes": ("i8", ()), "16 bytes": ("u1", (16,)),
             "24 bytes": ("u1", (3, 8)), "100 bytes": ("u1", (100,))}
PERMUTE_CASES = [(ROW_KINDS[kind], N, position, value) for kind in ROW_KINDS
                 for position in (0, 2, N - 1) for value in entry_values(N)] + \
                [(ROW_KINDS["8 bytes"], 2**17 + N, 100, value) for value in entry_values(2**17 + N)]


def test_permute_rows_refuses_every_extreme_entry_before_a_row_moves():
    got = permutation_outcomes("permute_rows(array, entries) or [array.tolist(), entries.tolist()]",
                               PERMUTE_CASES)
    for case, (kind, result, unchanged) in zip(PERMUTE_CASES, got):
        row, n, position, value = case
        entries = entries_of(n, position, value)
        expected = first_fault("indices", entries)
        if expected is not None:
            assert [kind, result, unchanged] == expected + [True], case
        else:
            assert result == [rows_of(row, n)[entries].tolist(), list(range(n))], case


# sorted_distinct with the inverse needs a permutation; without it, any entries naming rows.
DISTINCT_CALLS = {
    "with inverse": "[a.tolist() for a in sorted_distinct(array, True, True, True, order=entries)]",
    "without inverse": "[a.tolist() for a in sorted_distinct(array, True, False, True, "
                       "order=entries)]",
}
DISTINCT_CASES = [(ROW_KINDS[kind], N, position, value) for kind in ("8 bytes", "24 bytes")
                  for position in (0, 2, N - 1) for value in entry_values(N)]


@pytest.mark.parametrize("how", list(DISTINCT_CALLS))
def test_sorted_distinct_refuses_every_extreme_order_entry(how):
    got = permutation_outcomes(DISTINCT_CALLS[how], DISTINCT_CASES)
    for case, (kind, result, unchanged) in zip(DISTINCT_CASES, got):
        row, n, position, value = case
        entries = entries_of(n, position, value)
        expected = first_fault("order", entries, repeats=how == "with inverse")
        assert unchanged, case
        if expected is not None:
            assert [kind, result] == expected, case
            continue
        array = rows_of(row, n)
        rows = [array[e].tobytes() for e in entries]
        last = [p for p in range(n) if p == n - 1 or rows[p] != rows[p + 1]]
        first = [0] + [p + 1 for p in last[:-1]]
        index = [entries[p] for p in last]
        inverse = [0] * n
        for run, (lo, hi) in enumerate(zip(first, last)):
            for p in range(lo, hi + 1):
                inverse[entries[p]] = run
        expected = [array[index].tolist(), index] + ([inverse] if how == "with inverse" else []) + \
            [[hi - lo + 1 for lo, hi in zip(first, last)]]
        assert result == expected, case
