"""MLinExpr storage forms: constructor, form test, zeros, joining parts,
conversions, properties, item and text form; clearing, constants, copies,
element passes; sums and values."""
import inspect
import os
import sys

import numpy as np
import pytest
import scipy.sparse as sp

from duvedeza import NorvexError
from duvedeza._core import LinExpr
from duvedeza._tensorkit import MLinExpr, MVar

sys.path.insert(0, os.path.dirname(__file__))
from mle_support import (  # noqa: E402
    cells, compact_expr, form, keep_compact, parts_ok, sol, terms)

__all__ = ["form", "keep_compact", "sol"]


# ---------------------------------------------------------------- the class block

# Members bound by this class block so far, in binding order (the neighbours
# of later issues are left out).
MEMBERS = [
    ("__init__", "method", ["self", "wraponly", "matmulparts", "b"]),
    ("_is_compact", "property", None),
    ("_allows_compact", "staticmethod", ["shape"]),
    ("zeros", "classmethod", ["cls", "shape"]),
    ("_zeros_full", "classmethod", ["cls", "shape"]),
    ("_concat_matmulparts", "method", ["self"]),
    ("_extract_Axb", "method", ["self"]),
    ("_convert_to_full", "method", ["self"]),
    ("_to_full", "method", ["self"]),
    ("_from_compact_affine_expr", "classmethod", ["cls", "x_left", "A", "x_right", "b"]),
    ("_add_matmul_part", "method", ["self", "A", "x"]),
    ("_from_matmul_right", "classmethod", ["cls", "A", "x"]),
    ("_from_matmul_left", "classmethod", ["cls", "x", "A"]),
    ("_from_matmul_right_ndarray", "classmethod", ["cls", "A", "x"]),
    ("_from_matmul_right_spmatrix", "classmethod", ["cls", "A", "x"]),
    ("_from_matmul_left_ndarray", "classmethod", ["cls", "x", "A"]),
    ("_from_matmul_left_spmatrix", "classmethod", ["cls", "x", "A"]),
    ("_from_mvar", "classmethod", ["cls", "fromobj", "force_full"]),
    ("_from_mvar_compact", "classmethod", ["cls", "x"]),
    ("_from_mvar_full", "classmethod", ["cls", "fromobj"]),
    ("_from_var", "classmethod", ["cls", "fromobj"]),
    ("_from_linexpr", "classmethod", ["cls", "fromobj"]),
    ("_from_linexprs", "classmethod", ["cls", "les"]),
    ("__repr__", "method", ["self"]),
    ("ndim", "property", None),
    ("shape", "property", None),
    ("size", "property", None),
    ("_leading_adim", "property", None),
    ("item", "method", ["self"]),
    ("__getitem__", "method", ["self", "obj"]),
    ("__setitem__", "method", ["self", "obj", "value"]),
    ("_setitem_linexpr", "method", ["self", "obj", "value"]),
    ("_setitem_mlinexpr", "method", ["self", "obj", "value"]),
    ("_setitem_iaddable", "method", ["self", "obj", "value"]),
] + [(n, "method", ["self", "other"]) for n in (
    "__add__", "_add_compact_mlinexpr", "_add_compact_mlinexpr_compact", "_add_full_mlinexpr",
    "_add_full_ndarray", "__radd__", "__iadd__", "_iadd_compact_mlinexpr_compact",
    "_iadd_compact_var", "_iadd_compact_linexpr", "_iadd_compact_mlinexpr", "_iadd_full_scalar",
    "_iadd_full_ndarray", "_iadd_full_mlinexpr", "__sub__", "__rsub__", "__isub__", "__itruediv__",
    "__truediv__", "__rtruediv__",
    "__imul__")] + [
    ("_imul_compact_scalar", "method", ["self", "value"]),
    ("_imul_compact_ndarray", "method", ["self", "arr"]),
    ("_imul_compact_spmatrix", "method", ["self", "spmat"]),
    ("_imul_full_spmatrix", "method", ["self", "spmat"]),
    ("_imul_scalar", "method", ["self", "other"]),
    ("_imul_ndarray", "method", ["self", "other"]),
    ("__mul__", "method", ["self", "other"]),
    ("_mul_compact_ndarray", "method", ["self", "other"]),
    ("_mul_ndarray_numpy", "method", ["self", "other"]),
    ("_mul_full_mlinexpr_mvar", "method", ["self", "other"]),
    ("__rmul__", "method", ["self", "other"]),
    ("_split_lin_quad", "staticmethod", ["mixarr"]),
    ("__matmul__", "method", ["self", "other"]),
    ("_matmul_compact_spmatrix_or_ndarray", "method", ["self", "spmat"]),
    ("_matmul_full_spmatrix_or_ndarray", "method", ["self", "other"]),
    ("__rmatmul__", "method", ["self", "other"]),
    ("_rmatmul_compact_spmatrix_or_ndarray", "method", ["self", "spmat"]),
    ("_rmatmul_full_spmatrix_or_ndarray", "method", ["self", "other"]),
    ("__pos__", "method", ["self"]),
    ("__pow__", "method", ["self", "other"]),
    ("__rpow__", "method", ["self", "other"]),
    ("__neg__", "method", ["self"]),
    ("__le__", "method", ["self", "rhs"]),
    ("__ge__", "method", ["self", "rhs"]),
    ("__eq__", "method", ["self", "rhs"]),
    ("__ne__", "method", ["self", "rhs"]),
    ("clear", "method", ["self"]),
    ("_clear_compact", "method", ["self"]),
    ("_clear_full", "method", ["self"]),
    ("getConstant", "method", ["self"]),
    ("copy", "method", ["self"]),
    ("_copy_compact", "method", ["self"]),
    ("_copy_full", "method", ["self"]),
    ("_flatten", "method", ["self"]),
    ("_normalize", "method", ["self"]),
    ("sum", "method", ["self", "axis"]),
    ("getValue", "method", ["self"]),
]

