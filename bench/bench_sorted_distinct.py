"""sorted_distinct: distinct rows of presorted data with index, inverse and counts.

Compared with np.unique(..., return_index, return_inverse, return_counts), which sorts, and with
the best NumPy formulation for data that is already sorted: run starts from a[1:] != a[:-1]
(rows compared as 64-bit words), then the index (last row of each run), inverse (cumulative sum)
and counts (differences of the run starts). The values and counts alone are a run-length
encoding, compared with polars' Series.rle().
"""
import numpy as np

from harness import Table, measure

from quorvane.vantix.sorted_distinct import sorted_distinct


def sorted_rows(rng, n, shape, high):
    a = rng.integers(0, high, (n,) + shape)
    if not shape:
        return np.sort(a)
    return a[np.lexsort(a.T[::-1])]


def numpy_presorted(a):
    """Distinct rows of sorted a with index (last row of each run), inverse and counts."""
    n = len(a)
    flag = np.empty(n, bool)
    flag[0] = True
    if a.ndim == 1:
        np.not_equal(a[1:], a[:-1], out=flag[1:])
    else:
        words = np.ascontiguousarray(a).view(np.uint64).reshape(n, -1)
        np.not_equal(words[1:, 0], words[:-1, 0], out=flag[1:])
        for c in range(1, words.shape[1]):
            flag[1:] |= words[1:, c] != words[:-1, c]
    starts = np.flatnonzero(flag)
    last = np.empty_like(starts)
    np.subtract(starts[1:], 1, out=last[:-1])
    last[-1] = n - 1
    inverse = np.cumsum(flag, dtype=np.intp)
    inverse -= 1
    counts = np.diff(starts, append=n)
    return a.take(last, axis=0), last, inverse, counts  # faster than a[last] for 2-D rows


def moved(a, runs, outputs):
    """Bytes read and written by a call: the rows, the inverse (n entries) and, per run, its
    row and the index or counts entries among `outputs`."""
    row = a.itemsize * int(np.prod(a.shape[1:]))
    total = len(a) * row + runs * row
    total += len(a) * 8 if "inverse" in outputs else 0
    return total + runs * 8 * len({"index", "counts"} & set(outputs))


def all_outputs(rng):
    table = Table("sorted_distinct, all outputs, presorted input", {
        "NumPy, presorted form": "the same four outputs of data already sorted: run starts from "
                                 "a[1:] != a[:-1] (rows as 64-bit words), last row of each run, "
                                 "cumsum for the inverse, np.diff for the counts",
        "np.unique (sorts)": "np.unique(a, return_index=True, return_inverse=True, "
                             "return_counts=True), which sorts again",
    })
    cases = [
        ("10^7 int64 (10^6 distinct values)", sorted_rows(rng, 10**7, (), 10**6)),
        ("10^6 rows of 4 int32 (16^4 distinct rows)",
         sorted_rows(rng, 10**6, (4,), 16).astype(np.int32)),
    ]
    for label, a in cases:
        ours = sorted_distinct(a, True, True, True, presorted=True)
        best = numpy_presorted(a)
        for x, y in zip(ours, best):
            assert np.array_equal(x, y)
        t_ours = measure(lambda: sorted_distinct(a, True, True, True, presorted=True),
                         repeat=5, min_time=0.3)
        t_best = measure(lambda: numpy_presorted(a), repeat=5, min_time=0.3)
        axis = None if a.ndim == 1 else 0
        t_unique = measure(lambda: np.unique(a, return_index=True, return_inverse=True,
                                             return_counts=True, axis=axis),
                           repeat=3, min_time=0)
        table.row(label, t_ours, [t_best, t_unique],
                  moved=moved(a, len(ours[1]), ["index", "inverse", "counts"]))


def run_lengths(rng):
    import polars as pl

    table = Table("sorted_distinct(a, False, False, True): values and run lengths, "
                  "presorted int64", {
                      "polars Series.rle()": "pl.Series(a).rle(), the Series made from the NumPy "
                                             "array within the timing"})
    cases = [
        ("10^6 int64 (10^5 distinct values)", sorted_rows(rng, 10**6, (), 10**5)),
        ("10^7 int64 (10^6 distinct values)", sorted_rows(rng, 10**7, (), 10**6)),
    ]
    for label, a in cases:
        values, counts = sorted_distinct(a, False, False, True, presorted=True)
        rle = pl.Series(a).rle().struct.unnest()
        assert np.array_equal(values, rle["value"].to_numpy())
        assert np.array_equal(counts, rle["len"].to_numpy())
        t_ours = measure(lambda: sorted_distinct(a, False, False, True, presorted=True),
                         repeat=5, min_time=0.3)
        t_polars = measure(lambda: pl.Series(a).rle(), repeat=5, min_time=0.3)
        table.row(label, t_ours, {"polars Series.rle()": t_polars},
                  moved=moved(a, len(values), ["counts"]))


def run():
    rng = np.random.default_rng(0)
    all_outputs(rng)
    run_lengths(rng)


if __name__ == "__main__":
    run()
