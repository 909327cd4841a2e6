"""Fragmentation: construction from a search context, the residue table, and the fragment
tables (row order, m/z values to the bit, the minimal layout, bad input)."""
import ctypes
import json
import os
import sys
import traceback
import weakref
from types import SimpleNamespace

import numpy as np
import pytest

from fakecontext import make_context
from quorvane import const, dtypes
from quorvane import mass as qmass
from quorvane.vantix import fragmentation as fmod
from quorvane.vantix.fragmentation import Fragmentation

FIELDS = ("H2O_mass H_mass OH_mass amino_acids_masses context count_cterm_ions count_ions "
          "count_nterm_ions cterm_ion_masses cterm_ion_names include_precursor modification_masses "
          "nterm_ion_masses nterm_ion_names proton_mass single_ion_mode").split()

# Textbook singly charged b and y ions of PEPTIDE and its [M+H]+.
PEPTIDE_B = [98.0600, 227.1026, 324.1554, 425.2031, 538.2871, 653.3141]
PEPTIDE_Y = [148.0604, 263.0874, 376.1714, 477.2191, 574.2718, 703.3144]
PEPTIDE_MH = 800.3672


def fields(obj):
    """The sixteen fields of an object, read through its reduce state (arrays as ndarrays)."""
    r = obj.__reduce__()
    state = r[2] if len(r) == 3 else r[1][2]
    out = dict(zip(FIELDS, state))
    for name, value in out.items():
        if type(value).__name__ == "array_view":
            out[name] = np.asarray(value)
    return out


def set_fields(obj, **changes):
    """Applies a state equal to the object's own with some fields changed."""
    r = obj.__reduce__()
    state = list(r[2] if len(r) == 3 else r[1][2])
    for name, value in changes.items():
        state[FIELDS.index(name)] = value
    obj.__setstate__(tuple(state))


def reference_rows(frag, seq, mods, L, p, peptide_mass):
    """(mz, ion_type, term, idx, start, end) of every row, with Python floats added in the
    documented order: ((start + proton) + residue) + residue ..."""
    f = fields(frag)
    aa, mm, proton = f["amino_acids_masses"], f["modification_masses"], f["proton_mass"]
    res = [aa[seq[i]] + float(mm[mods[i + 2]]) for i in range(L)]
    if mods[0]:
        res[0] += float(mm[mods[0]])
    if mods[1]:
        res[L - 1] += float(mm[mods[1]])
    nterm = [(chr(c), float(m) + proton) for c, m in zip(f["nterm_ion_names"], f["nterm_ion_masses"])]
    cterm = [(chr(c), float(m) + proton) for c, m in zip(f["cterm_ion_names"], f["cterm_ion_masses"])]
    nm, cm = [m for _, m in nterm], [m for _, m in cterm]
    rows = []
    for r in range(L - 1):
        for k, (name, _) in enumerate(nterm):
            nm[k] += res[r]
            rows.append((nm[k], name, "n", r + 1, 0, r + 1))
        for k, (name, _) in enumerate(cterm):
            cm[k] += res[L - 1 - r]
            rows.append((cm[k], name, "c", r + 1, L - 1 - r, L))
    if p:
        rows.append((peptide_mass, "P", "P", L, 0, L))
    return rows


def full_table(rows):
    t = np.zeros(len(rows), dtypes.fragments)
    for i, (mz, ion, term, idx, start, end) in enumerate(rows):
        t[i] = (mz, 1, 1, b"", 0, b"", ion.encode(), term.encode(), idx % 256, 1,
                [[start % 256, end % 256], [0, 0]])
    return t


def minimal_table(rows):
    t = np.zeros(len(rows), dtypes.basic_fragments)
    for i, (mz, ion, term, idx, start, end) in enumerate(rows):
        t[i] = (mz, ion.encode(), term.encode(), idx % 256, start % 256, end % 256)
    return t


def entry_names(excinfo):
    return [fs.name for fs in traceback.extract_tb(excinfo.value.__traceback__)]


def mods_for(L, **at):
    """A modification vector: keyword nterm/cterm or r<i> (residue i) -> index."""
    m = np.zeros(L + 2, np.uint8)
    for key, value in at.items():
        m[{"nterm": 0, "cterm": 1}[key] if key in ("nterm", "cterm") else int(key[1:]) + 2] = value
    return m


@pytest.fixture
def by():
    return Fragmentation(make_context(nterm="b", cterm="y", mods=(15.9949, 79.96633)))


# ---------------------------------------------------------------------------------------------
# Module and class


