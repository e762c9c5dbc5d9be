"""MQuadExpr storage: the two forms and the constructor's checks, quadparts and
their merging, conversion to the full form, zeros, copies, element passes,
values, constants, clearing, text forms, unary operators and comparisons."""
import os
import sys

import numpy as np
import pytest
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(__file__))

from duvedeza import NVX, NorvexError  # noqa: E402
from duvedeza._core import LinExpr, QuadExpr, TempConstr  # noqa: E402
from duvedeza._tensorkit import MLinExpr, MQuadExpr, MVar  # noqa: E402
from mquadexpr_support import (form, keep_compact, routes_to_nl, terms, value,  # noqa: E402,F401
                               well_formed, world)


def coo(a, itype=np.int64):
    m = sp.coo_matrix(np.asarray(a, dtype=float))
    m.row = m.row.astype(itype)
    m.col = m.col.astype(itype)
    return m


def compact(world, parts=1):
    """A compact 0-d expression: x @ Q1 @ y (+ z * t) + 2 s + 1, and its value."""
    Q1 = np.array([[1.0, 0.0, 2.0], [0.0, -1.0, 0.0], [0.5, 0.0, 3.0]])
    qp = [(world.x, coo(Q1), world.y), (world.z, coo([[4.0]]), world.t)][:parts]
    q = MQuadExpr(quadparts=qp, ndle=2.0 * MLinExpr._from_mvar(world.s) + 1.0)
    X, Y = world.X(world.x), world.X(world.y)
    val = X @ Q1 @ Y + 2 * world.X(world.s) + 1
    if parts > 1:
        val = val + 4 * world.X(world.z)[0] * world.X(world.t)[0]
    return q, val


@pytest.mark.parametrize("shape, ok", [
    ((), True), ((0,), True), ((1,), True), ((0, 0), True), ((0, 1), True), ((1, 0), True),
    ((1, 1), True), ((2,), False), ((0, 2), False), ((2, 1), False), ((1, 1, 1), False)])
def test_allows_compact(shape, ok):
    assert MQuadExpr._allows_compact(shape) is ok


def test_class_attributes():
    assert MQuadExpr.__dict__["__array_priority__"] == 100
    assert type(MQuadExpr.__dict__["_keep_compact"]) is int and MQuadExpr._keep_compact == 1
    assert MQuadExpr.__doc__.startswith("Matrix quadratic expression handle, acting as an array of QuadExpr objects.")
    assert not hasattr(MQuadExpr, "getConstant")


def test_members_in_binding_order():
    kinds = {"method": 0, "staticmethod": 0, "classmethod": 0, "property": 0}
    names = []
    for name, v in vars(MQuadExpr).items():
        kind = ("staticmethod" if isinstance(v, staticmethod) else "classmethod" if isinstance(v, classmethod)
                else "property" if isinstance(v, property) else "method" if callable(v) else None)
        if kind:
            kinds[kind] += 1
            names.append(name)
    assert kinds == {"method": 61, "staticmethod": 2, "classmethod": 8, "property": 4}
    assert names[:8] == ["__init__", "__repr__", "shape", "ndim", "size", "_is_compact", "_allows_compact", "item"]
    assert names[-4:] == ["__pos__", "__neg__", "__pow__", "__rpow__"]
    docs = {n: getattr(MQuadExpr, n).__doc__ for n in ("item", "zeros", "copy", "sum", "getValue", "clear")}
    assert all(d and "ROUTINE:" in d for d in docs.values())
    assert MQuadExpr.shape.__doc__ == "The shape of the expression, as a tuple of ints"


