"""MLinExpr indexing and item assignment: values against numpy in both
storage forms, which selections share elements with the parent, and
assignments that fail, overlap or select nothing."""
import os
import sys

import numpy as np
import pytest

from duvedeza._tensorkit import MLinExpr

sys.path.insert(0, os.path.dirname(__file__))
from linexpr_helpers import form, world  # noqa: E402,F401

A = np.array([[1.0, 0.0, 2.0], [0.0, -1.0, 0.5], [3.0, 0.0, 0.0]])
b3 = np.array([0.5, -1.0, 2.0])


def expr1(w):
    """A @ x + b: compact while the class allows it."""
    return A @ w.x + b3


def expr2(w):
    """w + 2, shape (2, 3), full."""
    return w.w + 2.0


def numpy_view(shape, idx):
    """Whether numpy's indexing with idx gives a view (or a single cell) of
    an object array of `shape`: exactly then the expression shares elements."""
    probe = np.empty(shape, dtype=object)
    sub = probe[idx]
    return not isinstance(sub, np.ndarray) or np.shares_memory(sub, probe)


INDICES_1D = [1, -1, slice(1, 3), slice(None, None, -1), [0, 2], np.array([True, False, True]),
              (Ellipsis, [1]), (Ellipsis,), None, (0,), np.array(2), (slice(None), None)]
INDICES_2D = [1, (1, 2), (slice(None), [0, 2]), (Ellipsis, [1]), ([0, 1], [2, 0]), (slice(None), 1),
              (np.array([True, False]),), (1, slice(None, None, 2)), (None, 0), (Ellipsis, 2),
              ([1, 0], slice(0, 2))]


def _ids(idxs):
    return [repr(i).replace(" ", "") for i in idxs]


@pytest.mark.parametrize("build, idx", [(expr1, i) for i in INDICES_1D] + [(expr2, i) for i in INDICES_2D],
                         ids=_ids(INDICES_1D) + ["2d" + s for s in _ids(INDICES_2D)])
def test_getitem_values_and_sharing(world, form, build, idx):
    e = build(world)
    full = world.val(e)
    r = e[idx]
    assert isinstance(r, MLinExpr) and not r._is_compact and not e._is_compact
    np.testing.assert_allclose(world.val(r), full[idx])
    shared = numpy_view(e.shape, idx)
    parents = {id(le) for le in e._learr.flat}
    assert all((id(le) in parents) == shared for le in r._learr.flat)
    # In-place changes reach the parent exactly when the elements are shared.
    r += 10.0
    want = full.copy()
    if shared:
        want[idx] += 10.0
    np.testing.assert_allclose(world.val(e), want)


def test_single_cell_is_a_0d_view(world):
    e = expr1(world)
    r = e[1]
    assert r.shape == () and r._learr.item() is e._learr[1]


def test_mixed_indices_never_alias(world):
    # Basic and advanced indices together give numpy arrays whose base is set
    # although they hold new memory; the result must still be a copy.
    e = expr2(world)
    for idx in [(slice(None), [0, 2]), (Ellipsis, [1])]:
        probe = np.empty(e.shape, dtype=object)
        assert probe[idx].base is not None
        r = e[idx]
        assert not any(a is b for a in r._learr.flat for b in e._learr.flat)


@pytest.mark.parametrize("idx, exc", [(5, IndexError), ((0, 0), IndexError), ("a", IndexError),
                                      (1.5, IndexError)])
def test_bad_index(world, idx, exc):
    e = expr1(world)
    with pytest.raises(exc):
        e[idx]
    assert not e._is_compact   # converted before the index is applied


def test_iteration_takes_items(world):
    e = expr1(world)
    items = list(e)
    assert len(items) == 3 and all(i.shape == () for i in items)


# ---------------------------------------------------------------- assignment values