def test_module_attributes():
    assert fmod.exports == [Fragmentation]
    assert fmod.np is np and fmod.dtypes is dtypes and fmod.const is const
    assert fmod.aa_masses is qmass.aa_masses and fmod.ion_mass is qmass.ion_mass
    assert Fragmentation.__module__ == "quorvane.vantix.fragmentation"
    assert Fragmentation.__doc__.splitlines()[:2] == ["Fragmentation(context)", ""]
    capsule = Fragmentation.__dict__["__zmk_vtable__"]
    is_valid = ctypes.pythonapi.PyCapsule_IsValid
    is_valid.argtypes, is_valid.restype = [ctypes.py_object, ctypes.c_char_p], ctypes.c_int
    assert is_valid(capsule, None) == 1  # a capsule without a name
    docs = {
        "set_aminoacid_masses": "Fragmentation.set_aminoacid_masses(self, double[:] aa_masses)",
        "fragment_peptide": "Fragmentation.fragment_peptide(self, peptide_index, bool add_precursor=False)",
        "fragment_peptide_minimal":
            "Fragmentation.fragment_peptide_minimal(self, peptide_index, bool add_precursor=False)",
        "fragment": "Fragmentation.fragment(self, const unsigned char *base_sequence, const uint8_t[:] "
                    "modifications, int peptide_length, int include_precursor, double peptide_mass) -> ndarray",
    }
    for name, first in docs.items():
        assert getattr(Fragmentation, name).__doc__.splitlines()[0] == first
    assert Fragmentation.fragment_peptide.__defaults__ == (False,)


def test_instances_have_no_attributes_but_subclasses_do(by):
    with pytest.raises(AttributeError):
        by.context
    with pytest.raises(AttributeError):
        by.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(by)

    class Sub(Fragmentation):
        pass

    s = Sub(make_context())
    s.note = "kept"
    assert weakref.ref(s)() is s and s.__dict__ == {"note": "kept"}


def test_abstract_subclass_cannot_be_allocated():
    import abc

    class Abstract(Fragmentation, metaclass=abc.ABCMeta):
        @abc.abstractmethod
        def f(self):
            pass

    with pytest.raises(TypeError, match="abstract"):
        Abstract.__new__(Abstract)


def test_new_gives_the_empty_state():
    f = Fragmentation.__new__(Fragmentation, 1, 2, key=3)
    with pytest.raises(AttributeError, match="^Memoryview is not initialized$"):
        f.__reduce__()
    f.__setstate__((0.0,) * 3 + ([0.0] * 90,) + (None, 0, 0, 0) + (None,) * 2 + (0,) + (None,) * 3 + (0.0, 0))
    assert fields(f)["context"] is None


def test_gc_clears_context_cycle():
    import gc

    class Context:
        pass

    ctx = Context()
    ctx.config = make_context().config
    f = Fragmentation(ctx)
    ctx.fragmentation = f  # context -> object -> context
    assert ctx in gc.get_referents(f)
    ref = weakref.ref(ctx)
    del f, ctx
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------------------------------------
# Construction


@pytest.mark.parametrize("kwargs, expected", [
    (dict(mods=()), dict(modification_masses=[0.0])),
    (dict(mods=(15.9949, 1)), dict(modification_masses=[0.0, 15.9949, 1.0])),
    (dict(nterm="b", cterm="y"),
     dict(count_nterm_ions=1, count_cterm_ions=1, count_ions=2, single_ion_mode=1, nterm_ion_names=[98])),
    (dict(nterm="ab", cterm="y"), dict(count_nterm_ions=2, count_cterm_ions=1, count_ions=3, single_ion_mode=0)),
    (dict(nterm="", cterm="xyz"),
     dict(count_nterm_ions=0, count_cterm_ions=3, count_ions=3, single_ion_mode=0, nterm_ion_masses=[])),
    (dict(nterm=[b"b"], cterm=[bytearray(b"y")]), dict(nterm_ion_names=[98], cterm_ion_names=[121])),
    (dict(add_precursor=[]), dict(include_precursor=0)),
    (dict(add_precursor="yes"), dict(include_precursor=1)),
])
def test_construction_fields(kwargs, expected):
    got = fields(Fragmentation(make_context(**kwargs)))
    for name, value in expected.items():
        if isinstance(value, list):
            np.testing.assert_array_equal(got[name], value)
            assert len(got[name]) == len(value)
        else:
            assert got[name] == value, name


def test_constants_and_ion_start_masses():
    f = fields(Fragmentation(make_context(nterm="abc", cterm="xyz")))
    assert (f["proton_mass"], f["H2O_mass"], f["H_mass"]) == (const.PROTON_MASS, const.H2O_MASS, const.H_MASS)
    assert f["OH_mass"] == const.H2O_MASS - const.H_MASS
    assert f["nterm_ion_masses"].tolist() == [const.H2O_MASS + qmass.ion_mass(c) for c in "abc"]
    assert f["cterm_ion_masses"].tolist() == [const.H2O_MASS + qmass.ion_mass(c) for c in "xyz"]
    table = f["amino_acids_masses"]
    assert len(table) == 90 and table[:65] == [0.0] * 65 and table[65:] == qmass.aa_masses[65:90].tolist()


def test_reinitialisation_replaces_fields():
    f = Fragmentation(make_context(nterm="b", cterm="y"))
    f.__init__(make_context(nterm="ab", cterm="y"))
    got = fields(f)
    assert (got["count_nterm_ions"], got["count_cterm_ions"], got["count_ions"], got["single_ion_mode"]) == \
        (2, 1, 3, 0)


class Fussy:
    """An iterable whose length and iteration disagree."""

    def __init__(self, n_len, items):
        self.n_len, self.items = n_len, items

    def __len__(self):
        return self.n_len

    def __iter__(self):
        return iter(self.items)


def _mod(mass):
    return type("M", (), {"mass": mass})()


