"""tail_ident(): 128-bit identifiers that sort after ordinary UUIDs."""
import builtins
import collections
import ctypes
import importlib
import inspect
import secrets
import threading
import time
import traceback
import types
import uuid

import pytest

mod = importlib.import_module("quorvane.vantix.tail_ident")
tail_ident = mod.tail_ident

ENTRY = ("quorvane.vantix.tail_ident.tail_ident", "quorvane/vantix/tail_ident")
LOW64 = (1 << 64) - 1


def entries(exc):
    return [(f.name, f.filename) for f in traceback.extract_tb(exc.__traceback__)]


def next_counter():
    """The counter value the next call will take (spends one call to learn it)."""
    return (tail_ident().bytes[8] + 1) % 64


# PyObject_Call with a tuple and a dict, the way native callers reach the function.
_native_call = ctypes.pythonapi.PyObject_Call
_native_call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
_native_call.restype = ctypes.py_object


def native_call(args, kwargs):
    return _native_call(tail_ident, args, kwargs)


def test_function_and_module_face():
    assert tail_ident.__doc__.startswith("tail_ident()\n")
    assert "PostgreSQL" in tail_ident.__doc__
    assert tail_ident.__module__ == "quorvane.vantix.tail_ident"
    assert str(inspect.signature(tail_ident)) == "()"
    assert mod.secrets is secrets and mod.uuid is uuid
    assert not hasattr(mod, "counter")


def test_byte_layout():
    before = int(time.time())
    ids = [tail_ident() for _ in range(200)]
    after = int(time.time())
    for u in ids:
        assert type(u) is uuid.UUID
        b = u.bytes
        assert b[:4] == b"\xff" * 4
        # The C clock may lag a tick behind time.time() across a second boundary.
        assert (before - 1) % 2**32 <= int.from_bytes(b[4:8], "big") <= after % 2**32
        assert b[8] & 0xC0 == 0
        assert u.version is None and u.variant == uuid.RESERVED_NCS
    assert len({u.bytes[9:] for u in ids}) == len(ids)


def test_counter_sequence_wraps_after_64_calls():
    seq = [tail_ident().bytes[8] for _ in range(130)]
    assert seq == [(seq[0] + i) % 64 for i in range(130)]


def test_sorts_after_ordinary_uuids():
    ordinary = [uuid.uuid4() for _ in range(2000)] + [
        uuid.uuid1(), uuid.uuid3(uuid.NAMESPACE_DNS, "x"), uuid.uuid5(uuid.NAMESPACE_URL, "x"),
        uuid.UUID(int=0),
        uuid.UUID(bytes=b"\xff\xff\xff\xfe" + b"\xff" * 12),  # the largest one not ours
    ]
    ours = [tail_ident() for _ in range(100)]
    assert min(u.bytes for u in ours) > max(u.bytes for u in ordinary)


@pytest.mark.parametrize("call, message", [
    (lambda: tail_ident(1), "tail_ident() takes no arguments (1 given)"),
    (lambda: tail_ident(1, 2), "tail_ident() takes no arguments (2 given)"),
    (lambda: tail_ident(x=1), "tail_ident() takes no keyword arguments"),
    (lambda: tail_ident(1, x=1), "tail_ident() takes no keyword arguments"),
    (lambda: native_call((), {"x": 1}), "tail_ident() takes no keyword arguments"),
    (lambda: native_call((1,), {}), "tail_ident() takes no arguments (1 given)"),
], ids=["pos1", "pos2", "kw", "pos-and-kw", "native-kw", "native-pos"])
def test_refuses_arguments_before_anything_happens(call, message):
    c = next_counter()
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert ENTRY not in entries(info.value)
    assert tail_ident().bytes[8] == c


def test_empty_keyword_dict_is_accepted():
    c = next_counter()
    assert tail_ident(**{}).bytes[8] == c
    assert native_call((), {}).bytes[8] == (c + 1) % 64


class Secrets:
    """Stands in for the secrets module: randbits(56) returns or raises `result`."""

    def __init__(self, result):
        self.result = result

    def randbits(self, k):
        assert k == 56
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


class IntLike:
    def __int__(self):
        return 5


def refusing_uuid(*args, **kwargs):
    raise ValueError("bad value")


DELETED = object()
RAISED = LookupError("from randbits")


@pytest.mark.parametrize("name, replacement, exc, message, used_up", [
    ("secrets", Secrets(-1), OverflowError,
     "can't convert negative value to unsigned PY_LONG_LONG", False),
    ("secrets", Secrets(1 << 64), OverflowError, "int too big to convert", False),
    ("secrets", Secrets("x"), TypeError, "an integer is required", False),
    ("secrets", Secrets(RAISED), LookupError, "from randbits", False),
    ("secrets", object(), AttributeError, None, False),
    ("secrets", DELETED, NameError, "name 'secrets' is not defined", False),
    ("uuid", DELETED, NameError, "name 'uuid' is not defined", True),
    ("uuid", object(), AttributeError, None, True),
    ("uuid", types.SimpleNamespace(UUID=refusing_uuid), ValueError, "bad value", True),
], ids=["negative", "too-large", "not-int", "raises", "no-randbits", "no-secrets", "no-uuid",
        "no-UUID", "UUID-raises"])