def _set(e, w, idx, kind):
    """Assigns a value of the given kind; returns its numeric value."""
    sel = np.empty(3)[idx]          # the selection's shape, as numpy sees it
    z = w.z if np.ndim(sel) else w.z.reshape(())   # values never grow the selection
    Z = w.Z if np.ndim(sel) else w.Z[0]
    if kind == "number":
        e[idx] = 5
        return 5.0
    if kind == "array":
        val = np.arange(1.0, 1.0 + np.size(sel)).reshape(np.shape(sel))
        e[idx] = val
        return val
    if kind == "list":              # neither array nor number: converted by numpy
        val = np.arange(1.0, 1.0 + np.size(sel)).reshape(np.shape(sel))
        e[idx] = val.tolist() if np.ndim(sel) else val.item()
        return val
    if kind == "var":
        e[idx] = w.v
        return w.V
    if kind == "linexpr":
        e[idx] = 2 * w.u - 1
        return 2 * w.U - 1
    if kind == "mvar":
        e[idx] = z
        return Z
    if kind == "compact":
        e[idx] = z._toexpr() + 3.0
        return Z + 3.0
    if kind == "full":
        e[idx] = MLinExpr._from_mvar(z, force_full=True)
        return Z
    raise AssertionError(kind)


KINDS = ["number", "array", "list", "var", "linexpr", "mvar", "compact", "full"]
SET_INDICES = [0, slice(1, None), [0, 2], np.array([False, True, True]), Ellipsis, (Ellipsis, 1),
               slice(None, None, -1)]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("idx", SET_INDICES, ids=_ids(SET_INDICES))
def test_setitem_values(world, form, idx, kind):
    e = expr1(world)
    want = world.val(e)
    cells = list(e._learr) if not e._is_compact else None
    val = _set(e, world, idx, kind)
    want[idx] = val
    assert not e._is_compact
    np.testing.assert_allclose(world.val(e), want)
    if cells is not None:
        assert all(a is b for a, b in zip(cells, e._learr))   # cells are never replaced
    assert all(le.cont_ref is None for le in e._learr)


def test_setitem_reaches_views(world):
    e = expr1(world)
    v = e[1:]
    e[1] = 7.0
    v[1] = world.v
    np.testing.assert_allclose(world.val(v), [7.0, world.V])
    np.testing.assert_allclose(world.val(e)[1:], [7.0, world.V])


def test_overlapping_assignment_reads_the_old_values(world, form):
    e = expr1(world)
    old = world.val(e)
    e[1:3] = e[0:2]
    np.testing.assert_allclose(world.val(e), [old[0], old[0], old[1]])
    e = expr1(world)
    e[::-1] = e
    np.testing.assert_allclose(world.val(e), old[::-1])


def test_assign_linexpr_that_is_an_element(world):
    e = expr1(world)
    e._convert_to_full()
    le = e._learr[0]
    le.cont_ref = world.u
    coeffs = le.coeffs
    e[:] = le
    assert e._learr[0] is le and le.coeffs is coeffs
    for other in e._learr[1:]:
        assert other.constant == le.constant
        assert other.coeffs == le.coeffs and other.coeffs is not le.coeffs
        assert other.vars == le.vars and other.vars is not le.vars
        assert other.cont_ref is world.u


def test_augmented_assignment_basic_index(world):
    e = expr1(world)
    e._convert_to_full()
    le0 = e._learr[0]
    coeffs = le0.coeffs
    e[0] += world.v
    assert e._learr[0] is le0 and le0.coeffs is coeffs   # changed in place, nothing rewritten
    want = A @ world.X + b3
    want[0] += world.V
    np.testing.assert_allclose(world.val(e), want)


def test_augmented_assignment_advanced_index(world):
    e = expr1(world)
    e[[0, 2]] += 1.0
    want = A @ world.X + b3
    want[[0, 2]] += 1.0
    np.testing.assert_allclose(world.val(e), want)


def test_repeated_index_last_value_wins(world):
    e = expr1(world)
    e[[0, 0]] = np.array([1.0, 2.0])
    assert world.val(e)[0] == 2.0
    e[[1, 1]] = MLinExpr._from_mvar(world.x[:2], force_full=True)
    assert world.val(e)[1] == pytest.approx(world.X[1])


def test_compact_value_stays_compact(world):
    e = expr1(world)
    f = A @ world.y
    f += world.v
    parts = len(f._matmulparts)
    e[:] = f
    assert f._is_compact and len(f._matmulparts) <= parts
    np.testing.assert_allclose(world.val(e), world.val(f))


