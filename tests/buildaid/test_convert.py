"""Expression conversion: _simpleexpr, _coerce_into_nlexpr, _unpack_minus and
_convert_mle_to_predvar_predval."""
import numpy as np
import pytest

from duvedeza import NVX, NorvexError
from duvedeza._buildaid import (_coerce_into_nlexpr, _convert_mle_to_predvar_predval, _simpleexpr,
                                _unpack_minus)
from duvedeza._core import LinExpr, NLExpr, QuadExpr, _ExprTree
from duvedeza._tensorkit import MLinExpr, MVar

from .conftest import needs


@pytest.fixture
def xy(m):
    x, y = m.addVar(name="x"), m.addVar(name="y")
    m.update()
    return x, y


def lin(le):
    return le.constant, list(zip(le.coeffs, le.vars))


def quad(qe):
    return lin(qe.getLinExpr()), list(qe.quadTerms())


# ---------------------------------------------------------------- _simpleexpr

def test_numbers_and_variables_become_normalised_linexprs(xy):
    x, _ = xy
    for arg, want in [(3, (3.0, [])), (2.5, (2.5, [])), (np.float64(1.5), (1.5, [])), (x, (0.0, [(1.0, x)]))]:
        got = _simpleexpr(arg)
        assert type(got) is LinExpr and lin(got) == want


def test_linexpr_gives_a_normalised_copy(xy):
    x, y = xy
    le = x + 2 * y + x + 3
    before = lin(le)
    got = _simpleexpr(le)
    assert got is not le and lin(got) == (3.0, [(2.0, x), (2.0, y)])
    assert lin(le) == before


@pytest.mark.parametrize("index", [(0, 1), (1, 0)])
def test_one_element_mvar_gives_its_variable(m, index):
    X = m.addMVar((2, 2))
    m.update()
    got = _simpleexpr(X[index])
    assert type(got) is LinExpr and lin(got) == (0.0, [(1.0, X._vararr[index])])


def test_one_element_mlinexpr_is_not_normalised(m):
    X = m.addMVar(1)
    m.update()
    e = MLinExpr(np.array([X._vararr[0] + X._vararr[0] + 2], dtype=object))
    got = _simpleexpr(e)
    v = X._vararr[0]
    assert lin(got) == (2.0, [(1.0, v), (1.0, v)])


def test_matrix_of_more_elements_gives_numpy_value_error(m):
    X = m.addMVar((2, 2))
    m.update()
    with pytest.raises(ValueError):
        _simpleexpr(X)
    with pytest.raises(ValueError):
        _simpleexpr(X + 1)


def test_quadexpr_without_quadratic_terms_becomes_its_linear_part(xy):
    x, y = xy
    q = QuadExpr(x + x + 1)
    assert q.size() == 0
    got = _simpleexpr(q)
    assert type(got) is LinExpr and lin(got) == (1.0, [(2.0, x)])
    assert type(q) is QuadExpr and q.size() == 0


def test_quadexpr_gives_a_normalised_copy(xy):
    x, y = xy
    q = x * y + y * x + 2 * x + 1
    before = quad(q)
    got = _simpleexpr(q)
    assert type(got) is QuadExpr and got is not q
    assert quad(q) == before
    # Normalised: one term per pair
    assert got.size() == 1 and got.getCoeff(0) == 2.0


@pytest.mark.parametrize("arg", [[1, 2], "x", None, object()])
def test_other_kinds_are_refused(arg):
    with pytest.raises(NorvexError) as ei:
        _simpleexpr(arg)
    assert (ei.value.errno, ei.value.message) == (-1, "Unable to convert argument to an expression")


def test_nlexpr_and_constraint_are_refused(xy, m):
    x, _ = xy
    c = m.addConstr(x <= 1)
    for arg in (NLExpr._from_var(x), c):
        with pytest.raises(NorvexError, match="Unable to convert argument to an expression"):
            _simpleexpr(arg)


@needs("MQuadExpr")
def test_one_element_mquadexpr(m):
    from duvedeza._tensorkit import MQuadExpr

    y = m.addMVar(3)
    m.update()
    v = y._vararr[1]
    full = (y * y + 2 * y)[1:2]
    assert not full._is_compact
    got = _simpleexpr(full)
    assert type(got) is QuadExpr and list(got.quadTerms()) == [(1.0, v, v)]
    assert lin(got.getLinExpr()) == (0.0, [(2.0, v)])
    # Without quadratic terms: the linear part alone.
    no_quad = MQuadExpr.zeros((1,)) + 2 * y[1:2] + 3
    got = _simpleexpr(no_quad)
    assert type(got) is LinExpr and lin(got) == (3.0, [(2.0, v)])
    with pytest.raises(ValueError):
        _simpleexpr(y * y)


@needs("MQuadExpr")
@pytest.mark.parametrize("flags", [(), ("-O",)])
def test_compact_mquadexpr_in_every_interpreter_mode(python, flags):
    r = python("""
        from duvedeza import Model
        from duvedeza._buildaid import _simpleexpr
        m = Model("t")
        x = m.addMVar(())
        m.update()
        q = x * x + 1
        print(q._is_compact)
        got = _simpleexpr(q)
        print(type(got).__name__, got.size(), got.getLinExpr().getConstant())
    """, *flags)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["True", "QuadExpr 1 1.0"]


# ---------------------------------------------------------------- _coerce_into_nlexpr

def test_nlexpr_comes_back_itself(xy):
    e = NLExpr._from_var(xy[0])
    assert _coerce_into_nlexpr(e) is e


