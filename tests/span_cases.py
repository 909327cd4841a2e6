"""Helpers shared by the tests of the modules over byte-range sets (span_order,
span_permutation, distinct_spans, span_gather)."""
import json
import os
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