DOCUMENTED = {"zeros", "item", "ndim", "shape", "size", "clear", "getConstant", "copy", "sum", "getValue"}


def test_class_block_binds_members_in_order_with_kinds_and_signatures():
    ns = MLinExpr.__dict__
    names = [n for n in ns if n in {m[0] for m in MEMBERS}]
    assert names == [m[0] for m in MEMBERS]
    keys = list(ns)
    assert keys.index("__array_priority__") < keys.index("_keep_compact") < keys.index("__init__")
    assert type(ns["__array_priority__"]) is int and ns["__array_priority__"] == 100
    assert type(ns["_keep_compact"]) is int and ns["_keep_compact"] == 1
    kinds = {"staticmethod": staticmethod, "classmethod": classmethod, "property": property}
    for name, kind, params in MEMBERS:
        obj = ns[name]
        if kind in kinds:
            assert isinstance(obj, kinds[kind]), name
            fn = obj.fget if kind == "property" else obj.__func__
        else:
            fn = obj
        assert fn.__name__ == name and fn.__qualname__ == "MLinExpr." + name
        assert fn.__module__ == "duvedeza._tensorkit"
        if params is not None:
            assert list(inspect.signature(fn).parameters) == params, name
        assert (fn.__doc__ is not None) == (name in DOCUMENTED), name


def test_defaults_docstrings_and_hash():
    sig = inspect.signature(MLinExpr.__init__)
    assert [p.default for p in sig.parameters.values()][1:] == [None, None, None]
    assert inspect.signature(MLinExpr._from_mvar).parameters["force_full"].default is False
    assert inspect.signature(MLinExpr.sum).parameters["axis"].default is None
    assert MLinExpr.ndim.__doc__ == "The number of dimensions of this expression"
    assert MLinExpr.shape.__doc__ == "The shape of the expression, as a tuple of ints"
    assert MLinExpr.size.__doc__ == "The number of elements in this expression"
    for name in ("zeros", "item", "clear", "getConstant", "copy", "sum", "getValue"):
        doc = getattr(MLinExpr, name).__doc__
        assert "ROUTINE:" in doc and "PURPOSE:" in doc and "EXAMPLE:" in doc, name
    assert "Reset this expression to all-zero." in MLinExpr.clear.__doc__
    assert "Create a copy of this expression." in MLinExpr.copy.__doc__
    assert "Sum the elements of this matrix linear expression." in MLinExpr.sum.__doc__
    assert "NOTES:" in MLinExpr.item.__doc__
    with pytest.raises(TypeError):
        hash(MLinExpr.zeros(2))
    with pytest.raises(AttributeError):
        MLinExpr.zeros(2).shape = (3,)


