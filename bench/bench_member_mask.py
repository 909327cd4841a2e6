"""member_mask: membership masks against np.isin and polars is_in, 10^7 elements tested against
10^6 values for the common element types, 10^5 against 10^4, and 10^3 against 10^2 for the
per-call cost; 10^7 elements against 1, 2 and 8 test values, and 10^3 against one value
repeated 10^6 times; test values crafted to crowd a hash table with a fixed multiplier, against
random ones; the memory of the set for 10^7 test values holding 1,000 distinct ones (or
10^5, or mostly NaN), beside np.isin's."""
import os
import subprocess
import sys
import time

import numpy as np

from harness import Table, Timing, measure
from quorvane.vantix import member_mask as mm

# The crafted test values are the tests' own (tests/member_cases.py).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests"))
from member_cases import MEMORY_CASES, crafted, set_memory_script  # noqa: E402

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


def _few_cases(rng):
    """(case, elements, test_elements): 10^7 elements against a few test values drawn from
    them, and 10^3 elements against one of them repeated 10^6 times."""
    i32 = np.iinfo(np.int32)
    draws = [("float64", rng.standard_normal),
             ("float32", lambda k: rng.standard_normal(k).astype(np.float32)),
             ("int32, full range", lambda k: rng.integers(i32.min, i32.max, k, dtype=np.int32))]
    for name, draw in draws:
        a = draw(BIG)
        for m in (1, 2, 8):
            values = "1 test value" if m == 1 else f"{m} test values"
            yield f"{name}, 10^7 elements against {values}", a, a[rng.integers(0, BIG, m)]
    for name, draw in draws:
        a = draw(1000)
        yield (f"{name}, 10^3 elements against one value repeated 10^6 times", a,
               np.full(TEST, a[0]))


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
    for case, a, b in _few_cases(np.random.default_rng(25)):  # leaves rng to the other tables
        expected, t_np = _isin_time(a, b)
        t_pl = _polars_time(a, b, expected)
        assert np.array_equal(mm.member_mask(a, b), expected), case
        t_ours = measure(lambda: mm.member_mask(a, b), repeat=7, min_time=0.05)
        table.row(case, t_ours, [t_np, t_pl], moved=a.nbytes + b.nbytes + a.size)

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

    _adversarial(rng)
    _memory()


def _crafted_sets(rng, n):
    """(case, 2n keys): n to use as test values, n more of the same kind that are not, as the
    crafted bit patterns in each dtype that the case names."""
    progression, _ = crafted("progression", n, rng)
    one_home, _ = crafted("one home", n, rng)
    spaced = "evenly spaced values, step chosen against a fixed hash multiplier"
    shared = "values chosen to share one hash slot of a fixed-multiplier table"
    yield f"int64, {spaced}", progression.view(np.int64)
    yield f"int64, {shared}", one_home.view(np.int64)
    yield "float64 with the same bits as the evenly spaced int64 values", progression.view("f8")
    yield "float64 with the same bits as the int64 values sharing one slot", one_home.view("f8")
    keys, buckets = crafted("one home, 4 bytes", n, rng)
    where = "one hash slot" if buckets == 1 else f"{buckets} adjacent hash slots"
    for dtype in (np.uint32, np.int32, np.float32):
        yield (f"{np.dtype(dtype).name}, values chosen to share {where} of a fixed-multiplier "
               "table", keys.view(dtype))


RANDOM = "member_mask on random values"


def _adversarial(rng):
    table = Table("member_mask, adversarial test values: n elements (half of them test values) "
                  "against n test values crafted to crowd a hash table that multiplies by a fixed "
                  "constant (as member_mask's own table once did)", {
                      RANDOM: "the same call on random test values of the same size and dtype "
                              "(half of the elements among them); its ratio is that time over "
                              "the time on the crafted values: near 1x means crafted values cost "
                              "no more than random ones",
                      "np.isin": PEERS["np.isin"],
                  })
    why = f"the crafted values took longer than random ones (column '{RANDOM}')"
    for n, label in ((2**16, "2^16"), (10**6, "10^6")):
        for case, keys in _crafted_sets(rng, n):
            b = keys[:n]
            a = rng.permutation(np.concatenate([b[: n // 2], keys[n: 2 * n - n // 2]]))
            bits = rng.integers(0, 2**64, 2 * n, dtype=np.uint64, endpoint=False)
            rand = bits.astype(f"u{keys.itemsize}").view(keys.dtype)
            rb = rand[:n]
            ra = rng.permutation(np.concatenate([rb[: n // 2], rand[n: 2 * n - n // 2]]))
            expected, t_np = _isin_time(a, b)
            assert np.array_equal(mm.member_mask(a, b), expected), case
            t_ours = measure(lambda: mm.member_mask(a, b), repeat=7, min_time=0.05)
            t_rand = measure(lambda: mm.member_mask(ra, rb), repeat=7, min_time=0.05)
            table.row(f"{label} {case}", t_ours, [t_rand, t_np], slower=why)


def _memory():
    """Peak resident growth of one call in a fresh process, beyond its inputs and its result,
    for member_mask and for np.isin on the same vectors."""
    print("\n== member_mask, memory of the set: 10^7 test values holding the distinct values "
          "that the draw makes (a share of NaN\n   as given, each distinct value kept), twice as "
          "many elements; peak resident growth of one call in a fresh\n   process, beyond its "
          "inputs and its result (VmHWM after the call, reset before it, less VmRSS before "
          "it),\n   for member_mask and for np.isin on the same vectors, measured the same way")
    print(f"   {'dtype':<8} {'distinct values':<36} {'NaN':>5} {'member_mask':>12} "
          f"{'np.isin':>12}")
    for dtype, draw, nan in MEMORY_CASES:
        out = subprocess.run([sys.executable, "-c", set_memory_script(draw, dtype, nan, True)],
                             capture_output=True, text=True, check=True).stdout.split()
        assert out[1] == "True", (dtype, draw)
        ours, isin = (int(k) / 1024 for k in (out[0], out[2]))
        share = "rest" if nan == 1 else f"{nan:.0%}"
        print(f"   {dtype:<8} {draw:<36} {share:>5} {ours:8.2f} MiB {isin:8.2f} MiB", flush=True)


if __name__ == "__main__":
    run()
