"""Loading the extension modules: repeated imports, reloads, a second interpreter and
import failures. Each case runs in a fresh interpreter."""
import re

import pytest

MODULES = ["span_order", "span_permutation", "distinct_spans", "span_gather", "sorted_distinct",
           "permute_rows", "fragmentation", "member_mask", "tail_ident"]


@pytest.mark.parametrize("name", MODULES)
def test_repeated_import_and_reload_give_the_same_module(subpython, name):
    subpython(f"""
        import importlib, sys
        import quorvane.vantix.{name} as m
        before = dict(vars(m))
        del sys.modules["quorvane.vantix.{name}"]
        again = importlib.import_module("quorvane.vantix.{name}")
        assert again is m
        assert importlib.reload(m) is m
        # The body did not run again: the module's objects are the same ones.
        assert all(vars(m)[k] is v for k, v in before.items() if not k.startswith("__"))
    """)


@pytest.mark.parametrize("name", ["span_order", "tail_ident"])
def test_second_interpreter_is_refused(subpython, name):
    proc = subpython(f"""
        import _xxsubinterpreters as interpreters
        import quorvane.vantix.{name}
        interp = interpreters.create(isolated=False)
        try:
            interpreters.run_string(interp, "import quorvane.vantix.{name}")
        except Exception as e:
            print(e)
    """)
    assert ("ImportError'>: Interpreter change detected - this module can only be loaded into one "
            "interpreter per process.") in proc.stdout


def test_numpy_interface_failure_early_form(subpython):
    proc = subpython("""
        import numpy._core._multiarray_umath as mu
        mu._ARRAY_API = 1
        try:
            import quorvane.vantix.span_order
        except ImportError as e:
            print(repr(e), e.__context__ is None)
    """)
    assert proc.stdout.strip() == "ImportError('numpy.core.multiarray failed to import') True"


def test_numpy_interface_failure_body_form_and_retry(subpython):
    proc = subpython("""
        import sys, traceback
        import numpy._core._multiarray_umath as mu
        saved = mu._ARRAY_API
        mu._ARRAY_API = 1
        try:
            import quorvane.vantix.permute_rows
        except ImportError as e:
            names = [f.name for f in traceback.extract_tb(e.__traceback__)]
            print(str(e))
            print(type(e.__context__).__name__, e.__context__)
            print(names[-2:])
            print([f.name for f in traceback.extract_tb(e.__context__.__traceback__)][-1:])
        assert "quorvane.vantix.permute_rows" not in sys.modules
        mu._ARRAY_API = saved
        import quorvane.vantix.permute_rows as m   # a later import starts afresh
        print(callable(m.permute_rows))
    """)
    lines = proc.stdout.splitlines()
    assert lines[0] == "numpy._core.multiarray failed to import"
    assert lines[1] == "RuntimeError _ARRAY_API is not PyCapsule object"
    # Outermost first: the module's init entry, then the interface import it ran.
    assert lines[2] == "['init quorvane.vantix.permute_rows', 'numpy.import_array']"
    assert lines[3] == "['numpy.import_array']"
    assert lines[4] == "True"


def test_numpy_interface_body_form_passes_other_exceptions_unchanged(subpython):
    proc = subpython("""
        import traceback
        import numpy._core._multiarray_umath as mu
        del mu._ARRAY_API
        def missing(name):
            raise KeyboardInterrupt(name)
        mu.__getattr__ = missing
        try:
            import quorvane.vantix.fragmentation
        except KeyboardInterrupt as e:
            print(repr(e), [f.name for f in traceback.extract_tb(e.__traceback__)][-3:])
    """)
    assert proc.stdout.strip() == ("KeyboardInterrupt('_ARRAY_API') "
                                   "['init quorvane.vantix.fragmentation', 'numpy.import_array', 'missing']")


def test_failed_body_statement_names_the_module_and_allows_retry(subpython):
    proc = subpython("""
        import sys, traceback
        sys.modules["quorvane.mass"] = None
        try:
            import quorvane.vantix.fragmentation
        except ImportError as e:
            tb = traceback.extract_tb(e.__traceback__)[-1]
            print(tb.name, tb.filename, tb.lineno > 0)
        del sys.modules["quorvane.mass"]
        import quorvane.vantix.fragmentation as f
        print(f.Fragmentation.__name__)
    """)
    assert proc.stdout.splitlines() == [
        "init quorvane.vantix.fragmentation quorvane/vantix/fragmentation True", "Fragmentation"]


