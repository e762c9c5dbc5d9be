"""Bulk loops that make one object per element pause the cyclic collector and
give it back in the state it had, also when the loop fails half-way; and the
one-pass sum of a matrix variable with a full-form expression gives what the
two-step route gives."""
import gc

import numpy as np
import pytest

import duvedeza._tensorkit as tk
from duvedeza._core import LinExpr
from duvedeza._tensorkit import MLinExpr, MVar

from .mle_support import keep_compact, terms  # noqa: F401  (fixture)


@pytest.fixture(params=[True, False], ids=["gc-on", "gc-off"])
def collector(request):
    """Runs a test with the collector enabled or disabled, then restores it."""
    was = gc.isenabled()
    if request.param:
        gc.enable()
    else:
        gc.disable()
    yield request.param
    if was:
        gc.enable()
    else:
        gc.disable()


class Probe:
    """Records the collector's state each time it is called; fails on call
    number `fail_at` (counting from 1)."""

    def __init__(self, fail_at=1):
        self.seen = []
        self.fail_at = fail_at

    def hit(self):
        self.seen.append(gc.isenabled())
        if len(self.seen) >= self.fail_at:
            raise RuntimeError("probe")


def obj_array(items, shape=None):
    arr = np.empty(len(items), dtype=object)
    arr[:] = items
    return arr if shape is None else arr.reshape(shape)


def failing_linexpr(probe):
    class Failing(LinExpr):
        def copy(self):
            probe.hit()
            return LinExpr()

        def _fail(self, other):
            probe.hit()
            return LinExpr()

        __add__ = __radd__ = __mul__ = __rmul__ = _fail

    return Failing


# ---------------------------------------------------------------- failures half-way


def test_copy_of_full_form_fails_halfway(collector):
    probe = Probe(fail_at=2)
    Failing = failing_linexpr(probe)
    cells = [LinExpr(), Failing(), LinExpr(), Failing(), LinExpr()]
    e = MLinExpr(obj_array(cells))
    with pytest.raises(RuntimeError, match="probe"):
        e.copy()
    # The cells' own copy() sees the collector as the caller left it.
    assert probe.seen == [collector, collector]
    assert gc.isenabled() is collector


def test_full_sum_in_numpy_loop_fails_halfway(m, collector):
    x = m.addMVar((2, 2))
    m.update()
    probe = Probe(fail_at=3)
    Failing = failing_linexpr(probe)
    e = MLinExpr(obj_array([Failing() for _ in range(4)], (2, 2)))
    # MVar + expression whose cells are no plain LinExpr: numpy's object loop
    # meets each cell's own __radd__.
    with pytest.raises(RuntimeError, match="probe"):
        x + e
    assert probe.seen == [collector] * 3
    assert gc.isenabled() is collector


@pytest.mark.parametrize("op", ["e + array", "e @ matrix", "matrix @ e"])
def test_numpy_object_loops_of_the_full_form_fail_halfway(collector, op):
    probe = Probe(fail_at=2)
    Failing = failing_linexpr(probe)
    e = MLinExpr(obj_array([Failing() for _ in range(6)], (2, 3)))
    with pytest.raises(RuntimeError, match="probe"):
        if op == "e + array":
            e + np.ones((2, 3))
        elif op == "e @ matrix":
            e @ np.ones((3, 2))
        else:
            np.ones((2, 2)) @ e
    assert probe.seen == [collector] * 2
    assert gc.isenabled() is collector


def test_full_form_from_variables_fails_halfway(m, collector):
    v = [m.addVar() for _ in range(3)]
    m.update()
    x = MVar(obj_array([v[0], v[1], "not a variable", v[2]], (2, 2)))
    with pytest.raises(TypeError):
        x._toexpr()
    assert gc.isenabled() is collector


