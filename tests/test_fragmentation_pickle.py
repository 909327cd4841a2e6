"""Fragmentation's reduce protocol: __reduce__, __setstate__, the reconstructor and copying."""
import copy
import pickle

import numpy as np
import pytest

from fakecontext import make_context
from quorvane.vantix import fragmentation as fmod
from quorvane.vantix.fragmentation import Fragmentation
from test_fragmentation import FIELDS, fields

unpickle = fmod.__zmk_unpickle_Fragmentation
ACCEPTED = (0xb39270a, 0xaaad4ad, 0xc79c72d)
FIELD_TEXT = ", ".join(FIELDS)


class WithAttributes(Fragmentation):
    pass


@pytest.fixture
def ctx():
    return make_context(nterm="ab", cterm="y", mods=(15.9949,), peptides=[(b"PEPTIDEK", [1, 0, 0, 0, 1, 0, 0, 0, 0, 0])])


@pytest.fixture
def frag(ctx):
    return Fragmentation(ctx)


def state_of(obj):
    r = obj.__reduce__()
    return r[2] if len(r) == 3 else r[1][2]


def test_reduce_of_a_constructed_object(frag, ctx):
    r = frag.__reduce__()
    assert len(r) == 3 and r[0] is unpickle and r[1] == (Fragmentation, 0xb39270a, None)
    state = r[2]
    assert len(state) == 16 and state[4] is ctx
    assert all(type(x) is float for x in state[0:3] + (state[14],))
    assert type(state[3]) is list and len(state[3]) == 90 and all(type(x) is float for x in state[3])
    assert [type(state[i]) for i in (5, 6, 7, 10, 15)] == [int] * 5
    assert [type(state[i]).__name__ for i in (8, 9, 11, 12, 13)] == ["array_view"] * 5


def test_reduce_forms(frag):
    state = list(state_of(frag))
    state[4] = None
    frag.__setstate__(tuple(state))
    r = frag.__reduce__()
    assert len(r) == 2 and r[1][:2] == (Fragmentation, 0xb39270a) and len(r[1][2]) == 16

    sub = WithAttributes(make_context())
    assert len(sub.__reduce__()[2]) == 16  # an empty instance dict is left out
    sub.label = "x"
    r = sub.__reduce__()
    assert len(r) == 3 and r[1] == (WithAttributes, 0xb39270a, None)
    assert len(r[2]) == 17 and r[2][16] == {"label": "x"}


def test_copy_shares_arrays_and_context_and_makes_equal_tables(ctx):
    sub = WithAttributes(ctx)
    sub.label = "x"
    dup = copy.copy(sub)
    assert type(dup) is WithAttributes and dup.label == "x" and dup is not sub
    a, b = state_of(sub), state_of(dup)
    assert b[4] is ctx
    for i in (8, 9, 11, 12, 13):
        assert a[i].base is b[i].base
    assert dup.fragment_peptide(0, True).tobytes() == sub.fragment_peptide(0, True).tobytes()
    assert dup.fragment_peptide_minimal(0).tobytes() == sub.fragment_peptide_minimal(0).tobytes()


@pytest.mark.parametrize("how", [pickle.dumps, copy.deepcopy])
def test_serialising_fails_on_the_array_views(how):
    ctx = make_context()
    ctx.peptide_db = None  # the context itself would serialise
    with pytest.raises(TypeError, match="cannot pickle"):
        how(Fragmentation(ctx))


@pytest.mark.parametrize("checksum", ACCEPTED)
def test_reconstructor_accepts_the_three_checksums(frag, checksum):
    state = state_of(frag)
    obj = unpickle(Fragmentation, checksum, state)
    plain = (0, 1, 2, 3, 4, 5, 6, 7, 10, 14, 15)
    assert [state_of(obj)[i] for i in plain] == [state[i] for i in plain]
    assert obj.fragment_peptide(0).tobytes() == frag.fragment_peptide(0).tobytes()


def test_reconstructor_refusals(frag):
    with pytest.raises(pickle.PickleError) as ei:
        unpickle(Fragmentation, 0, state_of(frag))
    assert str(ei.value) == ("Incompatible checksums (0x0 vs (0xb39270a, 0xaaad4ad, 0xc79c72d) = (%s))"
                             % FIELD_TEXT)
    with pytest.raises(TypeError, match=r"^Argument '__zmk_state' has incorrect type \(expected tuple, got list\)$"):
        unpickle(Fragmentation, 0, list(state_of(frag)))  # before the checksum is looked at
    with pytest.raises(TypeError):
        unpickle(int, ACCEPTED[0], None)
    with pytest.raises(TypeError, match="an integer is required"):
        unpickle(Fragmentation, "0xb39270a", None)
    empty = unpickle(Fragmentation, ACCEPTED[0], None)
    with pytest.raises(AttributeError, match="^Memoryview is not initialized$"):
        empty.__reduce__()
    assert type(unpickle(WithAttributes, ACCEPTED[0], None)) is WithAttributes