# ---------------------------------------------------------------- constructor and form

def test_constructor_adopts_without_copying(sol):
    arr = np.array([LinExpr(), LinExpr()], dtype=object)
    e = MLinExpr(arr)
    assert e._learr is arr and e._matmulparts is None and e._const is None
    assert not e._is_compact
    A = sp.csr_matrix(np.eye(3))
    parts = [(A, sol.x)]
    b = np.zeros(3)
    c = MLinExpr(matmulparts=parts, b=b)
    assert c._matmulparts is parts and c._const is b and c._learr is None
    assert c._is_compact and c._matmulparts[0][0] is A


@pytest.mark.parametrize("case", ["part_without_elements", "int_data", "x_shape", "not_csr", "no_b"])
def test_constructor_assertions(sol, case):
    A = sp.csr_matrix(np.eye(3))
    kwargs = {
        "part_without_elements": dict(matmulparts=[(A, sol.x)], b=np.zeros(0)),
        "int_data": dict(matmulparts=[(sp.csr_matrix(np.eye(3, dtype=np.int64)), sol.x)], b=np.zeros(3)),
        "x_shape": dict(matmulparts=[(A, sol.c)], b=np.zeros(3)),
        "not_csr": dict(matmulparts=[(sp.csc_matrix(np.eye(3)), sol.x)], b=np.zeros(3)),
        "no_b": dict(matmulparts=[]),
    }[case]
    with pytest.raises(AssertionError):
        MLinExpr(**kwargs)
    MLinExpr(matmulparts=[], b=np.zeros(0))  # no part: accepted


@pytest.mark.parametrize("part", [(1,), (1, 2, 3), 5])
def test_constructor_unpacks_parts_always(part):
    with pytest.raises((ValueError, TypeError)):
        MLinExpr(matmulparts=[part], b=np.zeros(1))


def test_constructor_checks_are_assertions_only(python):
    r = python("""
        import numpy as np, scipy.sparse as sp
        from duvedeza._core import LinExpr
        from duvedeza._tensorkit import MLinExpr
        e = MLinExpr(np.array([LinExpr()], dtype=object), b=np.zeros(2))
        assert e._const is None and not e._is_compact
        A = sp.csr_matrix(np.eye(2, dtype=np.int64))
        c = MLinExpr(matmulparts=[], b=np.zeros(0))
        try:
            MLinExpr(matmulparts=[(A,)], b=np.zeros(2))
        except ValueError as err:
            print("unpack", err)
    """, "-O")
    assert r.returncode == 0, r.stderr
    assert "unpack not enough values to unpack (expected 2, got 1)" in r.stdout


@pytest.mark.parametrize("shape,ok", [
    ((1, 5), True), ((5,), True), ((), True), ((0, 7), True), ((5, 1), True), ((1, 1), True),
    ((2, 2), False), ((1, 1, 1), False), ((2, 3), False),
])
def test_allows_compact(shape, ok):
    assert MLinExpr._allows_compact(shape) is ok
    assert MLinExpr._allows_compact(list(shape)) is ok


def test_allows_compact_refuses_an_int():
    with pytest.raises(TypeError):
        MLinExpr._allows_compact(3)


@pytest.mark.parametrize("shape,compact,norm", [
    (3, True, (3,)), ((), True, ()), (0, True, (0,)), ((1, 4), True, (1, 4)),
    ((2, 3), False, (2, 3)), ((1, 1, 1), False, (1, 1, 1)), ((0, 2, 2), False, (0, 2, 2)),
])
def test_zeros(shape, compact, norm):
    e = MLinExpr.zeros(shape)
    assert e._is_compact is compact and e.shape == norm
    if compact:
        assert e._matmulparts == [] and e._const.dtype == np.float64 and not e._const.any()
    else:
        les = cells(e)
        assert len({id(le) for le in les}) == len(les) == e.size
        assert all(terms(le) == (0.0, []) for le in les)


