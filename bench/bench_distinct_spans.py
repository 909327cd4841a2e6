"""distinct_spans: the distinct byte sequences and the inverse, against np.unique of an S32 array."""
import numpy as np

from harness import Table, measure
from quorvane.vantix.distinct_spans import distinct_spans

N = 10**6
WIDTH = 32


def sequences(rng, n, vocabulary):
    """n sequences of 4 to 32 nonzero bytes drawn from `vocabulary` distinct ones, one per row
    of an (n, 32) array, left aligned and zero-padded."""
    lengths = rng.integers(4, WIDTH + 1, vocabulary)
    words = rng.integers(1, 256, (vocabulary, WIDTH), dtype=np.uint8)
    words[np.arange(WIDTH) >= lengths[:, None]] = 0
    pick = rng.integers(0, vocabulary, n)
    src = words[pick]
    return src, np.arange(n, dtype=np.intp), np.zeros(n, np.intp), lengths[pick].astype(np.intp)


def run():
    rng = np.random.default_rng(1)
    table = Table("distinct_spans: distinct sequences and inverse", ["np.unique(S32, inverse)"])
    for vocabulary in (1000, 100000):
        src, idx, starts, ends = sequences(rng, N, vocabulary)
        fixed = src.view(f"S{WIDTH}").ravel()  # NumPy's own fixed-width byte strings
        unique, inverse = distinct_spans(src, idx, starts, ends)
        u2, inv2 = np.unique(fixed, return_inverse=True)
        # No zero byte inside a sequence, so both orders and groupings agree.
        assert unique.shape[0] == len(u2) and (inverse == inv2).all()
        ours = measure(lambda: distinct_spans(src, idx, starts, ends), repeat=3, min_time=0)
        theirs = measure(lambda: np.unique(fixed, return_inverse=True), repeat=3, min_time=0)
        table.row(f"10^6 seqs of 4-32 B, {vocabulary} distinct", ours, [theirs],
                  slower="the sort of span_permutation (qsort_r, indirect comparison)")


if __name__ == "__main__":
    run()