@pytest.mark.parametrize("path, value, exc, message", [
    ("fragmentation.nterm_ions", ["bb"], ValueError,
     "only single character unicode strings can be converted to Py_UCS4, got length 2"),
    ("fragmentation.cterm_ions", [5], TypeError, "ord() expected string of length 1, but int found"),
    ("fragmentation.cterm_ions", [b"yy"], TypeError, "ord() expected a character, but string of length 2 found"),
    ("fragmentation.nterm_ions", ["q"], KeyError, "q"),
    ("modification.modifications", iter([]), TypeError, None),
    ("modification.modifications", [_mod("heavy")], TypeError, None),
    ("modification.modifications", Fussy(1, [_mod(1.0), _mod(2.0)]), ValueError,
     "modifications yielded more items than its length (1)"),
    ("modification.modifications", Fussy(2, [_mod(1.0)]), ValueError,
     "modifications yielded 1 items but its length is 2"),
])
def test_bad_contexts(path, value, exc, message):
    ctx = make_context()
    section, name = path.split(".")
    setattr(getattr(ctx.config, section), name, value)
    with pytest.raises(exc) as ei:
        Fragmentation(ctx)
    if message is not None:
        assert message in str(ei.value)
    assert "quorvane.vantix.fragmentation.Fragmentation.__init__" in entry_names(ei)


def test_init_steps_run_in_order_and_keep_earlier_fields():
    calls = []

    class Sub(Fragmentation):
        def set_aminoacid_masses(self, aa):
            calls.append(aa)
            super().set_aminoacid_masses(aa)

    f = Sub(make_context(nterm="b"))
    assert calls == [qmass.aa_masses] and calls[0] is fmod.aa_masses
    bad = make_context()
    del bad.config.modification
    with pytest.raises(AttributeError):
        f.__init__(bad)
    assert len(calls) == 2 and fields(f)["context"] is bad  # stored, masses set, then the failure


def test_binding_of_init():
    with pytest.raises(TypeError, match=r"^__init__\(\) takes exactly 1 positional argument \(0 given\)$") as ei:
        Fragmentation()
    assert entry_names(ei)[-1] == "quorvane.vantix.fragmentation.Fragmentation.__init__"
    assert fields(Fragmentation(context=make_context()))["count_ions"] == 2


def test_module_globals_are_read_at_each_construction(monkeypatch):
    table = np.arange(128, dtype=np.float64)
    monkeypatch.setattr(fmod, "aa_masses", table)
    monkeypatch.setattr(fmod, "const", type("C", (), {"PROTON_MASS": 1, "H2O_MASS": 18, "H_MASS": 1})())
    monkeypatch.setattr(fmod, "ion_mass", lambda name: 100)
    f = fields(Fragmentation(make_context()))
    assert f["amino_acids_masses"][65:] == list(range(65, 90))
    assert (f["proton_mass"], f["OH_mass"], f["nterm_ion_masses"].tolist()) == (1.0, 17.0, [118.0])


class Logged:
    """Forwards attribute reads to `target`, appending "<label>.<name>" to `log` for each."""

    def __init__(self, log, label, target):
        object.__setattr__(self, "_logged", (log, label, target))

    def __getattr__(self, name):
        log, label, target = object.__getattribute__(self, "_logged")
        log.append(f"{label}.{name}")
        return getattr(target, name)


def test_init_reads_every_attribute_afresh_in_step_order(monkeypatch):
    log = []

    class Seq(list):
        def __len__(self):
            log.append("len")
            return super().__len__()

        def __iter__(self):
            log.append("iter")
            return super().__iter__()

    class Mod:
        @property
        def mass(self):
            log.append("mass")
            return 1.5

    class Flag:
        def __bool__(self):
            log.append("bool")
            return True

    class Sub(Fragmentation):
        def set_aminoacid_masses(self, aa):
            log.append("set_aminoacid_masses")
            super().set_aminoacid_masses(aa)

    config = SimpleNamespace(
        modification=Logged(log, "modification", SimpleNamespace(modifications=Seq([Mod()]))),
        fragmentation=Logged(log, "fragmentation", SimpleNamespace(
            nterm_ions=Seq("ab"), cterm_ions=Seq("y"), add_precursor=Flag())))
    ctx = Logged(log, "ctx", SimpleNamespace(config=Logged(log, "config", config)))
    monkeypatch.setattr(fmod, "np", Logged(log, "np", np))
    monkeypatch.setattr(fmod, "const", Logged(log, "const", const))
    monkeypatch.setattr(fmod, "ion_mass", lambda name: log.append(f"ion_mass({name})") or 0.0)
    f = fields(Sub(ctx))
    mods = ["ctx.config", "config.modification", "modification.modifications"]
    ions = ["ctx.config", "config.fragmentation"]
    assert log == (["set_aminoacid_masses", "np.empty"] + mods + ["len"] + mods + ["iter", "mass"]
                   + ["const.PROTON_MASS", "const.H2O_MASS", "const.H_MASS", "const.H2O_MASS", "const.H_MASS"]
                   + ["np.array"] + ions + ["fragmentation.nterm_ions", "iter", "np.uint8"]
                   + ["np.array"] + ions + ["fragmentation.nterm_ions", "iter", "ion_mass(a)", "ion_mass(b)"]
                   + ["np.array"] + ions + ["fragmentation.cterm_ions", "iter", "np.uint8"]
                   + ["np.array"] + ions + ["fragmentation.cterm_ions", "iter", "ion_mass(y)"]
                   + ions + ["fragmentation.add_precursor", "bool"])
    assert log.count("ctx.config") == 7
    assert (f["modification_masses"].tolist(), f["include_precursor"]) == ([0.0, 1.5], 1)


