"""MNLExpr shape properties, indexing (which selections share the parent's
NLExpr objects), item assignment through the existing objects, and item()."""
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from nl_support import nl_value, nw  # noqa: E402

from duvedeza._core import NLExpr  # noqa: E402
from duvedeza._nvx import NVX  # noqa: E402
from duvedeza._tensorkit import MNLExpr  # noqa: E402

__all__ = ["nw"]


def test_shape_properties(nw):
    e = nw.w.nl
    assert (e.shape, e.size, e.ndim) == ((2, 3), 6, 2)
    assert (nw.s.nl.shape, nw.s.nl.size, nw.s.nl.ndim) == ((), 1, 0)
    e._nlearr = e._nlearr[:1]  # read afresh, never cached
    assert e.shape == (1, 3)


# index, shares the parent's objects
SELECTIONS = [
    (0, True), ((1, 2), True), (slice(1, 3), True), (Ellipsis, True), (slice(None), True),
    ((None, 0), True), (np.s_[::-1, 1:], True),
    ([1, 0], False), (np.array([True, False]), False), ((slice(None), [0, 2]), False),
    (([0, 1], [2, 0]), False), ((0, [2, 1]), False),
]


@pytest.mark.parametrize("index, shares", SELECTIONS, ids=[repr(s[0]) for s in SELECTIONS])
def test_selection_shares_or_copies(nw, index, shares):
    e = nw.w.nl ** 2
    before = nl_value(e, nw.sol)
    sub = e[index]
    assert type(sub) is MNLExpr
    expect = np.asarray(before[index])
    assert sub.shape == expect.shape
    np.testing.assert_allclose(nl_value(sub, nw.sol), expect)
    parent_ids = {id(c) for c in e._nlearr.flat}
    assert all((id(c) in parent_ids) == shares for c in sub._nlearr.flat)
    sub += 1
    after = nl_value(e, nw.sol)
    if shares:
        changed = np.zeros(before.shape, bool)
        changed[index] = True
        np.testing.assert_allclose(after, np.where(changed, before + 1, before))
    else:
        np.testing.assert_allclose(after, before)


def test_advanced_selection_with_a_base_still_copies(nw):
    # numpy hands back a view of its own new array here, so `base` is set
    e = nw.w.nl
    sub = e._nlearr[:, [0, 2]]
    assert sub.base is not None
    v = e[:, [0, 2]]
    assert not np.may_share_memory(v._nlearr, e._nlearr)
    assert all(c is not p for c, p in zip(v._nlearr.flat, sub.flat))


def test_single_cell_is_the_parent_object(nw):
    x = nw.x.nl
    x0 = x[0]
    assert x0.shape == () and x0._nlearr[()] is x._nlearr[0]
    x[0] += 1
    root = x._nlearr[0]._root
    assert root.opcode == NVX.OPCODE_PLUS and root.children[1].children == (1.0,)
    assert root.children[0].opcode == NVX.OPCODE_VARIABLE  # one plus node, not two


def test_indexing_a_subclass_gives_the_plain_class(nw):
    class Sub(MNLExpr):
        pass
    assert type(Sub._from_mvar(nw.x)[1:]) is MNLExpr


@pytest.mark.parametrize("index", [5, (0, 0), "a"])
def test_bad_index(nw, index):
    with pytest.raises((IndexError, KeyError, ValueError)):
        nw.x.nl[index]


# ---------------------------------------------------------------- assignment

@pytest.mark.parametrize("index, value", [
    (0, 2.0),
    (slice(None), 2.0),
    (slice(1, 3), np.array([5.0, 6.0])),
    ([0, 2], np.array([5.0, 6.0])),
    (np.array([True, False, True]), np.array([7.0])),
    (slice(None), np.array([1.0])),
    (Ellipsis, "v"),
    (1, "2v+1"),
    (slice(None), "y"),
    ([2, 0], "ynl"),
], ids=lambda p: repr(p) if not isinstance(p, np.ndarray) else "arr" + str(p.tolist()))
def test_assignment_values_and_identity(nw, index, value):
    value = {"v": nw.v, "2v+1": 2 * nw.v + 1, "y": nw.y, "ynl": nw.y[:2].nl}.get(value, value) \
        if isinstance(value, str) else value
    x = nw.x.nl
    objs = list(x._nlearr)
    expect = nw.val(nw.x).copy()
    expect[index] = nw.val(value) if not isinstance(value, np.ndarray) else value
    assert x.__setitem__(index, value) is None
    assert all(a is b for a, b in zip(x._nlearr, objs))  # the same NLExpr objects
    np.testing.assert_allclose(nl_value(x, nw.sol), expect)


def test_scalar_value_is_one_shared_tree(nw):
    x = nw.x.nl
    x[...] = 2.0
    assert len({id(c._root) for c in x._nlearr}) == 1


def test_assignment_through_an_advanced_index_reaches_the_parent(nw):
    x, y = nw.x.nl, nw.y[:2].nl
    x[[0, 2]] = y
    assert x._nlearr[0]._root is y._nlearr[0]._root and x._nlearr[2]._root is y._nlearr[1]._root


def test_later_write_wins_and_overlap_moves_old_trees(nw):
    x = nw.x.nl
    x[[0, 0]] = np.array([1.0, 2.0])
    assert x._nlearr[0]._root.children == (2.0,)
    y = nw.y.nl
    old = [c._root for c in y._nlearr]
    y[1:] = y[:-1]
    assert [c._root for c in y._nlearr] == [old[0], old[0], old[1]]


@pytest.mark.parametrize("index, value, exc", [
    (0, np.array([1.0]), ValueError),
    (slice(None), np.array([1.0, 2.0]), ValueError),
    (slice(None), np.ones((1, 3)), ValueError),
    (5, 1.0, IndexError),
    (5, object(), IndexError),
    (0, {}, ValueError),
    (0, [1.0], ValueError),
    (0, 1j, ValueError),
    (slice(None), np.array(["a", "b", "c"]), TypeError),
])
def test_assignment_errors_change_nothing(nw, index, value, exc):
    x = nw.x.nl
    roots = [c._root for c in x._nlearr]
    with pytest.raises(exc):
        x[index] = value
    assert [c._root for c in x._nlearr] == roots


def test_assignment_message_names_the_type(nw):
    with pytest.raises(ValueError, match=r"^Cannot assign <class 'dict'> to MNLExpr$"):
        nw.x.nl[0] = {}


def test_assignment_to_an_empty_selection_does_nothing(nw):
    x = nw.x.nl
    roots = [c._root for c in x._nlearr]
    x[0:0] = 1.0
    x[[]] = nw.y.nl[:0]
    assert [c._root for c in x._nlearr] == roots
    with pytest.raises(ValueError):
        x[0:0] = np.ones(2)  # still has to broadcast


def test_assignment_into_a_read_only_array(nw):
    x = nw.x.nl
    x._nlearr.flags.writeable = False
    x[1] = 3.0  # writes go to the objects, not the array
    assert x._nlearr[1]._root.children == (3.0,)


def test_item(nw):
    x = nw.w.nl
    it = x[1, 2].item()
    assert type(it) is NLExpr and it is not x._nlearr[1, 2] and it._root is x._nlearr[1, 2]._root
    it._root = NLExpr._from_constant(1.0)._root
    assert x._nlearr[1, 2]._root.opcode == NVX.OPCODE_VARIABLE
    assert type(nw.z.nl.item()) is NLExpr
    with pytest.raises(ValueError):
        x.item()