BAD_CONSTRUCTIONS = {
    "compact over (2,)": lambda w: MQuadExpr(quadparts=[], ndle=MLinExpr.zeros(2)),
    "part over size 0": lambda w: MQuadExpr(quadparts=[(w.z, coo([[1.0]]), w.t)], ndle=MLinExpr.zeros(0)),
    "csr Q": lambda w: MQuadExpr(quadparts=[(w.z, sp.csr_matrix([[1.0]]), w.t)], ndle=MLinExpr.zeros(())),
    "int data": lambda w: MQuadExpr(quadparts=[(w.z, sp.coo_matrix(np.array([[1]])), w.t)], ndle=MLinExpr.zeros(())),
    "x of shape (1, 1)": lambda w: MQuadExpr(quadparts=[(MVar(w.z._vararr.reshape(1, 1)), coo([[1.0]]), w.t)],
                                             ndle=MLinExpr.zeros(())),
    "full with parts": lambda w: MQuadExpr(qearr=MQuadExpr._zeros_full(())._qearr, quadparts=[],
                                           ndle=MLinExpr.zeros(())),
    "full of another shape": lambda w: MQuadExpr(qearr=MQuadExpr._zeros_full(2)._qearr, ndle=MLinExpr.zeros(3)),
}


@pytest.mark.parametrize("case", sorted(BAD_CONSTRUCTIONS))
def test_constructor_checks(world, case):
    with pytest.raises(AssertionError) as info:
        BAD_CONSTRUCTIONS[case](world)
    assert str(info.value) == ""


def test_constructor_adopts_its_arguments(world):
    parts = []
    ndle = MLinExpr.zeros(())
    q = MQuadExpr(quadparts=parts, ndle=ndle)
    assert q._quadparts is parts and q._ndle is ndle and q._qearr is None
    parts.append((world.z, coo([[2.0]]), world.t))  # the caller's list is the expression's
    assert value(q) == pytest.approx(2 * world.X(world.z)[0] * world.X(world.t)[0])
    with pytest.raises(ValueError, match="not enough values to unpack"):
        MQuadExpr(quadparts=[(world.z, coo([[1.0]]))], ndle=ndle)


def test_checks_of_a_broken_object(world):
    q = MQuadExpr._zeros_full(3)
    q._qearr = q._qearr[:2]
    assert (q.ndim, q.size) == (1, 3)
    for read in (lambda: q.shape, lambda: q._is_compact):
        with pytest.raises(AssertionError):
            read()


def test_checks_are_assertions(python):
    # Without assertions the constructions are not checked; a part that does
    # not unpack still fails, and native reads still check every index.
    r = python("""
        import numpy as np, scipy.sparse as sp
        from duvedeza._model import Model
        from duvedeza._tensorkit import MQuadExpr, MLinExpr
        m = Model("o")
        z = m.addMVar(1); x = m.addMVar(3); m.update()
        m.loadSolution([1.0] * 4)
        MQuadExpr(quadparts=[], ndle=MLinExpr.zeros(2))
        MQuadExpr(quadparts=[(z, sp.csr_matrix([[1.0]]), z)], ndle=MLinExpr.zeros(()))
        try:
            MQuadExpr(quadparts=[(z, z)], ndle=MLinExpr.zeros(()))
        except ValueError as e:
            print("unpack", e)
        q = x @ np.eye(3) @ x
        q._quadparts[0][1].row[1] = 9
        for f in (q.getValue, q._extract_quadexpr, q._to_full):
            try:
                f()
            except ValueError as e:
                print("index", e)
        q = x * x
        q._qearr[2] = None
        try:
            q.copy()
        except TypeError as e:
            print("cell", e)
        print("done")
    """, "-O")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "unpack not enough values to unpack (expected 3, got 2)",
        "index quadpart: row index out of range",
        "index quadpart: row index out of range",
        "index quadpart: row index out of range",
        "cell Cannot convert NoneType to QuadExpr",
        "done"]


# ---------------------------------------------------------------- quadparts

def test_add_quadpart(world):
    q = MQuadExpr.zeros(())
    q._add_quadpart(world.x, np.eye(3), world.y)
    x, Q, y = q._quadparts[0]
    assert x is world.x and y is world.y
    assert isinstance(Q, sp.coo_matrix) and Q.dtype == np.float64
    with pytest.raises(AssertionError):
        MQuadExpr.zeros((0,))._add_quadpart(world.z, np.eye(1), world.t)
    with pytest.raises(TypeError, match="complex"):
        q._add_quadpart(world.x, np.eye(3) * 1j, world.y)


