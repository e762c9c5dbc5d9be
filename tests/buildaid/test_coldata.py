"""Column data, index lists and bit vectors."""
import sys

import numpy as np
import pytest

from duvedeza import NVX, NorvexError
from duvedeza._core import tupledict
from duvedeza._buildaid import _listify, _map_coldata_to_vars, _wheres_bitvector

COLDATA = [10.0, 11.0, 12.0, 13.0, 14.0]


# ---------------------------------------------------------------- _map_coldata_to_vars

def test_single_variable(updated):
    vs, _ = updated
    assert _map_coldata_to_vars(COLDATA, vs[3]) == 13.0
    assert _map_coldata_to_vars(np.array(COLDATA), vs[0], dtype=np.int32) == 10.0  # dtype ignored


@pytest.mark.parametrize("wrap", [list, tuple, lambda vs: np.array(vs, dtype=object)])
def test_sequences_of_variables_give_lists(updated, wrap):
    vs, _ = updated
    got = _map_coldata_to_vars(COLDATA, wrap([vs[2], vs[0]]), dtype=np.int32)
    assert got == [12.0, 10.0] and type(got) is list


def test_dicts_give_tupledicts_in_key_order(updated):
    vs, _ = updated
    got = _map_coldata_to_vars(COLDATA, {"b": vs[0], "a": vs[2]})
    assert type(got) is tupledict and list(got.items()) == [("b", 10.0), ("a", 12.0)]
    empty = _map_coldata_to_vars(COLDATA, {})
    assert type(empty) is tupledict and len(empty) == 0
    assert _map_coldata_to_vars(COLDATA, []) == []


def test_matrix_variables(m):
    x = m.addMVar((2, 2))
    m.update()
    data = np.arange(4.0) * 10
    got = _map_coldata_to_vars(data, x)
    np.testing.assert_array_equal(got, [[0, 10], [20, 30]])
    as_int = _map_coldata_to_vars(data, x, np.int64)
    assert as_int.dtype == np.int64
    assert _map_coldata_to_vars(data, x[0], None).dtype == object
    listed = _map_coldata_to_vars(data, [x[0], x[1]], float)
    assert type(listed) is list and [a.tolist() for a in listed] == [[0, 10], [20, 30]]
    d = _map_coldata_to_vars(data, {"r": x[1]}, float)
    assert type(d) is tupledict and d["r"].tolist() == [20, 30]


def test_variable_not_in_the_model_is_refused(m, updated):
    vs, _ = updated
    removed = vs[1]
    m.remove(removed)
    m.update()
    pending = m.addVar()
    for v in (pending, removed):
        for arg in (v, [v], {"k": v}, (vs[0], v)):
            with pytest.raises(NorvexError) as ei:
                _map_coldata_to_vars(COLDATA, arg)
            assert ei.value.errno == NVX.ERROR_NOT_IN_MODEL


def test_every_route_says_the_same_when_a_variable_is_not_in_the_model(m):
    x = m.addMVar(2)
    v = m.addVar()
    for arg in (v, [v], {"k": v}, x, [x], {"k": x}):
        with pytest.raises(NorvexError) as ei:
            _map_coldata_to_vars(COLDATA, arg)
        assert (ei.value.errno, ei.value.message) == (NVX.ERROR_NOT_IN_MODEL, "Variable not in model")


def test_pending_matrix_variable_is_refused(m):
    x = m.addMVar(2)
    with pytest.raises(NorvexError) as ei:
        _map_coldata_to_vars(COLDATA, x)
    assert ei.value.errno == NVX.ERROR_NOT_IN_MODEL


def test_map_errors(updated):
    vs, _ = updated
    with pytest.raises(IndexError):
        _map_coldata_to_vars([1.0], vs[3])
    with pytest.raises(TypeError):
        _map_coldata_to_vars(COLDATA, 5)
    with pytest.raises(AttributeError):
        _map_coldata_to_vars(COLDATA, [vs[0], "x"])  # only the first item decides


# ---------------------------------------------------------------- _listify