# ---------------------------------------------------------------------------------------------
# set_aminoacid_masses


def test_set_aminoacid_masses_copies_65_to_89(by):
    by.set_aminoacid_masses(np.arange(128, dtype=np.float64))
    assert fields(by)["amino_acids_masses"] == [0.0] * 65 + [float(i) for i in range(65, 90)]
    by.set_aminoacid_masses(aa_masses=np.arange(256, dtype=np.float64)[::2])
    assert fields(by)["amino_acids_masses"][65:] == [float(2 * i) for i in range(65, 90)]


@pytest.mark.parametrize("make_arg, exc, message", [
    (lambda: _readonly(np.ones(128)), ValueError, None),
    (lambda: np.ones(128, np.float32), ValueError, "Buffer dtype mismatch"),
    (lambda: np.ones((128, 1)), ValueError, "wrong number of dimensions"),
    (lambda: np.ones(89), ValueError, "aa_masses holds 89 entries, expected at least 90"),
    (lambda: None, ValueError, "not None"),
    (lambda: [1.0] * 90, TypeError, None),
])
def test_set_aminoacid_masses_refusals(by, make_arg, exc, message):
    before = fields(by)["amino_acids_masses"]
    with pytest.raises(exc) as ei:
        by.set_aminoacid_masses(make_arg())
    if message:
        assert message in str(ei.value)
    assert entry_names(ei)[-1] == "quorvane.vantix.fragmentation.Fragmentation.set_aminoacid_masses"
    assert fields(by)["amino_acids_masses"] == before


def _readonly(a):
    a.setflags(write=False)
    return a


# ---------------------------------------------------------------------------------------------
# Fragment tables


def test_peptide_b_and_y_against_textbook_values():
    ctx = make_context(mods=(), peptides=[(b"PEPTIDE", [0] * 9)])
    t = Fragmentation(ctx).fragment_peptide(0, add_precursor=True)
    assert t.dtype == dtypes.fragments and len(t) == 13
    np.testing.assert_allclose(t["mz"][0:12:2], PEPTIDE_B, atol=5e-5)
    np.testing.assert_allclose(t["mz"][1:12:2], PEPTIDE_Y, atol=5e-5)
    assert abs(t["mz"][12] - PEPTIDE_MH) < 5e-5
    assert t["ion_type"].tolist() == [b"b", b"y"] * 6 + [b"P"]


@pytest.mark.parametrize("nterm, cterm", [("b", "y"), ("ab", "y"), ("abc", "xyz"), ("", "yz"), ("c", "")])
def test_tables_equal_the_reference_to_the_bit(nterm, cterm):
    seq = b"MKWVTFISLLFLFSSAYS"
    L = len(seq)
    mods = mods_for(L, nterm=1, cterm=2, r0=1, r5=2, r17=1)
    ctx = make_context(nterm=nterm, cterm=cterm, mods=(15.9949, 42.010565), peptides=[(seq, mods)])
    f = Fragmentation(ctx)
    rows = reference_rows(f, seq, mods, L, 1, 2000.5)
    full = f.fragment(seq, mods, L, 1, 2000.5)
    assert full.tobytes() == full_table(rows).tobytes()
    db_mass = ctx.peptide_db.peptide_mass(0) + const.PROTON_MASS
    rows[-1] = (db_mass,) + rows[-1][1:]
    assert f.fragment_peptide(0, True).tobytes() == full_table(rows).tobytes()
    assert f.fragment_peptide_minimal(0, True).tobytes() == minimal_table(rows).tobytes()
    assert f.fragment_peptide_minimal(0).tobytes() == minimal_table(rows[:-1]).tobytes()


def test_row_order_two_nterm_one_cterm():
    f = Fragmentation(make_context(nterm="ab", cterm="y"))
    t = f.fragment(b"GAS", np.zeros(5, np.uint8), 3, 1, 1.0)
    got = [(r["term"], r["ion_type"], r["idx"], tuple(r["ranges"][0])) for r in t]
    assert got == [(b"n", b"a", 1, (0, 1)), (b"n", b"b", 1, (0, 1)), (b"c", b"y", 1, (2, 3)),
                   (b"n", b"a", 2, (0, 2)), (b"n", b"b", 2, (0, 2)), (b"c", b"y", 2, (1, 3)),
                   (b"P", b"P", 3, (0, 3))]


