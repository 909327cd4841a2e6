"""span_permutation: the sort order of byte sequences, against np.argsort of an S32 array.

The data (bench/span_data.py): 10^5 and 10^6 sequences of 4 to 32 bytes, peptide letters or
random bytes 1 to 255, one per row of an (n, 32) uint8 array from column 0; then the inputs
that break naive sorts. NumPy sorts the rows seen as an 'S32' array (default and stable kind),
pyarrow the same sequences as a binary array; span_permutation reads the ranges straight from
the uint8 rows.
"""
import numpy as np

from harness import Table, fmt_time, measure
from span_data import ADVERSARIAL, adversarial, as_arrow, as_s32, random_set

from quorvane.vantix.span_permutation import span_permutation

PEERS = {
    "np.argsort(S32)": "the (n, 32) uint8 rows seen as n 32-byte strings (dtype S32, made "
                       "untimed), np.argsort with its default kind",
    "np.argsort(S32, stable)": "the same with kind=\"stable\"",
    "pyarrow sort_indices": "pyarrow.compute.sort_indices of a binary array of the sequences "
                            "(made untimed)",
}


def row(table, case, args):
    import pyarrow.compute as pc

    src, idx, starts, ends = args
    fixed = as_s32(src)
    arrow = as_arrow(src, ends)
    ours = span_permutation(*args)
    for theirs in (np.argsort(fixed), np.argsort(fixed, kind="stable"),
                   pc.sort_indices(arrow).to_numpy()):
        assert np.array_equal(fixed[ours], fixed[theirs])
    t_ours = measure(lambda: span_permutation(*args), repeat=5, min_time=0)
    t_peers = [measure(lambda: np.argsort(fixed), repeat=3, min_time=0),
               measure(lambda: np.argsort(fixed, kind="stable"), repeat=3, min_time=0),
               measure(lambda: pc.sort_indices(arrow), repeat=3, min_time=0)]
    slower = ""
    if any(t.best < t_ours.best for t in t_peers):
        # What ours spends before any byte decides: the same ranges made empty.
        empty = (src, idx, starts, starts)
        t_floor = measure(lambda: span_permutation(*empty), repeat=5, min_time=0)
        slower = (f"ours tests and copies every range before it sorts ({fmt_time(t_floor.best)} "
                  f"with the ranges made empty)")
        if t_peers[1].best < t_ours.best:
            slower += "; NumPy's stable sort merges runs and finds the input in order in one pass"
    table.row(case, t_ours, t_peers, slower=slower)


def run():
    table = Table("span_permutation: sort order of byte sequences", PEERS)
    for n, label in ((10**5, "10^5"), (10**6, "10^6")):
        for alphabet in ("peptide", "bytes"):
            name = "peptide letters" if alphabet == "peptide" else "random bytes"
            row(table, f"{label} {name}, 4-32 B", random_set(n, alphabet))
    for case in ADVERSARIAL:
        row(table, f"10^6 {case}", adversarial(10**6, case))


if __name__ == "__main__":
    run()
