"""vstack, hstack and concatenate: the promotion table over every pair of
operand kinds (numeric arrays included), shapes and values against numpy's
stacking of the same numbers, fresh elements in the expression results,
handles of one class joined, and the refusals."""
import functools
import inspect
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from nl_support import NLWorld, nl_value, value_of  # noqa: E402

import duvedeza._tensorkit as tk  # noqa: E402
from duvedeza._core import Constr, GenConstr, LinExpr, NLExpr, QConstr  # noqa: E402
from duvedeza._tensorkit import MLinExpr, MNLExpr, MVar, concatenate, hstack, vstack  # noqa: E402
from mle_support import class_built  # noqa: E402

ROUTINES = {
    "vstack": (vstack, np.vstack),
    "hstack": (hstack, np.hstack),
    "concatenate": (concatenate, np.concatenate),
    "concatenate axis=1": (functools.partial(concatenate, axis=1), functools.partial(np.concatenate, axis=1)),
}

EXPR_KINDS = ["ndarray", "MVar", "MLinExpr compact", "MLinExpr full", "MQuadExpr", "MNLExpr"]
HANDLE_KINDS = ["MConstr", "MQConstr", "MGenConstr", "MNLConstr"]
RANK = {"ndarray": 0, "MVar": 0, "MLinExpr compact": 0, "MLinExpr full": 0, "MQuadExpr": 1, "MNLExpr": 2}


class Stack:
    """Operands of every kind, of shape (2, 3); the compact linear one is a
    row (1, 3), or a column (2, 1) for joining along axis 1."""

    def __init__(self, model):
        self.w = NLWorld(model)
        w = self.w
        m = model
        self.b = m.addVar(vtype="B")
        m.update()
        w.sol = np.append(w.sol, 1.0)
        m.loadSolution(list(w.sol))

    def make(self, kind, axis=0):
        w, m = self.w, self.w.model
        if kind == "ndarray":
            return np.arange(6.0).reshape(2, 3) - 2
        if kind == "MVar":
            return w.w
        if kind == "MLinExpr compact":
            e = 2 * (w.x.reshape(1, 3) if axis == 0 else w.x[:2].reshape(2, 1)) - 1
            assert e._is_compact
            return e
        if kind == "MLinExpr full":
            e = 3 * w.w + 0.5
            assert not e._is_compact
            return e
        if kind == "MQuadExpr":
            return w.w * w.w + w.w
        if kind == "MNLExpr":
            return w.w.nl ** 3
        if kind == "MConstr":
            return tk.MConstr(np.array([[m.addConstr(v <= 1) for v in row] for row in w.w._vararr]))
        if kind == "MQConstr":
            return tk.MQConstr(np.array([[m.addConstr(v * v <= 1) for v in row] for row in w.w._vararr]))
        if kind == "MGenConstr":
            return tk.MGenConstr(np.array([[m.addGenConstrIndicator(self.b, True, v <= 1) for v in row]
                                           for row in w.w._vararr]))
        if kind == "MNLConstr":
            return tk.MNLConstr(np.array([[m.addGenConstrNL(v, NLExpr._from_var(w.u)) for v in row]
                                          for row in w.w._vararr]))
        raise KeyError(kind)


@pytest.fixture
def st(model):
    return Stack(model)


def built(kind):
    if kind == "MQuadExpr":
        return class_built("MQuadExpr")
    if kind in HANDLE_KINDS:
        return class_built("MConstr")
    return True


def expected_class(k1, k2):
    if k1 == k2 == "MVar":
        return MVar
    if k1 in HANDLE_KINDS or k2 in HANDLE_KINDS:
        return getattr(tk, k1) if k1 == k2 and k1 != "MNLConstr" else None
    return [MLinExpr, getattr(tk, "MQuadExpr"), MNLExpr][max(RANK[k1], RANK[k2])]


PAIRS = [(a, b) for a in EXPR_KINDS + HANDLE_KINDS for b in EXPR_KINDS + HANDLE_KINDS]


