"""Helpers shared by the tests of the modules over byte-range sets (span_order,
span_permutation, distinct_spans, span_gather)."""
import json
import os
import textwrap
import traceback

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def ix(*values):
    return np.array(values, dtype=np.intp)


def entries(exc):
    """(name, file) of every traceback entry of exc."""
    return [(f.name, f.filename) for f in traceback.extract_tb(exc.__traceback__)]


def byte_set(*seqs):
    """A byte-range set with one sequence per row, placed at varying columns and surrounded by
    0xEE filler, so that reading past a sequence's end changes the result."""
    width = max(map(len, seqs), default=0) + 4
    src = np.full((len(seqs), width), 0xEE, np.uint8)
    starts = np.array([1 + i % 3 for i in range(len(seqs))], np.intp)
    for i, s in enumerate(seqs):
        src[i, starts[i]:starts[i] + len(s)] = list(s)
    ends = starts + np.array([len(s) for s in seqs], np.intp)
    return src, np.arange(len(seqs), dtype=np.intp), starts, ends


def results_in_subprocess(test_module, function):
    """Calls `function` of a test module in one fresh interpreter, so that a faulty build that
    reads or writes outside a buffer fails the tests that look at the results instead of the
    whole session; returns what it returned, through JSON."""
    from conftest import run_python

    proc = run_python(f"""
        import sys, json
        sys.path.insert(0, {HERE!r})
        from {test_module} import {function}
        print(json.dumps({function}()))
    """)
    return json.loads(proc.stdout)


def hard_set(seed, n, variant="plain"):
    """n sequences that stress a sort on bytes, as a byte-range set: zero and 0xFF bytes, every
    prefix of a 40-byte sequence, shared prefixes longer than 8, 16 and 24 bytes, empty
    sequences and repeats. Half are written one per row at a varying column, the other half
    are ranges inside those rows, so that rows hold several sequences. `variant`: "plain",
    "strided" (index vectors with a step of several items) or "read-only" (all four arrays)."""
    rng = np.random.default_rng(seed)
    alphabet = np.array([0, 1, 0x41, 0x7F, 0x80, 0xFE, 0xFF], np.uint8)

    def some(k):
        return bytes(rng.choice(alphabet, k))

    long = some(40)
    pool = [long[:k] for k in range(41)]
    for shared in (9, 17, 25):
        pool += [long[:shared] + some(rng.integers(0, 12)) for _ in range(12)]
    pool += [some(rng.integers(0, 20)) for _ in range(40)]
    pool += [b"\xff" * k for k in range(0, 20, 3)] + [b"\x00" * k for k in range(0, 20, 3)]

    rows = (n + 1) // 2
    width = 48
    src = np.full((rows, width), 0xEE, np.uint8)
    idx = np.empty(n, np.intp)
    starts = np.empty(n, np.intp)
    ends = np.empty(n, np.intp)
    for k, r in enumerate(rng.permutation(rows)):
        s = pool[rng.integers(len(pool))]
        start = rng.integers(0, width - len(s) + 1)
        src[r, start:start + len(s)] = list(s)
        idx[k], starts[k], ends[k] = r, start, start + len(s)
    for k in range(rows, n):
        j = rng.integers(rows)
        a, b = sorted(rng.integers(starts[j], ends[j] + 1, 2))
        idx[k], starts[k], ends[k] = idx[j], a, b
    args = [src, idx, starts, ends]
    if variant == "strided":
        args[1:] = [np.repeat(v, 3)[::3] for v in args[1:]]
    elif variant == "read-only":
        for a in args:
            a.flags.writeable = False
    return tuple(args)


# The name of span_order's capsule: the signature of its comparison.
SPAN_ORDER_SIGNATURE = b"int (void const *, void const *, void *)"


def capsule_api():
    """ctypes.pythonapi with the argument and result types of the capsule functions set, for
    the tests that publish a comparison in span_order's place."""
    import ctypes

    api = ctypes.pythonapi
    api.PyCapsule_New.restype = ctypes.py_object
    api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    api.PyCapsule_GetPointer.restype = ctypes.c_void_p
    api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    api.PyCapsule_GetContext.restype = ctypes.c_void_p
    api.PyCapsule_GetContext.argtypes = [ctypes.py_object]
    api.PyCapsule_SetContext.argtypes = [ctypes.py_object, ctypes.c_void_p]
    return api


def byte_keys(src, idx, starts, ends):
    """The sequences of a byte-range set as bytes objects, which Python orders as the byte-range
    comparison does: unsigned bytes, a proper prefix first."""
    return [bytes(src[r, s:e]) for r, s, e in zip(idx, starts, ends)]


