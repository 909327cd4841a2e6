"""Inputs shared by the tests of sorted_distinct and permute_rows, the two functions that see
axis 0 of an array as rows of raw bytes inside its base buffer."""
import importlib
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


class Truth:
    """An object whose truth value runs `action` first (and then is true)."""

    def __init__(self, action):
        self.action = action

    def __bool__(self):
        self.action()
        return True


class Recording:
    """A stand-in for numpy that records the names looked up on it."""

    def __init__(self):
        self.names = []

    def __getattr__(self, name):
        self.names.append(name)
        return getattr(np, name)


class Short:
    """A stand-in for numpy whose np.empty makes arrays one item short."""

    def __getattr__(self, name):
        if name == "empty":
            return lambda n, dtype: np.empty(max(n - 1, 0), dtype)
        return getattr(np, name)


class Keeping:
    """A stand-in for numpy that keeps the arrays its np.empty makes in `made`."""

    def __init__(self):
        self.made = []

    def __getattr__(self, name):
        if name == "empty":
            return lambda *args: self.made.append(np.empty(*args)) or self.made[-1]
        return getattr(np, name)


def with_np(function, fake, call):
    """call(), with `fake` bound to np in the globals of function's module."""
    module = importlib.import_module(function.__module__)
    module.np = fake
    try:
        return call()
    finally:
        module.np = np


def vanishing_np(function, call):
    """call(), with a stand-in for numpy bound to np in the globals of function's module that
    unbinds itself at its first attribute look-up; nothing else holds it, so it is freed then."""
    module = importlib.import_module(function.__module__)

    class Vanishing:
        def __getattr__(self, name):
            del module.np
            return getattr(np, name)

    module.np = Vanishing()
    try:
        return call()
    finally:
        module.np = np


def outcomes_in_subprocess(function, calls):
    """Evaluates each call of `calls` (name: expression using np, `function` and the helpers
    above) in one fresh interpreter, so that a faulty build that reads or writes outside a
    buffer fails the tests that look at the outcomes instead of the whole session. Returns
    name: "no error" or "<exception type>: <message>"."""
    from conftest import run_python
    proc = run_python(f"""
        import json
        import sys
        sys.path.insert(0, {_tests!r})
        import numpy as np
        from row_cases import Keeping, Short, Truth, lying, vanishing_np, with_np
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