def test_merge(world):
    q = MQuadExpr(quadparts=[(world.w[0, :2], coo(np.arange(6.0).reshape(2, 3)), world.y),
                             (world.z, coo([[7.0]]), world.t)], ndle=MLinExpr.zeros(()))
    before = value(q)
    q._concat_quadparts()
    assert len(q._quadparts) == 1 and well_formed(q)
    x, Q, y = q._quadparts[0]
    assert (x.size, y.size, Q.shape) == (3, 4, (3, 4))
    assert Q.toarray()[2, 3] == 7.0
    assert value(q) == pytest.approx(before)


def test_extract_without_parts(world):
    q = MQuadExpr.zeros(())
    parts = q._quadparts
    assert q._extract_xQy() == (None, None, None) and q._quadparts is parts
    assert terms(q._extract_quadexpr()) == []
    one, _ = compact(world)
    parts = one._quadparts
    one._concat_quadparts()
    assert one._quadparts is parts


@pytest.mark.parametrize("itype", [np.int32, np.int64, np.uint16])
def test_extract_quadexpr_reads_every_index_width(world, itype):
    Q = sp.coo_matrix(([1.5, 2.5, -1.0], ([0, 0, 2], [0, 0, 1])), shape=(3, 3))
    Q.row, Q.col = Q.row.astype(itype), Q.col.astype(itype)
    q = MQuadExpr(quadparts=[(world.x, Q, world.y)], ndle=MLinExpr.zeros(()))
    xs, ys = [v._colno for v in world.x._vararr], [v._colno for v in world.y._vararr]
    # A repeated coordinate stays two terms.
    assert terms(q._extract_quadexpr()) == sorted([(1.5, xs[0], ys[0]), (2.5, xs[0], ys[0]), (-1.0, xs[2], ys[1])])
    assert value(q) == pytest.approx(4.0 * world.X(world.x)[0] * world.X(world.y)[0]
                                     - world.X(world.x)[2] * world.X(world.y)[1])


@pytest.mark.parametrize("corrupt", ["row high", "col negative", "short data"])
def test_broken_quadpart_is_refused(world, corrupt):
    q = world.x @ np.eye(3) @ world.y
    x, Q, y = q._quadparts[0]
    if corrupt == "row high":
        Q.row[0] = 3
    elif corrupt == "col negative":
        Q.col[1] = -1
    else:
        Q.data = Q.data[:1]
    for f in (q.getValue, q._extract_quadexpr, lambda: q.copy().sum()):
        with pytest.raises((ValueError, TypeError)):
            f()


# ---------------------------------------------------------------- conversion and zeros

def test_to_full_and_convert(world):
    q, val = compact(world, parts=2)
    f = q._to_full()
    assert well_formed(f) and not f._is_compact and len(q._quadparts) == 1
    assert value(f) == pytest.approx(val) and f._ndle is not q._ndle
    empty = MQuadExpr.zeros((0,))
    assert empty._to_full()._qearr.shape == (0,)
    q._convert_to_full()
    assert well_formed(q) and not q._is_compact and value(q) == pytest.approx(val)
    arr = q._qearr
    q._convert_to_full()
    assert q._qearr is arr


@pytest.mark.parametrize("shape, is_compact, ndle_compact", [
    ((), True, True), ((1,), True, True), ((1, 1), True, True), ((0,), True, True),
    (3, False, True), ((2, 2), False, False), ((0, 3), False, True)])
def test_zeros(shape, is_compact, ndle_compact):
    q = MQuadExpr.zeros(shape)
    assert well_formed(q) and q._is_compact is is_compact and q._ndle._is_compact is ndle_compact
    if not is_compact:
        cells = list(q._qearr.flat)
        assert len({id(c) for c in cells}) == len(cells)


