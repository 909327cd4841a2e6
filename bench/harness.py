"""Timing and table helpers shared by the benchmark scripts.

Every benchmark times one of our kernels and the ways a user would otherwise take (NumPy, and
where installed pyarrow or polars: the peers), on the same data in the same run. A table names
its peers in its column headers and prints, per row, the best and the median time of the repeats
of each side and, per peer, the ratio

    ratio = peer time / our time   (best against best; above 1 means ours is faster)

Under its title a table prints one line per peer, saying what that peer runs. A cell timed only
once shows "1 run" in place of its median. A row whose ratio, as printed, is below 1 against
some peer prints the reason its author gave (`slower=...`); a row that moves a known number of
bytes (`moved=...`) also prints its throughput and its share of this machine's copy bandwidth,
measured once per run.
"""
from __future__ import annotations

import gc
import statistics
import sys
import textwrap
import time
from typing import Callable, NamedTuple

import numpy as np

CASE_WIDTH = 42     # case names longer than this wrap onto further lines
TIME_WIDTH = 9      # "123.456ms"
PEER_WIDTH = 2 * TIME_WIDTH + 9


class Timing(NamedTuple):
    """Best and median wall time of one call, over `rounds` rounds."""
    best: float
    median: float
    rounds: int


def measure(fn: Callable[[], object], repeat: int = 5, min_time: float = 0.2,
            setup: Callable[[], object] | None = None) -> Timing:
    """Times fn: `repeat` rounds, each of enough calls to last about `min_time` seconds (one
    call when min_time is 0), after one warm-up call. `setup`, when given, runs untimed before
    every call (for kernels that consume their input); rounds are then single calls."""
    if setup is not None:
        setup()
    fn()  # warm-up: page faults, caches, lazy imports
    number = 1
    if setup is None and min_time > 0:
        t0 = time.perf_counter()
        fn()
        one = max(time.perf_counter() - t0, 1e-9)
        number = max(1, int(min_time / one))
    times = []
    gc_was = gc.isenabled()
    gc.disable()
    try:
        for _ in range(repeat):
            if setup is not None:
                setup()
            t0 = time.perf_counter()
            for _ in range(number):
                fn()
            times.append((time.perf_counter() - t0) / number)
    finally:
        if gc_was:
            gc.enable()
    return Timing(min(times), statistics.median(times), repeat)


def fmt_time(t: float | None) -> str:
    if t is None:
        return "-"
    if t >= 1:
        return f"{t:.3f} s"
    if t >= 1e-3:
        return f"{t * 1e3:.2f} ms"
    if t >= 1e-6:
        return f"{t * 1e6:.2f} us"
    return f"{t * 1e9:.0f} ns"


_bandwidth: dict[str, float] = {}


def bandwidth() -> dict[str, float]:
    """This machine's single-thread memory speed in bytes per second, measured once per run on
    256 MiB arrays: 'copy' counts the bytes read plus the bytes written by np.copyto, 'read'
    the bytes read by a sum of uint64 words."""
    if not _bandwidth:
        n = 1 << 25  # 32 Mi uint64 = 256 MiB
        a = np.ones(n, np.uint64)
        b = np.empty_like(a)
        copy = measure(lambda: np.copyto(b, a), repeat=5, min_time=0)
        read = measure(lambda: np.add.reduce(a), repeat=5, min_time=0)
        _bandwidth["copy"] = 2 * a.nbytes / copy.best
        _bandwidth["read"] = a.nbytes / read.best
    return _bandwidth


def print_bandwidth():
    bw = bandwidth()
    print(f"memory speed of this machine, one thread: copy {bw['copy'] / 1e9:.1f} GB/s "
          f"(bytes read + written by np.copyto of 256 MiB), read {bw['read'] / 1e9:.1f} GB/s "
          f"(np.add.reduce of 256 MiB)", flush=True)


