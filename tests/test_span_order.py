"""span_order: the byte_ranges_context class, the native comparison published in __zmk_capi__,
and the reduce protocol of the context."""
import copy
import ctypes
import pickle
import sys
import traceback
import weakref

import numpy as np
import pytest

from quorvane.vantix import span_order as so

from span_cases import byte_set, entries

Ctx = so.byte_ranges_context
unpickle = so.__zmk_unpickle_byte_ranges_context
SIGNATURE = "int (void const *, void const *, void *)"
CHECKSUMS = (0x6B2856C, 0xC961668, 0x9614869)
INIT_ENTRY = ("quorvane.vantix.span_order.byte_ranges_context.__init__", "quorvane/vantix/span_order")

_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_capsule_name = ctypes.pythonapi.PyCapsule_GetName
_capsule_name.restype = ctypes.c_char_p
_capsule_name.argtypes = [ctypes.py_object]

# PYFUNCTYPE keeps the interpreter lock held during the call (the comparison requires it) and
# raises any exception the callee leaves pending.
_compare = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.py_object)(
    _capsule_pointer(so.__zmk_capi__["span_order"], SIGNATURE.encode()))


def compare(ctx, a, b):
    """The native comparison of sequence numbers a and b under ctx."""
    x, y = ctypes.c_int64(a), ctypes.c_int64(b)
    return _compare(ctypes.addressof(x), ctypes.addressof(y), ctx)


def sign(v):
    return (v > 0) - (v < 0)


def fields(ctx):
    """The four fields as arrays (None for an empty field), in state order."""
    _, (_, _, state) = ctx.__reduce__()
    return [None if v is None else np.asarray(v) for v in state]


def bases(ctx):
    _, (_, _, state) = ctx.__reduce__()
    return [None if v is None else v.base for v in state]


# ---------------------------------------------------------------------------------------------
# The order


@pytest.mark.parametrize("a, b, expected", [
    (b"ab", b"abc", -1),
    (b"abc", b"ab", 1),
    (b"abc", b"abc", 0),
    (b"", b"a", -1),
    (b"a", b"", 1),
    (b"", b"", 0),
    (b"\x80", b"\x7f", 1),          # bytes are unsigned
    (b"\xff", b"\x00\x01", 1),
    (b"az", b"b", -1),              # the first differing byte decides before the length
    (b"a\x00", b"a", 1),            # a zero byte still counts
])
def test_order(a, b, expected):
    ctx = Ctx(*byte_set(a, b))
    assert sign(compare(ctx, 0, 1)) == expected
    assert sign(compare(ctx, 1, 0)) == -expected


def test_same_bytes_anywhere_compare_equal():
    src = np.array([[1, 2, 3, 9, 9], [9, 9, 1, 2, 3]], np.uint8)
    ctx = Ctx(src, np.array([0, 1, 0, 1]), np.array([0, 2, 3, 0]), np.array([3, 5, 3, 0]))
    assert compare(ctx, 0, 1) == 0
    assert compare(ctx, 0, 0) == 0
    assert compare(ctx, 2, 3) == 0      # two empty sequences in different rows and columns
    assert compare(ctx, 3, 0) < 0


@pytest.mark.parametrize("make_src", [
    lambda a: np.asfortranarray(a),
    lambda a: np.repeat(a, 2, axis=1)[:, ::2],
    lambda a: a[:, ::-1][:, ::-1],
    lambda a: np.ascontiguousarray(a[:, ::-1])[:, ::-1],
], ids=["fortran", "step2", "reversed-twice", "negative-stride"])
def test_src_not_contiguous_along_rows_compares_elements(make_src):
    base = np.array([[0x61, 0x62, 0x63, 0xEE], [0x61, 0x62, 0x64, 0xEE], [0x61, 0x62, 0xEE, 0xEE]],
                    np.uint8)
    ctx = Ctx(make_src(base), np.arange(3), np.zeros(3, np.intp), np.array([3, 3, 2]))
    assert compare(ctx, 0, 1) < 0
    assert compare(ctx, 1, 0) > 0
    assert compare(ctx, 2, 0) < 0
    assert compare(ctx, 0, 0) == 0