@pytest.mark.parametrize("position", ["nterm", "cterm", "r0", "r3", "r6"])
def test_modification_shifts_exactly_the_rows_that_hold_it(by, position):
    seq, L = b"PEPTIDE", 7
    plain = by.fragment(seq, mods_for(L), L, 0, 0.0)
    modded = by.fragment(seq, mods_for(L, **{position: 1}), L, 0, 0.0)
    shifted = ~np.isclose(modded["mz"] - plain["mz"], 0.0)
    np.testing.assert_allclose((modded["mz"] - plain["mz"])[shifted], 15.9949, atol=1e-9)
    start, end = plain["ranges"][:, 0, 0], plain["ranges"][:, 0, 1]
    if position == "nterm":
        expected = plain["term"] == b"n"
    elif position == "cterm":
        expected = plain["term"] == b"c"
    else:
        i = int(position[1:])
        expected = (start <= i) & (i < end)
    np.testing.assert_array_equal(shifted, expected)


def test_single_ion_loop_equals_general_loop(by):
    seq = b"ACDEFGHIKLMNPQRSTVWY" * 3
    L = len(seq)
    mods = mods_for(L, nterm=2, cterm=1, r4=1, r33=2)
    single = by.fragment(seq, mods, L, 1, 3.0)
    set_fields(by, single_ion_mode=0)
    assert by.fragment(seq, mods, L, 1, 3.0).tobytes() == single.tobytes()


def test_one_residue_peptide(by):
    t = by.fragment(b"K", mods_for(1, nterm=1, cterm=2), 1, 1, 147.11)
    assert len(t) == 1 and t[0]["mz"] == 147.11 and t[0]["idx"] == 1
    assert tuple(t[0]["ranges"][0]) == (0, 1) and t[0]["term"] == b"P"
    assert len(by.fragment(b"K", mods_for(1), 1, 0, 0.0)) == 0


def test_positions_above_255_wrap_modulo_256(by):
    seq = b"G" * 300
    t = by.fragment(seq, mods_for(300), 300, 1, 1.0)
    rows = reference_rows(by, seq, mods_for(300), 300, 1, 1.0)
    assert t.tobytes() == full_table(rows).tobytes()
    assert t[-1]["idx"] == 44 and tuple(t[-1]["ranges"][0]) == (0, 44)
    assert t[2 * 255]["idx"] == 0  # the n-terminal ion of 256 residues


def test_residue_below_65_counts_only_its_modification(by):
    t = by.fragment(b"1G", mods_for(2, r0=1), 2, 0, 0.0)
    assert t[0]["mz"] == (const.H2O_MASS + qmass.ion_mass("b") + const.PROTON_MASS) + 15.9949


def test_fragment_argument_forms(by):
    mods = _readonly(mods_for(3))
    expect = by.fragment(b"GAS", mods, 3, 0, 0.0).tobytes()
    assert by.fragment(bytearray(b"GAS"), mods, 3, 0, 0.0).tobytes() == expect
    assert by.fragment(b"GASXYZ", np.zeros(9, bool), 3, 0, 0.0).tobytes() == expect
    with pytest.raises(TypeError, match="expected bytes, str found") as ei:
        by.fragment("GAS", mods, 3, 0, 0.0)
    assert entry_names(ei)[-1] == "quorvane.vantix.fragmentation.Fragmentation.fragment"
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        by.fragment(b"GAS", mods_for(3).astype(np.int8), 3, 0, 0.0)
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        by.fragment(b"GAS", mods, 2 ** 31, 0, 0.0)


def test_fragment_generator_failure_carries_three_entries(by, monkeypatch):
    monkeypatch.setattr(fmod, "dtypes", type("D", (), {"fragments": np.dtype(
        [("mz", "f8"), ("charge", "u1")], align=True)})())
    with pytest.raises(ValueError, match="Buffer dtype mismatch") as ei:
        by.fragment(b"GAS", mods_for(3), 3, 0, 0.0)
    assert entry_names(ei)[-3:] == ["quorvane.vantix.fragmentation.Fragmentation.fragment",
                                    "quorvane.vantix.fragmentation.Fragmentation.fragment",
                                    "quorvane.vantix.fragmentation.Fragmentation._fragment"]


@pytest.mark.parametrize("layout, method", [("fragments", "fragment_peptide"),
                                            ("basic_fragments", "fragment_peptide_minimal")])
def test_mismatching_dtypes_are_refused(monkeypatch, layout, method):
    ctx = make_context(peptides=[(b"GAS", [0] * 5)])
    f = Fragmentation(ctx)
    aligned = np.dtype(dtypes.basic_fragments.descr if layout == "basic_fragments" else dtypes.fragments.descr,
                       align=True)
    monkeypatch.setattr(fmod, "dtypes", type("D", (), {layout: aligned})())
    with pytest.raises(ValueError, match="Item size of buffer") as ei:
        getattr(f, method)(0)
    names = entry_names(ei)
    suffix = "_fragment" if method == "fragment_peptide" else "_fragment_minimal"
    assert names[-2:] == [f"quorvane.vantix.fragmentation.Fragmentation.{method}",
                          f"quorvane.vantix.fragmentation.Fragmentation.{suffix}"]


def test_database_call_order_differs_between_layouts():
    class Failing:
        def unmod_pep_sequence(self, i):
            return b"GAS"

        def peptide_mass(self, i):
            raise LookupError("mass")

        @property
        def peptides(self):
            raise RuntimeError("record")

    ctx = make_context()
    f = Fragmentation(ctx)
    ctx.peptide_db = Failing()
    with pytest.raises(LookupError):
        f.fragment_peptide(0)
    with pytest.raises(RuntimeError):
        f.fragment_peptide_minimal(0)