@pytest.mark.parametrize("item3, exc, message", [
    ([1.0] * 89, IndexError, "not enough values found during array assignment, expected 90, got 89"),
    ([1.0] * 91, IndexError, "too many values found during array assignment, expected 90"),
    ((x for x in [1.0] * 89), IndexError, "not enough values found during array assignment, expected 90, got 89"),
    ((x for x in [1.0] * 91), IndexError, "too many values found during array assignment, expected 90"),
    ([1.0] * 89 + ["x"], TypeError, None),
    (5, TypeError, None),
])
def test_amino_acid_item_must_hold_90_numbers(frag, item3, exc, message):
    before = fields(frag)
    state = list(state_of(frag))
    state[0] = 99.0
    state[3] = item3
    with pytest.raises(exc) as ei:
        frag.__setstate__(tuple(state))
    if message:
        assert str(ei.value) == message
    after = fields(frag)
    assert after["H2O_mass"] == 99.0  # items before it were assigned
    assert after["amino_acids_masses"] == before["amino_acids_masses"]


def test_amino_acid_item_from_a_generator(frag):
    state = list(state_of(frag))
    state[3] = (float(i) for i in range(90))
    frag.__setstate__(tuple(state))
    assert fields(frag)["amino_acids_masses"] == [float(i) for i in range(90)]


def test_state_with_arrays_and_conversions(frag):
    state = list(state_of(frag))
    state[8], state[9] = np.array([19.0, 20.0]), np.array([ord("y"), ord("z")], np.uint8)
    state[5], state[6] = 2, 4
    frag.__setstate__(tuple(state))
    got = fields(frag)
    assert got["cterm_ion_masses"].tolist() == [19.0, 20.0] and got["count_ions"] == 4

    readonly = np.zeros(2)
    readonly.setflags(write=False)
    for index, value, exc, message in [
        (12, readonly, ValueError, "read-only"),
        (6, "x", TypeError, "an integer is required"),
        (6, 2 ** 40, OverflowError, "value too large to convert to int"),
        (11, np.zeros(3, np.float32), ValueError, "Buffer dtype mismatch"),
    ]:
        bad = list(state)
        bad[0] = 7.0
        bad[index] = value
        with pytest.raises(exc, match=message):
            frag.__setstate__(tuple(bad))
        assert fields(frag)["H2O_mass"] == 7.0


def _comparable(fields_):
    return [v.tolist() if isinstance(v, np.ndarray) else v for v in fields_.values()]


@pytest.mark.parametrize("index, bad, exc", [
    (0, "x", TypeError), (1, "x", TypeError), (2, "x", TypeError), (3, [0.0] * 89, IndexError),
    (5, "x", TypeError), (6, 2 ** 31, OverflowError), (7, "x", TypeError), (8, np.zeros(2, np.float32), ValueError),
    (9, np.zeros(2), ValueError), (10, "x", TypeError), (11, np.zeros(2, np.int64), ValueError),
    (12, np.zeros((2, 2)), ValueError), (13, [1], TypeError), (14, "x", TypeError), (15, "x", TypeError),
])
def test_failed_assignment_keeps_the_fields_from_the_failing_item_on(frag, index, bad, exc):
    old = state_of(frag)
    new = [x + 1.0 for x in old[0:3]] + [[x + 1.0 for x in old[3]], make_context()]
    new += [x + 1 for x in old[5:8]] + [np.array([1.0, 2.0, 3.0]), np.array([1, 2, 3], np.uint8), 1 - old[10],
                                        np.array([0.0, 9.0]), np.array([4.0]), np.array([7], np.uint8),
                                        old[14] + 1.0, 1 - old[15]]
    expected = _comparable(fields(frag))
    frag.__setstate__(tuple(new))
    expected[:index] = _comparable(fields(frag))[:index]
    frag.__setstate__(old)
    with pytest.raises(exc):
        frag.__setstate__(tuple(new[:index] + [bad] + new[index + 1:]))
    assert _comparable(fields(frag)) == expected


@pytest.mark.parametrize("arg, message", [
    (None, "cannot pass None into a C function argument that is declared 'not None'"),
    ([], "Expected tuple, got list"),
    (type("T", (tuple,), {})(), "Expected tuple, got T"),
])
def test_setstate_refuses_non_tuples(frag, arg, message):
    before = state_of(frag)
    with pytest.raises(TypeError, match=message):
        frag.__setstate__(arg)
    assert state_of(frag)[:4] == before[:4]


def test_short_state_is_refused_before_any_field_changes(frag):
    before = fields(frag)
    with pytest.raises(IndexError, match="holds 15 items, expected at least 16"):
        frag.__setstate__((1.0,) * 3 + state_of(frag)[3:15])
    with pytest.raises(IndexError):
        unpickle(Fragmentation, ACCEPTED[0], ())
    assert fields(frag)["H2O_mass"] == before["H2O_mass"]


def test_extra_state_item(frag):
    state = state_of(frag)
    for falsy in (None, {}, 0):
        frag.__setstate__(state + (falsy,))
    with pytest.raises(AttributeError):
        frag.__setstate__(state + ({"a": 1},))
    sub = unpickle(WithAttributes, ACCEPTED[0], state + ({"a": 1},))
    assert sub.a == 1


def test_reduce_and_setstate_binding(frag):
    with pytest.raises(TypeError, match=r"__reduce__\(\) takes exactly 0 positional arguments \(1 given\)"):
        frag.__reduce__(1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        frag.__reduce__(x=1)
    frag.__setstate__(__zmk_state=state_of(frag))
    with pytest.raises(TypeError):
        Fragmentation.__reduce__(5)