@pytest.mark.parametrize("a_len, b_len", [
    (2**32 + 1, 1),     # the low 32 bits of the difference are 0
    (2**31 + 3, 3),     # the difference does not fit a signed 32-bit value
    (2**33, 2**31),
])
def test_lengths_far_apart(a_len, b_len):
    # Every column of a broadcast row is the same byte: huge ranges without huge memory.
    src = np.broadcast_to(np.array([[7], [7]], np.uint8), (2, 2**34))
    ctx = Ctx(src, np.array([0, 1]), np.array([0, 0]), np.array([a_len, b_len]))
    assert compare(ctx, 0, 1) > 0
    assert compare(ctx, 1, 0) < 0


def test_sequences_outside_the_views_compare_as_empty(subpython):
    # Unset views, empty views, numbers past the index vectors and ranges outside src must
    # not be read: such a sequence compares like an empty one.
    subpython("""
        import ctypes
        import numpy as np
        from quorvane.vantix import span_order as so
        Ctx = so.byte_ranges_context
        get = ctypes.pythonapi.PyCapsule_GetPointer
        get.restype = ctypes.c_void_p
        get.argtypes = [ctypes.py_object, ctypes.c_char_p]
        cmp = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.py_object)(
            get(so.__zmk_capi__["span_order"], b"int (void const *, void const *, void *)"))
        def compare(ctx, a, b):
            x, y = ctypes.c_int64(a), ctypes.c_int64(b)
            return cmp(ctypes.addressof(x), ctypes.addressof(y), ctx)

        far = [-1, -2**63, 2**63 - 1, 7, 10**9]
        for ctx in (Ctx.__new__(Ctx), Ctx(None, None, None, None)):
            for a in far + [0, 1]:
                assert compare(ctx, a, 0) == 0 and compare(ctx, 0, a) == 0

        src = np.frombuffer(b"abcdwxyz", np.uint8).reshape(2, 4)
        # sequence 0 is "abc"; 1: row 2 (past the rows); 2: row -1; 3: start -1; 4: start > end;
        # 5: end past the columns; 6: huge start and end
        ctx = Ctx(src, np.array([0, 2, -1, 0, 0, 0, 1]), np.array([0, 0, 0, -1, 3, 0, 2**62]),
                  np.array([3, 3, 3, 2, 2, 5, 2**62 + 2]))
        for bad in [1, 2, 3, 4, 5, 6] + far:
            assert compare(ctx, bad, 0) < 0 and compare(ctx, 0, bad) > 0, bad
            assert compare(ctx, bad, 1) == 0

        # index vectors of different lengths: a number past the shortest one is empty
        ctx = Ctx(src, np.array([0, 1, 1]), np.array([0, 0, 1]), np.array([2]))
        assert compare(ctx, 1, 0) < 0 and compare(ctx, 2, 1) == 0
        # an empty src with a non-empty range
        ctx = Ctx(np.zeros((0, 4), np.uint8), np.array([0]), np.array([0]), np.array([3]))
        assert compare(ctx, 0, 0) == 0
        print("ok")
    """)


@pytest.mark.parametrize("bad, type_name", [
    (5, "int"), (None, "NoneType"), ("ctx", "str"), (np.zeros(3), "numpy.ndarray")])
def test_wrong_context_is_reported_and_compares_equal(bad, type_name, monkeypatch):
    hooked, unraisable = [], []
    monkeypatch.setattr(sys, "excepthook", lambda t, v, tb: hooked.append(v))
    monkeypatch.setattr(sys, "unraisablehook", lambda u: unraisable.append((u.exc_value, u.object)))
    assert compare(bad, 0, 1) == 0     # PYFUNCTYPE would raise a pending exception
    message = f"Cannot convert {type_name} to quorvane.vantix.span_order.byte_ranges_context"
    assert [(type(e), str(e)) for e in hooked] == [(TypeError, message)]
    assert len(unraisable) == 1
    exc, obj = unraisable[0]
    assert exc is hooked[0]
    assert obj == "quorvane.vantix.span_order.span_order"


def test_capsule_dict():
    capi = so.__zmk_capi__
    assert type(capi) is dict and list(capi) == ["span_order"]
    capsule = capi["span_order"]
    assert type(capsule).__name__ == "PyCapsule"
    assert _capsule_name(capsule).decode() == SIGNATURE


# ---------------------------------------------------------------------------------------------
# The class