def test_no_stale_cont_ref_after_expression_assignment(world):
    e = expr1(world)
    e._convert_to_full()
    e._learr[0].cont_ref = 2 * world.v      # the target held part of its value by reference
    f = MLinExpr._from_mvar(world.y, force_full=True)
    f._learr[1].cont_ref = world.u           # and a source does
    e[:] = f
    assert all(le.cont_ref is None for le in e._learr)
    np.testing.assert_allclose(world.val(e), world.Y + np.array([0, world.U, 0]))
    assert f._learr[1].cont_ref is world.u   # the value is not changed


def test_dictionary_value(world):
    e = expr1(world)
    with pytest.raises(ValueError, match=r"^Cannot assign <class 'dict'> to MLinExpr$") as info:
        e[0] = {1: 2}
    assert info.value.__context__ is not None


# ---------------------------------------------------------------- failures change nothing

@pytest.mark.parametrize("idx, value, exc", [
    (slice(None), np.ones(2), ValueError),
    (slice(0, 2), "mvar3", ValueError),
    (slice(None), np.array([None, None, None], dtype=object), TypeError),
    (slice(None), np.array(["a", "b", "c"]), TypeError),
    (slice(None), "full2", ValueError),
    (slice(None), "qexpr", ValueError),
    (7, 1.0, IndexError),
])
def test_failed_assignment_changes_nothing(world, form, idx, value, exc):
    e = expr1(world)
    e._convert_to_full()
    fields = [(le.constant, list(le.coeffs), list(le.vars)) for le in e._learr]
    value = {"mvar3": world.x, "full2": MLinExpr._from_mvar(world.x[:2], force_full=True),
             "qexpr": world.v * world.u}.get(value, value) if isinstance(value, str) else value
    with pytest.raises(exc):
        e[idx] = value
    assert [(le.constant, list(le.coeffs), list(le.vars)) for le in e._learr] == fields


# ---------------------------------------------------------------- empty selections

@pytest.mark.parametrize("kind", ["number", "empty array", "var", "linexpr", "empty mvar", "empty expr",
                                  "one-element expr"])
def test_assignment_into_empty_selection(world, form, kind):
    e = expr1(world)
    before = world.val(e)
    value = {"number": 1.0, "empty array": np.ones(0), "var": world.v, "linexpr": 2 * world.u,
             "empty mvar": world.x[:0], "empty expr": MLinExpr.zeros(0),
             "one-element expr": world.z._toexpr()}[kind]
    e[0:0] = value
    e[np.zeros(3, dtype=bool)] = value
    np.testing.assert_allclose(world.val(e), before)


def test_empty_selection_still_checks_broadcasting(world):
    e = expr1(world)
    with pytest.raises(ValueError):
        e[0:0] = np.ones(3)


def test_empty_expression_indexing(world, form):
    e = MLinExpr.zeros(0)
    assert e[:].shape == (0,) and e[[]].shape == (0,)
    e[:] = 3.0
    assert e.shape == (0,)


def test_compact_value_copy_follows_keep_compact(world, form):
    # the value is read through value.copy() turned full: with the class
    # attribute off, copy() puts the value itself into the full form
    e = expr1(world)
    f = A @ world.y if form == "compact" else MLinExpr._from_compact_affine_expr(A=A, x_right=world.y)
    assert f._is_compact
    e[:] = f
    assert f._is_compact == (form == "compact")
    np.testing.assert_allclose(world.val(e), world.val(f))


@pytest.mark.parametrize("idx, value", [(slice(None), 1.0), (slice(0, 2), "le"), (slice(1, 3), "expr"),
                                        (1, "mvar")])
def test_read_only_selection_is_refused(world, idx, value):
    e = MLinExpr._from_mvar(world.x, force_full=True)
    e._learr.flags.writeable = False
    before = world.val(e)
    v = {"le": 2 * world.v + 1, "expr": MLinExpr._from_mvar(world.y[:2], force_full=True),
         "mvar": world.y[0]}.get(value, value)
    with pytest.raises(ValueError, match="read-only"):
        e[idx] = v
    np.testing.assert_allclose(world.val(e), before)