@pytest.mark.parametrize("routine", list(ROUTINES))
@pytest.mark.parametrize("k1, k2", PAIRS, ids=[f"{a}|{b}" for a, b in PAIRS])
def test_promotion_table(st, routine, k1, k2):
    if not (built(k1) and built(k2)):
        pytest.skip("class not built yet")
    ours, numpys = ROUTINES[routine]
    axis = 1 if routine in ("hstack", "concatenate axis=1") else 0
    a, b = st.make(k1, axis), st.make(k2, axis)
    cls = expected_class(k1, k2)
    if cls is None:
        with pytest.raises(ValueError, match="^Invalid types for array manipulation routine$"):
            ours((a, b))
        return
    got = ours((a, b))
    assert type(got) is cls
    if cls is MVar:
        joined = numpys([a._vararr, b._vararr])
        assert got.shape == joined.shape and all(p is q for p, q in zip(got._vararr.flat, joined.flat))
        return
    if k1 in HANDLE_KINDS:
        attr = "_qconstrarr" if k1 == "MQConstr" else "_constrarr"
        joined = numpys([getattr(a, attr), getattr(b, attr)])
        assert all(p is q for p, q in zip(getattr(got, attr).flat, joined.flat))
        return
    want = numpys([value_of(a, st.w.sol), value_of(b, st.w.sol)])
    assert got.shape == want.shape
    np.testing.assert_allclose(value_of(got, st.w.sol), want)
    if cls is MLinExpr:
        assert not got._is_compact
    if cls.__name__ == "MQuadExpr":
        assert not got._is_compact and not got._ndle._is_compact


def test_operands_share_no_linear_or_quadratic_elements(st):
    e = st.make("MLinExpr full")
    v = st.make("MVar")
    got = vstack((e, v))
    ids = {id(le) for le in e._learr.flat}
    assert not any(id(le) in ids for le in got._learr.flat)
    before = value_of(e, st.w.sol)
    for le in got._learr.flat:
        le.add(1.0)
    np.testing.assert_allclose(value_of(e, st.w.sol), before)
    np.testing.assert_allclose(value_of(got, st.w.sol)[:2], before + 1)


def test_nonlinear_results_share_the_trees(st):
    e = st.make("MNLExpr")
    got = hstack((e, st.make("MVar")))
    assert all(g is not c and g._root is c._root for g, c in zip(got._nlearr[:, :3].flat, e._nlearr.flat))


def test_variable_cells_and_array_cells(st):
    got = vstack((st.make("MVar"), np.ones((1, 3))))
    assert type(got) is MLinExpr
    cells = list(got._learr.flat)
    assert all(type(le) is LinExpr for le in cells)
    assert [(le.size(), le.getConstant()) for le in cells] == [(1, 0.0)] * 6 + [(0, 1.0)] * 3
    assert cells[0].getCoeff(0) == 1.0 and cells[0].getVar(0) is st.w.w._vararr[0, 0]


def test_mvar_result_shares_the_variables(st):
    x, w = st.w.x, st.w.w
    got = vstack((w, x))
    assert type(got) is MVar and got.shape == (3, 3) and got._vararr[2, 1] is x._vararr[1]
    assert concatenate((w, w), axis=1).shape == (2, 6) and concatenate([w, w]).shape == (4, 3)


def test_operands_need_not_be_a_tuple(st):
    w = st.w.w
    assert vstack([w, w]).shape == (4, 3)
    assert vstack(iter([w, w])).shape == (4, 3)


@pytest.mark.parametrize("tup", [
    lambda s: (s.w.w, [1.0, 2.0, 3.0]),
    lambda s: (s.w.w, 1.0),
    lambda s: (s.w.w, s.w.v),
    lambda s: (s.w.w, __import__("scipy.sparse").sparse.csr_matrix(np.ones((1, 3)))),
    lambda s: (s.w.w.nl, NLExpr._from_var(s.w.v)),
])
def test_other_operands_are_refused(st, tup):
    with pytest.raises(ValueError, match="^Invalid types for array manipulation routine$"):
        vstack(tup(st))


def test_numpy_judges_shapes_axes_and_emptiness(st):
    w, x = st.w.w, st.w.x
    with pytest.raises(ValueError):
        hstack((w, st.w.k))
    with pytest.raises(np.exceptions.AxisError):
        concatenate((w, w), axis=3)
    with pytest.raises(ValueError):
        vstack(())
    with pytest.raises(ValueError):
        vstack((w.nl, x.nl ** 2, np.ones((2, 2))))


def test_complex_arrays_are_refused(st):
    with pytest.raises(TypeError):
        vstack((st.w.w.nl, np.ones((1, 3)) * 1j))