def test_zeros_follows_keep_compact(keep_compact):
    MLinExpr._keep_compact = 0
    assert not MLinExpr.zeros(3)._is_compact
    MLinExpr._keep_compact = True  # equal to 1
    assert MLinExpr.zeros(3)._is_compact


def test_zeros_of_a_subclass():
    class Sub(MLinExpr):
        pass
    assert type(Sub.zeros(3)) is Sub and type(Sub._zeros_full(3)) is Sub


def test_zeros_properties_and_text():
    e = MLinExpr.zeros(())
    assert (e.ndim, e.size, e._leading_adim, e.shape) == (0, 1, 1, ())
    assert repr(MLinExpr.zeros(3)).startswith("<MLinExpr (3,) >\n")
    assert repr(MLinExpr.zeros((2, 3))).startswith("<MLinExpr (2, 3)>\n")
    text = repr(MLinExpr.zeros(3))
    assert text.endswith(")") and "dtype" not in text
    assert "array([ 0.0,  0.0,  0.0])" in text


# ---------------------------------------------------------------- joining and conversion

def test_to_full_writes_rows_with_explicit_zeros(sol):
    data = np.array([1.0, 0.0, 2.0])
    A = sp.csr_matrix((data, np.array([0, 1, 2]), np.array([0, 3, 3])), shape=(2, 3))
    assert A.nnz == 3  # the zero is stored
    e = MLinExpr(matmulparts=[(A, sol.x)], b=np.array([5.0, 6.0]))
    f = e._to_full()
    first, second = cells(f)
    xs = list(sol.x._vararr)
    assert terms(first) == (5.0, [(1.0, xs[0]), (0.0, xs[1]), (2.0, xs[2])])
    assert terms(second) == (6.0, [])
    assert first.cont_ref is None and type(first.coeffs[0]) is float
    assert e._is_compact


def test_three_parts_join_on_read(sol):
    parts = [(sp.csr_matrix(np.eye(3) * k), sol.x) for k in (1.0, 2.0, 3.0)]
    e = MLinExpr(matmulparts=list(parts), b=np.zeros(3))
    assert repr(e).split("\n")[0] == "<MLinExpr (3,)   >"
    full = e._to_full()
    assert e._is_compact and len(e._matmulparts) == 1
    A, x = e._matmulparts[0]
    assert A.shape == (3, 9) and x.shape == (9,)
    np.testing.assert_array_equal(A.toarray(), np.hstack([np.eye(3) * k for k in (1, 2, 3)]))
    assert list(x._vararr) == list(sol.x._vararr) * 3
    assert repr(e).split("\n")[0] == "<MLinExpr (3,)  >"
    np.testing.assert_allclose(full.getValue(), 6 * sol.X(sol.x))


def test_concat_replaces_the_list_object(sol):
    parts = [(sp.csr_matrix(np.eye(3)), sol.x), (sp.csr_matrix(np.eye(3)), sol.x)]
    shared = parts
    e = MLinExpr(matmulparts=parts, b=np.zeros(3))
    e._concat_matmulparts()
    assert e._matmulparts is not shared and len(shared) == 2 and len(e._matmulparts) == 1
    one = e._matmulparts
    e._concat_matmulparts()
    assert e._matmulparts is one


def test_extract_axb(sol):
    e = MLinExpr.zeros(3)
    A, x, b = e._extract_Axb()
    assert A is None and x is None and b is e._const
    c, _ = compact_expr(sol)
    A, x, b = c._extract_Axb()
    assert A is c._matmulparts[0][0] and x is c._matmulparts[0][1] and b is c._const
    with pytest.raises(AssertionError):
        MLinExpr._zeros_full(2)._extract_Axb()