def test_class_face():
    assert Ctx.__module__ == "quorvane.vantix.span_order"
    assert Ctx.__qualname__ == Ctx.__name__ == "byte_ranges_context"
    assert repr(Ctx) == "<class 'quorvane.vantix.span_order.byte_ranges_context'>"
    assert Ctx.__doc__ == ("byte_ranges_context(const uint8_t[:, :] src, const intp_t[:] src_indices, "
                           "const intp_t[:] starts, const intp_t[:] ends)")
    assert Ctx.__base__ is object
    assert not any(hasattr(Ctx, f) for f in ("src", "src_indices", "starts", "ends"))
    assert not hasattr(so, "np")


def test_class_is_closed():
    ctx = Ctx(None, None, None, None)
    with pytest.raises(TypeError):
        type("sub", (Ctx,), {})
    with pytest.raises(AttributeError):
        ctx.src = None
    with pytest.raises(AttributeError):
        ctx.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(ctx)
    with pytest.raises(TypeError):
        Ctx.__reduce__ = None


def test_construction_forms():
    src, idx, starts, ends = byte_set(b"ab", b"c")
    by_position = Ctx(src, idx, starts, ends)
    by_keyword = Ctx(ends=ends, starts=starts, src=src, src_indices=idx)
    mixed = Ctx(src, idx, ends=ends, starts=starts)
    for ctx in (by_position, by_keyword, mixed):
        assert bases(ctx) == [ends, src, idx, starts]
    assert fields(Ctx(None, None, None, None)) == [None] * 4
    ctx = Ctx(src, idx, starts, ends)
    assert ctx.__init__(None, idx, None, None) is None     # re-initialisation
    assert bases(ctx) == [None, None, idx, None]


def test_accepted_buffers():
    src = np.array([[True, False], [False, True]])
    idx = np.arange(6, dtype=np.int64)[::3]
    idx.flags.writeable = False
    ctx = Ctx(src, idx, np.zeros(6, np.intp)[::3], memoryview(np.array([1, 1], np.intp)).toreadonly())
    assert compare(ctx, 0, 1) > 0
    assert bases(ctx)[1] is src


def test_new_ignores_arguments_and_leaves_fields_unset():
    ctx = Ctx.__new__(Ctx, 1, 2, key="ignored")
    assert type(ctx) is Ctx
    with pytest.raises(AttributeError, match="^Memoryview is not initialized$"):
        ctx.__reduce__()
    with pytest.raises(TypeError):
        Ctx.__new__(int)


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "__init__() takes exactly 4 positional arguments (0 given)"),
    ((None,) * 5, {}, "__init__() takes exactly 4 positional arguments (5 given)"),
    ((None,) * 3, {"end": None}, "__init__() got an unexpected keyword argument 'end'"),
    ((None,) * 2, {"src": None, "starts": None}, "__init__() got multiple values for keyword argument 'src'"),
    ((), {"src": None, "starts": None, "ends": None}, "__init__() takes exactly 4 positional arguments (1 given)"),
])
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        Ctx(*args, **kwargs)
    assert str(info.value) == message
    assert entries(info.value)[-1] == INIT_ENTRY


GOOD = (np.zeros((2, 3), np.uint8), np.zeros(2, np.intp), np.zeros(2, np.intp), np.zeros(2, np.intp))


@pytest.mark.parametrize("pos, bad, pattern", [
    (0, np.zeros(3, np.uint8), r"^Buffer has wrong number of dimensions \(expected 2, got 1\)$"),
    (0, np.zeros((2, 2), np.float64), r"Buffer dtype mismatch.*'const uint8_t'"),
    (0, np.zeros((2, 2), np.uint16), r"'const uint8_t'"),
    (1, np.zeros((2, 2), np.intp), r"^Buffer has wrong number of dimensions \(expected 1, got 2\)$"),
    (2, np.zeros(2, np.int32), r"Buffer dtype mismatch.*'const intp_t'"),
    (3, np.zeros(2, np.uint64), r"'const intp_t'"),
])
def test_view_errors(pos, bad, pattern):
    args = list(GOOD)
    args[pos] = bad
    with pytest.raises(ValueError, match=pattern) as info:
        Ctx(*args)
    assert entries(info.value)[-1] == INIT_ENTRY


