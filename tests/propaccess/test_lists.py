"""_gettypedattrlist and _settypedattrlist: one attribute for many elements."""
import math

import numpy as np
import pytest

from duvedeza import NVX, NorvexError
from duvedeza import _propaccess as pa

from pa_helpers import Holder, same_float

FREED = (0, "Model has already been freed")
INF = math.inf

get = pa._gettypedattrlist
put = pa._settypedattrlist


@pytest.fixture
def vars_handle(model):
    """A matrix-handle-like object over the model's variables."""
    return Holder(model._cmodel, "MVar", 1)


# ---------------------------------------------------------------- reads

@pytest.mark.parametrize(
    "name,code,expected",
    [("LB", 2, [0.0, -1.0, -INF]), ("UB", 2, [10.0, INF, 5.0]), ("VType", 0, ["C", "I", "B"]),
     ("VarName", 3, ["x", "y", "z"]), ("BranchPriority", 1, [0, 0, 0]), ("Start", 2, [NVX.UNDEFINED] * 3)],
)
def test_read_each_type(vars_handle, name, code, expected):
    got = get(vars_handle, name, code, [0, 1, 2])
    assert got == expected
    assert all(type(v) is type(expected[0]) for v in got)


@pytest.mark.parametrize(
    "indices",
    [[2, 0, 2, 1], (2, 0, 2, 1), np.array([2, 0, 2, 1], dtype=np.int32),
     [np.int32(2), np.int64(0), 2.9, True]],
)
def test_read_keeps_order_and_duplicates(vars_handle, indices):
    assert get(vars_handle, "VarName", 3, indices) == ["z", "x", "z", "y"]


def test_read_constraints(built):
    h = Holder(built.m._cmodel, "MConstr", 2)
    assert get(h, "Sense", 0, [1, 0]) == [">", "<"]
    assert get(h, "RHS", 2, [0, 1]) == [4.0, 1.0]
    assert get(Holder(built.m._cmodel, "MQConstr", 4), "QCName", 3, [0]) == ["q0"]


def test_empty_list_still_calls_the_library(vars_handle):
    assert get(vars_handle, "LB", 2, []) == []
    assert put(vars_handle, "LB", 2, [], []) is None
    # The library sees the call: an unknown name fails even with no indices.
    with pytest.raises(NorvexError) as err:
        get(vars_handle, "Nope", 2, [])
    assert err.value.args[0] == NVX.Error.UNKNOWN_ATTRIBUTE
    with pytest.raises(AttributeError, match="^Unknown attribute 'Nope'$"):
        put(vars_handle, "Nope", 1, [], [])


def test_write_of_byte_e9_is_refused(var, vars_handle):
    with pytest.raises(AttributeError, match=r"^Invalid variable type '\\xe9'$"):
        put(vars_handle, "VType", 0, [0, 1], ["B", chr(233)])
    assert get(vars_handle, "VType", 0, [1, 0]) == ["I", "C"]


@pytest.mark.parametrize(
    "stored,read",
    [(5.0, 5.0), (3.0, INF), (1.0, INF), (-1.0, -INF), (-4.0, -INF), (0.25, 0.25), (math.nan, math.nan)],
)
def test_read_mapping_order(vars_handle, fake_nvx, stored, read):
    put(vars_handle, "Obj", 2, [0], [stored])
    fake_nvx(infinity=1.0, undefined=5.0)
    assert same_float(get(vars_handle, "Obj", 2, [0])[0], read)


def test_read_failure_raises_norvexerror_with_the_object(vars_handle):
    with pytest.raises(NorvexError) as err:
        get(vars_handle, "LB", 2, [0, 3])
    assert err.value.args[0] == NVX.Error.INDEX_OUT_OF_RANGE
    assert err.value.args[1] is vars_handle
    with pytest.raises(NorvexError) as err:
        get(vars_handle, "X", 2, [0])  # no solution
    assert err.value.args == (NVX.Error.DATA_NOT_AVAILABLE, vars_handle)


def test_solution_list(built, vars_handle):
    built.m.loadSolution([1.5, -2.0, 3.0])
    assert get(vars_handle, "X", 2, [2, 0]) == [3.0, 1.5]


# ---------------------------------------------------------------- writes