def test_array_view_class_is_the_modules_own(subpython):
    subpython("""
        import collections.abc
        import numpy as np
        import quorvane.vantix.span_order as so
        ctx = so.byte_ranges_context(np.zeros((1, 1), np.uint8), None, None, None)
        view = ctx.__reduce__()[1][2][1]
        assert (type(view).__module__, type(view).__name__) == ("quorvane.vantix.span_order", "array_view")
        assert isinstance(view, collections.abc.Sequence)
    """)


SIZE_CHANGED = "size changed, may indicate binary incompatibility. Expected {} from C header, got {} from PyObject"


@pytest.mark.parametrize("tamper, outcome", [
    # Class imports with size checks.
    ("np.generic = 1", "TypeError: numpy.generic is not a type object"),
    ("np.flatiter = type('S', (), {'__slots__': ()})", "ValueError: numpy.flatiter " + SIZE_CHANGED.format(r"\d+", 16)),
    ("np.character = type('S', (), {'__slots__': ('a',)})",
     "ok RuntimeWarning: numpy.character " + SIZE_CHANGED.format(16, 24)),
    ("np.ufunc = type('S', (), {'__slots__': tuple(f'a{i}' for i in range(400))})", "ok"),
    ("so.byte_ranges_context = type('S', (), {'__slots__': ()})",
     "ValueError: quorvane.vantix.span_order.byte_ranges_context " + SIZE_CHANGED.format(r"\d+", 16)),
    ("so.byte_ranges_context = type('S', (), {'__slots__': tuple(f'a{i}' for i in range(400))})",
     "ok RuntimeWarning: quorvane.vantix.span_order.byte_ranges_context " + SIZE_CHANGED.format(r"\d+", r"\d+")),
    # The comparison function taken from __zmk_capi__.
    ("del so.__zmk_capi__", "AttributeError: module 'quorvane.vantix.span_order' has no attribute '__zmk_capi__'"),
    ("so.__zmk_capi__ = {}", "ImportError: quorvane.vantix.span_order does not export expected C function span_order"),
    ("so.__zmk_capi__ = []", "ImportError: quorvane.vantix.span_order does not export expected C function span_order"),
    ("so.__zmk_capi__ = {'span_order': capsule(1, b'int (void *)', None)}",
     r"TypeError: C function quorvane.vantix.span_order.span_order has wrong signature \(expected "
     r"int \(void const \*, void const \*, void \*\), got int \(void \*\)\)"),
])
def test_class_and_function_imports(subpython, tamper, outcome):
    proc = subpython(f"""
        import ctypes, sys, traceback, warnings
        import numpy as np
        import quorvane.vantix.span_order as so
        capsule = ctypes.pythonapi.PyCapsule_New
        capsule.restype, capsule.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        saved = dict(vars(np)), dict(vars(so))
        {tamper}
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                import quorvane.vantix.span_permutation
                print("ok", *[f"{{w.category.__name__}}: {{w.message}}" for w in caught])
            except Exception as e:
                print(f"{{type(e).__name__}}: {{e}}")
                print(traceback.extract_tb(e.__traceback__)[-1].name)
                assert "quorvane.vantix.span_permutation" not in sys.modules
                # A later import starts afresh.
                vars(np).update(saved[0])
                vars(so).update(saved[1])
                import quorvane.vantix.span_permutation as m
                print(callable(m.span_permutation))
    """)
    lines = proc.stdout.splitlines()
    assert re.fullmatch(outcome, lines[0]), lines
    if not outcome.startswith("ok"):
        assert lines[1:] == ["init quorvane.vantix.span_permutation", "True"]


def test_executing_a_different_module_object_is_refused(subpython):
    proc = subpython("""
        import ctypes, types
        import quorvane.vantix.span_gather as m
        get_def = ctypes.pythonapi.PyModule_GetDef
        get_def.restype, get_def.argtypes = ctypes.c_void_p, [ctypes.py_object]
        exec_def = ctypes.pythonapi.PyModule_ExecDef
        exec_def.restype, exec_def.argtypes = ctypes.c_int, [ctypes.py_object, ctypes.c_void_p]
        before = m.span_gather
        print(exec_def(m, get_def(m)), m.span_gather is before)   # the same object: nothing runs again
        try:
            exec_def(types.ModuleType("quorvane.vantix.span_gather"), get_def(m))
        except RuntimeError as e:
            print(e)
        print(m.span_gather is before)
    """)
    assert proc.stdout.splitlines() == [
        "0 True", "Module 'span_gather' has already been imported. Re-initialisation is not supported.", "True"]