def test_conversion_failure_points_at_the_header():
    lines = set()
    for args in [(), (np.zeros(3, np.uint8), None, None, None), (None, None, None, np.zeros(2, np.int32))]:
        with pytest.raises((TypeError, ValueError)) as info:
            Ctx(*args)
        lines.add(traceback.extract_tb(info.tb)[-1].lineno)
    assert len(lines) == 1      # the binding failure's line: the header


def test_conversion_order_and_failed_reinit_keeps_fields():
    src, idx, starts, ends = byte_set(b"ab", b"c")
    ctx = Ctx(src, idx, starts, ends)
    # src is converted first: its error hides the error of ends
    with pytest.raises(ValueError, match="expected 2, got 1"):
        ctx.__init__(np.zeros(3, np.uint8), None, None, np.zeros(2, np.int32))
    with pytest.raises(ValueError, match="const intp_t"):
        ctx.__init__(None, None, None, np.zeros(2, np.int32))
    assert bases(ctx) == [ends, src, idx, starts]


def test_buffers_are_released():
    arrays = byte_set(b"abc", b"d")
    before = [sys.getrefcount(a) for a in arrays]
    ctx = Ctx(*arrays)
    ctx.__init__(*arrays)
    with pytest.raises(ValueError):
        ctx.__init__(arrays[0], arrays[1], arrays[2], np.zeros(2, np.int32))
    del ctx
    with pytest.raises(ValueError):
        Ctx(arrays[0], arrays[1], np.zeros((1, 1), np.intp), None)
    assert [sys.getrefcount(a) for a in arrays] == before


# ---------------------------------------------------------------------------------------------
# Reduce protocol


