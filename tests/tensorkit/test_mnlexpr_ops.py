"""MNLExpr elementwise operators: values against numpy for every operator and
operand kind, the node each builds, in-place forms that keep the NLExpr
objects, broadcasting, power rules, comparisons and refusals."""
import operator
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from nl_support import nl_value, nw  # noqa: E402

from duvedeza import NorvexError  # noqa: E402
from duvedeza._core import NLExpr, TempConstr, _ExprTree  # noqa: E402
from duvedeza._nvx import NVX  # noqa: E402
from duvedeza._tensorkit import MNLExpr  # noqa: E402
from mle_support import class_built  # noqa: E402

__all__ = ["nw"]

BINARY = {
    "+": (operator.add, operator.iadd, NVX.OPCODE_PLUS),
    "-": (operator.sub, operator.isub, NVX.OPCODE_MINUS),
    "*": (operator.mul, operator.imul, NVX.OPCODE_MULTIPLY),
    "/": (operator.truediv, operator.itruediv, NVX.OPCODE_DIVIDE),
    "**": (operator.pow, operator.ipow, NVX.OPCODE_POW),
}

# other operands: name -> builder(world); exponents stay integral so that
# negative bases have real powers
OPERANDS = {
    "int": lambda w: 3,
    "float": lambda w: 2.5,
    "numpy scalar": lambda w: np.float64(-1.5),
    "array": lambda w: np.array([1.0, -2.0, 3.0]),
    "int array": lambda w: np.array([[1], [2]]),
    "Var": lambda w: w.v,
    "LinExpr": lambda w: 2 * w.v - 1,
    "NLExpr": lambda w: NLExpr._from_var(w.u),
    "MVar": lambda w: w.y,
    "MLinExpr compact": lambda w: 2 * w.y + 1,
    "MLinExpr full": lambda w: 2 * w.w - 1,
    "MNLExpr": lambda w: w.y.nl * 2,
}


def exponent_ok(name, op):
    return op != "**" or name in ("int", "int array")


def pairs():
    for op in BINARY:
        for name in OPERANDS:
            if exponent_ok(name, op):
                yield op, name


@pytest.mark.parametrize("op, name", list(pairs()))
def test_plain_and_reflected_values(nw, op, name):
    fn = BINARY[op][0]
    other = OPERANDS[name](nw)
    x = nw.x.nl
    X, O = nw.val(nw.x), nw.val(other)
    got = fn(x, other)
    assert type(got) is MNLExpr
    np.testing.assert_allclose(nl_value(got, nw.sol), fn(X, O))
    if op != "**" or name != "int array":
        rev = fn(other, x) if name != "MNLExpr" else fn(nw.y.nl * 2, x)
        assert type(rev) is MNLExpr
        np.testing.assert_allclose(nl_value(rev, nw.sol), fn(O, X))
    assert all(c._root.opcode == NVX.OPCODE_VARIABLE for c in x._nlearr)  # unchanged


@pytest.mark.parametrize("op, name", [(o, n) for o, n in pairs() if n not in ("int array", "MLinExpr full")])
def test_inplace_values_keep_the_objects(nw, op, name):
    ifn, fn = BINARY[op][1], BINARY[op][0]
    other = OPERANDS[name](nw)
    x = nw.x.nl
    objs = list(x._nlearr)
    expect = fn(nw.val(nw.x), nw.val(other))
    y = ifn(x, other)
    assert y is x and all(a is b for a, b in zip(x._nlearr, objs))
    np.testing.assert_allclose(nl_value(x, nw.sol), expect)


@pytest.mark.parametrize("op", list(BINARY))
def test_node_and_child_order(nw, op):
    fn, ifn, opcode = BINARY[op]
    x = nw.x.nl
    cells = [c._root for c in x._nlearr]
    c = np.array([3.0, 4.0, 5.0])
    got = fn(x, c)
    for cell, node, k in zip(cells, got._nlearr, c):
        assert node._root.opcode == opcode
        assert node._root.children[0] is cell and node._root.children[1].children == (k,)
    rev = fn(c, x)  # numpy defers to the reflected operator
    for cell, node, k in zip(cells, rev._nlearr, c):
        assert node._root.opcode == opcode
        assert node._root.children[0].children == (k,) and node._root.children[1] is cell


def test_scalar_operand_is_one_shared_tree(nw):
    e = nw.w.nl + 2.5
    assert e.shape == (2, 3)
    consts = {id(c._root.children[1]) for c in e._nlearr.flat}
    assert len(consts) == 1
    f = 2.5 - nw.w.nl
    assert all(c._root.opcode == NVX.OPCODE_MINUS and c._root.children[0].children == (2.5,) for c in f._nlearr.flat)


