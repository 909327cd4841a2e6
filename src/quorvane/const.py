"""Physical constants of peptide mass spectrometry (monoisotopic masses in daltons).

This is a small stand-in for the constants module of the wider quorvane library: it offers
only the values that the compiled kernels read.
"""

#: Mass of a proton.
PROTON_MASS = 1.007276466621
#: Monoisotopic mass of a hydrogen atom (1H).
H_MASS = 1.00782503223
#: Monoisotopic mass of an oxygen atom (16O).
O_MASS = 15.99491461957
#: Monoisotopic mass of a water molecule.
H2O_MASS = 2 * H_MASS + O_MASS