@pytest.mark.parametrize("make", [
    lambda x, y: x,
    lambda x, y: 2 * x + y,
    lambda x, y: x * y + 1,
    lambda x, y: 2.5,
    lambda x, y: 3,
])
def test_scalars_become_nlexprs(xy, make):
    got = _coerce_into_nlexpr(make(*xy))
    assert type(got) is NLExpr


def test_constant_tree(xy):
    got = _coerce_into_nlexpr(2.5)
    assert got._root.opcode == NVX.OPCODE_CONSTANT and got._root.children == (2.5,)


@pytest.mark.parametrize("arg", [[1, 2], "ab", None])
def test_other_kinds_cannot_become_nlexprs(arg):
    with pytest.raises(ValueError) as ei:
        _coerce_into_nlexpr(arg)
    assert str(ei.value) == f"Could not convert {arg} to NLExpr"


@needs("MNLExpr")
def test_matrix_kinds_become_mnlexprs(m):
    from duvedeza._tensorkit import MNLExpr

    x = m.addMVar(2)
    m.update()
    for arg in (x, 2 * x + 1):
        assert type(_coerce_into_nlexpr(arg)) is MNLExpr
    e = _coerce_into_nlexpr(x)
    assert _coerce_into_nlexpr(e) is e


# ---------------------------------------------------------------- _unpack_minus

def tree(x):
    return _ExprTree._from_var(x)


def const(v):
    return _ExprTree._from_constant(v)


def test_subtree_minus_constant_is_split(xy):
    x, y = xy
    left = _ExprTree._from_plus(tree(x), tree(y))
    e = NLExpr(_ExprTree._from_minus(left, const(3.0)))
    got, value = _unpack_minus(e)
    assert type(got) is NLExpr and got is not e and got._root is left
    assert value == 3.0


@pytest.mark.parametrize("make", [
    lambda x, y: _ExprTree._from_minus(tree(x), tree(y)),          # right side no constant
    lambda x, y: _ExprTree._from_minus(const(2.0), tree(y)),       # constant on the left
    lambda x, y: _ExprTree._from_plus(tree(x), const(1.0)),        # no minus at the root
    lambda x, y: _ExprTree._from_plus(_ExprTree._from_minus(tree(x), const(1.0))),  # minus below the root
])
def test_other_trees_come_back_whole(xy, make):
    e = NLExpr(make(*xy))
    got, value = _unpack_minus(e)
    assert got is e and value == 0.0 and type(value) is float


def test_argument_without_a_tree():
    with pytest.raises(AttributeError):
        _unpack_minus(5)


def test_malformed_minus_node_gives_unpacking_error():
    class Node:
        def __init__(self, opcode, children):
            self.opcode, self.children = opcode, children

    class Fake:
        _root = Node(NVX.OPCODE_MINUS, (Node(NVX.OPCODE_CONSTANT, (1.0,)),))

    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 2, got 1\)"):
        _unpack_minus(Fake())
    Fake._root = Node(NVX.OPCODE_MINUS, (Node(0, ()), Node(NVX.OPCODE_CONSTANT, (1.0, 2.0))))
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 1\)"):
        _unpack_minus(Fake())


# ---------------------------------------------------------------- _convert_mle_to_predvar_predval

def test_variables_plus_constants_are_split(m, form):
    x = m.addMVar(3)
    m.update()
    b = np.array([1.0, -2.0, 0.5])
    e = x + b
    was_compact = e._is_compact
    predvar, predval = _convert_mle_to_predvar_predval(e)
    assert type(predvar) is MVar and predvar.shape == (3,)
    assert list(predvar._vararr) == list(x._vararr)
    np.testing.assert_array_equal(predval, -b)
    assert e._is_compact == was_compact


def test_two_dimensional_and_repeated_variables(m):
    v = m.addVar()
    m.update()
    arr = np.empty((2, 2), dtype=object)
    for i in range(2):
        for j in range(2):
            arr[i, j] = LinExpr(1.0, v) + (i - j)
    predvar, predval = _convert_mle_to_predvar_predval(MLinExpr(arr))
    assert predvar.shape == (2, 2) and all(w is v for w in predvar._vararr.flat)
    np.testing.assert_array_equal(predval, [[0.0, 1.0], [-1.0, 0.0]])


@pytest.mark.parametrize("coeff,ok", [(1.0000005, True), (0.9999995, True), (0.999998, False), (2.0, False),
                                      (-1.0, False)])
def test_unit_coefficient_tolerance(m, coeff, ok):
    x = m.addMVar(2)
    m.update()
    e = MLinExpr(np.array([LinExpr(1.0, x._vararr[0]), LinExpr(coeff, x._vararr[1])], dtype=object))
    predvar, predval = _convert_mle_to_predvar_predval(e)
    assert (predvar is not None) == ok and (predval is not None) == ok


@pytest.mark.parametrize("entry", [
    lambda a, b: a + b,      # two terms
    lambda a, b: LinExpr(4.0),  # a constant without a term
])
def test_entries_other_than_one_variable_fail(m, entry):
    x = m.addMVar(2)
    m.update()
    a, b = x._vararr
    e = MLinExpr(np.array([LinExpr(1.0, a), entry(a, b)], dtype=object))
    assert _convert_mle_to_predvar_predval(e) == (None, None)


def test_argument_that_is_no_mlinexpr():
    with pytest.raises(AttributeError):
        _convert_mle_to_predvar_predval(5)
