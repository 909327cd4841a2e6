"""span_gather: byte ranges copied left-aligned into rows, against the fastest NumPy form."""
import numpy as np

from harness import Table, measure
from quorvane.vantix.span_gather import span_gather

N = 10**6
WIDTH = 32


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


def run():
    rng = np.random.default_rng(1)
    table = Table("span_gather: 10^6 ranges of 0-32 B into a (10^6, 32) array",
                  ["np.take + np.copyto(where)"])
    src, idx, starts, ends = gather_ranges(rng)
    dest = np.zeros((N, WIDTH), np.uint8)
    check = np.zeros_like(dest)
    span_gather(src, dest, idx, starts, ends)
    # (A gather per column over the ranges that reach it was twice as slow as this one.)
    numpy_gather_masked(src, check, idx, starts, ends)
    assert (check == dest).all()
    ours = measure(lambda: span_gather(src, dest, idx, starts, ends))
    masked = measure(lambda: numpy_gather_masked(src, dest, idx, starts, ends), repeat=3)
    table.row("source of 10^5 rows of 64 B", ours, [masked])
    # dest shares memory with src: the gather goes through a temporary.
    buf = np.concatenate([src[:50000, :WIDTH], np.zeros((N, WIDTH), np.uint8)])
    ov_src, ov_dest = buf[:50000], buf[1:N + 1]
    ov_idx = idx % 50000
    ov_starts = np.zeros(N, np.intp)
    ov_ends = ends - starts
    ours = measure(lambda: span_gather(ov_src, ov_dest, ov_idx, ov_starts, ov_ends))
    masked = measure(lambda: numpy_gather_masked(ov_src.copy(), ov_dest, ov_idx, ov_starts,
                                                 ov_ends), repeat=3)
    table.row("dest overlapping src (NumPy: from a copy)", ours, [masked])


if __name__ == "__main__":
    run()