def test_convert_to_full(sol):
    e, val = compact_expr(sol)
    ident = id(e)
    e._convert_to_full()
    assert id(e) == ident and not e._is_compact and e.shape == (3,) and e.size == 3
    assert e._matmulparts is None and e._const is None
    np.testing.assert_allclose(e.getValue(), val)
    learr = e._learr
    e._convert_to_full()
    assert e._learr is learr


@pytest.mark.parametrize("shape", [(), (4,), (1, 4), (4, 1), (1, 1), (0,), (2, 0)])
def test_properties_in_both_forms(shape):
    e = MLinExpr.zeros(shape)
    f = MLinExpr._zeros_full(shape)
    for x in (e, f):
        assert x.shape == shape and x.ndim == len(shape) and x.size == int(np.prod(shape))
    assert e._leading_adim == e.size
    with pytest.raises(AttributeError):
        f._leading_adim


def test_item(sol):
    e = MLinExpr._from_compact_affine_expr(A=np.array([2.0]), x_right=sol.z, b=np.array(1.0))
    assert e.shape == ()
    le = e.item()
    assert isinstance(le, LinExpr)
    assert le.getValue() == pytest.approx(2 * sol.X(sol.z)[0] + 1)
    f = MLinExpr._zeros_full((1, 1))
    it = f.item()
    it.constant = 7.0
    assert f._learr[0, 0].constant == 0.0
    with pytest.raises(ValueError):
        MLinExpr.zeros(2).item()
    with pytest.raises(ValueError):
        MLinExpr._zeros_full(2).item()


def test_repr_of_full_elements(sol):
    e = MLinExpr._from_mvar(sol.x, force_full=True)
    text = repr(e)
    head, body = text.split("\n", 1)
    assert head == "<MLinExpr (3,)>"
    assert body.startswith("array([ ") and body.endswith(")")
    assert str(e._learr[0]) in body


# ---------------------------------------------------------------- clear, constants, copies

def test_clear_compact_keeps_the_constant_array(sol):
    e, _ = compact_expr(sol)
    const = e._const
    assert e.clear() is None
    assert e._is_compact and e._matmulparts == [] and e._const is const
    np.testing.assert_array_equal(const, [0.0, 0.0, 0.0])


def test_clear_full_changes_the_shared_cells(sol):
    e = MLinExpr._from_mvar(sol.w, force_full=True)
    learr = e._learr
    view = MLinExpr(learr[1:])
    objs = [id(le) for le in learr.flat]
    e.clear()
    assert e._learr is learr and [id(le) for le in learr.flat] == objs
    assert all(terms(le) == (0.0, []) for le in view._learr.flat)


def test_copy_compact(sol):
    e, val = compact_expr(sol)
    c = e.copy()
    assert len(e._matmulparts) == 1 and c._is_compact and len(c._matmulparts) == 1
    (A, x), (B, y) = e._matmulparts[0], c._matmulparts[0]
    assert A is not B and A.data is not B.data and (A != B).nnz == 0
    assert x is not y and y._vararr is x._vararr
    assert c._const is not e._const
    c *= 2.0
    c.clear()
    np.testing.assert_allclose(e.getValue(), val)
    np.testing.assert_array_equal(e._const, [1.0, 2.0, 3.0])


def test_copy_without_parts_and_form(keep_compact):
    e = MLinExpr._from_compact_affine_expr(b=np.array([1.0, 2.0]))
    c = e.copy()
    assert c._is_compact and c._matmulparts == [] and c._const is not e._const
    MLinExpr._keep_compact = 0
    d = e.copy()
    assert not d._is_compact and not e._is_compact  # the source went full too


def test_copy_reads_keep_compact_through_the_instance():
    e = MLinExpr.zeros(2)
    e._keep_compact = 0
    c = e.copy()
    assert not c._is_compact and not e._is_compact


def test_copy_full_is_independent(sol):
    e = MLinExpr._from_mvar(sol.w, force_full=True)
    e._learr[0, 0].constant = 4.0
    c = e.copy()
    assert c.shape == e.shape and not c._is_compact
    for a, b in zip(e._learr.flat, c._learr.flat):
        assert a is not b and terms(a) == terms(b)
    c.clear()
    assert e._learr[0, 0].constant == 4.0 and len(e._learr[1, 2].vars) == 1


