"""distinct_spans: the distinct byte sequences and the inverse, against np.unique of an S32 array.

The data (bench/span_data.py): 10^5 and 10^6 sequences of 4 to 32 bytes, one per row of an
(n, 32) uint8 array from column 0: peptide letters or random bytes, all distinct or each a copy
of one of n/10 sequences; then the inputs that break naive sorts, and 10^6 random sequences of
8 to 16 bytes, then the same with the first 8 bytes alike in all (bytes that an earlier hash of
distinct_spans mapped to one value): the second row notes each side's time against the
first's, where ours should grow no more than the peers'. NumPy finds the unique rows of the
'S32' view with their inverse; pyarrow dictionary-encodes a binary array and brings the result
to the same form (the dictionary sorted, the indices renumbered).
"""
import numpy as np

from harness import Table, fmt_time, measure
from span_data import (ADVERSARIAL, ZEROING_PREFIX, adversarial, as_arrow, as_s32, prefixed_set,
                       random_set, repeated_set)

from quorvane.vantix.distinct_spans import distinct_spans
from quorvane.vantix.span_permutation import span_permutation

PEERS = {
    "np.unique(S32, return_inverse)": "the (n, 32) uint8 rows seen as n 32-byte strings "
                                      "(dtype S32, made untimed), np.unique(..., return_inverse=True)",
    "pyarrow dictionary_encode, sorted": "pyarrow.compute.dictionary_encode of a binary array of "
                                         "the sequences (made untimed), its dictionary sorted and "
                                         "the indices renumbered to our form",
}


def arrow_unique(arrow):
    """The distinct values in ascending order and the inverse, from pyarrow."""
    import pyarrow.compute as pc

    encoded = pc.dictionary_encode(arrow)
    order = pc.sort_indices(encoded.dictionary).to_numpy()
    rank = np.empty_like(order)
    rank[order] = np.arange(len(order))
    return encoded.dictionary.take(order), rank[encoded.indices.to_numpy()]


def row(table, case, args, above=None):
    """Times one case against the peers and prints its row, with each side's time against the
    row above when `above` (what that row returned) is given; returns our Timing and the
    peers'."""
    src, idx, starts, ends = args
    fixed = as_s32(src)
    arrow = as_arrow(src, ends)
    unique, inverse = distinct_spans(*args)
    u_np, inv_np = np.unique(fixed, return_inverse=True)
    u_pa, inv_pa = arrow_unique(arrow)
    # No zero byte inside a sequence: all three group and order alike.
    assert np.array_equal(as_s32(unique), u_np) and np.array_equal(inverse, inv_np)
    assert len(u_pa) == len(u_np) and np.array_equal(inv_pa, inv_np)
    t_ours = measure(lambda: distinct_spans(*args), repeat=5, min_time=0)
    t_peers = [measure(lambda: np.unique(fixed, return_inverse=True), repeat=3, min_time=0),
               measure(lambda: arrow_unique(arrow), repeat=3, min_time=0)]
    slower = ""
    if any(t.best < t_ours.best for t in t_peers):
        t_sort = measure(lambda: span_permutation(*args), repeat=5, min_time=0)
        slower = (f"ours sorts all {len(idx)} sequences (span_permutation alone: "
                  f"{fmt_time(t_sort.best)})")
        if t_peers[1].best < t_ours.best:
            slower += f"; pyarrow hashes, then sorts only the {len(u_np)} distinct values"
    note = ""
    if above:
        # A shared start lengthens the comparisons of a sort (ours and NumPy's); a summary hash
        # that collapsed on it would slow ours far more than that.
        times = ", ".join(f"{side} {now.best / then.best:.2f}x" for side, now, then in
                          zip(("ours", "np.unique", "pyarrow"), [t_ours, *t_peers], above))
        note = f"time against the row above, which differs only in the first 8 bytes: {times}"
    table.row(case, t_ours, t_peers, note=note, slower=slower)
    return [t_ours, *t_peers]


def run():
    table = Table("distinct_spans: distinct sequences and inverse", PEERS)
    for n, label in ((10**5, "10^5"), (10**6, "10^6")):
        for alphabet in ("peptide", "bytes"):
            name = "peptide letters" if alphabet == "peptide" else "random bytes"
            row(table, f"{label} {name}, all distinct", random_set(n, alphabet))
            row(table, f"{label} {name}, 10% distinct", repeated_set(n, n // 10, alphabet))
    for case in ADVERSARIAL:
        row(table, f"10^6 {case}", adversarial(10**6, case))
    plain = row(table, "10^6 random bytes, 8-16 B",
                random_set(10**6, "bytes", min_len=8, max_len=16))
    row(table, "10^6 random bytes, 8-16 B, the first 8 bytes alike in all",
        prefixed_set(10**6, ZEROING_PREFIX), above=plain)


if __name__ == "__main__":
    run()