def test_signatures_and_docstrings():
    assert str(inspect.signature(vstack)) == "(tup)" and str(inspect.signature(hstack)) == "(tup)"
    assert str(inspect.signature(concatenate)) == "(tup, axis=0)"
    assert str(inspect.signature(tk._apply_array_manipulation_routine)) == "(numpyfunc, tup)"
    assert str(inspect.signature(tk._copy_learr)) == "(obj)" == str(inspect.signature(tk._copy_learr_qearr))
    for f in (tk._copy_learr, tk._copy_learr_qearr, tk._apply_array_manipulation_routine):
        assert f.__doc__ is None
    assert vstack.__doc__.startswith("ROUTINE:\n      vstack(tup)\n\n    PURPOSE:\n")
    assert "\n    EXAMPLE\n      X =\u00a0model.addMVar((n, k))\n" in vstack.__doc__
    assert "XY = nv.concatenate((X, Y), axis=1)  # (k, n+m) MVar" in concatenate.__doc__
    assert "Stack arrays in sequence horizontally (column wise)." in hstack.__doc__


def test_copy_helpers(st):
    w = st.w
    arr = np.arange(6.0).reshape(2, 3)
    learr = tk._copy_learr(arr)
    assert learr.shape == (2, 3) and [le.getConstant() for le in learr.flat] == list(arr.flat)
    e = 2 * w.x + 1
    learr = tk._copy_learr(e)
    assert e._is_compact and learr.shape == (3,)
    np.testing.assert_allclose(value_of(MLinExpr(learr), w.sol), value_of(e, w.sol))
    if class_built("MQuadExpr"):
        qearr, learr = tk._copy_learr_qearr(w.x)
        assert qearr.shape == learr.shape == (3,) and all(q.size() == 0 for q in qearr)


# Object arrays of numbers join as constants, read as float() reads each entry
# (as the nonlinear row reads them); the partner picks the linear or quadratic row.
OBJECT_CONSTANTS = {
    "floats": [[1.5, -2.0, 3.25]],
    "ints and bools": [[1, True, -7]],
    "numpy scalars": [[np.float32(0.5), np.int64(4), np.float64(-1.0)]],
}


@pytest.mark.parametrize("routine", ["vstack", "concatenate"])
@pytest.mark.parametrize("partner", ["MVar", "MLinExpr full", "MQuadExpr"])
@pytest.mark.parametrize("entries", list(OBJECT_CONSTANTS))
def test_numeric_object_arrays_join_as_constants(st, routine, partner, entries):
    if not built(partner):
        pytest.skip("class not built yet")
    ours, numpys = ROUTINES[routine]
    a = st.make(partner)
    consts = np.array(OBJECT_CONSTANTS[entries], dtype=object)
    got = ours((a, consts))
    assert type(got).__name__ == ("MQuadExpr" if partner == "MQuadExpr" else "MLinExpr")
    want = numpys([value_of(a, st.w.sol), consts.astype(float)])
    np.testing.assert_allclose(value_of(got, st.w.sol), want)
    # the same numbers as a float64 array give the same expression
    np.testing.assert_allclose(value_of(ours((a, consts.astype(float))), st.w.sol), want)


@pytest.mark.parametrize("partner", ["MVar", "MQuadExpr"])
@pytest.mark.parametrize("arr, error, text", [
    (lambda w: np.array([[w.v, 1.0, 2.0]], dtype=object), TypeError, r"^float\(\) argument .*Var"),
    (lambda w: np.array([[1.0, None, 2.0]], dtype=object), TypeError, r"^float\(\) argument .*NoneType"),
    (lambda w: np.array([[1.0, 2j, 2.0]], dtype=object), TypeError, r"^float\(\) argument .*complex"),
    (lambda w: np.array([[1.0, "b", 2.0]], dtype=object), ValueError, "could not convert string to float"),
    (lambda w: np.array([["1", "2", "3"]]), TypeError, "dtype <U1"),
    (lambda w: np.ones((1, 3), dtype=complex), TypeError, "dtype complex128"),
    (lambda w: np.array([["2024-01-01"] * 3], dtype="datetime64[D]"), TypeError, "dtype datetime64"),
], ids=["variable entry", "None entry", "complex entry", "text entry", "string array", "complex array",
        "datetime array"])
def test_arrays_that_are_no_numbers_are_refused(st, partner, arr, error, text):
    if not built(partner):
        pytest.skip("class not built yet")
    with pytest.raises(error, match=text):
        vstack((st.make(partner), arr(st.w)))
