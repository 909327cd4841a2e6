"""Test values crafted against a hash table that multiplies each key by a fixed constant and
takes the top bits of the product as its home bucket, with two slots per test value in buckets
of 64 bytes (the table member_mask once had): keys that all share one home, or a few adjacent
ones, which such a table walks as one cluster at every insertion and look-up (minutes for 10**6
of them). Shared by the tests and bench/bench_member_mask.py."""
import numpy as np

FIXED = 0x9E3779B97F4A7C15
FIXED_INVERSE = pow(FIXED, -1, 2**64)

KINDS = ["progression", "one home", "one home, 4 bytes"]


def fixed_table_shift(m, width):
    """The shift that took the home bucket from the product in that table, for m test values of
    `width` bytes."""
    per_bucket = 64 // width
    buckets = max(2, 1 << ((2 * m + per_bucket - 1) // per_bucket - 1).bit_length())
    return 64 - (buckets.bit_length() - 1)


def keys_32_below(limit, count, rng):
    """`count` distinct 32-bit keys k, at random among those with k * FIXED mod 2**64 < limit:
    the points of the lattice {(k, k * FIXED mod 2**64)} in a box, enumerated over a reduced
    basis of the lattice (its first coordinate scaled so that the box is square); None when there
    are fewer."""
    scale = max(1, limit >> 32)
    u, v = (scale, FIXED), (0, 2**64)
    dot = lambda p, q: p[0] * q[0] + p[1] * q[1]
    while True:  # Gauss reduction
        if dot(u, u) > dot(v, v):
            u, v = v, u
        q = round(dot(u, v) / dot(u, u))
        if q == 0:
            break
        v = (v[0] - q * u[0], v[1] - q * u[1])
    det = u[0] * v[1] - u[1] * v[0]
    corners = [(x, y) for x in (0, scale << 32) for y in (0, limit)]
    ca = [(x * v[1] - y * v[0]) / det for x, y in corners]
    cb = [(u[0] * y - u[1] * x) / det for x, y in corners]
    a = np.arange(int(min(ca)) - 1, int(max(ca)) + 2, dtype=np.int64)[:, None]
    b = np.arange(int(min(cb)) - 1, int(max(cb)) + 2, dtype=np.int64)[None, :]
    x, y = a * u[0] + b * v[0], a * u[1] + b * v[1]
    inside = (x >= 0) & (x < scale << 32) & (y >= 0) & (y < limit)
    keys = (x[inside] // scale).astype(np.uint32)
    return rng.choice(keys, count, replace=False) if len(keys) >= count else None


def crafted(kind, n, rng):
    """(2n crafted keys as unsigned bit patterns, the number of adjacent home buckets they share
    in the table for n test values): n to use as test values, then n more of the same kind. For
    8-byte keys, a progression whose step is the inverse of the constant (products 1, 2, 3, ...)
    or products at random below 2**shift (one home bucket); for 4-byte keys, products below
    2**shift, or below a few times that when one bucket's share of 32-bit keys is too small."""
    if kind == "progression":
        return np.arange(1, 2 * n + 1, dtype=np.uint64) * np.uint64(FIXED_INVERSE), 1
    if kind == "one home":
        # More draws than needed: some may repeat.
        products = np.unique(rng.integers(0, 2**fixed_table_shift(n, 8), 3 * n, dtype=np.uint64))
        assert len(products) >= 2 * n
        return rng.permutation(products)[:2 * n] * np.uint64(FIXED_INVERSE), 1
    assert kind == "one home, 4 bytes"
    shift = fixed_table_shift(n, 4)
    buckets = 1
    while (keys := keys_32_below(buckets << shift, 2 * n, rng)) is None:
        buckets *= 2
    return keys, buckets


# (dtype, draw, nan) for set_memory_script: 1,000 distinct values spread wide, within 2**31
# (where a bitmap over their range would take 256 MiB), as int32, and as floats; then floats
# that are mostly NaN (which never enters the set): 1,000 numbers each once among NaN, and
# 10**5 numbers among 90% NaN.
MEMORY_CASES = [
    ("int64", "rng.integers(-2**62, 2**62, 1000)", 0.0),
    ("int64", "rng.integers(0, 2**31, 1000)", 0.0),
    ("int32", "rng.integers(-2**31, 2**31, 1000)", 0.0),
    ("float64", "rng.standard_normal(1000)", 0.0),
    ("float64", "rng.standard_normal(1000)", 1.0),
    ("float64", "rng.standard_normal(10**5)", 0.9),
]


def set_memory_script(draw, dtype, nan=0.0, peer=False):
    """A script for a fresh interpreter: member_mask of twice as many elements as there are
    distinct values against 10**7 test values of `dtype` holding the distinct values `draw` (an
    expression over `rng`) makes, a share `nan` of them replaced by NaN (each distinct value
    kept at least once). It prints the peak resident growth of the call in KiB (beyond its
    inputs and its result) and whether the first elements, the distinct values themselves,
    were all found; with `peer`, then the peak growth of np.isin on the same vectors, measured
    the same way."""
    return f"""
import re
import numpy as np
from quorvane.vantix import member_mask as mm
rng = np.random.default_rng(1)
distinct = ({draw}).astype("{dtype}")
d = len(distinct)
tests = distinct[rng.integers(0, d, 10**7)]
if {nan}:
    tests[rng.random(10**7) < {nan}] = np.nan
    tests[rng.choice(10**7, d, replace=False)] = distinct
elements = np.concatenate([distinct, distinct + 1])
kib = lambda field: int(re.search(field + r":\\s+(\\d+) kB",
                                  open("/proc/self/status").read()).group(1))

def peak(call):
    before = kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from here
    result = call()
    return kib("VmHWM") - before, result

mm.member_mask(elements, tests[:10])
grown, found = peak(lambda: mm.member_mask(elements, tests))
line = [grown, found[:d].all()]
if {peer}:
    line.append(peak(lambda: np.isin(elements, tests))[0])
print(*line)
"""
