"""MLinExpr in-place addition and subtraction: values in both storage forms,
what each compact step stores, shapes that may not grow, addends that share
elements with the target, and expressions without elements."""
import os
import sys

import numpy as np
import pytest
import scipy.sparse as sp

from duvedeza._core import LinExpr, NLExpr
from duvedeza._tensorkit import MLinExpr

sys.path.insert(0, os.path.dirname(__file__))
from linexpr_helpers import form, keep_compact, no_stale_parts, routed, world  # noqa: E402,F401

A = np.array([[1.0, 0.0, 2.0], [0.0, -1.0, 0.5], [3.0, 0.0, 0.0]])
b3 = np.array([0.5, -1.0, 2.0])


def start(w):
    """x + 1, in the form the test runs in."""
    e = w.x._toexpr()
    e += 1.0
    return e


# name, addend(world), expected increment(world) for a (3,) target
ADDENDS = [
    ("var", lambda w: w.v, lambda w: w.V),
    ("linexpr", lambda w: 2 * w.v - w.u + 4, lambda w: 2 * w.V - w.U + 4),
    ("linexpr without terms", lambda w: LinExpr(2.5), lambda w: 2.5),
    ("mvar", lambda w: w.y, lambda w: w.Y),
    ("mvar (1,)", lambda w: w.z, lambda w: w.Z),
    ("compact", lambda w: A @ w.y + 1, lambda w: A @ w.Y + 1),
    ("compact 0-d", lambda w: w.z.reshape(())._toexpr(), lambda w: w.Z[0]),
    ("full", lambda w: MLinExpr._from_mvar(w.y, force_full=True), lambda w: w.Y),
    ("full (1,)", lambda w: MLinExpr._from_mvar(w.z, force_full=True), lambda w: w.Z),
    ("array", lambda w: b3, lambda w: b3),
    ("array (1,)", lambda w: np.array([2.0]), lambda w: 2.0),
    ("int array", lambda w: np.array([1, 2, 3]), lambda w: np.array([1.0, 2.0, 3.0])),
    ("0-d array", lambda w: np.array(1.5), lambda w: 1.5),
    ("number", lambda w: 3, lambda w: 3.0),
    ("zero", lambda w: 0.0, lambda w: 0.0),
    ("numpy float", lambda w: np.float32(0.5), lambda w: 0.5),
]


@pytest.mark.parametrize("name, addend, inc", ADDENDS, ids=[a[0] for a in ADDENDS])
def test_iadd_values(world, form, name, addend, inc):
    e = start(world)
    ident = id(e)
    e += addend(world)
    assert id(e) == ident and e.shape == (3,)
    np.testing.assert_allclose(world.val(e), world.X + 1 + inc(world))
    assert no_stale_parts(e)


@pytest.mark.parametrize("name, addend, inc", ADDENDS, ids=[a[0] for a in ADDENDS])
def test_isub_values(world, form, name, addend, inc):
    e = start(world)
    ident = id(e)
    e -= addend(world)
    assert id(e) == ident
    np.testing.assert_allclose(world.val(e), world.X + 1 - inc(world))


def test_iadd_two_dimensional(world, form):
    e = world.w._toexpr()     # (2, 3): full in both settings
    e += world.x              # broadcast over rows
    e += sp.csr_matrix(np.arange(6.0).reshape(2, 3))
    e -= np.array([[1.0], [2.0]])
    want = world.W + world.X + np.arange(6.0).reshape(2, 3) - np.array([[1.0], [2.0]])
    np.testing.assert_allclose(world.val(e), want)


# ---------------------------------------------------------------- shapes never grow

@pytest.mark.parametrize("bad", [np.ones((2, 3)), np.ones((1, 3)), np.ones(2), "mvar (2, 3)", "expr (1, 3)"])
def test_addend_must_fit_exactly(world, form, bad):
    e = start(world)
    before = world.val(e)
    if isinstance(bad, str):
        bad = world.w if bad == "mvar (2, 3)" else world.y.reshape(1, 3)._toexpr()
    with pytest.raises(ValueError):
        e += bad
    np.testing.assert_allclose(world.val(e), before)
    assert e.shape == (3,)


def test_sparse_addend_is_two_dimensional(world):
    e = world.x._toexpr()
    with pytest.raises(ValueError):
        e += sp.csr_matrix(np.ones((1, 3)))
    e2 = world.x.reshape(1, 3)._toexpr()
    e2 += sp.csr_matrix(np.ones((1, 3)))
    np.testing.assert_allclose(world.val(e2), world.X.reshape(1, 3) + 1)


@pytest.mark.parametrize("bad", [np.array([None, None, None], dtype=object), np.array(["a", "b", "c"]),
                                 np.array([1j, 2j, 3j])])
