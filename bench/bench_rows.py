"""sorted_distinct and permute_rows against the NumPy way.

sorted_distinct (all outputs) is compared with np.unique(..., return_index, return_inverse,
return_counts), which sorts, and with the best NumPy formulation for data that is already sorted:
run starts from a[1:] != a[:-1] (rows compared as 64-bit words), then the index (last row of
each run), inverse (cumulative sum) and counts (differences of the run starts).

permute_rows is compared with the fancy-index copy a[:] = a[idx]. permute_rows consumes its
index vector, so each timed call first copies the order into a work vector; the time of that copy
alone is measured too and taken off. Peak extra memory is what tracemalloc sees during one call
(NumPy reports its allocations to it).
"""
import tracemalloc

import numpy as np

from harness import Table, best_time, fmt_time

from quorvane.vantix.permute_rows import permute_rows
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


def bench_sorted_distinct(rng):
    table = Table("sorted_distinct, all outputs, presorted input")
    cases = [
        ("10^7 int64 (10^6 distinct values)", sorted_rows(rng, 10**7, (), 10**6)),
        ("10^6 rows of 4 int32 (16^4 distinct rows)", sorted_rows(rng, 10**6, (4,), 16).astype(np.int32)),
    ]
    for label, a in cases:
        ours = sorted_distinct(a, True, True, True, presorted=True)
        best = numpy_presorted(a)
        for x, y in zip(ours, best):
            assert np.array_equal(x, y)
        t_ours = best_time(lambda: sorted_distinct(a, True, True, True, presorted=True),
                           repeat=3, min_time=0.3)
        t_best = best_time(lambda: numpy_presorted(a), repeat=3, min_time=0.3)
        axis = None if a.ndim == 1 else 0
        t_unique = best_time(lambda: np.unique(a, return_index=True, return_inverse=True,
                                               return_counts=True, axis=axis),
                             repeat=2, min_time=0)
        table.row(f"{label} vs presorted NumPy", t_ours, t_best, "flags, flatnonzero, cumsum, diff")
        table.row(f"{label} vs np.unique", t_ours, t_unique, "np.unique sorts")


def peak_memory(fn):
    tracemalloc.start()
    tracemalloc.reset_peak()
    before = tracemalloc.get_traced_memory()[0]
    fn()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak - before


def fmt_bytes(b):
    for unit in ("B", "KiB", "MiB", "GiB"):
        if b < 1024 or unit == "GiB":
            return f"{b:.0f} {unit}" if unit == "B" else f"{b:.1f} {unit}"
        b /= 1024


def bench_permute_rows(rng):
    table = Table("permute_rows vs a[:] = a[idx], random permutations")
    cases = [
        ("10^4 int64 (cache-resident)", rng.integers(0, 1 << 62, 10**4), 1.0),
        ("10^5 int64 (cache-resident)", rng.integers(0, 1 << 62, 10**5), 0.5),
        ("10^6 int64 (8 MiB)", rng.integers(0, 1 << 62, 10**6), 0.3),
        ("10^7 int64 (80 MiB)", rng.integers(0, 1 << 62, 10**7), 0),
        ("10^6 rows of 3 float64 (24 MiB)", rng.random((10**6, 3)), 0),
        ("10^5 rows of 1 KiB (100 MiB)", rng.integers(0, 256, (10**5, 1024), dtype=np.uint8), 0),
    ]
    for label, a, min_time in cases:
        n = len(a)
        order = rng.permutation(n).astype(np.intp)
        work = np.empty_like(order)
        check = a.copy()
        expected = check[order]
        np.copyto(work, order)
        permute_rows(check, work)
        assert np.array_equal(check, expected)

        def ours():
            np.copyto(work, order)
            permute_rows(a, work)

        def fancy():
            a[:] = a[order]

        repeat = 5 if min_time else 3
        t_copy = best_time(lambda: np.copyto(work, order), repeat=repeat, min_time=min_time)
        t_ours = best_time(ours, repeat=repeat, min_time=min_time) - t_copy
        t_fancy = best_time(fancy, repeat=repeat, min_time=min_time)
        np.copyto(work, order)
        m_ours = peak_memory(lambda: permute_rows(a, work))
        m_fancy = peak_memory(fancy)
        table.row(label, t_ours, t_fancy,
                  f"peak extra {fmt_bytes(m_ours)} vs {fmt_bytes(m_fancy)}; "
                  f"index copy {fmt_time(t_copy).strip()} taken off")


def run():
    rng = np.random.default_rng(0)
    bench_sorted_distinct(rng)
    bench_permute_rows(rng)


if __name__ == "__main__":
    run()