def test_mvar_sum_fails_halfway(m, collector, monkeypatch):
    x = m.addMVar((2, 3))
    m.update()
    probe = Probe(fail_at=99)

    def zeros_full(cls, shape):
        probe.hit()
        # The second result cell is no LinExpr: the loop stops there.
        return MLinExpr(obj_array([LinExpr(), "no cell", LinExpr()]))

    monkeypatch.setattr(MLinExpr, "_zeros_full", classmethod(zeros_full))
    with pytest.raises(TypeError, match="Cannot convert"):
        x.sum(axis=0)
    assert probe.seen == [collector]
    assert gc.isenabled() is collector


def test_addmvar_fails_after_making_its_elements(m, collector, monkeypatch):
    probe = Probe()

    def handle(arr):
        probe.hit()

    monkeypatch.setattr(tk, "MVar", handle)
    with pytest.raises(RuntimeError, match="probe"):
        m.addMVar(5)
    assert probe.seen == [collector]
    assert gc.isenabled() is collector


@pytest.mark.parametrize("state", [True, False], ids=["gc-on", "gc-off"])
def test_collector_state_kept_by_successful_bulk_calls(m, state):
    was = gc.isenabled()
    try:
        gc.enable() if state else gc.disable()
        x = m.addMVar((3, 4))
        m.update()
        e = x + 2 * x - 1
        e.copy()
        x.sum(axis=0)
        e.sum(axis=1)
        m.addConstr(e <= 5)
        assert gc.isenabled() is state
    finally:
        gc.enable() if was else gc.disable()


# ---------------------------------------------------------------- one-pass sums


def two_step(x, e, x_left):
    """The route the one-pass sum stands for."""
    full = MLinExpr._from_mvar(x, force_full=True)
    return full + e if x_left else e + full


def same_result(a, b):
    assert type(a) is MLinExpr and not a._is_compact
    assert a.shape == b.shape
    assert a._learr.flags.c_contiguous == b._learr.flags.c_contiguous
    for p, q in zip(a._learr.flat, b._learr.flat):
        assert type(p) is type(q) is LinExpr
        assert p.cont_ref is None
        cp, tp = terms(p)
        cq, tq = terms(q)
        assert np.copysign(1.0, cp) == np.copysign(1.0, cq) and cp == cq
        assert [(c, type(c)) for c, _ in tp] == [(c, type(c)) for c, _ in tq]
        assert all(u is w for (_, u), (_, w) in zip(tp, tq))


def full_expr(m, shape, seed=0, const=None):
    """A full-form expression of `shape`: cell i holds a few terms of other
    variables and a constant."""
    rng = np.random.default_rng(seed)
    n = int(np.prod(shape)) if shape else 1
    y = m.addMVar(max(n, 1) * 2)
    m.update()
    cells = []
    for i in range(n):
        le = LinExpr()
        for k in range(i % 3):
            le.add(y[(2 * i + k) % y.size].item(), float(rng.integers(1, 5)))
        le.constant = float(i) if const is None else const
        cells.append(le)
    arr = np.empty(n, dtype=object)
    arr[:] = cells
    return MLinExpr(arr.reshape(shape))


@pytest.mark.parametrize("x_left", [True, False], ids=["x+e", "e+x"])
@pytest.mark.parametrize(
    "xshape,eshape",
    [((2, 3), (2, 3)), ((2, 3), (3,)), ((3,), (2, 3)), ((2, 1), (1, 3)), ((), ()), ((0, 3), (3,)), ((2, 3), ())],
)
def test_one_pass_sum_matches_two_steps(m, keep_compact, x_left, xshape, eshape):
    MLinExpr._keep_compact = 0  # every shape in the full form
    x = m.addMVar(xshape)
    m.update()
    e = full_expr(m, eshape)
    got = x + e if x_left else e + x
    same_result(got, two_step(x, e, x_left))
    assert all(len(le.vars) >= 1 for le in got._learr.flat)


