"""A small search context for Fragmentation tests: the configuration paths and the
modified-peptide database methods that the class reads, and nothing more."""
from types import SimpleNamespace

import numpy as np

from quorvane import const
from quorvane.mass import aa_masses


class Modification:
    def __init__(self, name, mass):
        self.name = name
        self.mass = mass


class PeptideDB:
    """Peptides as (sequence bytes, modification indices "nterm,cterm,res0,res1,...")."""

    def __init__(self, peptides, modification_masses):
        self.peptides = [{"sequence": seq, "modifications": np.asarray(mods, dtype=np.uint8)}
                         for seq, mods in peptides]
        self._mod_masses = [0.0] + list(modification_masses)

    def unmod_pep_sequence(self, index):
        return self.peptides[index]["sequence"]

    def peptide_mass(self, index):
        """Neutral monoisotopic mass of the modified peptide."""
        rec = self.peptides[index]
        residues = sum(aa_masses[b] for b in rec["sequence"])
        mods = sum(self._mod_masses[m] for m in rec["modifications"])
        return residues + mods + const.H2O_MASS


def make_context(nterm=("b",), cterm=("y",), mods=(15.9949,), add_precursor=False, peptides=()):
    """A search context; `mods` are modification masses, `peptides` (sequence, mods) pairs."""
    config = SimpleNamespace(
        modification=SimpleNamespace(modifications=[Modification(f"m{i}", m) for i, m in enumerate(mods)]),
        fragmentation=SimpleNamespace(nterm_ions=list(nterm), cterm_ions=list(cterm),
                                      add_precursor=add_precursor),
    )
    return SimpleNamespace(config=config, peptide_db=PeptideDB(peptides, mods))