def _cell(t: Timing | None) -> str:
    if t is None:
        return f"{'-':>{TIME_WIDTH}} {'':>{TIME_WIDTH}}"
    # One round has no spread: say so rather than print its time twice.
    median = "1 run" if t.rounds == 1 else fmt_time(t.median)
    return f"{fmt_time(t.best):>{TIME_WIDTH}} {median:>{TIME_WIDTH}}"


class Table:
    """One table: our kernel against the named peers, a row per case, printed as it comes.

    peers: a dict from each column header (a short name of what the user would run instead,
    e.g. "np.argsort(S32)") to the one line, printed under the title, that says what that peer
    runs. Each row gives our Timing and a Timing (or None: not run) per peer.
    """

    def __init__(self, title: str, peers: dict[str, str], ours: str = "ours"):
        self.title = title
        self.peers = list(peers)
        print(f"\n== {title}")
        print("   times: best and median of the repeats (\"1 run\": timed once); ratio = peer "
              "time / ours, best against best (above 1 = ours faster)")
        for p in self.peers:
            what = peers[p] if isinstance(peers, dict) else ""
            if not what:
                print(f"warning: {title}: peer {p!r} without a line on what it runs",
                      file=sys.stderr)
            print(f"   - {p}: {what}".rstrip())
        heads = [textwrap.wrap(p, PEER_WIDTH - 2) or [""] for p in self.peers]
        depth = max((len(h) for h in heads), default=1)
        for line in range(depth):
            first = line == depth - 1
            cells = []
            for h in heads:
                text = h[line - depth + len(h)] if line >= depth - len(h) else ""
                cells.append(f"| {text:<{PEER_WIDTH - 2}}")
            left = f"{'case' if first else '':<{CASE_WIDTH}} {ours if first else '':<{2 * TIME_WIDTH + 1}}"
            print(f"{left} {' '.join(cells)}".rstrip())
        sub = f"{'best':>{TIME_WIDTH}} {'median':>{TIME_WIDTH}}"
        print(f"{'':<{CASE_WIDTH}} {sub} "
              + " ".join(f"| {sub} {'ratio':>6}" for _ in self.peers))

    def row(self, case: str, ours: Timing, peers: dict[str, Timing | None] | list,
            note: str = "", slower: str = "", moved: float | None = None):
        """One case. `peers` maps each header to its Timing (a list is taken in header order).
        `slower`: one line on why ours loses, printed when a ratio is below 1. `moved`: the
        bytes our kernel reads plus writes, for its throughput and share of the copy speed."""
        if not isinstance(peers, dict):
            peers = dict(zip(self.peers, peers))
        unknown = set(peers) - set(self.peers)
        if unknown:
            raise ValueError(f"peers not in the table's header: {sorted(unknown)}")
        ratios = {}
        cells = []
        for p in self.peers:
            t = peers.get(p)
            if t is None:
                cells.append(f"| {_cell(None)} {'-':>6}")
                continue
            ratios[p] = t.best / ours.best if ours.best > 0 else float("inf")
            cells.append(f"| {_cell(t)} {ratios[p]:>5.2f}x")
        notes = [note] if note else []
        if moved is not None:
            rate = moved / ours.best
            notes.append(f"{rate / 1e9:.1f} GB/s, {rate / bandwidth()['copy']:.0%} of copy speed")
        below = [p for p, r in ratios.items() if round(r, 2) < 1]  # as printed
        if below:
            if slower:
                notes.append(f"below 1x: {slower}")
            else:
                notes.append("below 1x")
                print(f"warning: {self.title}: {case}: below 1x without a reason", file=sys.stderr)
        lines = textwrap.wrap(case, CASE_WIDTH) or [""]
        for extra in lines[:-1]:
            print(extra)
        print(f"{lines[-1]:<{CASE_WIDTH}} {_cell(ours)} {' '.join(cells)}"
              + (f"  {'; '.join(notes)}" if notes else ""), flush=True)