def test_identity_operands_still_build_nodes(nw):
    x = nw.x.nl
    assert all(c._root.opcode == NVX.OPCODE_MULTIPLY for c in (x * 1)._nlearr)
    assert all(c._root.opcode == NVX.OPCODE_PLUS for c in (x + 0)._nlearr)


def test_unary_minus(nw):
    e = -(nw.w.nl ** 3)
    np.testing.assert_allclose(nl_value(e, nw.sol), -nw.val(nw.w) ** 3)
    assert all(c._root.opcode == NVX.OPCODE_UMINUS for c in e._nlearr.flat)


def test_broadcasting(nw):
    col = nw.k[:, :1].nl  # (3, 1)
    e = col + nw.y.reshape(1, 3)
    assert e.shape == (3, 3)
    np.testing.assert_allclose(nl_value(e, nw.sol), nw.val(nw.k)[:, :1] + nw.val(nw.y))
    with pytest.raises(ValueError):
        col += nw.y
    assert all(c._root.opcode == NVX.OPCODE_VARIABLE for c in col._nlearr.flat)
    s = nw.s.nl
    t = s + np.array([1.0, 2.0])
    assert t.shape == (2,) and t._nlearr[0] is not t._nlearr[1]
    with pytest.raises(ValueError):
        s += np.array([1.0, 2.0])
    with pytest.raises(ValueError):
        nw.x.nl + nw.k.nl


@pytest.mark.parametrize("build, shape", [
    (lambda e: -e, (0,)), (lambda e: e + 1, (0,)), (lambda e: 2 ** e, (0,)),
    (lambda e: e * np.ones((2, 1)), (2, 0)), (lambda e: e ** 2, (0,)), (lambda e: e ** 3, (0,)),
    (lambda e: e._dispatch_unary_op(_ExprTree._from_uminus), (0,)),
])
def test_empty_expressions_give_empty_results(nw, model, build, shape):
    e = model.addMVar(0).nl
    got = build(e)
    assert type(got) is MNLExpr and got.shape == shape


def test_inplace_on_an_empty_expression(model):
    e = model.addMVar((0, 2)).nl
    for op in (operator.iadd, operator.imul, operator.ipow):
        assert op(e, 2) is e
    e **= np.ones(2)
    with pytest.raises(ValueError):
        e += np.ones(3)


def test_inplace_sees_old_trees_and_views_share(nw):
    x = nw.x.nl
    old = [c._root for c in x._nlearr]
    x += x
    assert all(c._root.children == (o, o) for c, o in zip(x._nlearr, old))
    v = x[0:2]
    v *= 2
    assert [c._root.opcode for c in x._nlearr] == [NVX.OPCODE_MULTIPLY] * 2 + [NVX.OPCODE_PLUS]


def test_repeated_object_is_updated_once_per_cell(nw):
    nle = NLExpr._from_var(nw.v)
    arr = np.empty(2, dtype=object)
    arr[0] = arr[1] = nle
    MNLExpr(arr).__iadd__(1.0)
    assert nw.val(nle) == pytest.approx(nw.val(nw.v) + 2)


def test_unary_dispatchers_take_any_function(nw):
    x = nw.x.nl
    calls = []

    def f(t):
        calls.append(t)
        return _ExprTree._from_uminus(t)
    y = x._dispatch_unary_op(f)
    assert len(calls) == 3  # once per cell
    np.testing.assert_allclose(nl_value(y, nw.sol), -nw.val(nw.x))
    assert x._idispatch_unary_op(_ExprTree._from_square) is x
    np.testing.assert_allclose(nl_value(x, nw.sol), nw.val(nw.x) ** 2)


# ---------------------------------------------------------------- powers

@pytest.mark.parametrize("exponent, shape, opcode", [
    (2, (3,), NVX.OPCODE_SQUARE),
    (2.0, (3,), NVX.OPCODE_SQUARE),
    (np.float32(2.0), (3,), NVX.OPCODE_SQUARE),
    (np.array([[2.0]]), (1, 3), NVX.OPCODE_SQUARE),
    (np.array(2), (3,), NVX.OPCODE_SQUARE),
    (3, (3,), NVX.OPCODE_POW),
    (np.array([2.0, 2.0, 2.0]), (3,), NVX.OPCODE_POW),
])
def test_power_rules(nw, exponent, shape, opcode):
    e = nw.x.nl ** exponent
    assert e.shape == shape
    assert all(c._root.opcode == opcode for c in e._nlearr.flat)
    np.testing.assert_allclose(nl_value(e, nw.sol), np.broadcast_to(nw.val(nw.x) ** np.asarray(exponent), shape))