def test_non_numeric_arrays_are_refused(world, form, bad):
    e = start(world)
    before = world.val(e)
    with pytest.raises(TypeError):
        e += bad
    np.testing.assert_allclose(world.val(e), before)


# ---------------------------------------------------------------- what the compact steps store

def test_iadd_var_appends_a_column_of_ones(world):
    e = world.x._toexpr()
    const = e._const
    n = len(e._matmulparts)
    e += world.v
    assert e._const is const and len(e._matmulparts) == n + 1
    A_new, x_new = e._matmulparts[-1]
    np.testing.assert_array_equal(A_new.toarray(), np.ones((3, 1)))
    assert x_new.shape == (1,) and x_new._vararr[0] is world.v


def test_iadd_linexpr_without_terms_changes_the_constant_only(world):
    e = world.x._toexpr()
    n = len(e._matmulparts)
    le = LinExpr(2.0)
    e += le
    assert len(e._matmulparts) == n
    np.testing.assert_array_equal(e._const, [2.0, 2.0, 2.0])


def test_iadd_number_changes_the_constant_array_in_place(world):
    e = world.x._toexpr()
    const = e._const
    e += 0
    e += 2
    assert e._const is const
    np.testing.assert_array_equal(const, [2.0, 2.0, 2.0])


def test_full_zero_addition_touches_nothing(world, keep_compact):
    MLinExpr._keep_compact = 0
    e = start(world)
    cells = list(e._learr)
    e += 0.0
    assert all(a is b for a, b in zip(cells, e._learr))
    assert [le.constant for le in e._learr] == [1.0, 1.0, 1.0]


def test_compact_iadd_full_turns_full(world):
    e = world.x._toexpr()
    f = MLinExpr._from_mvar(world.y, force_full=True)
    cells = list(f._learr)
    e += f
    assert not e._is_compact and e._matmulparts is None and e._const is None
    np.testing.assert_allclose(world.val(e), world.X + world.Y)
    assert all(a is b for a, b in zip(cells, f._learr))


def test_compact_iadd_compact_merges_the_addend_only(world):
    e = world.x._toexpr()
    f = A @ world.y
    f += world.v
    assert len(f._matmulparts) == 2
    fval = world.val(f)
    n = len(e._matmulparts)
    e += f
    assert e._is_compact and len(e._matmulparts) == n + 1
    assert len(f._matmulparts) == 1
    np.testing.assert_allclose(world.val(f), fval)
    # Self never holds the addend's matrix.
    assert e._matmulparts[-1][0] is not f._matmulparts[0][0]
    f._matmulparts[0][0].data[:] = 0.0
    np.testing.assert_allclose(world.val(e), world.X + fval)


def test_one_row_addend_is_widened(world):
    e = world.x.reshape(3, 1)._toexpr()
    f = world.z.reshape(())._toexpr()
    f *= 2.0
    e += f
    A_new, _ = e._matmulparts[-1]
    assert A_new.shape == (3, 1)
    np.testing.assert_allclose(world.val(e), world.X.reshape(3, 1) + 2 * world.Z[0])


@pytest.mark.parametrize("kind", ["compact", "full"])
def test_self_addition_doubles(world, keep_compact, kind):
    MLinExpr._keep_compact = 1 if kind == "compact" else 0
    e = A @ world.x + b3
    e += world.v
    before = world.val(e)
    e += e
    np.testing.assert_allclose(world.val(e), 2 * before)
    assert e._is_compact == (kind == "compact")


def test_self_subtraction_keeps_the_terms(world, form):
    e = world.x._toexpr()
    e += 1.0
    e -= e
    np.testing.assert_allclose(world.val(e), 0.0, atol=1e-12)
    full = e._to_full() if e._is_compact else e
    assert all(len(le.vars) == 2 and le.constant == 0.0 for le in full._learr)


def test_addend_elements_with_cont_ref(world, keep_compact):
    MLinExpr._keep_compact = 0
    e = start(world)
    f = MLinExpr._from_mvar(world.y, force_full=True)
    f._learr[1].cont_ref = 2 * world.v + 1   # element 1 holds part of its value by reference
    e += f
    want = world.X + 1 + world.Y
    want[1] += 2 * world.V + 1
    np.testing.assert_allclose(world.val(e), want)


# ---------------------------------------------------------------- addends sharing elements with self

