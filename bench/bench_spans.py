"""distinct_spans and span_gather against the NumPy way, on 10^6 byte ranges."""
import numpy as np

from harness import Table, best_time
from quorvane.vantix.distinct_spans import distinct_spans
from quorvane.vantix.span_gather import span_gather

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


def bench_distinct(table, rng, vocabulary):
    src, idx, starts, ends = sequences(rng, N, vocabulary)
    fixed = src.view(f"S{WIDTH}").ravel()  # NumPy's own fixed-width byte strings
    ours = best_time(lambda: distinct_spans(src, idx, starts, ends), repeat=2)
    theirs = best_time(lambda: np.unique(fixed, return_inverse=True), repeat=2)
    unique, inverse = distinct_spans(src, idx, starts, ends)
    u2, inv2 = np.unique(fixed, return_inverse=True)
    # No zero byte inside a sequence, so both orders and groupings agree.
    assert unique.shape[0] == len(u2) and (inverse == inv2).all()
    table.row(f"distinct_spans, 1e6 seqs of 4-32 B, {vocabulary} distinct", ours, theirs,
              "np.unique(S32 array, return_inverse=True)")


def gather_ranges(rng, n_src_rows=10**5, src_cols=64):
    src = rng.integers(0, 256, (n_src_rows, src_cols), dtype=np.uint8)
    idx = rng.integers(0, n_src_rows, N).astype(np.intp)
    lengths = rng.integers(0, WIDTH + 1, N)
    starts = rng.integers(0, src_cols - WIDTH + 1, N).astype(np.intp)
    return src, idx, starts, (starts + lengths).astype(np.intp)


def numpy_gather_masked(src, dest, idx, starts, ends):
    """One flat fancy-index gather of every (range, column) pair, written through a mask."""
    cols = np.arange(dest.shape[1], dtype=np.int32)
    first = (idx * src.shape[1] + starts).astype(np.int32)
    flat = first[:, None] + cols
    np.copyto(dest, np.take(src.ravel(), flat, mode="clip"),
              where=cols < (ends - starts)[:, None])


def bench_gather(table, rng):
    src, idx, starts, ends = gather_ranges(rng)
    dest = np.zeros((N, WIDTH), np.uint8)
    check = np.zeros_like(dest)
    span_gather(src, dest, idx, starts, ends)
    # (A gather per column over the ranges that reach it was twice as slow as this one.)
    numpy_gather_masked(src, check, idx, starts, ends)
    assert (check == dest).all()
    ours = best_time(lambda: span_gather(src, dest, idx, starts, ends))
    masked = best_time(lambda: numpy_gather_masked(src, dest, idx, starts, ends), repeat=3)
    table.row("span_gather, 1e6 ranges of 0-32 B", ours, masked,
              "flat np.take of every (range, column), np.copyto with a mask")
    # dest shares memory with src: the gather goes through a temporary.
    buf = np.concatenate([src[:50000, :WIDTH], np.zeros((N, WIDTH), np.uint8)])
    ov_src, ov_dest = buf[:50000], buf[1:N + 1]
    ov_idx = idx % 50000
    ov_starts = np.zeros(N, np.intp)
    ov_ends = ends - starts
    ours = best_time(lambda: span_gather(ov_src, ov_dest, ov_idx, ov_starts, ov_ends))
    masked = best_time(lambda: numpy_gather_masked(ov_src.copy(), ov_dest, ov_idx, ov_starts,
                                                   ov_ends), repeat=3)
    table.row("span_gather, 1e6 ranges, dest overlapping src", ours, masked,
              "masked np.take from a copy of src")


def run():
    rng = np.random.default_rng(1)
    table = Table("byte ranges: distinct_spans, span_gather")
    for vocabulary in (1000, 100000):
        bench_distinct(table, rng, vocabulary)
    bench_gather(table, rng)


if __name__ == "__main__":
    run()