def test_copy_folds_cont_ref(sol):
    le = LinExpr([1.0], [sol.v])
    le.cont_ref = LinExpr(2.5)
    e = MLinExpr(np.array([le, LinExpr()], dtype=object))
    c = e.copy()
    assert c._learr[0].cont_ref is None and c._learr[0].constant == 2.5
    assert le.cont_ref is not None  # the source keeps its layout


def test_copy_full_of_a_compact_expression(sol):
    e, val = compact_expr(sol)
    c = e._copy_full()
    assert not e._is_compact and not c._is_compact
    np.testing.assert_allclose(c.getValue(), val)


def test_get_constant(sol, form):
    A = np.arange(9.0).reshape(3, 3)
    b = np.array([1.0, -2.0, 0.5])
    e = MLinExpr._from_compact_affine_expr(A=A, x_right=sol.x, b=b)
    if not form:
        e._convert_to_full()
    k = e.getConstant()
    np.testing.assert_array_equal(k, b)
    assert k.dtype == np.float64 and k is not e._const
    assert e._is_compact == bool(form)
    z = MLinExpr._from_compact_affine_expr(A=np.ones(1), x_right=sol.z, b=np.array(3.0))
    if not form:
        z._convert_to_full()
    k0 = z.getConstant()
    assert isinstance(k0, np.ndarray) and k0.shape == () and k0 == 3.0


def test_flatten_and_normalize(sol):
    e, _ = compact_expr(sol)
    assert e._flatten() is None and e._normalize() is None
    assert e._is_compact and len(e._matmulparts) == 2
    v = sol.v
    le = LinExpr([1.0, 2.0, -3.0], [v, v, v])
    le.cont_ref = LinExpr([1.0], [v])
    f = MLinExpr(np.array([le], dtype=object))
    f._flatten()
    assert le.cont_ref is None and len(le.vars) == 4
    f._normalize()
    assert terms(le) == (0.0, [(1.0, v)])


def test_empty_full_expression():
    e = MLinExpr._zeros_full((0, 2, 2))
    c = e.copy()
    assert c.shape == (0, 2, 2)
    e._flatten()
    # Without elements these do nothing or give empty results.
    e.clear()
    e._normalize()
    const = e.getConstant()
    assert const.shape == (0, 2, 2) and const.dtype == np.float64
    v = e.getValue()
    assert v.shape == (0, 2, 2) and v.dtype == np.float64


def test_empty_compact_expression():
    e = MLinExpr.zeros(0)
    e.clear()
    assert e.copy().shape == (0,) and e.getConstant().shape == (0,)
    assert e.getValue().shape == (0,)


@pytest.mark.parametrize("cell", [1.5, "text", None])
def test_cells_of_another_type(cell):
    e = MLinExpr(np.array([LinExpr(), cell], dtype=object))
    for op in ("copy", "clear", "_normalize", "_flatten", "getConstant", "sum"):
        with pytest.raises((TypeError, AttributeError)) as info:
            getattr(e, op)()
        if cell is None:
            # as calling the element method on None
            assert info.type is AttributeError and "'NoneType' object has no attribute" in str(info.value)
        else:
            assert info.type is TypeError
            assert str(info.value) == "Cannot convert %s to LinExpr" % type(cell).__name__
    with pytest.raises((TypeError, AttributeError)):
        e *= 2.0


# ---------------------------------------------------------------- sums

def test_sum_of_a_compact_expression(sol):
    e, val = compact_expr(sol)
    s = e.sum()
    assert not e._is_compact and not s._is_compact and s.shape == ()
    le = s._learr.item()
    assert le.constant == 6.0 and len(le.vars) == 6
    np.testing.assert_allclose(s.getValue(), val.sum())