@pytest.mark.parametrize("method, order", [
    ("fragment_peptide", ["db", "sequence", "db", "mass", "len", "db", "peptides", "record", "modifications"]),
    ("fragment_peptide_minimal",
     ["db", "sequence", "len", "db", "peptides", "record", "modifications", "db", "mass"]),
])
def test_database_steps_in_order(method, order):
    log = []

    class Seq(bytes):
        def __len__(self):
            log.append("len")
            return super().__len__()

    class Record:
        def __getitem__(self, key):
            log.append(key)
            return mods_for(3, nterm=1)

    class Records:
        def __getitem__(self, index):
            log.append("record")
            return Record()

    class DB:
        def unmod_pep_sequence(self, index):
            log.append("sequence")
            return Seq(b"GAS")

        def peptide_mass(self, index):
            log.append("mass")
            return 250.0

        @property
        def peptides(self):
            log.append("peptides")
            return Records()

    class Context:
        config = make_context().config

        @property
        def peptide_db(self):
            log.append("db")
            return DB()

    f = Fragmentation(Context())
    table = getattr(f, method)(0, add_precursor=1)
    assert log == order
    assert len(table) == 5 and table[-1]["mz"] == 250.0 + const.PROTON_MASS


# The native method-table entry `fragment`, called through __zmk_vtable__ (slot 3) as a native
# caller would, with and without asking it to look for a Python override. Its view argument is
# the view held inside an array-view object (checked against the array it views first).
NATIVE_ENTRY_RUNNER = """
import ctypes, json, sys, traceback
sys.path.insert(0, {tests!r})
import numpy as np
from fakecontext import make_context
from quorvane.vantix.fragmentation import Fragmentation

get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
get_pointer.argtypes, get_pointer.restype = [ctypes.py_object, ctypes.c_char_p], ctypes.c_void_p
table = get_pointer(Fragmentation.__dict__["__zmk_vtable__"], None)
slot = ctypes.c_void_p.from_address(table + 3 * ctypes.sizeof(ctypes.c_void_p)).value
entry = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int32,
                          ctypes.c_int32, ctypes.c_double, ctypes.c_int)(slot)

mods = np.array([0, 0, 0, 1, 0], np.uint8)
holder = Fragmentation(make_context())
state = list(holder.__reduce__()[2])
state[13] = mods
holder.__setstate__(tuple(state))
av = holder.__reduce__()[2][13]
view_address = id(av) + object.__basicsize__
if type(av).__basicsize__ < object.__basicsize__ + 24 or \\
        (ctypes.c_void_p.from_address(view_address).value, ctypes.c_ssize_t.from_address(view_address + 8).value) \\
        != (mods.ctypes.data, len(mods)):
    print(json.dumps("layout unknown"))
    sys.exit()

seen = []
marker = np.zeros(0)

class Plain(Fragmentation):
    pass

def override(result):
    def fragment(self, *args):
        seen.append([type(a).__name__ for a in args] + [args[0].decode(), np.asarray(args[1]).tolist(), args[2:]])
        if isinstance(result, Exception):
            raise result
        return result
    return type("Override", (Fragmentation,), {{"fragment": fragment}})

expected = Fragmentation(make_context()).fragment(b"GAS", mods, 3, 1, 5.0).tobytes()
results = {{}}
for name, cls, seq, flag in [
    ("base", Fragmentation, b"GAS", 1), ("heap_type_without_override", Plain, b"GAS", 1),
    ("override_not_asked_for", override(None), b"GAS", 0), ("override_none", override(None), b"GA\\0S", 1),
    ("override_array", override(marker), b"GAS", 1), ("override_int", override(5), b"GAS", 1),
    ("override_raises", override(LookupError("db")), b"GAS", 1),
]:
    obj = cls(make_context())
    seen.clear()
    try:
        got = entry(id(obj), seq, view_address, 3, 1, 5.0, flag)
        shown = "marker" if got is marker else "None" if got is None else \\
            "table" if got.tobytes() == expected else "other table"
        results[name] = [shown, seen[:]]
    except Exception as e:
        names = [fs.name for fs in traceback.extract_tb(e.__traceback__)]
        results[name] = [type(e).__name__ + ": " + str(e), seen[:], names[1:]]
print(json.dumps(results))
"""

ENTRY = "quorvane.vantix.fragmentation.Fragmentation.fragment"
ARGS_SEEN = ["bytes", "array_view", "int", "int", "float"]


def test_native_fragment_entry_and_python_override():
    from conftest import run_python

    tests = os.path.dirname(os.path.abspath(__file__))
    got = json.loads(run_python(NATIVE_ENTRY_RUNNER.format(tests=tests)).stdout.strip().splitlines()[-1])
    if got == "layout unknown":
        pytest.skip("the array-view object does not hold its view right after the object header")
    assert got == {
        "base": ["table", []],
        "heap_type_without_override": ["table", []],
        "override_not_asked_for": ["table", []],
        "override_none": ["None", [ARGS_SEEN + ["GA", [0, 0, 0, 1, 0], [3, 1, 5.0]]]],
        "override_array": ["marker", [ARGS_SEEN + ["GAS", [0, 0, 0, 1, 0], [3, 1, 5.0]]]],
        "override_int": ["TypeError: Cannot convert int to numpy.ndarray",
                         [ARGS_SEEN + ["GAS", [0, 0, 0, 1, 0], [3, 1, 5.0]]], [ENTRY]],
        "override_raises": ["LookupError: db", [ARGS_SEEN + ["GAS", [0, 0, 0, 1, 0], [3, 1, 5.0]]],
                            [ENTRY, "fragment"]],
    }


