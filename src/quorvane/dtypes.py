"""Record dtypes of fragment-ion tables.

This is a small stand-in for the dtypes module of the wider quorvane library. Both dtypes are
packed (no padding); the fragmentation kernels write their rows byte by byte at these offsets.

``fragments`` (45 bytes): mz float64 @0, charge uint8 @8, LN uint8 @9, loss 25 bytes @10,
nlosses uint8 @35, stub char @36, ion_type char @37, term char @38, idx uint8 @39,
pep_id uint8 @40, ranges uint8 (2, 2) @41.

``basic_fragments`` (13 bytes): mz float64 @0, ion_type char @8, term char @9, idx uint8 @10,
start uint8 @11, end uint8 @12.
"""
import numpy as np

fragments = np.dtype([
    ("mz", "<f8"),
    ("charge", "u1"),
    ("LN", "u1"),
    ("loss", "S25"),
    ("nlosses", "u1"),
    ("stub", "S1"),
    ("ion_type", "S1"),
    ("term", "S1"),
    ("idx", "u1"),
    ("pep_id", "u1"),
    ("ranges", "u1", (2, 2)),
])

basic_fragments = np.dtype([
    ("mz", "<f8"),
    ("ion_type", "S1"),
    ("term", "S1"),
    ("idx", "u1"),
    ("start", "u1"),
    ("end", "u1"),
])
