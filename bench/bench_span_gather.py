"""span_gather: byte ranges copied left-aligned into rows, against the fastest NumPy form.

The fastest NumPy form sees src as overlapping 32-byte void items, one per byte it could start
at, takes the item of every range with one fancy index and writes it through a mask of the
range's length. A window that starts within the last 32 bytes of src would run past the end of
its buffer, so the NumPy forms read a copy of src padded by 32 bytes, made untimed (timed where
a copy is needed anyway, as when dest overlaps src). The forms differ in how the mask is made:
from a 33-row table of masks, one gathered 32-byte row per range (the fastest form), or by
comparing the columns with the lengths. The third peer gathers every (range, column) byte with
a flat np.take.

moved = the three index vectors plus the bytes copied, read and written: what the copy has to
touch, not the cache lines it costs (a random 64-byte source row is one or two lines).
"""
import numpy as np

from harness import Table, measure
from quorvane.vantix.span_gather import span_gather

N = 10**6
WIDTH = 32
COLS = np.arange(WIDTH)
# Row k: the mask of a range of k bytes, as one 32-byte item.
MASKS = (COLS < np.arange(WIDTH + 1)[:, None]).view(f"V{WIDTH}").ravel()


def windows(src):
    """src padded by WIDTH bytes, seen as one WIDTH-byte void item per byte it holds."""
    padded = np.zeros(src.size + WIDTH, np.uint8)
    padded[:src.size] = src.ravel()
    return np.ndarray((src.size,), f"V{WIDTH}", padded, strides=(1,))


def numpy_windows_table(items, n_cols, dest, idx, starts, ends):
    """One fancy index of 32-byte windows, written through masks gathered from a table."""
    gathered = items[idx * n_cols + starts].view(np.uint8).reshape(-1, WIDTH)
    mask = MASKS[ends - starts].view(np.bool_).reshape(-1, WIDTH)
    np.copyto(dest, gathered, where=mask)


def numpy_windows_compare(items, n_cols, dest, idx, starts, ends):
    """One fancy index of 32-byte windows, written through columns < length."""
    gathered = items[idx * n_cols + starts].view(np.uint8).reshape(-1, WIDTH)
    np.copyto(dest, gathered, where=COLS < (ends - starts)[:, None])


def numpy_take(src, dest, idx, starts, ends):
    """One flat np.take of every (range, column) pair, written through a mask."""
    first = (idx * src.shape[1] + starts).astype(np.int32)
    flat = first[:, None] + COLS.astype(np.int32)
    np.copyto(dest, np.take(src.ravel(), flat, mode="clip"),
              where=COLS < (ends - starts)[:, None])


PEERS = {
    "V32 windows, fancy index, copyto(where=mask table)":
        "src seen as one 32-byte void item per byte it holds; one fancy index takes each "
        "range's item, np.copyto writes it through that length's row of a 33-row mask table",
    "V32 windows, fancy index, copyto(where=cols < len)":
        "the same items, written through the mask columns < length, computed per call",
    "np.take of each (range, column), copyto(where)":
        "one flat np.take of every (range, column) byte, written through columns < length",
}


def ranges(rng, n_src_rows, src_cols, shortest):
    src = rng.integers(0, 256, (n_src_rows, src_cols), dtype=np.uint8)
    idx = rng.integers(0, n_src_rows, N).astype(np.intp)
    lengths = rng.integers(shortest, WIDTH + 1, N)
    starts = rng.integers(0, src_cols - lengths + 1).astype(np.intp)
    return src, idx, starts, (starts + lengths).astype(np.intp)


def moved(ends, starts):
    return 3 * 8 * len(starts) + 2 * int((ends - starts).sum())


def run():
    rng = np.random.default_rng(1)
    table = Table(f"span_gather: 10^6 ranges into a (10^6, {WIDTH}) array", PEERS)
    cases = [("random rows of a (10^6, 64) source, 4-32 B", 10**6, 4),
             ("random rows of a (10^5, 64) source, 0-32 B", 10**5, 0)]
    for label, n_src_rows, shortest in cases:
        src, idx, starts, ends = ranges(rng, n_src_rows, 64, shortest)
        items = windows(src)
        dest = rng.integers(0, 256, (N, WIDTH), dtype=np.uint8)
        peers = [lambda d: numpy_windows_table(items, 64, d, idx, starts, ends),
                 lambda d: numpy_windows_compare(items, 64, d, idx, starts, ends),
                 lambda d: numpy_take(src, d, idx, starts, ends)]
        expected = dest.copy()
        span_gather(src, expected, idx, starts, ends)
        for peer in peers:
            check = dest.copy()
            peer(check)
            assert (check == expected).all()
        ours = measure(lambda: span_gather(src, dest, idx, starts, ends))
        times = [measure(lambda: peer(dest), repeat=3) for peer in peers]
        table.row(label, ours, times, moved=moved(ends, starts))

    # dest shares memory with src: ours goes through a temporary, NumPy reads a copy of src
    # (timed; the copy is padded for the windows at no extra cost).
    src, idx, starts, ends = ranges(rng, 10**5, 64, 0)
    buf = np.concatenate([src[:50000, :WIDTH], np.zeros((N, WIDTH), np.uint8)])
    ov_src, ov_dest = buf[:50000], buf[1:N + 1]
    ov_idx = idx % 50000
    ov_starts = np.zeros(N, np.intp)
    ov_ends = ends - starts
    expected = buf.copy()
    expected[1:N + 1] = np.where(COLS < ov_ends[:, None], expected[ov_idx], expected[1:N + 1])
    peers = [lambda: numpy_windows_table(windows(ov_src), WIDTH, ov_dest, ov_idx, ov_starts,
                                         ov_ends),
             lambda: numpy_windows_compare(windows(ov_src), WIDTH, ov_dest, ov_idx, ov_starts,
                                           ov_ends),
             lambda: numpy_take(ov_src.copy(), ov_dest, ov_idx, ov_starts, ov_ends)]
    start = buf.copy()
    for peer in peers:
        np.copyto(buf, start)
        peer()
        assert (buf == expected).all()
    np.copyto(buf, start)
    span_gather(ov_src, ov_dest, ov_idx, ov_starts, ov_ends)
    assert (buf == expected).all()
    ours = measure(lambda: span_gather(ov_src, ov_dest, ov_idx, ov_starts, ov_ends))
    times = [measure(peer, repeat=3) for peer in peers]
    table.row("dest overlapping src, 0-32 B (NumPy: from a copy of src)", ours, times,
              moved=moved(ov_ends, ov_starts))


if __name__ == "__main__":
    run()