@pytest.mark.parametrize("args,index", [
    ((3,), [0, 1, 2]),
    ((2, [5, 6]), [(0, 5), (0, 6), (1, 5), (1, 6)]),
    (([(1, 2), (3, 4)], 2), [(1, 2, 0), (1, 2, 1), (3, 4, 0), (3, 4, 1)]),
    (([(1, 2)],), [(1, 2)]),
    (([[1, 2]], "ab"), [([1, 2], "a"), ([1, 2], "b")]),
    ((0,), []),
])
def test_listify_index(args, index):
    inst = _listify(*args)
    assert inst.index == index and inst.len == len(index)


def test_listify_kwargs_is_the_calls_dict():
    inst = _listify(2, a=1, b=[1, 2])
    assert inst.kwargs == {"a": 1, "b": [1, 2]} and type(inst.kwargs) is dict
    assert _listify(2).kwargs == {}


@pytest.mark.parametrize("args,error", [((True,), TypeError), ((np.int64(3),), TypeError), ((), IndexError),
                                        ((1.5, 2), TypeError)])
def test_listify_bad_indexes(args, error):
    with pytest.raises(error):
        _listify(*args)


@pytest.mark.parametrize("kw,default,want", [
    ({"a": 0}, None, [0, 0, 0]),
    ({"a": "abc"}, None, ["abc"] * 3),
    ({"a": [1, 2, 3]}, None, [1, 2, 3]),
    ({"a": [[1, 2], [3]]}, None, [1, 2, 3]),
    ({"a": [(1, "a"), (2, "b")]}, None, [1, "a", 2, "b"]),
    ({"a": {0: "first"}}, "d", ["first", "d", "d"]),
    ({}, None, [None, None, None]),
    ({}, [7, 8], [7, 8]),
    ({"a": range(3)}, None, [0, 1, 2]),
])
def test_listify_values(kw, default, want):
    assert _listify(3, **kw).listify("a", default) == want


@pytest.mark.parametrize("x,want", [
    ([[1, 2], [3]], [1, 2, 3]),
    ([[1, [2]], [3]], [1, [2], 3]),
    ([[]], []),
])
def test_flatten(x, want):
    assert _listify(1).flatten(x) == want


@pytest.mark.parametrize("x", [["ab", "cd"], [1, 2], []])
def test_flatten_returns_the_argument_itself(x):
    assert _listify(1).flatten(x) is x


def test_flatten_of_non_iterable_raises():
    with pytest.raises(TypeError):
        _listify(1).flatten(5)


@pytest.mark.parametrize("depth", [sys.getrecursionlimit() * 2, 200_000])
def test_deep_nesting_gives_recursion_error(depth):
    nested = [1]
    for _ in range(depth):
        nested = [nested]
    inst = _listify(1, a=nested)
    with pytest.raises(RecursionError):
        inst.listify("a", None)


@pytest.mark.parametrize("depth", [200, 996])  # 996: the deepest the algorithm in Python takes by default
def test_moderate_nesting_flattens(depth):
    nested = [1]
    for _ in range(depth):
        nested = [nested]
    assert _listify(1).flatten([nested]) == [1]
    assert _listify(3, a=[nested]).listify("a", None) == [1]


# ---------------------------------------------------------------- _wheres_bitvector

@pytest.mark.parametrize("wheres,want", [
    ([0, 3], 9), ([], 0), ([2, 2], 4), ([64], 2**64), ([100, 0], 2**100 + 1), (range(4), 15), ({5}, 32),
])
def test_wheres_bitvector(wheres, want):
    assert _wheres_bitvector(wheres) == want


@pytest.mark.parametrize("wheres,want", [
    ([np.int64(70)], 2**70), ([np.uint8(9)], 512), ([np.int32(3), 1], 10), (np.array([0, 65]), 2**65 + 1),
    ([np.int64(2), np.int64(2)], 4), ([True], 2),
])
def test_wheres_bitvector_takes_numpy_positions_as_python_ints(wheres, want):
    got = _wheres_bitvector(wheres)
    assert got == want and type(got) is int


@pytest.mark.parametrize("wheres,error", [
    ([-1], ValueError), ([1.5], TypeError), (5, TypeError), ([np.int64(-1)], ValueError), ([np.float64(2.0)], TypeError),
])
def test_wheres_bitvector_errors(wheres, error):
    with pytest.raises(error):
        _wheres_bitvector(wheres)