def race_in_loop(imports, call, target, before=""):
    """Runs `call` in a loop on a byte-range set of 2 x 10^5 sequences (src, ri, st, en) while
    another thread sets every 100th entry of the vector named `target` out of range (10^12 and
    -10^12 by turns) and back, at random moments a few times per call, so that some calls pass
    their tests and meet the change later. `before`: statements run after the set is made."""
    setup = textwrap.dedent(imports) + textwrap.dedent("""
        n = 2 * 10**5
        rng = np.random.default_rng(0)
        src = rng.integers(0, 4, (1000, 32), dtype=np.uint8)
        ri = rng.integers(0, 1000, n)
        st = rng.integers(0, 16, n)
        en = st + rng.integers(0, 17, n)
    """) + textwrap.dedent(before) + textwrap.dedent(f"""
        target = {target}
        good = target[::100].copy()
        bad = np.where(np.arange(len(good)) % 2 == 0, 10**12, -10**12)
    """)
    return timed_race(setup, call, "target[::100] = bad\ntarget[::100] = good")


def timed_race(setup, call, change):
    """race() of `call` in a loop against a thread that runs `change` at a random moment within
    the first third of a call, a few times per call: the first call, made once in the setup,
    times them (`took`)."""
    from race import race

    setup += textwrap.dedent(f"""
        took = time.perf_counter()
        {call}
        took = time.perf_counter() - took
    """)
    return race(setup=setup, call=call, mutate="time.sleep(rng.random() * took / 3)\n" + change)


def guarded(n):
    """n writable bytes as a uint8 array that ends where a page without access begins, so that
    reading a byte past its end faults (for the subprocesses of guard_page_outcome)."""
    import ctypes
    import mmap

    libc = ctypes.CDLL(None, use_errno=True)
    libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    page = mmap.PAGESIZE
    pages = -(-n // page) + 1
    m = mmap.mmap(-1, pages * page)
    guard = ctypes.addressof(ctypes.c_char.from_buffer(m, (pages - 1) * page))
    if libc.mprotect(guard, page, 0) != 0:  # no access
        raise OSError(ctypes.get_errno(), "mprotect failed")
    return np.frombuffer(m, np.uint8, n, (pages - 1) * page - n)


# src views whose columns are not one byte apart, over bytes that end at a page without access
# (a range read forward from its first byte runs into that page): the view, its column stride
# and its shape.
GUARDED_SRC = {
    "reversed": ("guarded(16).reshape(1, 16)[:, ::-1]", -1, (1, 16)),
    "zero stride": ("np.broadcast_to(guarded(4)[:, None], (4, 64))", 0, (4, 64)),
}


def guard_page_outcome(imports, call, src):
    """Runs `call` (an expression over `src`, the view of GUARDED_SRC[src], and `rows`, `zeros`
    and `widths`: every row of src, from column 0 to 0 or to its end) in a fresh interpreter;
    returns what it returned, or "<exception type>: <message>". Fails when the process does
    not exit normally (a read past the end of the bytes)."""
    from conftest import run_python

    proc = run_python(f"""
        import sys
        sys.path.insert(0, {HERE!r})
        import numpy as np
        from span_cases import guarded
        {imports}
        src = {GUARDED_SRC[src][0]}
        rows = np.arange(src.shape[0])
        zeros = np.zeros(src.shape[0], np.intp)
        widths = np.full(src.shape[0], src.shape[1], np.intp)
        try:
            print(repr({call}))
        except Exception as e:
            print(f"{{type(e).__name__}}: {{e}}")
    """, check=False)
    assert proc.returncode == 0, (f"ended with {proc.returncode}:\n"
                                  f"{proc.stdout}\n{proc.stderr[-4000:]}")
    return proc.stdout.strip()


def race_empty_to_non_empty(imports, call):
    """Runs `call` in a loop on 2 x 10^5 ranges (src, ri, st, en), all empty, over a src whose
    columns run backwards (column stride -1) and whose bytes end at a page without access, while
    another thread makes every 100th range 16 bytes long and then empty again, at random moments
    a few times per call. Those ranges start at column 0 of the last row, the last byte before
    that page: reading one forward from its first byte faults."""
    setup = f"sys.path.insert(0, {HERE!r})\nfrom span_cases import guarded\n{imports}\n" + \
        textwrap.dedent("""
            n = 2 * 10**5
            rng = np.random.default_rng(0)
            src = guarded(64 * 32).reshape(64, 32)[:, ::-1]
            ri = rng.integers(0, 64, n)
            ri[::100] = 63
            st = np.zeros(n, np.intp)
            en = np.zeros(n, np.intp)
        """)
    return timed_race(setup, call, "en[::100] = 16\ntime.sleep(took / 20)\nen[::100] = 0")