def test_failures_and_the_counter(monkeypatch, name, replacement, exc, message, used_up):
    c = next_counter()
    if replacement is DELETED:
        monkeypatch.delattr(mod, name)
    else:
        monkeypatch.setattr(mod, name, replacement)
    with pytest.raises(exc) as info:
        tail_ident()
    if message is not None:
        assert str(info.value) == message
    if exc is LookupError:
        assert info.value is RAISED
    assert ENTRY in entries(info.value)
    monkeypatch.undo()
    # Only a failure after the random bits were converted uses up its counter value.
    assert tail_ident().bytes[8] == (c + used_up) % 64


@pytest.mark.parametrize("result, low", [
    (0, lambda c: c << 56),
    (IntLike(), lambda c: c << 56 | 5),
    ((1 << 64) - 1, lambda c: LOW64),  # not masked: ORed over the counter bits
], ids=["zero", "__int__", "wide"])
def test_randbits_result_is_taken_unmasked(monkeypatch, result, low):
    c = next_counter()
    monkeypatch.setattr(mod, "secrets", Secrets(result))
    u = tail_ident()
    assert u.int >> 96 == 0xFFFFFFFF
    assert u.int & LOW64 == low(c)
    monkeypatch.undo()
    assert tail_ident().bytes[8] == (c + 1) % 64


@pytest.mark.parametrize("where", ["module", "builtins"])
def test_calls_uuid_UUID_with_the_int_keyword_only(monkeypatch, where):
    calls = []
    fake = types.SimpleNamespace(UUID=lambda *a, **k: calls.append((a, k)) or "made")
    if where == "builtins":
        monkeypatch.delattr(mod, "uuid")
        monkeypatch.setattr(builtins, "uuid", fake, raising=False)
    else:
        monkeypatch.setattr(mod, "uuid", fake)
    before = int(time.time())
    assert tail_ident() == "made"  # whatever UUID returns, unchecked
    [(args, kwargs)] = calls
    assert args == () and list(kwargs) == ["int"]
    value = kwargs["int"]
    assert type(value) is int and value >> 96 == 0xFFFFFFFF
    assert (before - 1) % 2**32 <= (value >> 64) & 0xFFFFFFFF <= int(time.time()) % 2**32


def test_concurrent_calls_take_distinct_successive_values(monkeypatch):
    class Yielding:
        @staticmethod
        def randbits(k):
            time.sleep(1e-4)  # lets another thread run between the random bits and the counter
            return secrets.randbits(k)

    start = next_counter()
    monkeypatch.setattr(mod, "secrets", Yielding())
    nthreads, ncalls = 7, 50
    got = []
    barrier = threading.Barrier(nthreads)

    def worker():
        barrier.wait()
        for _ in range(ncalls):
            got.append(tail_ident().bytes[8])

    threads = [threading.Thread(target=worker) for _ in range(nthreads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    total = nthreads * ncalls
    assert collections.Counter(got) == collections.Counter((start + i) % 64 for i in range(total))
    assert tail_ident().bytes[8] == (start + total) % 64


def test_counter_starts_at_zero_and_survives_reimport_and_reload(subpython):
    proc = subpython("""
        import importlib, sys
        m = importlib.import_module("quorvane.vantix.tail_ident")
        seq = [m.tail_ident().bytes[8] for _ in range(3)]
        again = importlib.reload(m)
        seq.append(again.tail_ident().bytes[8])
        del sys.modules["quorvane.vantix.tail_ident"]
        fresh = importlib.import_module("quorvane.vantix.tail_ident")
        seq.append(fresh.tail_ident().bytes[8])
        print(seq, again is m, fresh is m)
    """)
    assert proc.stdout.strip() == "[0, 1, 2, 3, 4] True True"


@pytest.mark.parametrize("blocked", ["secrets", "uuid"])
def test_failed_import_leaves_nothing_behind(subpython, blocked):
    proc = subpython(f"""
        import importlib, sys, traceback
        sys.modules[{blocked!r}] = None  # makes the import statement fail
        try:
            importlib.import_module("quorvane.vantix.tail_ident")
        except ImportError as e:
            print([f.name for f in traceback.extract_tb(e.__traceback__)][-1])
        del sys.modules[{blocked!r}]
        m = importlib.import_module("quorvane.vantix.tail_ident")
        print(m.tail_ident().bytes[8])
    """)
    assert proc.stdout.splitlines() == ["init quorvane.vantix.tail_ident", "0"]
