"""member_mask: membership masks against np.isin, 10^7 elements tested against 10^6 values
for the common element types, and 10^3 against 10^2 for the per-call cost."""
import time

import numpy as np

from harness import Table, Timing, measure
from quorvane.vantix import member_mask as mm

BIG, TEST = 10**7, 10**6


def _half_hits(rng, draw):
    """Test values from draw(TEST), and elements of which half are drawn from them."""
    b = draw(TEST)
    a = np.concatenate([draw(BIG - BIG // 2), rng.choice(b, BIG // 2)])
    return rng.permutation(a), b


def _cases(rng):
    """(case, elements, test_elements, typed variant or None)."""
    i64, i32 = np.iinfo(np.int64), np.iinfo(np.int32)
    yield ("int64, full range",
           *_half_hits(rng, lambda k: rng.integers(i64.min, i64.max, k, dtype=np.int64)),
           mm.member_mask_long)
    yield ("int64, values within 10**6", rng.integers(0, 2 * 10**6, BIG, dtype=np.int64),
           rng.integers(0, 10**6, TEST, dtype=np.int64), mm.member_mask_long)
    yield ("uint8", rng.integers(0, 256, BIG, dtype=np.uint8),
           rng.integers(0, 128, TEST, dtype=np.uint8), None)
    yield ("uint16", rng.integers(0, 2**16, BIG, dtype=np.uint16),
           rng.integers(0, 2**15, TEST, dtype=np.uint16), mm.member_mask_ushort)
    yield ("int32, full range",
           *_half_hits(rng, lambda k: rng.integers(i32.min, i32.max, k, dtype=np.int32)), None)
    yield ("float64", *_half_hits(rng, rng.standard_normal), mm.member_mask_double)


def _isin_time(a, b):
    """np.isin's result and time. Its sorting path takes seconds at these sizes, where one call
    is timed; faster calls get the harness's rounds."""
    t0 = time.perf_counter()
    expected = np.isin(a, b)
    once = time.perf_counter() - t0
    if once > 0.5:
        return expected, Timing(once, once, 1)
    return expected, measure(lambda: np.isin(a, b), repeat=3, min_time=0.05)


def run():
    rng = np.random.default_rng(20240611)
    table = Table("member_mask: 10^7 elements against 10^6 test values", ["np.isin"])
    for case, a, b, typed in _cases(rng):
        expected, t_np = _isin_time(a, b)
        assert np.array_equal(mm.member_mask(a, b), expected), case
        t_ours = measure(lambda: mm.member_mask(a, b), repeat=3, min_time=0.05)
        table.row(f"{case}: member_mask", t_ours, [t_np], f"hits {expected.mean():.0%}")
        if typed is not None:
            t_typed = measure(lambda: typed(a, b), repeat=3, min_time=0.05)
            table.row(f"{case}: {typed.__name__}", t_typed, [t_np])

    small = Table("member_mask, per-call cost: 10^3 elements against 10^2 test values (int64)",
                  ["np.isin"])
    a = rng.integers(0, 2000, 1000, dtype=np.int64)
    b = rng.integers(0, 2000, 100, dtype=np.int64)
    assert np.array_equal(mm.member_mask(a, b), np.isin(a, b))
    t_np = [measure(lambda: np.isin(a, b))]
    small.row("member_mask_long (typed variant)", measure(lambda: mm.member_mask_long(a, b)), t_np)
    small.row("member_mask (dispatching entry)", measure(lambda: mm.member_mask(a, b)), t_np)
    spec = mm.member_mask["long"]
    small.row('member_mask["long"] (indexed specialisation)', measure(lambda: spec(a, b)), t_np)


if __name__ == "__main__":
    run()