@pytest.mark.parametrize("x_left", [True, False], ids=["x+e", "e+x"])
def test_one_pass_sum_keeps_signed_zero_constants(m, x_left):
    x = m.addMVar((2, 2))
    m.update()
    e = full_expr(m, (2, 2), const=-0.0)
    got = x + e if x_left else e + x
    same_result(got, two_step(x, e, x_left))


@pytest.mark.parametrize("x_left", [True, False], ids=["x+e", "e+x"])
@pytest.mark.parametrize("case", ["cont_ref", "int coefficient", "fortran", "mvar subclass", "quad cell"])
def test_cells_the_one_pass_cannot_take_go_the_two_step_route(m, x_left, case):
    x = m.addMVar((2, 3))
    m.update()
    e = full_expr(m, (2, 3))
    if case == "cont_ref":
        cell = e._learr[1, 1]
        cell.cont_ref = x[0, 0].item() * 2.0 + 1.0
    elif case == "int coefficient":
        e._learr[0, 1].coeffs[0] = 3
    elif case == "fortran":
        e = MLinExpr(np.asfortranarray(e._learr))
    elif case == "mvar subclass":
        x = type("Sub", (MVar,), {})(x._vararr)
    elif case == "quad cell":
        e._learr[1, 0] = x[0, 0].item() * x[0, 1].item()
    got = x + e if x_left else e + x
    want = two_step(MVar(x._vararr), e, x_left)
    assert got.shape == want.shape
    assert got._learr.flags.c_contiguous == want._learr.flags.c_contiguous
    for p, q in zip(got._learr.flat, want._learr.flat):
        assert type(p) is type(q)
        assert str(p) == str(q)


def test_shapes_that_do_not_broadcast_give_numpys_error(m):
    x = m.addMVar((2, 3))
    m.update()
    e = full_expr(m, (4,))
    with pytest.raises(ValueError) as one:
        x + e
    with pytest.raises(ValueError) as two:
        two_step(x, e, True)
    assert str(one.value) == str(two.value)


# ---------------------------------------------------------------- imports


