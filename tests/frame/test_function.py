"""The function object: attributes, signatures, method binding, __defaults__."""
import inspect
import pydoc

import numpy as np
import pytest

from quorvane.vantix import sorted_distinct as sd_module
from quorvane.vantix.sorted_distinct import sorted_distinct
from quorvane.vantix.span_permutation import span_permutation


def test_attributes():
    f = span_permutation
    assert f.__name__ == "span_permutation"
    assert f.__qualname__ == "span_permutation"
    assert f.__module__ == "quorvane.vantix.span_permutation"
    assert f.__doc__.splitlines()[0] == ("span_permutation(const uint8_t[:, :] src, const intp_t[:] src_indices, "
                                         "const intp_t[:] starts, const intp_t[:] ends)")
    assert f.__defaults__ == ()
    assert f.__kwdefaults__ is None
    assert f.__code__.co_varnames == ("src", "src_indices", "starts", "ends")
    assert f.__code__.co_filename == "quorvane/vantix/span_permutation"


def test_signature_and_help_show_parameters():
    sig = str(inspect.signature(sorted_distinct))
    assert sig == ("(array, return_index=False, return_inverse=False, return_counts=False, "
                   "order=None, presorted=False)")
    assert "sorted_distinct(array, return_index=False" in pydoc.render_doc(sorted_distinct)


def test_binds_as_method_in_a_class():
    class Holder:
        perm = span_permutation

    h = Holder()
    assert inspect.ismethod(h.perm) and h.perm.__self__ is h
    assert Holder.__dict__["perm"] is span_permutation
    with pytest.raises(TypeError, match=r"takes exactly 4 positional arguments \(5 given\)"):
        h.perm(1, 2, 3, 4)
    assert str(inspect.signature(h.perm)) == "(src_indices, starts, ends)"


def test_assigning_defaults_warns_and_changes_no_call():
    saved = sorted_distinct.__defaults__
    try:
        with pytest.warns(RuntimeWarning):
            sorted_distinct.__defaults__ = (True, True, True, None, True)
        assert sorted_distinct.__defaults__ == (True, True, True, None, True)
        # presorted still defaults to False at call time.
        with pytest.raises(ValueError, match="Input must either be presorted"):
            sorted_distinct(np.arange(3))
    finally:
        with pytest.warns(RuntimeWarning):
            sorted_distinct.__defaults__ = saved
    assert sd_module.sorted_distinct is sorted_distinct


def test_plain_function_is_not_fused():
    with pytest.raises(TypeError, match="Function is not fused"):
        span_permutation["long"]
    assert span_permutation.__signatures__ is None


def test_pickled_by_reference():
    import pickle
    assert pickle.loads(pickle.dumps(span_permutation)) is span_permutation
