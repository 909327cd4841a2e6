"""span_permutation: the sort order of byte sequences, against np.argsort of an S32 array.

The data: 10^6 sequences of 4 to 32 random bytes, one per row of a (10^6, 32) uint8 array. The
bytes are drawn from 1 to 255 and the row is zero after the sequence's end, so that the 'S32'
view of the rows (NumPy ignores trailing zero bytes) orders exactly like the sequences. NumPy is
timed with its default sort kind and with kind='stable'; both take the 'S32' array as given,
while span_permutation reads the ranges straight from the uint8 rows.
"""
import numpy as np

from harness import Table, measure

from quorvane.vantix.span_permutation import span_permutation


def make_data(n, width=32, seed=0):
    rng = np.random.default_rng(seed)
    src = rng.integers(1, 256, size=(n, width), dtype=np.uint8)
    lengths = rng.integers(4, width + 1, size=n)
    src[np.arange(width) >= lengths[:, None]] = 0
    idx = np.arange(n, dtype=np.intp)
    starts = np.zeros(n, np.intp)
    ends = lengths.astype(np.intp)
    return src, idx, starts, ends


def run():
    n = 10**6
    src, idx, starts, ends = make_data(n)
    fixed = src.view("S32").ravel()

    ours = span_permutation(src, idx, starts, ends)
    for kind in (None, "stable"):
        theirs = np.argsort(fixed, kind=kind)
        assert np.array_equal(fixed[ours], fixed[theirs])

    peers = ["np.argsort(S32)", "np.argsort(S32, stable)"]
    table = Table("span_permutation: sort order of byte sequences", peers)
    t_ours = measure(lambda: span_permutation(src, idx, starts, ends), repeat=3, min_time=0)
    t_np = [measure(lambda: np.argsort(fixed, kind=kind), repeat=3, min_time=0)
            for kind in (None, "stable")]
    table.row("10^6 random bytes, 4-32 B", t_ours, t_np,
              slower="qsort_r with an indirect comparison per pair")


if __name__ == "__main__":
    run()
