"""The list functions given numpy arrays: a plain one-dimensional numeric
array is read through its buffer, and must give exactly what the same items
given one by one give, errors included; anything else is read item by item."""
import math

import numpy as np
import pytest

from duvedeza import NVX
from duvedeza import _propaccess as pa

from pa_helpers import Holder

get = pa._gettypedattrlist
put = pa._settypedattrlist


@pytest.fixture
def h(model):
    return Holder(model._cmodel, "MVar", 1)


class Strict(np.ndarray):
    """A subclass: read item by item, through its own indexing."""
    seen = 0

    def __getitem__(self, i):
        Strict.seen += 1
        return super().__getitem__(i)


def outcome(fn):
    try:
        return ("ok", fn())
    except Exception as e:  # noqa: BLE001 - the outcome itself is compared
        return (type(e), str(e))


INDEX_DTYPES = ["int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", "bool"]


@pytest.mark.parametrize("dtype", INDEX_DTYPES)
def test_index_arrays_read_as_their_items(h, dtype):
    idx = np.array([2, 0, 1, 1] if dtype != "bool" else [True, False], dtype=dtype)
    assert get(h, "LB", 2, idx) == get(h, "LB", 2, list(idx))
    put(h, "UB", 2, idx, np.arange(idx.size, dtype=float) + 1)
    assert get(h, "UB", 2, idx) == get(h, "UB", 2, list(idx))


@pytest.mark.parametrize("idx", [
    np.array([0, 2**31], dtype=np.int64), np.array([2**63], dtype=np.uint64), np.array([-2**31 - 1], dtype=np.int64),
    np.array([0.0, 1.0]), np.array([[0, 1]], dtype=np.int32), np.array([0, 1, 2], dtype=np.int32)[::2],
    np.array([-1], dtype=np.int32), np.array([0, 1], dtype=">i4"),
])
def test_index_arrays_fail_or_pass_as_item_by_item(h, idx):
    assert outcome(lambda: get(h, "LB", 2, idx)) == outcome(lambda: get(h, "LB", 2, list(idx)))


VALUE_CASES = [
    ("LB", 2, np.array([1.5, -np.inf, np.inf])),
    ("LB", 2, np.array([1.5, -2.0, 0.25], dtype=np.float32)),
    ("LB", 2, np.array([3, -4, 5], dtype=np.int64)),
    ("LB", 2, np.array([2**64 - 1, 1, 0], dtype=np.uint64)),
    ("LB", 2, np.array([True, False, True])),
    ("LB", 2, np.array([np.nan, 0.0, -0.0])),
    ("BranchPriority", 1, np.array([2.7, -2.7, 0.0])),
    ("BranchPriority", 1, np.array([7, -8, 2**31 - 1], dtype=np.int64)),
    ("BranchPriority", 1, np.array([1, 2, 2**31], dtype=np.int64)),
    ("BranchPriority", 1, np.array([1.0, 2.0, 2.0**31])),
    ("BranchPriority", 1, np.array([1.0, np.nan, 0.0])),
    ("BranchPriority", 1, np.array([1.0, np.inf, 0.0])),
    ("BranchPriority", 1, np.array([1, 2, 3], dtype=np.uint64)),
    ("BranchPriority", 1, np.array([2**63, 0, 0], dtype=np.uint64)),
    ("LB", 2, np.array([1.0, 2.0])),                      # one value short
    ("BranchPriority", 1, np.array([1, 2], dtype=np.int32)),
]


@pytest.mark.parametrize("name,code,values", VALUE_CASES)
def test_value_arrays_write_as_their_items(model, name, code, values):
    """The same write through the buffer and item by item (a subclass) ends
    in the same stored values or the same error."""
    h1, idx = Holder(model._cmodel, "MVar", 1), [0, 1, 2]
    start = [5] * 3 if code == 1 else [5.0] * 3
    put(h1, name, code, idx, start)
    fast = outcome(lambda: put(h1, name, code, idx, values))
    after_fast = get(h1, name, code, idx)
    put(h1, name, code, idx, start)
    Strict.seen = 0
    slow = outcome(lambda: put(h1, name, code, idx, values.view(Strict)))
    assert Strict.seen > 0
    after_slow = get(h1, name, code, idx)
    assert fast == slow
    assert [repr(v) for v in after_fast] == [repr(v) for v in after_slow]


def test_double_writes_send_the_module_infinity(h, fake_nvx):
    fake_nvx(infinity=1e20)
    put(h, "UB", 2, np.array([0, 1], dtype=np.int32), np.array([np.inf, -np.inf]))
    fake_nvx()
    assert get(h, "UB", 2, [0, 1]) == [1e20, -1e20]


def test_reads_keep_every_value_apart(h):
    """Equal neighbours may share a float; the values themselves, signed
    zeros and NaNs included, come back exactly."""
    put(h, "LB", 2, [0, 1, 2], np.array([-0.0, 0.0, 0.0]))
    got = get(h, "LB", 2, np.array([0, 1, 2, 2, 0], dtype=np.int32))
    assert [math.copysign(1, v) for v in got] == [-1, 1, 1, 1, -1]
    assert all(type(v) is float for v in got)
    put(h, "LB", 2, [0, 1], [math.nan, math.nan])
    assert all(math.isnan(v) for v in get(h, "LB", 2, [0, 1]))


def test_strings_and_characters_take_the_item_route(h):
    put(h, "VarName", 3, np.array([0, 1], dtype=np.int64), np.array(["a", "b"]))
    put(h, "VType", 0, np.array([0, 1], dtype=np.int64), np.array(["I", "B"]))
    assert get(h, "VarName", 3, np.array([1, 0], dtype=np.int8)) == ["b", "a"]
    assert get(h, "VType", 0, np.array([1, 0])) == ["B", "I"]
    assert NVX.INFINITY > 0
