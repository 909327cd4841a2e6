"""Residue and ion-type masses.

This is a small stand-in for the mass module of the wider quorvane library. It provides:

``aa_masses``
    a writable float64 array of 128 entries indexed by character code: the monoisotopic
    residue mass (amino acid minus water) of each of the twenty standard amino acids at the
    code of its one-letter symbol (``aa_masses[ord("G")]`` is glycine), 0.0 everywhere else.

``ion_mass(name)``
    the offset of an ion type such that ``H2O_MASS + ion_mass(name) + PROTON_MASS + residues``
    is the singly charged m/z of an ion of that type made of those residues:

    ====  ===============================  ======================
    name  singly charged m/z               ion_mass(name)
    ====  ===============================  ======================
    a     b - CO                           -H2O - CO
    b     residues + proton                -H2O
    c     b + NH3                          -H2O + NH3
    x     y + CO - H2                      CO - 2 H
    y     residues + H2O + proton          0
    z     y - NH3                          -NH3
    ====  ===============================  ======================

    ``z`` follows the even-electron convention z = y - NH3 (the radical z-dot ion is one
    hydrogen heavier). The name is a one-character str, bytes or bytearray.
"""
import numpy as np

from quorvane.const import H2O_MASS, H_MASS, O_MASS

C_MASS = 12.0
N_MASS = 14.00307400443
S_MASS = 31.9720711744

#: Elemental composition (C, H, N, O, S) of each standard residue.
_RESIDUE_FORMULAS = {
    "G": (2, 3, 1, 1, 0),
    "A": (3, 5, 1, 1, 0),
    "S": (3, 5, 1, 2, 0),
    "P": (5, 7, 1, 1, 0),
    "V": (5, 9, 1, 1, 0),
    "T": (4, 7, 1, 2, 0),
    "C": (3, 5, 1, 1, 1),
    "L": (6, 11, 1, 1, 0),
    "I": (6, 11, 1, 1, 0),
    "N": (4, 6, 2, 2, 0),
    "D": (4, 5, 1, 3, 0),
    "Q": (5, 8, 2, 2, 0),
    "K": (6, 12, 2, 1, 0),
    "E": (5, 7, 1, 3, 0),
    "M": (5, 9, 1, 1, 1),
    "H": (6, 7, 3, 1, 0),
    "F": (9, 9, 1, 1, 0),
    "R": (6, 12, 4, 1, 0),
    "Y": (9, 9, 1, 2, 0),
    "W": (11, 10, 2, 1, 0),
}


def _formula_mass(c, h, n, o, s):
    return c * C_MASS + h * H_MASS + n * N_MASS + o * O_MASS + s * S_MASS


aa_masses = np.zeros(128, dtype=np.float64)
for _letter, _formula in _RESIDUE_FORMULAS.items():
    aa_masses[ord(_letter)] = _formula_mass(*_formula)
del _letter, _formula

_CO = C_MASS + O_MASS
_NH3 = N_MASS + 3 * H_MASS

_ION_OFFSETS = {
    "a": -H2O_MASS - _CO,
    "b": -H2O_MASS,
    "c": -H2O_MASS + _NH3,
    "x": _CO - 2 * H_MASS,
    "y": 0.0,
    "z": -_NH3,
}


def ion_mass(name):
    """Mass offset of the ion type `name` (see the module docstring); KeyError for an
    unknown type."""
    if isinstance(name, (bytes, bytearray)):
        name = name.decode("ascii")
    return _ION_OFFSETS[name]