def test_sum_keeps_terms_in_order(sol):
    e = MLinExpr._from_mvar(sol.w, force_full=True)
    w = sol.w._vararr
    s0 = e.sum(axis=0)
    assert s0.shape == (3,)
    for j in range(3):
        assert terms(s0._learr[j]) == (0.0, [(1.0, w[0, j]), (1.0, w[1, j])])
    s1 = e.sum(axis=1)
    assert s1.shape == (2,) and [v for _, v in terms(s1._learr[1])[1]] == list(w[1])
    s = e.sum()
    assert s.shape == () and len(s._learr.item().vars) == 6
    np.testing.assert_allclose(s0.getValue(), sol.X(sol.w).sum(axis=0))
    np.testing.assert_allclose(s1.getValue(), sol.X(sol.w).sum(axis=1))


def test_sum_does_not_merge_repeats(sol):
    v = sol.v
    e = MLinExpr(np.array([LinExpr(1.0, v), LinExpr(1.0, v)], dtype=object))
    s = e.sum()
    assert terms(s._learr.item()) == (0.0, [(1.0, v), (1.0, v)])


def test_sum_flattens_the_source_cells(sol):
    le = LinExpr([1.0], [sol.v])
    le.cont_ref = LinExpr(2.0)
    e = MLinExpr(np.array([le, LinExpr(3.0)], dtype=object))
    s = e.sum()
    assert le.cont_ref is None
    assert s._learr.item().constant == 5.0


@pytest.mark.parametrize("compact", [True, False])
def test_sum_of_empty(compact):
    e = MLinExpr.zeros((0, 3)) if compact else MLinExpr._zeros_full((0, 3))
    s = e.sum(axis=0)
    assert s.shape == (3,) and all(terms(le) == (0.0, []) for le in s._learr.flat)
    t = MLinExpr.zeros((0, 3)).sum()
    assert t.shape == () and terms(t._learr.item()) == (0.0, [])


def test_sum_bad_axis(sol):
    e, _ = compact_expr(sol)
    with pytest.raises(NorvexError) as info:
        e.sum(axis=5)
    assert info.value.errno == -1
    assert info.value.message == "Invalid axis specifications: 5"
    assert isinstance(info.value.__context__, IndexError)
    assert not e._is_compact


@pytest.mark.parametrize("axis", [None, 0, 1, 2, -1, (0, 2)])
def test_sum_values_match_numpy(model, axis):
    x = model.addMVar((2, 3, 4))
    model.update()
    vals = np.arange(24.0) - 5
    model.loadSolution(list(vals))
    e = MLinExpr._from_mvar(x)
    s = e.sum(axis=axis)
    np.testing.assert_allclose(s.getValue(), vals.reshape(2, 3, 4).sum(axis=axis))


# ---------------------------------------------------------------- values

def test_get_value_in_both_forms(sol, form):
    A = np.array([[1.0, -2.0, 0.5], [0.0, 3.0, 1.0]])
    b = np.array([0.25, -1.0])
    e = MLinExpr._from_matmul_right(A, sol.x)
    assert e._is_compact == bool(form)
    got = e.getValue()
    assert got.dtype == np.float64 and got.shape == (2,)
    np.testing.assert_allclose(got, A @ sol.X(sol.x))
    c = MLinExpr._from_compact_affine_expr(A=A, x_right=sol.x, b=b)
    np.testing.assert_allclose(c.getValue(), A @ sol.X(sol.x) + b)
    np.testing.assert_allclose(c._to_full().getValue(), A @ sol.X(sol.x) + b)


def test_get_value_of_compact_shapes(sol):
    e = MLinExpr._from_compact_affine_expr(b=np.array(2.0))
    v = e.getValue()
    assert v.shape == () and v == 2.0 and v is not e._const
    e, val = compact_expr(sol)
    np.testing.assert_allclose(e.getValue(), val)
    assert len(e._matmulparts) == 1
    for mv in (sol.r, sol.c, sol.s):
        ex = MLinExpr._from_mvar(mv)
        assert ex._is_compact
        got = ex.getValue()
        assert got.shape == mv.shape
        np.testing.assert_allclose(got, sol.X(mv))


def test_get_value_without_a_solution(model):
    x = model.addMVar(2)
    model.update()
    e = MLinExpr._from_mvar(x)
    with pytest.raises(NorvexError):
        e.getValue()
    assert parts_ok(e)