@pytest.mark.parametrize("case", ["shifted up", "shifted down", "reversed", "broadcast element", "self"])
def test_shared_addend_acts_as_if_copied(world, keep_compact, case):
    MLinExpr._keep_compact = 0
    base = np.array([1.0, 2.0, 3.0, 4.0])
    e = MLinExpr._zeros_full(4)
    e += base
    if case == "shifted up":
        t = e[1:]
        t += e[:-1]
        want = base.copy()
        want[1:] += base[:-1]
    elif case == "shifted down":
        t = e[:-1]
        t += e[1:]
        want = base.copy()
        want[:-1] += base[1:]
    elif case == "reversed":
        e += e[::-1]
        want = base + base[::-1]
    elif case == "broadcast element":
        e += e[:1]
        want = base + base[0]
    else:
        e += e
        want = 2 * base
    assert [le.constant for le in e._learr] == list(want)


def test_augmented_item_assignment_with_overlap(world, keep_compact):
    MLinExpr._keep_compact = 0
    x = world.x
    e = x._toexpr()
    e[1:] += e[:-1]
    want = world.X.copy()
    want[1:] += world.X[:-1]
    np.testing.assert_allclose(world.val(e), want)
    e = x._toexpr()
    e += e[::-1]
    np.testing.assert_allclose(world.val(e), world.X + world.X[::-1])


# ---------------------------------------------------------------- other operand kinds

def test_iadd_declined_kinds_fall_back(world, form):
    e = start(world)
    keep = e
    with pytest.raises(TypeError):
        e += "a"
    assert MLinExpr.__iadd__(keep, [1, 2, 3]) is NotImplemented
    np.testing.assert_allclose(world.val(keep), world.X + 1)


def test_isub_and_rsub_never_decline(world, form):
    e = start(world)
    with pytest.raises(TypeError):
        e -= "s"
    with pytest.raises(TypeError):
        "s" - e
    np.testing.assert_allclose(world.val(e), world.X + 1)


def test_nonlinear_operands(world, form):
    e = start(world)
    routed(lambda: e - NLExpr._from_var(world.v), "MNLExpr")
    routed(lambda: NLExpr._from_var(world.v) - e, "MNLExpr")
    np.testing.assert_allclose(world.val(e), world.X + 1)


# ---------------------------------------------------------------- expressions without elements

@pytest.mark.parametrize("addend", ["var", "linexpr", "one-element compact", "number", "mvar", "array"])
def test_empty_in_place(world, form, addend):
    e = MLinExpr.zeros(0)
    o = {"var": world.v, "linexpr": 2 * world.v + 1, "one-element compact": world.z._toexpr(),
         "number": 1.0, "mvar": world.x[:0], "array": np.ones(1)}[addend]
    e += o
    e -= o
    assert e.shape == (0,) and no_stale_parts(e)


def test_empty_in_place_without_assertions(python):
    r = python("""
        import numpy as np
        from duvedeza._model import Model
        from duvedeza._tensorkit import MLinExpr
        m = Model()
        x = m.addMVar(3)
        v = m.addVar()
        m.update()
        e = MLinExpr.zeros(0)
        e += v
        e += x[:1]._toexpr()
        e += 2 * v + 1
        r = e + x[:1]._toexpr()
        if e._matmulparts or r._matmulparts or e.shape != (0,):
            raise SystemExit("parts stored in an empty expression")
        print("ok")
    """, "-O")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


# ---------------------------------------------------------------- read-only element arrays

def _read_only(e):
    e._learr.flags.writeable = False
    return e


@pytest.mark.parametrize("addend", ["number", "array", "full", "var"])
def test_read_only_target_is_refused_before_any_change(world, addend):
    e = _read_only(MLinExpr._from_mvar(world.x, force_full=True))
    before = [(le.constant, list(le.coeffs)) for le in e._learr]
    o = {"number": 2.0, "array": b3, "full": MLinExpr._from_mvar(world.y, force_full=True),
         "var": world.v}[addend]
    with pytest.raises(ValueError, match="read-only"):
        e += o
    assert [(le.constant, list(le.coeffs)) for le in e._learr] == before


def test_read_only_target_with_zero_is_untouched(world):
    e = _read_only(MLinExpr._from_mvar(world.x, force_full=True))
    assert e._iadd_full_scalar(0.0) is e


@pytest.mark.parametrize("target", ["full", "compact"])
def test_read_only_addend_is_refused(world, target):
    # the addend's element array is opened for writing too (a broadcast view
    # of one element is read-only)
    e = start(world) if target == "compact" else MLinExpr._from_mvar(world.x, force_full=True)
    before = world.val(e)
    one = MLinExpr._from_linexpr(2 * world.v)
    f = MLinExpr(np.broadcast_to(one._learr, (3,)))
    with pytest.raises(ValueError, match="read-only"):
        e += f
    np.testing.assert_allclose(world.val(e), before)
