"""permute_rows: rows reordered in place, against a[:] = a[idx] and np.take into a work array.

The second peer gathers with np.take into a work array made once beforehand (out=, so no
allocation is timed) and copies it back. permute_rows consumes its index vector, so each timed
call is preceded, untimed, by a copy of the order into a work vector. Bytes moved: every row
read and written once and every index entry read and reset once, the least an in-place
permutation does. Peak extra memory is what tracemalloc sees during one call (NumPy reports its
allocations to it); the np.take peer holds a copy of the rows besides.

For rows of up to 8 bytes permute_rows first checks that indices is a permutation, a random
pass over indices that the peers do without (they check bounds only): its time, taken alone on
rows of no bytes, is printed beside those rows.
"""
import tracemalloc

import numpy as np

from harness import Table, fmt_time, measure

from quorvane.vantix.permute_rows import permute_rows

FANCY = "a[:] = a[idx]"
TAKE = 'np.take(a, idx, axis=0, out=tmp, mode="clip"); a[:] = tmp'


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


def run():
    rng = np.random.default_rng(0)
    table = Table("permute_rows, random permutations", {
        FANCY: "fancy index into a new array, copied back into a",
        TAKE: "gather into a work array made once beforehand, copied back into a",
    })
    cases = [
        ("10^5 int64 (cache-resident)", rng.integers(0, 1 << 62, 10**5), 50),
        ("10^6 int64 (8 MiB)", rng.integers(0, 1 << 62, 10**6), 15),
        ("10^7 int64 (80 MiB)", rng.integers(0, 1 << 62, 10**7), 5),
        ("10^6 rows of 3 float64 (24 MiB)", rng.random((10**6, 3)), 5),
        ("10^5 rows of 1 KiB (100 MiB)", rng.integers(0, 256, (10**5, 1024), dtype=np.uint8), 5),
    ]
    for label, a, repeat in cases:
        n = len(a)
        order = rng.permutation(n).astype(np.intp)
        work = np.empty_like(order)
        tmp = np.empty_like(a)
        check = a.copy()
        expected = check[order]
        np.copyto(work, order)
        permute_rows(check, work)
        assert np.array_equal(check, expected)
        np.take(a, order, axis=0, out=tmp, mode="clip")
        assert np.array_equal(tmp, a[order])

        def fancy():
            a[:] = a[order]

        def take():
            np.take(a, order, axis=0, out=tmp, mode="clip")
            a[:] = tmp

        def reset():
            np.copyto(work, order)

        t_ours = measure(lambda: permute_rows(a, work), repeat=repeat, setup=reset)
        t_fancy = measure(fancy, repeat=repeat, min_time=0)
        t_take = measure(take, repeat=repeat, min_time=0)
        reset()
        m_ours = peak_memory(lambda: permute_rows(a, work))
        m_fancy = peak_memory(fancy)
        notes = [f"peak extra memory {fmt_bytes(m_ours)} vs {fmt_bytes(m_fancy)}"]
        slower = "cycles walk memory at random"
        row_bytes = a.itemsize * (a.size // n)
        if row_bytes <= 8:
            no_bytes = np.empty((n, 1), np.uint8)[:, :0]
            t_check = measure(lambda: permute_rows(no_bytes, work), repeat=repeat, setup=reset)
            notes.append(f"checking indices alone {fmt_time(t_check.best)}")
            slower = (f"checking indices is a random pass of its own "
                      f"({fmt_time(t_check.best)} of {fmt_time(t_ours.best)}) besides the random "
                      f"gather that the peers make too")
        table.row(label, t_ours, {FANCY: t_fancy, TAKE: t_take}, note="; ".join(notes),
                  slower=slower, moved=2 * a.nbytes + 2 * order.nbytes)


if __name__ == "__main__":
    run()
