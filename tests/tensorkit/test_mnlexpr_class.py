"""MNLExpr: the class block, construction, text form, the conversion of
operands into tree arrays and the factories."""
import inspect
import os
import re
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from nl_support import nl_value, nw, trees_value  # noqa: E402

from duvedeza._core import NLExpr, _ExprTree  # noqa: E402
from duvedeza._nvx import NVX  # noqa: E402
from duvedeza._tensorkit import MLinExpr, MNLExpr, MVar  # noqa: E402
from mle_support import class_built  # noqa: E402

__all__ = ["nw"]

MEMBERS = [
    ("__init__", "method", "(self, nlearr)"),
    ("__repr__", "method", "(self)"),
    ("_coerce_to_exprtree_array", "staticmethod", "(value)"),
    ("_from_ndarray", "classmethod", "(cls, fromobj)"),
    ("_from_mvar", "classmethod", "(cls, fromobj)"),
    ("_from_mlinexpr", "classmethod", "(cls, fromobj)"),
    ("_from_mquadexpr", "classmethod", "(cls, fromobj)"),
    ("shape", "property", "(self)"),
    ("size", "property", "(self)"),
    ("ndim", "property", "(self)"),
    ("__getitem__", "method", "(self, obj)"),
    ("__setitem__", "method", "(self, obj, value)"),
    ("item", "method", "(self)"),
    ("_dispatch_unary_op", "method", "(self, func)"),
    ("_idispatch_unary_op", "method", "(self, func)"),
    ("_dispatch_binary_op", "method", "(self, other, func)"),
    ("_rdispatch_binary_op", "method", "(self, other, func)"),
    ("_idispatch_binary_op", "method", "(self, other, func)"),
] + [(n, "method", "(self, other)") for n in ("__eq__", "__ne__", "__le__", "__ge__")] + [
    ("__neg__", "method", "(self)"),
] + [(n, "method", "(self, other)") for n in (
    "__add__", "__radd__", "__iadd__", "__sub__", "__rsub__", "__isub__", "__mul__", "__rmul__", "__imul__",
    "__pow__", "__rpow__", "__ipow__", "__truediv__", "__rtruediv__", "__itruediv__")] + [
    ("_sum_terms", "staticmethod", "(terms)"),
    ("_multiply_term_sparse_right", "staticmethod", "(left_tree, right)"),
    ("_multiply_term_sparse_left", "staticmethod", "(left, right_tree)"),
    ("__matmul__", "method", "(self, other)"),
    ("__rmatmul__", "method", "(self, other)"),
    ("sum", "method", "(self, axis=None)"),
]


def test_class_block():
    assert MNLExpr.__module__ == "duvedeza._tensorkit" and MNLExpr.__qualname__ == "MNLExpr"
    assert MNLExpr.__bases__ == (object,) and type(MNLExpr) is type
    assert type(MNLExpr.__dict__["__array_priority__"]) is int and MNLExpr.__array_priority__ == 100
    names = [n for n in vars(MNLExpr) if n not in ("__module__", "__qualname__", "__doc__", "__dict__",
                                                   "__weakref__", "__hash__")]
    assert names == ["__array_priority__"] + [m[0] for m in MEMBERS]
    kinds = {"method": 0, "staticmethod": 0, "classmethod": 0, "property": 0}
    for name, kind, sig in MEMBERS:
        raw = MNLExpr.__dict__[name]
        got = {staticmethod: "staticmethod", classmethod: "classmethod", property: "property"}.get(type(raw), "method")
        assert got == kind, name
        kinds[kind] += 1
        fn = raw.fget if kind == "property" else getattr(raw, "__func__", raw)
        assert str(inspect.signature(fn)) == sig, name
        assert fn.__qualname__ == "MNLExpr." + name and fn.__module__ == "duvedeza._tensorkit"
        assert (fn.__doc__ is not None) == (name == "sum"), name
    assert kinds == {"method": 33, "staticmethod": 4, "classmethod": 4, "property": 3}


def test_docstrings():
    doc = MNLExpr.__doc__
    assert doc.startswith("\n    Matrix nonlinear expression handle, acting as an array of NLExpr objects.\n")
    assert doc.endswith("    documentation.\n    ") and "\n\n    Many concepts" in doc
    assert "NumPy's ndarray class.  For" in doc
    s = MNLExpr.sum.__doc__
    assert s.startswith("ROUTINE:\n          sum(axis=None)\n\n        PURPOSE:\n")
    assert "\n                Sum along the specified axis.  If set to None, summation takes\n" in s
    assert "          sum_all = expr.sum()        # Sum all terms in this MNLExpr\n" in s


