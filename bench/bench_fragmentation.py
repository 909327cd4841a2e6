"""fragmentation: fragment-ion tables of peptides, against NumPy per peptide.

The NumPy way computes the same tables per peptide (cumulative sums broadcast into the
structured dtype); it is timed on the first 2*10^4 peptides and scaled to all of them.
"""
import os
import sys
from types import SimpleNamespace

import numpy as np

from harness import Table, Timing, fmt_time, measure
from quorvane import const, dtypes
from quorvane.mass import aa_masses, ion_mass
from quorvane.vantix.fragmentation import Fragmentation

N_PEPTIDES = 10 ** 5
N_NUMPY = 2 * 10 ** 4  # the NumPy way is timed on the first peptides and scaled to all of them
MOD_MASSES = [15.9949146, 57.021464, 79.966331]
LETTERS = np.frombuffer(b"ACDEFGHIKLMNPQRSTVWY", np.uint8)


class Database:
    """Peptides held as Python objects, as a modified-peptide database hands them out."""

    def __init__(self, sequences, mods, masses):
        self.sequences = sequences
        self.peptides = [{"modifications": m} for m in mods]
        self.masses = masses

    def unmod_pep_sequence(self, i):
        return self.sequences[i]

    def peptide_mass(self, i):
        return self.masses[i]


def make_peptides(rng):
    lengths = rng.integers(7, 31, N_PEPTIDES)
    sequences, mods, masses = [], [], []
    table = np.array([0.0] + MOD_MASSES)
    for L in lengths:
        codes = rng.choice(LETTERS, L)
        m = np.zeros(L + 2, np.uint8)
        m[2:][codes == ord("M")] = 1
        m[2:][codes == ord("C")] = 2
        if rng.random() < 0.1:
            m[0] = 3
        sequences.append(codes.tobytes())
        mods.append(m)
        masses.append(float(aa_masses[codes].sum() + table[m].sum() + const.H2O_MASS))
    return sequences, mods, masses


def context(nterm, cterm, db):
    mods = [SimpleNamespace(mass=m) for m in MOD_MASSES]
    config = SimpleNamespace(modification=SimpleNamespace(modifications=mods),
                             fragmentation=SimpleNamespace(nterm_ions=list(nterm), cterm_ions=list(cterm),
                                                           add_precursor=False))
    return SimpleNamespace(config=config, peptide_db=db)


def numpy_fragmenter(nterm, cterm):
    """The NumPy way: residue masses, cumulative sums from both ends, broadcast against the
    ion-type start masses, written field by field into the structured dtype."""
    aa = np.zeros(256)
    aa[:90] = aa_masses[:90]
    aa[:65] = 0.0
    mod_table = np.array([0.0] + MOD_MASSES)
    nstart = np.array([const.H2O_MASS + ion_mass(c) + const.PROTON_MASS for c in nterm])
    cstart = np.array([const.H2O_MASS + ion_mass(c) + const.PROTON_MASS for c in cterm])
    names = np.frombuffer((nterm + cterm).encode(), "S1")
    terms = np.array([b"n"] * len(nterm) + [b"c"] * len(cterm), "S1")
    n, k = len(nterm), len(nterm) + len(cterm)

    def fragment(seq, mods):
        codes = np.frombuffer(seq, np.uint8)
        L = len(codes)
        res = aa[codes] + mod_table[mods[2:L + 2]]
        res[0] += mod_table[mods[0]]
        res[-1] += mod_table[mods[1]]
        t = np.empty((L - 1, k), dtypes.fragments)
        t["mz"][:, :n] = nstart + np.cumsum(res[:-1])[:, None]
        t["mz"][:, n:] = cstart + np.cumsum(res[:0:-1])[:, None]
        t["charge"] = 1
        t["LN"] = 1
        t["loss"] = b""
        t["nlosses"] = 0
        t["stub"] = b""
        t["ion_type"] = names
        t["term"] = terms
        idx = np.arange(1, L, dtype=np.uint8)[:, None]
        t["idx"] = idx
        t["pep_id"] = 1
        ranges = np.zeros((L - 1, k, 2, 2), np.uint8)
        ranges[:, :n, 0, 1] = idx
        ranges[:, n:, 0, 0] = L - idx
        ranges[:, n:, 0, 1] = L
        t["ranges"] = ranges
        return t.reshape(-1)

    return fragment


def run():
    rng = np.random.default_rng(7)
    sequences, mods, masses = make_peptides(rng)
    db = Database(sequences, mods, masses)
    indices = range(N_PEPTIDES)
    table = Table(f"fragmentation: {N_PEPTIDES} peptides of 7 to 30 residues",
                  {"NumPy per peptide": "residue masses, cumulative sums from both ends "
                                        "broadcast against the ion-type masses, written field by "
                                        "field into the record dtype, one peptide at a time"})
    for nterm, cterm in [("b", "y"), ("abc", "xyz")]:
        frag = Fragmentation(context(nterm, cterm, db))
        numpy_fragment = numpy_fragmenter(nterm, cterm)
        rows = sum(len(s) - 1 for s in sequences) * (len(nterm) + len(cterm))

        # The two ways agree (m/z to rounding: NumPy's cumsum adds in another order).
        for i in range(0, N_PEPTIDES, N_PEPTIDES // 50):
            ours, theirs = frag.fragment(sequences[i], mods[i], len(sequences[i]), 0, 0.0), \
                numpy_fragment(sequences[i], mods[i])
            assert np.allclose(ours["mz"], theirs["mz"], rtol=0, atol=1e-9)
            rest = [f for f in dtypes.fragments.names if f != "mz"]
            assert all(np.array_equal(ours[f], theirs[f]) for f in rest)

        def by_fragment():
            f = frag.fragment
            for s, m in zip(sequences, mods):
                f(s, m, len(s), 0, 0.0)

        def by_fragment_peptide():
            f = frag.fragment_peptide
            for i in indices:
                f(i)

        def by_numpy():
            for s, m in zip(sequences[:N_NUMPY], mods[:N_NUMPY]):
                numpy_fragment(s, m)

        numpy_rows = sum(len(s) - 1 for s in sequences[:N_NUMPY]) * (len(nterm) + len(cterm))
        scale = rows / numpy_rows
        t_np = measure(by_numpy, repeat=1, min_time=0)
        t_numpy = Timing(t_np.best * scale, t_np.median * scale, t_np.rounds)
        for name, fn in [("fragment", by_fragment), ("fragment_peptide", by_fragment_peptide)]:
            t = measure(fn, repeat=5, min_time=0)
            table.row(f"{name}, {nterm},{cterm} ({rows / 1e6:.2f} M rows)", t, [t_numpy],
                      f"{rows / t.best / 1e6:.2f} M rows/s vs "
                      f"{rows / t_numpy.best / 1e6:.2f} M rows/s")

    # One call: a 17-residue peptide with b and y.
    seq = b"PEPTIDEKLMNQRSTVW"
    m = np.zeros(len(seq) + 2, np.uint8)
    frag = Fragmentation(context("b", "y", db))
    numpy_fragment = numpy_fragmenter("b", "y")
    t_call = measure(lambda: frag.fragment(seq, m, 17, 0, 0.0))
    t_np = measure(lambda: numpy_fragment(seq, m))
    t_empty = measure(lambda: np.empty(32, dtype=dtypes.fragments))
    table.row("one fragment call, 17 residues, b,y (32 rows)", t_call, [t_np],
              f"np.empty of the table alone {fmt_time(t_empty.best)}")


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    run()
