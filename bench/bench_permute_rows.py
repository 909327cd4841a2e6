"""permute_rows: rows reordered in place, against the fancy-index copy a[:] = a[idx].

permute_rows consumes its index vector, so each timed call is preceded, untimed, by a copy of
the order into a work vector. Peak extra memory is what tracemalloc sees during one call (NumPy
reports its allocations to it).
"""
import tracemalloc

import numpy as np

from harness import Table, measure

from quorvane.vantix.permute_rows import permute_rows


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
    table = Table("permute_rows, random permutations", ["a[:] = a[idx]"])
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
        check = a.copy()
        expected = check[order]
        np.copyto(work, order)
        permute_rows(check, work)
        assert np.array_equal(check, expected)

        def fancy():
            a[:] = a[order]

        t_ours = measure(lambda: permute_rows(a, work), repeat=repeat,
                         setup=lambda: np.copyto(work, order))
        t_fancy = measure(fancy, repeat=repeat, min_time=0)
        np.copyto(work, order)
        m_ours = peak_memory(lambda: permute_rows(a, work))
        m_fancy = peak_memory(fancy)
        table.row(label, t_ours, [t_fancy],
                  note=f"peak extra memory {fmt_bytes(m_ours)} vs {fmt_bytes(m_fancy)}",
                  slower="one row of extra memory against a full copy; cycles walk memory "
                         "at random")


if __name__ == "__main__":
    run()