def test_zeros_follow_keep_compact(keep_compact):
    MQuadExpr._keep_compact = 0
    assert not MQuadExpr.zeros(())._is_compact
    MQuadExpr._keep_compact = 2
    assert not MQuadExpr.zeros(())._is_compact


# ---------------------------------------------------------------- copies and element passes

def test_copy_compact(world, keep_compact):
    q, val = compact(world, parts=2)
    MQuadExpr._keep_compact = 0
    c = q.copy()
    assert c._is_compact and len(q._quadparts) == 1 and len(c._quadparts) == 1
    (qx, qQ, qy), (cx, cQ, cy) = q._quadparts[0], c._quadparts[0]
    assert cQ is not qQ and cQ.data is not qQ.data and (cQ.toarray() == qQ.toarray()).all()
    assert cx is not qx and cx._vararr is qx._vararr
    c += 2.0
    c *= 3.0
    assert value(q) == pytest.approx(val) and value(c) == pytest.approx(3 * (val + 2))
    MQuadExpr._keep_compact = 1
    assert MQuadExpr.zeros(()).copy()._quadparts == []


def test_copy_full(world):
    q = world.w * world.u + world.w
    c = q.copy()
    assert well_formed(c) and all(a is not b for a, b in zip(c._qearr.flat, q._qearr.flat))
    c.clear()
    assert value(q) == pytest.approx(world.X(world.w) * world.X(world.u) + world.X(world.w))
    assert value(c) == pytest.approx(np.zeros((2, 3)))


def test_element_passes(world):
    empty = MQuadExpr.zeros((0, 3))
    assert empty.copy().shape == (0, 3)
    empty._flatten()
    empty._normalize()  # nothing to normalise, no error
    q, val = compact(world)
    q._flatten()
    q._normalize()
    assert q._is_compact and value(q) == pytest.approx(val)
    f = (world.x * world.x) + (world.x * world.x)
    f._normalize()
    assert all(len(e.coeffs) == 1 for e in f._qearr.flat)


@pytest.mark.parametrize("op", ["copy", "_normalize", "_flatten", "clear", "getValue", "sum", "iadd"])
def test_foreign_cells_are_refused(world, op):
    q = world.x * world.y
    q._qearr[1] = LinExpr() if op == "sum" else None
    call = {"iadd": lambda: (world.x * world.x).__iadd__(q)}.get(op, getattr(q, op, None))
    with pytest.raises(TypeError, match="^Cannot convert (NoneType|LinExpr) to QuadExpr$"):
        call()


# ---------------------------------------------------------------- values, constants, clearing

def test_values(world):
    q, val = compact(world, parts=2)
    assert value(q) == pytest.approx(val) and len(q._quadparts) == 1
    assert value(q).shape == ()
    lin = MQuadExpr(quadparts=[], ndle=3.0 * MLinExpr._from_mvar(world.z))
    assert value(lin) == pytest.approx(3 * world.X(world.z))
    assert value(MQuadExpr.zeros((0, 3))).shape == (0, 3)
    f = world.w * world.u - 1.0
    assert value(f) == pytest.approx(world.X(world.w) * world.X(world.u) - 1)


def test_value_without_a_model():
    from duvedeza._model import Model
    m = Model("v")
    try:
        x = m.addMVar(2)
        m.update()
        with pytest.raises(NorvexError):
            (x @ np.ones((2, 2)) @ x).getValue()
    finally:
        m.dispose()


def test_constants(world):
    q = 2 * world.s * world.s + 3 * world.s + 5
    assert q._getConstant() == pytest.approx(5.0)
    assert MQuadExpr.zeros((0, 3))._getConstant().shape == (0, 3)
    with pytest.raises(AttributeError):
        q.getConstant()