def test_reduce_value():
    src, idx, starts, ends = byte_set(b"ab", b"cde", b"")
    ctx = Ctx(src, idx, starts, ends)
    value = ctx.__reduce__()
    assert len(value) == 2
    fn, (cls, checksum, state) = value
    assert fn is unpickle and cls is Ctx and checksum == CHECKSUMS[0]
    assert [v.ndim for v in state] == [1, 2, 1, 1]
    assert [np.asarray(v).shape for v in state] == [ends.shape, src.shape, idx.shape, starts.shape]
    assert np.array_equal(np.asarray(state[1]), src)
    with pytest.raises(TypeError, match=r"^__reduce__\(\) takes exactly 0 positional arguments \(1 given\)$"):
        ctx.__reduce__(1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        ctx.__reduce__(x=1)


@pytest.mark.parametrize("checksum", CHECKSUMS)
def test_reconstructor_checksums(checksum):
    src, idx, starts, ends = byte_set(b"ab", b"a")
    ctx = unpickle(Ctx, checksum, (ends, src, idx, starts))
    assert type(ctx) is Ctx
    assert bases(ctx) == [ends, src, idx, starts]
    assert compare(ctx, 0, 1) > 0


def test_reconstructor_refusals():
    with pytest.raises(pickle.PickleError) as info:
        unpickle(Ctx, 0, None)
    assert str(info.value) == ("Incompatible checksums (0x0 vs (0x6b2856c, 0xc961668, 0x9614869) = "
                               "(ends, src, src_indices, starts))")
    with pytest.raises(TypeError, match=r"^Argument '__zmk_state' has incorrect type \(expected tuple, got list\)$"):
        unpickle(Ctx, CHECKSUMS[0], [None] * 4)
    with pytest.raises(TypeError, match="expected tuple, got Row"):
        unpickle(Ctx, CHECKSUMS[0], type("Row", (tuple,), {})((None,) * 4))
    # the checksum is converted first, the state tested before the checksum
    with pytest.raises(TypeError):
        unpickle(Ctx, "0x6b2856c", None)
    with pytest.raises(TypeError, match="__zmk_state"):
        unpickle(Ctx, 0, [])
    with pytest.raises(TypeError):
        unpickle(int, CHECKSUMS[0], None)
    assert unpickle.__doc__ == ("__zmk_unpickle_byte_ranges_context(__zmk_type, long __zmk_checksum, "
                                "tuple __zmk_state)")
    assert unpickle.__module__ == "quorvane.vantix.span_order"


def test_reconstructor_without_state_leaves_fields_unset():
    ctx = unpickle(__zmk_type=Ctx, __zmk_checksum=CHECKSUMS[2], __zmk_state=None)
    with pytest.raises(AttributeError, match="Memoryview is not initialized"):
        ctx.__reduce__()


@pytest.mark.parametrize("state, message", [
    (None, "cannot pass None into a C function argument that is declared 'not None'"),
    ([None] * 4, "Expected tuple, got list"),
])
def test_setstate_argument_refusals(state, message):
    ctx = Ctx(*byte_set(b"a"))
    before = bases(ctx)
    with pytest.raises(TypeError) as info:
        ctx.__setstate__(state)
    assert str(info.value) == message
    assert bases(ctx) == before


@pytest.mark.parametrize("extra", [None, {}, 0])
def test_falsy_fifth_item_is_ignored(extra):
    src, idx, starts, ends = byte_set(b"ab", b"c")
    ctx = Ctx.__new__(Ctx)
    ctx.__setstate__(__zmk_state=(ends, src, idx, starts, extra, "not looked at"))
    assert bases(ctx) == [ends, src, idx, starts]


@pytest.mark.parametrize("apply", ["setstate", "reconstructor"])
def test_truthy_fifth_item_raises_after_the_fields(apply):
    src, idx, starts, ends = byte_set(b"ab", b"c")
    ctx = Ctx(None, None, None, None)
    state = (ends, src, idx, starts, {"a": 1})
    with pytest.raises(AttributeError):
        if apply == "setstate":
            ctx.__setstate__(state)
        else:
            unpickle(Ctx, CHECKSUMS[0], state)
    if apply == "setstate":
        assert bases(ctx) == [ends, src, idx, starts]


def test_failing_item_leaves_later_fields():
    src, idx, starts, ends = byte_set(b"ab", b"c")
    ctx = Ctx(src, idx, starts, ends)
    new_ends = np.array([2, 1], np.intp)
    with pytest.raises(ValueError, match=r"expected 2, got 1"):
        ctx.__setstate__((new_ends, np.zeros(3, np.uint8), None, None))
    assert bases(ctx) == [new_ends, src, idx, starts]


@pytest.mark.parametrize("short", [(), (None,), (None, None, None)])
def test_short_state_is_refused_before_any_field_changes(short):
    src, idx, starts, ends = byte_set(b"ab", b"c")
    ctx = Ctx(src, idx, starts, ends)
    with pytest.raises(IndexError):
        ctx.__setstate__(short)
    assert bases(ctx) == [ends, src, idx, starts]
    with pytest.raises(IndexError):
        unpickle(Ctx, CHECKSUMS[0], short)


def test_copy_shares_buffers_deepcopy_and_pickle_fail():
    src, idx, starts, ends = byte_set(b"ab", b"c")
    ctx = Ctx(src, idx, starts, ends)
    dup = copy.copy(ctx)
    assert type(dup) is Ctx and dup is not ctx
    assert bases(dup) == [ends, src, idx, starts]
    src[1, starts[1]] = ord("a") - 1        # shared buffers: the copy sees the change
    assert compare(dup, 0, 1) > 0
    with pytest.raises(TypeError):
        copy.deepcopy(ctx)
    with pytest.raises(TypeError):
        pickle.dumps(ctx)


def test_context_of_nones_round_trips():
    ctx = Ctx(None, None, None, None)
    assert ctx.__reduce__()[1][2] == (None,) * 4
    assert fields(copy.copy(ctx)) == [None] * 4
    assert fields(copy.deepcopy(ctx)) == [None] * 4


def test_context_of_nones_pickles():
    ctx = Ctx(None, None, None, None)
    loaded = pickle.loads(pickle.dumps(ctx))
    assert type(loaded) is Ctx and fields(loaded) == [None] * 4


# ---------------------------------------------------------------------------------------------
# Loading


def test_repeated_import_and_reload_give_the_same_module(subpython):
    subpython("""
        import importlib, sys
        import quorvane.vantix.span_order as first
        capsule = first.__zmk_capi__["span_order"]
        del sys.modules["quorvane.vantix.span_order"]
        import quorvane.vantix.span_order as second
        assert second is first
        assert importlib.reload(first) is first
        assert first.__zmk_capi__["span_order"] is capsule
        assert not hasattr(first, "np")
    """)