def test_unhashable_and_no_length_or_iteration_protocol(nw):
    e = nw.w.nl
    with pytest.raises(TypeError):
        hash(e)
    with pytest.raises(TypeError):
        len(e)
    rows = list(e)  # the fallback through __getitem__
    assert [r.shape for r in rows] == [(3,), (3,)]
    assert rows[1]._nlearr[2] is e._nlearr[1, 2]
    assert list(nw.s.nl) == []


def test_constructor_adopts_its_argument(nw):
    a = nw.x.nl._nlearr
    e = MNLExpr(a)
    assert e._nlearr is a and vars(e) == {"_nlearr": a}
    z = MNLExpr(np.array(NLExpr._from_var(nw.v)))
    assert (z.shape, z.size, z.ndim) == ((), 1, 0)


def test_text_form(nw):
    text = repr(nw.x.nl)
    head, body = text.split("\n", 1)
    assert head == "<MNLExpr (3,)>"
    assert body == "array([ x[0],  x[1],  x[2]])"
    assert "dtype" not in repr(nw.w.nl ** 2) and repr(nw.w.nl).startswith("<MNLExpr (2, 3)>\n")
    assert repr(nw.s.nl).split("\n")[0] == "<MNLExpr ()>"
    # numpy's other print options stay as they were
    before = np.get_printoptions()
    repr(nw.w.nl)
    assert np.get_printoptions() == before


def test_text_form_restores_options_when_an_element_fails(nw):
    class Bad:
        def __str__(self):
            raise RuntimeError("no text")
    arr = np.empty(1, dtype=object)
    arr[0] = Bad()
    before = np.get_printoptions()
    with pytest.raises(RuntimeError, match="no text"):
        repr(MNLExpr(arr))
    assert np.get_printoptions() == before


# ---------------------------------------------------------------- tree arrays

@pytest.mark.parametrize("make", [
    lambda w: w.w,
    lambda w: 2 * w.x - w.y + 1,
    lambda w: 2 * w.w + 1,
    lambda w: np.arange(6.0).reshape(2, 3),
    lambda w: np.array([[1, 2, 3], [4, 5, 6]]),
    lambda w: np.array([[True, False, True]] * 2),
    lambda w: np.arange(6.0).reshape(2, 3).astype(object),
    lambda w: w.w.nl ** 3,
], ids=["mvar", "compact", "full", "float", "int", "bool", "object", "mnlexpr"])
def test_tree_array_values(nw, make):
    obj = make(nw)
    trees = MNLExpr._coerce_to_exprtree_array(obj)
    assert trees.dtype == object and trees.shape == np.shape(obj)
    assert all(type(t) is _ExprTree for t in trees.flat)
    np.testing.assert_allclose(trees_value(trees, nw.sol), nw.val(obj))


def test_tree_array_of_an_mnlexpr_holds_its_own_trees(nw):
    e = nw.w.nl + 1
    trees = MNLExpr._coerce_to_exprtree_array(e)
    assert all(t is c._root for t, c in zip(trees.flat, e._nlearr.flat))


def test_tree_array_of_numbers_is_constant_trees_of_floats():
    trees = MNLExpr._coerce_to_exprtree_array(np.array([1, 2]))
    assert [(t.opcode, t.children) for t in trees] == [(NVX.OPCODE_CONSTANT, (1.0,)), (NVX.OPCODE_CONSTANT, (2.0,))]
    assert all(type(t.children[0]) is float for t in trees)


def test_compact_operand_stays_compact(nw):
    e = 2 * nw.x + 1
    assert e._is_compact
    trees = MNLExpr._coerce_to_exprtree_array(e)
    assert e._is_compact
    np.testing.assert_allclose(trees_value(trees, nw.sol), nw.val(e))


@pytest.mark.parametrize("value, text", [(2.0, "2.0"), ([1, 2], "[1, 2]"), ("a", "a")])
def test_tree_array_refuses_other_kinds(value, text):
    with pytest.raises(TypeError, match=r"^Unsupported operand '" + re.escape(text) + "'$"):
        MNLExpr._coerce_to_exprtree_array(value)


def test_scalar_elements_are_not_array_like(nw):
    for value in (nw.v, 2 * nw.v, NLExpr._from_var(nw.v)):
        with pytest.raises(TypeError, match="Unsupported operand"):
            MNLExpr._coerce_to_exprtree_array(value)