def test_clear(world):
    q, _ = compact(world)
    parts = q._quadparts
    q.clear()
    assert q._is_compact and q._quadparts == [] and q._quadparts is not parts
    assert value(q) == pytest.approx(0.0)
    f = world.w * world.u + 2.0
    cells = list(f._qearr.flat)
    f.clear()
    assert list(f._qearr.flat) == cells and all(e.size() == 0 for e in cells)
    assert value(f) == pytest.approx(np.zeros((2, 3)))
    g = world.x * world.y + world.x
    g[0].clear()
    assert value(g) == pytest.approx(np.r_[0, (world.X(world.x) * world.X(world.y) + world.X(world.x))[1:]])
    empty = MQuadExpr.zeros(3)[0:0]
    empty.clear()  # nothing to clear
    assert empty.shape == (0,)


# ---------------------------------------------------------------- text forms, item

def test_repr(world):
    q, _ = compact(world, parts=2)
    assert repr(q).startswith("<MQuadExpr ()   >\n")
    assert repr(q).startswith("<MQuadExpr ()  >\n")  # the first call merged the parts
    assert repr(MQuadExpr.zeros(())).startswith("<MQuadExpr () >\n")
    f = world.w * world.u
    text = repr(f)
    first, rest = text.split("\n", 1)
    assert first == "<MQuadExpr (2, 3)>" and rest.startswith("array([[") and rest.endswith("]])")
    assert "dtype" not in rest and str(f._qearr[0, 0]) in rest
    z = world.z * world.t
    assert repr(z).startswith("<MQuadExpr (1,)  >\narray([")


def test_item(world):
    f = (world.w * world.u + 1.0)[:1, :1]
    qe = f.item()
    assert type(qe) is QuadExpr and qe is not f._qearr.item()
    assert qe.getValue() == pytest.approx(world.X(world.w)[0, 0] * world.X(world.u)[0, 0] + 1)
    q, val = compact(world)
    assert q.item().getValue() == pytest.approx(val)
    for bad in (MQuadExpr.zeros((0,)), world.x * world.y):
        with pytest.raises(ValueError):
            bad.item()


# ---------------------------------------------------------------- unary operators, powers, comparisons

def test_unary(world, form):
    q = world.x * world.y + 2 * world.x - 1
    val = value(q)
    p, n = +q, -q
    assert p is not q and value(p) == pytest.approx(val) and value(n) == pytest.approx(-val)
    assert value(q) == pytest.approx(val)


@pytest.mark.parametrize("op, sense", [("__le__", NVX.LESS_EQUAL), ("__ge__", NVX.GREATER_EQUAL),
                                       ("__eq__", NVX.EQUAL)])
def test_comparisons(world, op, sense):
    q = world.x * world.y
    tc = getattr(q, op)(1.0)
    assert type(tc) is TempConstr and tc._lhs is q and tc._sense == sense and tc._rhs == 1.0
    rhs = np.ones(3)
    assert (rhs <= q)._lhs is q and (rhs <= q)._sense == NVX.GREATER_EQUAL


def test_not_equal(world):
    with pytest.raises(NorvexError) as info:
        world.x * world.y != 0
    assert info.value.errno == 0 and "Inequality constraints not supported" in str(info.value)


def test_powers(world):
    q = world.x * world.y
    routes_to_nl([lambda: q ** 2, lambda: q ** 1.0, lambda: 2.0 ** q, lambda: np.ones(3) ** q], (3,))
    with pytest.raises(TypeError):
        pow(q, 2, 3)
    assert q.__rpow__(sp.csr_matrix(np.ones((1, 3)))) is NotImplemented


def test_cells_holding_values_by_reference(world):
    # A cell whose value lies partly in cont_ref is copied and scaled whole.
    q = world.x * world.y
    cell = q._qearr[0]
    cell.cont_ref = world.v * world.v
    expected = value(q)
    assert expected[0] == pytest.approx(world.X(world.x)[0] * world.X(world.y)[0] + world.V ** 2)
    c = q.copy()
    assert value(c) == pytest.approx(expected)
    assert value(c.copy().sum()) == pytest.approx(expected.sum())
    q *= 2.0
    assert value(q) == pytest.approx(2 * expected)
    q *= np.array([1.0, 3.0, 1.0])
    assert value(q) == pytest.approx(2 * expected * [1, 3, 1])
    assert value(c) == pytest.approx(expected)