@pytest.mark.parametrize(
    "name,code,values,read",
    [("LB", 2, [-2.0, 1.0], [-2.0, 1.0]), ("VType", 0, ["B", b"N"], ["B", "N"]),
     ("VType", 0, [bytearray(b"S"), chr(0x149)], ["S", "I"]), ("VarName", 3, ["p", "q"], ["p", "q"]),
     ("BranchPriority", 1, [2.7, -2.7], [2, -2]), ("BranchPriority", 1, [np.int64(4), True], [4, 1]),
     ("Obj", 2, [np.float64(0.5), 3], [0.5, 3.0])],
)
def test_write_each_type(vars_handle, name, code, values, read):
    assert put(vars_handle, name, code, [2, 0], values) is None
    assert get(vars_handle, name, code, [2, 0]) == read


def test_write_mapping_sends_module_infinity(vars_handle, fake_nvx):
    fake_nvx(infinity=1e30)
    put(vars_handle, "UB", 2, [0, 1, 2], [INF, 1e300, -INF])
    fake_nvx(infinity=1e301, undefined=0.0)
    assert get(vars_handle, "UB", 2, [0, 1, 2]) == [1e30, 1e300, -1e30]


def test_write_real_infinity_round_trip(vars_handle):
    put(vars_handle, "LB", 2, [0, 1], [-INF, np.float64(INF)])
    assert get(vars_handle, "LB", 2, [0, 1]) == [-INF, INF]


def test_string_write_converts_every_value(vars_handle, monkeypatch):
    seen = []
    real = pa._stringtobytes

    def to_bytes(s):
        seen.append(s)
        return real(s)

    monkeypatch.setattr(pa, "_stringtobytes", to_bytes)
    put(vars_handle, "VarName", 3, [1, 0], ["one", "zero", "spare"])
    assert seen == ["VarName", "one", "zero", "spare"]
    assert get(vars_handle, "VarName", 3, [0, 1, 2]) == ["zero", "one", "z"]


def test_string_write_from_an_iterator(vars_handle):
    put(vars_handle, "VarName", 3, [0, 1], (s.upper() for s in ["a", "b", "c"]))
    assert get(vars_handle, "VarName", 3, [0, 1]) == ["A", "B"]
    put(vars_handle, "VarName", 3, [2], [5])  # not a str: _stringtobytes decides
    assert get(vars_handle, "VarName", 3, [2]) == ["5"]


def test_string_conversions_look_the_global_up_at_each_use(vars_handle, monkeypatch):
    real = pa._stringtobytes

    def switch_to_upper(s):
        if s == "a":
            monkeypatch.setattr(pa, "_stringtobytes", lambda t: real(t.upper()))
        return real(s)

    monkeypatch.setattr(pa, "_stringtobytes", switch_to_upper)
    put(vars_handle, "VarName", 3, [0, 1], ["a", "b"])
    monkeypatch.setattr(pa, "_stringtobytes", real)

    def switch_to_title(b):
        monkeypatch.setattr(pa, "_bytestostring", lambda c: c.decode().title() + "!")
        return b.decode()

    monkeypatch.setattr(pa, "_bytestostring", switch_to_title)
    assert get(vars_handle, "VarName", 3, [0, 1, 2]) == ["a", "B!", "Z!"]


def test_write_failure_raises_solver_text(vars_handle):
    with pytest.raises(AttributeError) as err:
        put(vars_handle, "LB", 2, [0, 7], [1.0, 2.0])
    assert str(err.value) == "Index out of range for attribute 'LB'" == pa._geterrormsg(vars_handle)
    with pytest.raises(AttributeError, match="^Attribute 'X' cannot be set$"):
        put(vars_handle, "X", 2, [0], [1.0])


# ---------------------------------------------------------------- bad input

@pytest.mark.parametrize(
    "indices,error",
    [(5, TypeError), (iter([0]), TypeError), (["0"], TypeError), ([None], TypeError), ([0, 2**31], OverflowError),
     ([-2**31 - 1], OverflowError), ([INF], OverflowError), ([math.nan], ValueError),
     ({0: 0, 1: 1}, None)],
)
def test_bad_index_lists(vars_handle, indices, error):
    before = get(vars_handle, "LB", 2, [0, 1, 2])
    if error is None:  # a mapping with a length and int keys works
        assert get(vars_handle, "LB", 2, indices) == [0.0, -1.0]
        return
    with pytest.raises(error):
        get(vars_handle, "LB", 2, indices)
    with pytest.raises(error):
        put(vars_handle, "LB", 2, indices, [9.0, 9.0])
    assert get(vars_handle, "LB", 2, [0, 1, 2]) == before


