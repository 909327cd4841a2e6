"""Timing helpers shared by the benchmark scripts.

Every benchmark times one kernel and the NumPy way a user would otherwise take, on the same
data in the same run, and prints both times and their ratio (NumPy time / kernel time, so a
ratio above 1 means the kernel is faster).
"""
import gc
import time


def best_time(fn, repeat=5, min_time=0.2):
    """Best wall time of one call of fn, over `repeat` rounds of enough calls to last
    `min_time` seconds each."""
    fn()  # warm-up
    t0 = time.perf_counter()
    fn()
    one = max(time.perf_counter() - t0, 1e-9)
    number = max(1, int(min_time / one))
    best = float("inf")
    gc_was = gc.isenabled()
    gc.disable()
    try:
        for _ in range(repeat):
            t0 = time.perf_counter()
            for _ in range(number):
                fn()
            best = min(best, (time.perf_counter() - t0) / number)
    finally:
        if gc_was:
            gc.enable()
    return best


def fmt_time(t):
    if t >= 1:
        return f"{t:8.3f} s "
    if t >= 1e-3:
        return f"{t * 1e3:8.3f} ms"
    return f"{t * 1e6:8.3f} us"


class Table:
    """Prints one row per case: kernel time, NumPy time, ratio, and a free note."""

    def __init__(self, title):
        self.title = title
        self.rows = []
        print(f"\n== {title}")
        print(f"{'case':<52} {'kernel':>11} {'numpy':>11} {'ratio':>8}  note")

    def row(self, case, ours, numpy_time, note=""):
        ratio = numpy_time / ours if ours > 0 else float("inf")
        self.rows.append((case, ours, numpy_time, ratio, note))
        print(f"{case:<52} {fmt_time(ours):>11} {fmt_time(numpy_time):>11} {ratio:8.2f}x  {note}",
              flush=True)