def test_loaded_modules_are_not_imported_again_per_call(m, monkeypatch):
    import builtins

    x = m.addMVar((3, 3))
    m.update()
    e = x + 1.0
    calls = []
    real = builtins.__import__

    def counting(name, *args, **kwargs):
        calls.append(name)
        return real(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", counting)
    MVar(x._vararr)
    x + e
    x * 2.0
    x.sum(axis=0)
    m.addMVar(4)
    monkeypatch.undo()
    assert calls == []


@pytest.mark.parametrize(
    "build",
    [
        lambda x, y, r: x + 2 * y - 1 <= 5,
        lambda x, y, r: x.sum(axis=0) >= r,
        lambda x, y, r: x <= r.reshape(3, 1),
        lambda x, y, r: 5 >= y - x * 3.0,
    ],
    ids=["full sum", "sum", "broadcast right side", "reflected"],
)
def test_no_python_code_runs_on_the_full_form_main_road(m, build):
    # Python code run while a large full-form expression is alive lets a
    # pending collection scan all of its cells; these routes run none.
    x = m.addMVar((3, 3))
    y = m.addMVar((3, 3))
    m.update()
    r = np.arange(3.0)
    build(x, y, r)  # first calls may import and set up
    m.addConstr(build(x, y, r))
    calls = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code is not build.__code__:
            calls.append(frame.f_code.co_qualname)

    import sys

    sys.setprofile(profile)
    try:
        tc = build(x, y, r)
        m.addConstr(tc)
    finally:
        sys.setprofile(None)
    assert calls == []


# ---------------------------------------------------------------- dense matrices to CSR


def _dense_cases():
    rng = np.random.default_rng(3)
    base = rng.uniform(-2, 2, (4, 5)).round(1)
    base[base < 0] = 0.0
    special = base.copy()
    special[0, 1], special[1, 2], special[2, 0], special[3, 4] = np.nan, -0.0, np.inf, 1e-300
    return {
        "float64": base,
        "nan inf -0.0": special,
        "int": (base * 10).astype(np.int64),
        "bool": base > 0.5,
        "float32": base.astype(np.float32),
        "big-endian": base.astype(">f8"),
        "fortran": np.asfortranarray(base),
        "strided view": rng.uniform(-1, 1, (8, 10))[::2, ::-2],
        "matrix": np.asmatrix(base),
        "all zero": np.zeros((4, 5)),
        "uint8": (base * 10).astype(np.uint8),
    }


@pytest.mark.filterwarnings("ignore:the matrix subclass")
@pytest.mark.parametrize("side", ["A @ x", "x @ A"])
@pytest.mark.parametrize("name", list(_dense_cases()))
def test_dense_matrix_part_is_scipys_csr(m, side, name):
    A = _dense_cases()[name]
    import scipy.sparse as sp

    if side == "A @ x":
        x = m.addMVar(A.shape[1])
        e = MLinExpr._from_matmul_right(A=A, x=x)
        want = sp.csr_matrix(A, dtype=np.float64, copy=True)
    else:
        x = m.addMVar(A.shape[0])
        e = MLinExpr._from_matmul_left(x=x, A=A)
        want = sp.csr_matrix(np.asarray(A).T, dtype=np.float64, copy=True)
        want.sort_indices()
    assert e._is_compact
    (got, _), = e._matmulparts
    assert type(got) is type(want) and got.shape == want.shape
    assert got.indptr.dtype == want.indptr.dtype and got.indices.dtype == want.indices.dtype
    assert got.data.dtype == np.float64
    np.testing.assert_array_equal(got.indptr, want.indptr)
    np.testing.assert_array_equal(got.indices, want.indices)
    np.testing.assert_array_equal(got.data, want.data)  # NaN in the same places
    assert not np.shares_memory(got.data, np.asarray(A))


# ---------------------------------------------------------------- in-place passes over strided arrays


@pytest.mark.parametrize("view", ["plain", "transposed", "reversed", "strided", "0-d"])
def test_full_form_and_copy_follow_the_shape_whatever_the_strides(m, view):
    x = m.addMVar((4, 6))
    m.update()
    x = {
        "plain": x,
        "transposed": x.T,
        "reversed": x[::-1, ::-1],
        "strided": x[::2, 1::3],
        "0-d": x[1, 2],
    }[view]
    e = MLinExpr._from_mvar(x, force_full=True)
    assert e.shape == x.shape and e._learr.flags.c_contiguous
    for le, v in zip(e._learr.flat, x._vararr.flat):
        assert terms(le) == (0.0, [(1.0, v)])
    src = MLinExpr(np.asarray(e._learr.T) if e.ndim == 2 else e._learr)
    c = src.copy()
    assert c.shape == src.shape and c._learr.flags.c_contiguous
    for a, b in zip(c._learr.flat, src._learr.flat):
        assert a is not b and a.coeffs is not b.coeffs and terms(a) == terms(b)



# ---------------------------------------------------------------- in-place scaling and constant shifts


def expected_scaled(e, v):
    return [(c * v, [(a * v, u) for a, u in t]) for c, t in map(terms, e._learr.flat)]


@pytest.mark.parametrize(
    "case", ["plain", "cont_ref cell", "int coefficient", "aliased cell", "transposed", "strided", "shared floats"]
)
def test_full_scaling_by_a_number(m, case):
    e = full_expr(m, (3, 4))
    if case == "cont_ref cell":
        e._learr[1, 2].cont_ref = 2.5
    elif case == "int coefficient":
        e._learr[2, 2].coeffs[0] = 3
    elif case == "aliased cell":
        e._learr[0, 1] = e._learr[2, 3]
    elif case == "transposed":
        e = MLinExpr(e._learr.T)
    elif case == "strided":
        e = MLinExpr(e._learr[::2, ::-3])
    elif case == "shared floats":
        # Cells share coefficient objects of two values, interleaved, so a
        # product made for one object must never serve the other.
        one, three = 1.0, 3.0
        for i, le in enumerate(e._learr.flat):
            le.coeffs[:] = [one if (i + k) % 2 else three for k in range(len(le.coeffs))]
    if case == "aliased cell":
        # Scaled once per place it holds, as cell-by-cell scaling does.
        want = expected_scaled(e, 2.0)
        want[1] = want[11] = (want[11][0] * 2.0, [(a * 2.0, u) for a, u in want[11][1]])
    else:
        e._flatten()
        want = expected_scaled(e, 2.0)
    e *= 2
    got = [terms(le) for le in e._learr.flat]
    assert [(c, [(a, id(u)) for a, u in t]) for c, t in got] == [(c, [(a, id(u)) for a, u in t]) for c, t in want]
    assert all(type(a) is float for le in e._learr.flat for a in le.coeffs)


def test_products_of_shared_coefficients_are_plain_floats(m):
    x = m.addMVar((2, 3))
    m.update()
    e = 2 * x
    assert [le.coeffs for le in e._learr.flat] == [[2.0]] * 6
    f = 2 * e
    assert [le.coeffs for le in f._learr.flat] == [[4.0]] * 6
    assert [le.coeffs for le in e._learr.flat] == [[2.0]] * 6
    e *= 0.5
    assert [le.coeffs for le in e._learr.flat] == [[1.0]] * 6
    assert [le.coeffs for le in f._learr.flat] == [[4.0]] * 6


@pytest.mark.parametrize("op", ["+", "-"])
def test_full_constant_shift(m, op):
    e = full_expr(m, (3, 4))
    src = MLinExpr(e._learr.T)  # a strided view of the same cells
    before = [terms(le) for le in src._learr.flat]
    got = src + 1.5 if op == "+" else src - 1.5
    shift = 1.5 if op == "+" else -1.5
    assert [terms(le) for le in got._learr.flat] == [(c + shift, t) for c, t in before]
    assert [terms(le) for le in src._learr.flat] == before  # operands unchanged


def test_constant_shift_checks_every_cell_before_changing_any(m):
    e = full_expr(m, (2, 3))
    e._learr[1, 1] = "not an expression"
    before = [le.constant for le in e._learr.flat if isinstance(le, LinExpr)]
    with pytest.raises(TypeError, match="Cannot convert str to LinExpr"):
        e._iadd_full_scalar(2.0)
    assert [le.constant for le in e._learr.flat if isinstance(le, LinExpr)] == before


def test_a_part_made_here_is_checked_again_once_handed_out(m):
    # The product's own part skips the constructor's check only while the
    # product builds it; handed back later, it is checked like any other.
    x = m.addMVar(3)
    m.update()
    e = np.arange(6.0).reshape(2, 3) @ x
    (P, xv), = e._matmulparts
    P.indices[0] = 99
    with pytest.raises(ValueError, match="matmul part"):
        MLinExpr(matmulparts=[(P, xv)], b=np.zeros(2))
    with pytest.raises(ValueError, match="matmul part"):
        e._concat_matmulparts()


# ---------------------------------------------------------------- user code inside bulk loops


class Spy(float):
    """A number whose conversions and arithmetic record the collector's state
    and, when `disable` is set, turn the collector off."""

    seen = []
    disable = False

    def _hit(self):
        Spy.seen.append(gc.isenabled())
        if Spy.disable:
            gc.disable()

    def __float__(self):
        self._hit()
        return float.__float__(self)

    def __mul__(self, other):
        self._hit()
        return float(self) * other

    def __add__(self, other):
        self._hit()
        return float(self) + other

    __rmul__ = __mul__
    __radd__ = __add__


class SpyLinExpr(LinExpr):
    """A cell of the user's own class: its copy and arithmetic record too."""

    def copy(self):
        Spy._hit(None)
        return LinExpr.copy(self)

    def __add__(self, other):
        Spy._hit(None)
        return LinExpr.__add__(self, other)

    def __mul__(self, other):
        Spy._hit(None)
        return LinExpr.__mul__(self, other)

    __radd__ = __add__
    __rmul__ = __mul__


def spies(n=3):
    return obj_array([Spy(i + 1.0) for i in range(n)])


def spy_cells(x):
    cells = []
    for v in x.tolist():
        le = SpyLinExpr()
        le.add(v, 2.0)
        cells.append(le)
    return MLinExpr(obj_array(cells))


USER_CODE_ROUTES = {
    "nonlinear + object array": lambda m, x, y: (x / y) + spies(),
    "nonlinear * object array": lambda m, x, y: (x / y) * spies(),
    "nonlinear from object array": lambda m, x, y: tk.MNLExpr._coerce_to_exprtree_array(spies()),
    "concatenate with object array": lambda m, x, y: tk.concatenate([x / y, spies()]),
    "constraint z == n * objarr": lambda m, x, y: m.addConstr(y == (x / y) * spies()),
    "copy of user cells": lambda m, x, y: spy_cells(x).copy(),
    "user cells + array": lambda m, x, y: spy_cells(x) + np.ones(3),
    "user cells * array": lambda m, x, y: spy_cells(x) * 2.0,
    "user cells @ matrix": lambda m, x, y: np.ones((2, 3)) @ spy_cells(x),
    "user cells @ variables": lambda m, x, y: spy_cells(x) @ y,
    "user cells + full form": lambda m, x, y: spy_cells(x) + MLinExpr._from_mvar(y, force_full=True),
}


@pytest.fixture
def spy():
    was = gc.isenabled()
    Spy.seen = []
    Spy.disable = False
    yield Spy
    Spy.disable = False
    gc.enable() if was else gc.disable()


@pytest.mark.parametrize("route", list(USER_CODE_ROUTES))
def test_user_code_in_a_bulk_loop_sees_the_collector_as_left(m, spy, collector, route):
    x = m.addMVar(3)
    y = m.addMVar(3)
    m.update()
    USER_CODE_ROUTES[route](m, x, y)
    assert spy.seen and set(spy.seen) == {collector}
    assert gc.isenabled() is collector


@pytest.mark.parametrize("route", list(USER_CODE_ROUTES))
def test_collector_turned_off_by_user_code_in_a_bulk_loop_stays_off(m, spy, route):
    x = m.addMVar(3)
    y = m.addMVar(3)
    m.update()
    gc.enable()
    spy.disable = True
    USER_CODE_ROUTES[route](m, x, y)
    assert spy.seen[0] is True
    assert not gc.isenabled()


NATIVE_ROUTES = {
    "nonlinear + number": lambda m, x, y: (x / y) + 1.0,
    "nonlinear * array": lambda m, x, y: (x / y) * np.arange(x.size),
    "concatenate nonlinear": lambda m, x, y: tk.concatenate([x / y, x / y]),
    "copy of the full form": lambda m, x, y: MLinExpr._from_mvar(x, force_full=True).copy(),
    "full form + array": lambda m, x, y: MLinExpr._from_mvar(x, force_full=True) + np.ones(x.size),
    "full form @ variables": lambda m, x, y: MLinExpr._from_mvar(x[:50], force_full=True)[:, None] @ y[None, :50],
    "addMVar": lambda m, x, y: m.addMVar(x.size),
}


@pytest.mark.parametrize("route", list(NATIVE_ROUTES))
def test_loops_that_run_no_user_code_stay_paused(m, route):
    # Thousands of cells made with the collector on would set off many young
    # collections; a paused loop lets at most the one after it run.
    x = m.addMVar(20000)
    y = m.addMVar(20000)
    m.update()
    was = gc.isenabled()
    try:
        gc.enable()
        gc.collect()
        before = gc.get_stats()[0]["collections"]
        NATIVE_ROUTES[route](m, x, y)
        assert gc.get_stats()[0]["collections"] - before <= 2
        assert gc.isenabled()
    finally:
        gc.enable() if was else gc.disable()
