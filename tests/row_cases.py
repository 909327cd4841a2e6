"""Inputs shared by the tests of sorted_distinct and permute_rows, the two functions that see
axis 0 of an array as rows of raw bytes inside its base buffer."""
import json
import os

import numpy as np

_tests = os.path.dirname(os.path.abspath(__file__))


def ix(*values):
    return np.array(values, dtype=np.intp)


def read_only(a):
    a = np.array(a)
    a.flags.writeable = False
    return a


def lying(**attrs):
    """An array whose class reports other attribute values than its buffer has."""
    props = {k: property(lambda self, v=v: v) for k, v in attrs.items()}
    return np.zeros(4).view(type("Lying", (np.ndarray,), props))


def outcomes_in_subprocess(function, calls):
    """Evaluates each call of `calls` (name: expression using np, lying and `function`) in one
    fresh interpreter, so that a faulty build that reads or writes outside a buffer fails the
    tests that look at the outcomes instead of the whole session. Returns name: "no error" or
    "<exception type>: <message>"."""
    from conftest import run_python
    proc = run_python(f"""
        import json
        import sys
        sys.path.insert(0, {_tests!r})
        import numpy as np
        from row_cases import lying
        from quorvane.vantix.{function} import {function}

        out = {{}}
        for name, code in {calls!r}.items():
            try:
                eval(code)
                out[name] = "no error"
            except Exception as e:
                out[name] = type(e).__name__ + ": " + str(e)
        print(json.dumps(out))
    """)
    return json.loads(proc.stdout)
