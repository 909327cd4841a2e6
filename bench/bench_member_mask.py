"""member_mask: membership masks against np.isin and polars is_in, 10^7 elements tested against
10^6 values for the common element types, 10^5 against 10^4, and 10^3 against 10^2 for the
per-call cost."""
import time

import numpy as np

from harness import Table, Timing, measure
from quorvane.vantix import member_mask as mm

BIG, TEST = 10**7, 10**6
PEERS = {
    "np.isin": "np.isin(elements, test_elements) on the same NumPy arrays",
    "polars is_in": "pl.Series(elements).is_in(pl.Series(test_elements)), Series made from the "
                    "NumPy arrays within the timing",
}


def _half_hits(rng, draw, n=BIG, m=TEST):
    """Test values from draw(m), and n elements of which half are drawn from them."""
    b = draw(m)
    a = np.concatenate([draw(n - n // 2), rng.choice(b, n // 2)])
    return rng.permutation(a), b


def _cases(rng):
    """(case, elements, test_elements, typed variant or None)."""
    i64, i32 = np.iinfo(np.int64), np.iinfo(np.int32)
    full64 = lambda k: rng.integers(i64.min, i64.max, k, dtype=np.int64)
    full32 = lambda k: rng.integers(i32.min, i32.max, k, dtype=np.int32)
    yield "int64, full range", *_half_hits(rng, full64), mm.member_mask_long
    yield ("int64, values within 10**6", rng.integers(0, 2 * 10**6, BIG, dtype=np.int64),
           rng.integers(0, 10**6, TEST, dtype=np.int64), mm.member_mask_long)
    yield ("uint8", rng.integers(0, 256, BIG, dtype=np.uint8),
           rng.integers(0, 128, TEST, dtype=np.uint8), None)
    yield ("uint16", rng.integers(0, 2**16, BIG, dtype=np.uint16),
           rng.integers(0, 2**15, TEST, dtype=np.uint16), mm.member_mask_ushort)
    yield "int32, full range", *_half_hits(rng, full32), None
    yield "float64", *_half_hits(rng, rng.standard_normal), mm.member_mask_double
    yield "int32, full range, 10^5 against 10^4", *_half_hits(rng, full32, 10**5, 10**4), None


def _isin_time(a, b):
    """np.isin's result and time. Its sorting path takes seconds at these sizes, where one call
    is timed; faster calls get the harness's rounds."""
    t0 = time.perf_counter()
    expected = np.isin(a, b)
    once = time.perf_counter() - t0
    if once > 0.5:
        return expected, Timing(once, once, 1)
    return expected, measure(lambda: np.isin(a, b), repeat=3, min_time=0.05)


def _polars_time(a, b, expected):
    """What a user holding NumPy arrays would run with polars; its result is checked (converted
    to a NumPy bool array outside the timing)."""
    import polars as pl
    got = pl.Series(a).is_in(pl.Series(b)).to_numpy()
    assert np.array_equal(got, expected)
    return measure(lambda: pl.Series(a).is_in(pl.Series(b)), repeat=3, min_time=0.05)


def run():
    rng = np.random.default_rng(20240611)
    table = Table("member_mask: 10^7 elements against 10^6 test values (unless the case says "
                  "otherwise)", PEERS)
    for case, a, b, typed in _cases(rng):
        expected, t_np = _isin_time(a, b)
        t_pl = _polars_time(a, b, expected)
        assert np.array_equal(mm.member_mask(a, b), expected), case
        moved = a.nbytes + b.nbytes + a.size  # both vectors read once, one byte written per element
        # Calls of tens of milliseconds: more rounds, so that a busy machine shows less in the best.
        t_ours = measure(lambda: mm.member_mask(a, b), repeat=7, min_time=0.05)
        table.row(f"{case}: member_mask", t_ours, [t_np, t_pl], f"hits {expected.mean():.0%}",
                  moved=moved)
        if typed is not None:
            t_typed = measure(lambda: typed(a, b), repeat=7, min_time=0.05)
            table.row(f"{case}: {typed.__name__}", t_typed, [t_np, t_pl], moved=moved)

    small = Table("member_mask, per-call cost: 10^3 elements against 10^2 test values (int64)",
                  PEERS)
    a = rng.integers(0, 2000, 1000, dtype=np.int64)
    b = rng.integers(0, 2000, 100, dtype=np.int64)
    expected = np.isin(a, b)
    assert np.array_equal(mm.member_mask(a, b), expected)
    peers = [measure(lambda: np.isin(a, b)), _polars_time(a, b, expected)]
    small.row("member_mask_long (typed variant)", measure(lambda: mm.member_mask_long(a, b)), peers)
    small.row("member_mask (dispatching entry)", measure(lambda: mm.member_mask(a, b)), peers)
    spec = mm.member_mask["long"]
    small.row('member_mask["long"] (indexed specialisation)', measure(lambda: spec(a, b)), peers)


if __name__ == "__main__":
    run()
