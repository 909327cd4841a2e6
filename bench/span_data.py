"""Byte-range sets for the span_permutation and distinct_spans benchmarks, and the same data in
the forms the peers take.

Every set holds one sequence per row of an (n, 32) uint8 array, from column 0 (starts = 0,
ends = length), zero-padded after its end. No sequence holds a zero byte, so the rows seen as an
'S32' array (NumPy drops trailing zero bytes) order and compare exactly like the sequences.
"""
import numpy as np

WIDTH = 32
PEPTIDE = np.frombuffer(b"ACDEFGHIKLMNPQRSTVWY", np.uint8)


def from_words(words, lengths):
    """The set of the given rows (n, 32) with the given lengths; bytes past a length zeroed."""
    src = np.ascontiguousarray(words, np.uint8)
    src[np.arange(WIDTH) >= lengths[:, None]] = 0
    n = len(src)
    return src, np.arange(n, dtype=np.intp), np.zeros(n, np.intp), lengths.astype(np.intp)


def random_set(n, alphabet, seed=0, min_len=4, max_len=WIDTH):
    """n sequences of min_len to max_len bytes drawn from `alphabet` ("peptide" for the 20
    amino-acid letters, "bytes" for 1 to 255)."""
    rng = np.random.default_rng(seed)
    lengths = rng.integers(min_len, max_len + 1, n)
    if alphabet == "peptide":
        words = PEPTIDE[rng.integers(0, len(PEPTIDE), (n, WIDTH))]
    else:
        words = rng.integers(1, 256, (n, WIDTH), dtype=np.uint8)
    return from_words(words, lengths)


def repeated_set(n, distinct, alphabet="peptide", seed=0):
    """n sequences, each a copy of one of `distinct` random sequences (picked at random)."""
    src, _, _, lengths = random_set(distinct, alphabet, seed)
    pick = np.random.default_rng(seed + 1).integers(0, distinct, n)
    return from_words(src[pick], lengths[pick])


def adversarial(n, case, seed=0):
    """Inputs that break naive sorts: all sequences equal; 24 of 32 bytes shared; 90% empty;
    lengths 0 to 8 over four letters (heavy repeats)."""
    rng = np.random.default_rng(seed)
    if case == "all equal":
        word = PEPTIDE[rng.integers(0, len(PEPTIDE), WIDTH)]
        return from_words(np.tile(word, (n, 1)), np.full(n, WIDTH))
    if case == "24 of 32 bytes shared":
        words = PEPTIDE[rng.integers(0, len(PEPTIDE), (n, WIDTH))]
        words[:, :24] = words[0, :24]
        return from_words(words, np.full(n, WIDTH))
    if case == "90% empty":
        src, idx, starts, ends = random_set(n, "peptide", seed)
        empty = rng.random(n) < 0.9
        src[empty] = 0
        ends[empty] = 0
        return src, idx, starts, ends
    if case == "lengths 0-8, four letters":
        words = PEPTIDE[rng.integers(0, 4, (n, WIDTH))]
        return from_words(words, rng.integers(0, 9, n))
    raise ValueError(case)


def prefixed_set(n, prefix, seed=0, min_len=8, max_len=16):
    """n sequences of random bytes 1 to 255, min_len to max_len long, all beginning with the
    bytes `prefix` (at most min_len of them)."""
    src, idx, starts, ends = random_set(n, "bytes", seed, min_len, max_len)
    src[:, :len(prefix)] = np.frombuffer(prefix, np.uint8)
    return src, idx, starts, ends


# A first word that the summary hash of distinct_spans once multiplied to zero, so that all
# sequences of one length that began with it had one summary.
ZEROING_PREFIX = bytes.fromhex("2f64bd78641d76a0")


ADVERSARIAL = ["all equal", "24 of 32 bytes shared", "90% empty", "lengths 0-8, four letters"]


def as_s32(src):
    """The rows as NumPy fixed-width byte strings."""
    return src.view(f"S{WIDTH}").ravel()


def as_arrow(src, ends):
    """The sequences as a pyarrow binary array (offsets and one data buffer, no copy per item)."""
    import pyarrow as pa

    offsets = np.zeros(len(ends) + 1, np.int32)
    np.cumsum(ends, out=offsets[1:])
    data = src[np.arange(WIDTH) < ends[:, None]]   # row-major: the sequences back to back
    return pa.Array.from_buffers(pa.binary(), len(ends),
                                 [None, pa.py_buffer(offsets), pa.py_buffer(data)])