def test_negative_index_in_range_of_int32_reaches_the_library(vars_handle):
    with pytest.raises(NorvexError) as err:
        get(vars_handle, "LB", 2, [-1])
    assert err.value.args[0] == NVX.Error.INDEX_OUT_OF_RANGE


@pytest.mark.parametrize(
    "name,code,values,error",
    [("VType", 0, ["ab", "C"], ValueError), ("VType", 0, ["", "C"], ValueError),
     ("VType", 0, [b"ab", "C"], TypeError), ("VType", 0, [5, "C"], TypeError),
     ("BranchPriority", 1, [2**31, 0], OverflowError), ("BranchPriority", 1, ["3", 0], TypeError),
     ("BranchPriority", 1, [None, 0], TypeError), ("LB", 2, ["x", 0.0], TypeError),
     ("LB", 2, [None, 0.0], TypeError), ("LB", 2, [1.0], IndexError), ("VarName", 3, ["only"], IndexError),
     ("VarName", 3, 5, TypeError)],
)
def test_bad_values_fail_before_the_library(vars_handle, name, code, values, error):
    before = get(vars_handle, name, code, [0, 1])
    with pytest.raises(error):
        put(vars_handle, name, code, [0, 1], values)
    assert get(vars_handle, name, code, [0, 1]) == before


def test_data_type_code_is_compared_by_equality(vars_handle):
    assert get(vars_handle, "LB", 2.0, [1]) == [-1.0]
    assert get(vars_handle, "VType", False, [1]) == ["I"]
    put(vars_handle, "BranchPriority", True, [1], [7])
    assert get(vars_handle, "BranchPriority", 1, [1]) == [7]


@pytest.mark.parametrize("code", [4, -1, 2.5, None, "2"])
def test_unsupported_data_type_code(vars_handle, code):
    before = get(vars_handle, "LB", 2, [0])
    for call in (lambda: get(vars_handle, "LB", code, [0]), lambda: put(vars_handle, "LB", code, [0], [3.0])):
        with pytest.raises(AttributeError) as err:
            call()
        assert str(err.value) == "Attribute 'LB' has an unsupported data type"
    assert get(vars_handle, "LB", 2, [0]) == before


def test_mismatched_code_is_the_librarys_error(vars_handle):
    with pytest.raises(NorvexError) as err:
        get(vars_handle, "LB", 0, [0])
    assert err.value.args[0] == NVX.Error.INVALID_ARGUMENT
    with pytest.raises(AttributeError, match="has type double, not int"):
        put(vars_handle, "LB", 1, [0], [1])


def test_freed_model(model, vars_handle):
    model.dispose()
    with pytest.raises(NorvexError) as err:
        get(vars_handle, "LB", 2, [0])
    assert err.value.args == FREED
    with pytest.raises(NorvexError) as err:
        put(vars_handle, "LB", 2, [0], [1.0])
    assert err.value.args == FREED


def test_only_cmodel_is_read(model):
    class Minimal:
        _cmodel = model._cmodel

    m = Minimal()
    put(m, "VarName", 3, [0], ["min"])
    assert get(m, "VarName", 3, [0]) == ["min"]


def test_list_changing_while_it_converts(vars_handle):
    """Index conversion may run code that shrinks the list."""
    indices = []

    class Shrinker:
        def __int__(self):
            indices.clear()
            return 0

    indices.extend([Shrinker(), 1, 2])
    with pytest.raises(IndexError):
        get(vars_handle, "LB", 2, indices)


def test_model_freed_while_values_convert(model, vars_handle):
    class Sneaky:
        def __eq__(self, other):
            return False

        def __float__(self):
            model.dispose()
            return 1.0

    with pytest.raises(NorvexError) as err:
        put(vars_handle, "LB", 2, [0], [Sneaky()])
    assert err.value.args == FREED