def test_inplace_power_rules(nw):
    x = nw.x.nl
    x **= 2
    assert all(c._root.opcode == NVX.OPCODE_SQUARE for c in x._nlearr)
    y = nw.y.nl
    y **= np.array([2.0])
    assert all(c._root.opcode == NVX.OPCODE_POW and c._root.children[1].children == (2.0,) for c in y._nlearr)
    with pytest.raises(ValueError):
        y **= np.array([[2.0]])


def test_reflected_power_never_squares(nw):
    e = 2 ** nw.x.nl
    assert all(c._root.opcode == NVX.OPCODE_POW and c._root.children[0].children == (2.0,) for c in e._nlearr)


def test_power_with_a_variable_array_is_not_a_truth_test(nw):
    # `Var == 2.0` is a constraint; it must not be taken as true or false
    with pytest.raises(TypeError):
        nw.x.nl ** np.array([nw.v], dtype=object)
    with pytest.raises(TypeError):
        bool(nw.v == 2.0)


# ---------------------------------------------------------------- comparisons and refusals

@pytest.mark.parametrize("cmp, sense", [
    (operator.le, NVX.LESS_EQUAL), (operator.ge, NVX.GREATER_EQUAL), (operator.eq, NVX.EQUAL),
])
def test_comparisons(nw, cmp, sense):
    x = nw.x.nl
    for other in (1.0, nw.y, None, np.ones(3)):
        tc = cmp(x, other)
        assert type(tc) is TempConstr and tc._lhs is x and tc._sense == sense and tc._rhs is other
    assert type(cmp(nw.x[:0].nl, 1)) is TempConstr


def test_reflected_comparisons(nw):
    tc = 1.0 <= nw.x.nl
    assert tc._sense == NVX.GREATER_EQUAL and tc._rhs == 1.0


@pytest.mark.parametrize("build", [lambda x: x != 0, lambda x: x != x, lambda x: 0 != x])
def test_inequality_is_refused(nw, build):
    with pytest.raises(NorvexError, match="^Inequality constraints not supported$") as ei:
        build(nw.x.nl)
    assert ei.value.errno == NVX.ERROR_INVALID_ARGUMENT


@pytest.mark.parametrize("other", ["a", [1.0, 2.0, 3.0], 1j, np.complex128(1j), None, object()])
@pytest.mark.parametrize("op", list(BINARY))
def test_other_kinds_are_refused_and_nothing_changes(nw, op, other):
    fn, ifn, _ = BINARY[op]
    x = nw.x.nl
    roots = [c._root for c in x._nlearr]
    with pytest.raises(TypeError):
        fn(x, other)
    with pytest.raises(TypeError):
        ifn(x, other)
    if not isinstance(other, np.generic):
        with pytest.raises(TypeError):
            fn(other, x)
    assert [c._root for c in x._nlearr] == roots


def test_dispatchers_return_notimplemented(nw):
    x = nw.x.nl
    f = _ExprTree._from_plus
    assert x._dispatch_binary_op("a", f) is NotImplemented
    assert x._idispatch_binary_op("a", f) is NotImplemented
    assert x._rdispatch_binary_op(nw.y.nl, f) is NotImplemented  # MNLExpr is not array-like there
    assert x.__pow__(object()) is NotImplemented and x.__ipow__(object()) is NotImplemented


@pytest.mark.parametrize("arr", [np.array([1j, 2.0, 3.0]), np.array(["1", "2", "3"])])
def test_complex_and_text_arrays_raise_type_error(nw, arr):
    x = nw.x.nl
    for build in (lambda: x + arr, lambda: arr * x, lambda: x.__iadd__(arr), lambda: x ** arr):
        with pytest.raises(TypeError):
            build()


@pytest.mark.skipif(not class_built("MQuadExpr"), reason="MQuadExpr is not built yet")
@pytest.mark.parametrize("op", ["+", "-", "*", "/"])
def test_quadratic_operands(nw, op):
    fn, ifn, _ = BINARY[op]
    q = nw.y * nw.y + nw.y
    x = nw.x.nl
    np.testing.assert_allclose(nl_value(fn(x, q), nw.sol), fn(nw.val(nw.x), nw.val(q)))
    np.testing.assert_allclose(nl_value(fn(q, x), nw.sol), fn(nw.val(q), nw.val(nw.x)))
    expect = fn(nw.val(nw.x), nw.val(q))
    ifn(x, q)
    np.testing.assert_allclose(nl_value(x, nw.sol), expect)