def test_refcounts_are_kept_by_failing_calls(by):
    mods = mods_for(3)
    seq = bytearray(b"GAS")
    before = sys.getrefcount(mods), sys.getrefcount(seq)
    for _ in range(3):
        with pytest.raises(ValueError):
            by.fragment(seq, mods, 3, 5, 0.0)
    assert (sys.getrefcount(mods), sys.getrefcount(seq)) == before
    seq.extend(b"K")  # the sequence is no longer exported


# Replacing an array field releases the array it viewed; when that was the last reference, the
# release can run Python code (here the finaliser of an object that the buffer provider held,
# run after the provider's memory was freed). That code must find the field holding the new
# array. Run in a subprocess: a faulty build reads freed memory.
REPLACED_FIELD_RUNNER = """
import json, sys
sys.path.insert(0, {tests!r})
import numpy as np
from fakecontext import make_context
from quorvane.vantix.fragmentation import Fragmentation

f = Fragmentation(make_context(nterm="b", cterm="y"))
seen = []

class Late:
    def __del__(self):
        seen.append(float(f.fragment(b"GAS", np.zeros(5, np.uint8), 3, 0, 0.0)["mz"][0]))

class Provider:
    def __init__(self):
        self.data = bytearray(np.full(512, 123.0).tobytes())  # freed before `late` is dropped
        self.late = Late()

    def __buffer__(self, flags):
        return memoryview(self.data)

state = list(f.__reduce__()[2])
state[12] = np.frombuffer(Provider(), np.float64)  # nterm_ion_masses
f.__setstate__(tuple(state))
state[12] = np.full(1, 7.0)
if {how!r} == "setstate":
    f.__setstate__(tuple(state))
else:
    f.__init__(make_context(nterm="a", cterm="y"))
print(json.dumps([seen, float(f.fragment(b"GAS", np.zeros(5, np.uint8), 3, 0, 0.0)["mz"][0])]))
"""


@pytest.mark.parametrize("how", ["setstate", "init"])
def test_a_replaced_array_is_released_after_the_field_holds_the_new_one(how):
    from conftest import run_python

    tests = os.path.dirname(os.path.abspath(__file__))
    proc = run_python(REPLACED_FIELD_RUNNER.format(tests=tests, how=how))
    seen, expected = json.loads(proc.stdout.strip().splitlines()[-1])
    assert seen == [expected]  # the first ion with the new start mass


# ---------------------------------------------------------------------------------------------
# Bad input and inconsistent objects, refused before anything is written (in a subprocess, as a
# faulty build would read or write out of bounds).