@pytest.mark.parametrize("arr", [
    np.array([1 + 2j, 3.0]),
    np.array([1.0, np.complex128(2 + 0j)], dtype=object),
    np.array([1.0, 2j], dtype=object),
    np.array(["1.0", "2.0"]),
], ids=["complex", "object-numpy-complex", "object-complex", "strings"])
def test_complex_and_text_arrays_are_refused(arr):
    with pytest.raises(TypeError):
        MNLExpr._coerce_to_exprtree_array(arr)


def test_object_array_of_variables_is_not_taken_as_variables(nw):
    with pytest.raises(TypeError):
        MNLExpr._coerce_to_exprtree_array(nw.x._vararr.copy())


def test_empty_operands(nw, model):
    assert MNLExpr._coerce_to_exprtree_array(model.addMVar((0, 3))).shape == (0, 3)
    assert MNLExpr._from_mlinexpr(MLinExpr._zeros_full((0,))).shape == (0,)
    assert MNLExpr._coerce_to_exprtree_array(np.zeros((2, 0))).shape == (2, 0)


# ---------------------------------------------------------------- factories

@pytest.mark.parametrize("factory", ["_from_mvar", "_from_mlinexpr", "_from_mquadexpr"])
def test_factories_from_a_variable(nw, factory):
    e = getattr(MNLExpr, factory)(nw.w)
    assert type(e) is MNLExpr and e.shape == (2, 3)
    np.testing.assert_allclose(nl_value(e, nw.sol), nw.val(nw.w))
    assert all(c._root.opcode == NVX.OPCODE_VARIABLE for c in e._nlearr.flat)


@pytest.mark.parametrize("factory", ["_from_mlinexpr", "_from_mquadexpr"])
def test_linear_factories_take_every_array_like_kind(nw, factory):
    f = getattr(MNLExpr, factory)
    for obj in (3 * nw.x - 1, (3 * nw.x - 1)._to_full(), np.array([1.0, 2.0, 3.0])):
        np.testing.assert_allclose(nl_value(f(obj), nw.sol), nw.val(obj))
    e = nw.x.nl ** 3
    g = f(e)
    assert all(a is not b and a._root is b._root for a, b in zip(g._nlearr, e._nlearr))


def test_from_ndarray_keeps_numpy_conversion():
    e = MNLExpr._from_ndarray(np.array(3.0))
    assert e.shape == () and e._nlearr[()]._root.children == (3.0,)
    f = MNLExpr._from_ndarray([1.0, 2.0])
    assert f.shape == (2,) and [c._root.children for c in f._nlearr] == [(1.0,), (2.0,)]


def test_factories_through_a_subclass_give_the_subclass(nw):
    class Sub(MNLExpr):
        pass
    assert type(Sub._from_mvar(nw.x)) is Sub
    assert type(Sub._from_mlinexpr(nw.x + 1)) is Sub
    assert type(Sub._from_mquadexpr(nw.x)) is Sub
    assert type(Sub._from_ndarray(np.ones(2))) is Sub
    assert type(Sub._from_mvar(nw.x)[0]) is MNLExpr


def test_from_mvar_reads_only_vararr():
    with pytest.raises(AttributeError):
        MNLExpr._from_mvar(object())


@pytest.mark.skipif(not class_built("MQuadExpr"), reason="MQuadExpr is not built yet")
def test_quadratic_operands(nw):
    q = nw.x * nw.y + 2 * nw.x - 1
    for obj in (q, nw.z * nw.z + nw.z):
        trees = MNLExpr._coerce_to_exprtree_array(obj)
        np.testing.assert_allclose(trees_value(trees, nw.sol), nw.val(obj))
        np.testing.assert_allclose(nl_value(MNLExpr._from_mquadexpr(obj), nw.sol), nw.val(obj))


@pytest.mark.skipif(not class_built("MQuadExpr"), reason="MQuadExpr is not built yet")
def test_quadratic_cell_trees(nw):
    from duvedeza._tensorkit import MQuadExpr
    empty = MQuadExpr._zeros_full((2,))
    trees = MNLExpr._coerce_to_exprtree_array(empty)
    assert all(t.opcode == NVX.OPCODE_PLUS and t.children == () for t in trees)
    lin = empty + nw.x[:2]
    trees = MNLExpr._coerce_to_exprtree_array(lin)
    assert [t.opcode for t in trees] == [NVX.OPCODE_VARIABLE] * 2  # the one term, no sum node
    q = nw.z * nw.z
    assert q._is_compact
    trees = MNLExpr._coerce_to_exprtree_array(q)
    assert q._is_compact and trees.shape == (1,)
    np.testing.assert_allclose(trees_value(trees, nw.sol), nw.val(nw.z) ** 2)