BAD_CASES = {
    "residue_code_90": ("f.fragment(b'GZS', np.zeros(5, np.uint8), 3, 0, 0.0)", "ValueError",
                        "residue code 90 at position 1"),
    "modification_index": ("f.fragment(b'GAS', np.array([0, 0, 0, 3, 0], np.uint8), 3, 0, 0.0)", "IndexError",
                           "modification index 3 at entry 3 is out of range for 3 modification masses"),
    "terminal_modification_index": ("f.fragment(b'GAS', np.array([255, 0, 0, 0, 0], np.uint8), 3, 0, 0.0)",
                                    "IndexError", "modification index 255 at entry 0"),
    "modifications_short": ("f.fragment(b'GAS', np.zeros(4, np.uint8), 3, 0, 0.0)", "ValueError",
                            "modifications holds 4 entries, expected at least 5"),
    "modifications_none": ("f.fragment(b'GAS', None, 3, 0, 0.0)", "ValueError", "modifications holds 0"),
    "sequence_short": ("f.fragment(b'GA', np.zeros(5, np.uint8), 3, 0, 0.0)", "ValueError",
                       "base_sequence holds 2 bytes, fewer than peptide_length 3"),
    "length_zero": ("f.fragment(b'GA', np.zeros(5, np.uint8), 0, 1, 0.0)", "ValueError",
                    "peptide_length must be at least 1, got 0"),
    "length_negative": ("f.fragment(b'GA', np.zeros(5, np.uint8), -7, 0, 0.0)", "ValueError",
                        "peptide_length must be at least 1"),
    "precursor_2": ("f.fragment(b'GAS', np.zeros(5, np.uint8), 3, 2, 0.0)", "ValueError",
                    "include_precursor must be 0 or 1, got 2"),
    "precursor_negative": ("f.fragment(b'GAS', np.zeros(5, np.uint8), 3, -1, 0.0)", "ValueError",
                           "include_precursor must be 0 or 1"),
    "database_length_lies": (
        "class Seq(bytearray):\n"
        "    def __len__(self): return 50\n"
        "ctx.peptide_db.peptides[0]['sequence'] = Seq(b'GAS')\n"
        "ctx.peptide_db.peptides[0]['modifications'] = np.zeros(52, np.uint8)\n"
        "f.fragment_peptide(0)", "ValueError", "base_sequence holds 3 bytes, fewer than peptide_length 50"),
    "new_object": ("Fragmentation.__new__(Fragmentation).fragment(b'GAS', np.zeros(5, np.uint8), 3, 0, 0.0)",
                   "AttributeError", "Memoryview is not initialized"),
    "reconstructed_object": ("fmod.__zmk_unpickle_Fragmentation(Fragmentation, 0xb39270a, None)"
                             ".fragment(b'GAS', np.zeros(5, np.uint8), 3, 0, 0.0)", "AttributeError",
                             "Memoryview is not initialized"),
    "count_ions_disagrees": ("set_fields(f, count_ions=40)\n" + "f.fragment(b'GAS', np.zeros(5, np.uint8), 3, 0, 0.0)",
                             "ValueError", "count_ions is 40 but count_nterm_ions + count_cterm_ions is 2"),
    "names_shorter_than_count": (
        "set_fields(f, count_nterm_ions=3, count_ions=4, single_ion_mode=0)\n"
        "f.fragment(b'GAS', np.zeros(5, np.uint8), 3, 0, 0.0)", "ValueError",
        "nterm_ion_names holds 1 entries, fewer than count_nterm_ions (3)"),
    "negative_count": ("set_fields(f, count_nterm_ions=-1, count_ions=0, single_ion_mode=0)\n"
                       "f.fragment(b'GAS', np.zeros(5, np.uint8), 3, 0, 0.0)", "ValueError", "must not be negative"),
    "masses_not_contiguous": (
        "set_fields(f, nterm_ion_masses=np.zeros(4)[::2], nterm_ion_names=np.array([97, 98], np.uint8),\n"
        "           count_nterm_ions=2, count_ions=3, single_ion_mode=0)\n"
        "f.fragment(b'GAS', np.zeros(5, np.uint8), 3, 0, 0.0)", "ValueError", "ion masses must be contiguous"),
    "single_mode_with_two_types": (
        "set_fields(f, nterm_ion_masses=np.zeros(2), nterm_ion_names=np.array([97, 98], np.uint8),\n"
        "           count_nterm_ions=2, count_ions=3)\n"
        "f.fragment(b'GAS', np.zeros(5, np.uint8), 3, 0, 0.0)", "ValueError", "single_ion_mode is set with 2"),
    "empty_modification_table": ("set_fields(f, modification_masses=None)\n"
                                 "f.fragment(b'GAS', np.zeros(5, np.uint8), 3, 0, 0.0)", "IndexError",
                                 "out of range for 0 modification masses"),
    "np_empty_too_short": ("fmod.np = type('N', (), {'empty': staticmethod(lambda n, dtype: np.empty(1, dtype))})()\n"
                           "f.fragment(b'GASK', np.zeros(6, np.uint8), 4, 0, 0.0)", "ValueError",
                           "the fragment table has 1 rows, expected 6"),
    "np_empty_changes_the_object": (
        "def empty(n, dtype):\n"
        "    set_fields(f, count_nterm_ions=9, count_ions=10, single_ion_mode=0)\n"
        "    return np.empty(n, dtype)\n"
        "fmod.np = type('N', (), {'empty': staticmethod(empty)})()\n"
        "f.fragment(b'GAS', np.zeros(5, np.uint8), 3, 0, 0.0)", "ValueError",
        "nterm_ion_names holds 1 entries, fewer than count_nterm_ions (9)"),
    "aa_masses_short": ("f.set_aminoacid_masses(np.zeros(60))", "ValueError", "aa_masses holds 60 entries"),
    "modifications_yield_more": (
        "class Mods(list):\n"
        "    def __len__(self): return 0\n"
        "ctx.config.modification.modifications = Mods([type('M', (), {'mass': 1.0})()] * 1000)\n"
        "Fragmentation(ctx)", "ValueError", "modifications yielded more items than its length (0)"),
}

BAD_RUNNER = """
import json, sys
sys.path.insert(0, {tests!r})
import numpy as np
from fakecontext import make_context
from quorvane.vantix import fragmentation as fmod
from quorvane.vantix.fragmentation import Fragmentation
from test_fragmentation import set_fields
results = {{}}
for name, code in json.loads({cases!r}).items():
    real_np = fmod.np
    ctx = make_context(mods=(15.9949, 1.0), peptides=[(b"GAS", [0] * 5)])
    f = Fragmentation(ctx)
    try:
        exec(code)
        results[name] = ["no error", ""]
    except Exception as e:
        results[name] = [type(e).__name__, str(e)]
    finally:
        fmod.np = real_np
print(json.dumps(results))
"""


@pytest.fixture(scope="module")
def bad_results():
    from conftest import run_python

    tests = os.path.dirname(os.path.abspath(__file__))
    cases = json.dumps({name: code for name, (code, _, _) in BAD_CASES.items()})
    proc = run_python(BAD_RUNNER.format(tests=tests, cases=cases))
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("name", list(BAD_CASES))
def test_bad_input_is_refused(bad_results, name):
    _, exc, message = BAD_CASES[name]
    got_exc, got_message = bad_results[name]
    assert got_exc == exc, got_message
    assert message in got_message
