"""The MVar class as the load makes it: attributes, member kinds and order,
signatures and docstrings."""
import inspect

import pytest

from duvedeza._tensorkit import MVar

M, S, P = "method", "staticmethod", "property"
SECTIONED, ONE_LINE, NONE = "sectioned", "one line", None

# name, kind, signature (after self), docstring
MEMBERS = [
    ("__init__", M, "(arr)", NONE),
    ("__dir__", M, "()", NONE),
    ("__repr__", M, "()", NONE),
    ("copy", M, "()", SECTIONED),
    ("tolist", M, "()", SECTIONED),
    ("fromlist", S, "(varlist)", SECTIONED),
    ("fromvar", S, "(var)", SECTIONED),
    ("nl", P, "()", SECTIONED),
    ("transpose", M, "()", SECTIONED),
    ("T", P, "()", SECTIONED),
    ("reshape", M, "(*shape, order='C')", SECTIONED),
    ("__getitem__", M, "(obj)", NONE),
    ("item", M, "()", SECTIONED),
    ("_typename", P, "()", NONE),
    ("_typeenum", P, "()", NONE),
    ("__getattr__", M, "(name)", NONE),
    ("__setattr__", M, "(name, value)", NONE),
    ("__mul__", M, "(other)", NONE),
    ("__pow__", M, "(other)", NONE),
    ("__rpow__", M, "(other)", NONE),
    ("__matmul__", M, "(other)", NONE),
    ("__add__", M, "(other)", NONE),
    ("__radd__", M, "(other)", NONE),
    ("__sub__", M, "(other)", NONE),
    ("__rsub__", M, "(other)", NONE),
    ("__rmul__", M, "(other)", NONE),
    ("__rmatmul__", M, "(other)", NONE),
    ("__neg__", M, "()", NONE),
    ("__pos__", M, "()", NONE),
    ("__truediv__", M, "(other)", NONE),
    ("__rtruediv__", M, "(other)", NONE),
    ("_squeeze", M, "(axis=None)", NONE),
    ("_toexpr", M, "()", NONE),
    ("_idxarr", M, "()", NONE),
    ("sum", M, "(axis=None)", SECTIONED),
    ("diagonal", M, "(offset=0, axis1=0, axis2=1)", SECTIONED),
    ("_indexed_data", M, "(a, dtype)", NONE),
    ("getAttr", M, "(attrname)", SECTIONED),
    ("setAttr", M, "(attrname, value)", SECTIONED),
    ("prefetchAttr", M, "(attrname)", NONE),
    ("shape", P, "()", "The shape of the matrix variable, as a tuple of ints"),
    ("ndim", P, "()", "The number of dimensions of this matrix variable"),
    ("size", P, "()", "The number of elements in this matrix variable"),
    ("__le__", M, "(rhs)", NONE),
    ("__ge__", M, "(rhs)", NONE),
    ("__eq__", M, "(rhs)", NONE),
    ("__ne__", M, "(rhs)", NONE),
]


def _kind(obj):
    if isinstance(obj, staticmethod):
        return S, obj.__func__
    if isinstance(obj, classmethod):
        return "classmethod", obj.__func__
    if isinstance(obj, property):
        return P, obj.fget
    return M, obj


def test_class_object():
    assert type(MVar) is type
    assert MVar.__bases__ == (object,)
    assert MVar.__mro__ == (MVar, object)
    assert MVar.__module__ == "duvedeza._tensorkit"
    assert MVar.__qualname__ == MVar.__name__ == "MVar"
    assert "Var" in MVar.__doc__ and "addMVar" in MVar.__doc__ and "fromlist" in MVar.__doc__
    assert "numpy" in MVar.__doc__
    assert not hasattr(MVar, "__slots__")


def test_array_priority_is_the_int_100_bound_before_the_members():
    assert type(MVar.__dict__["__array_priority__"]) is int
    assert MVar.__array_priority__ == 100
    names = list(MVar.__dict__)
    assert names.index("__array_priority__") < names.index("__init__")


def test_members_in_binding_order():
    wanted = [name for name, *_ in MEMBERS]
    bound = [n for n in MVar.__dict__ if n in set(wanted)]
    assert bound == wanted


def test_member_counts():
    counts = {}
    for name, *_ in MEMBERS:
        kind, _ = _kind(MVar.__dict__[name])
        counts[kind] = counts.get(kind, 0) + 1
    assert counts == {M: 38, S: 2, P: 7}


@pytest.mark.parametrize("name,kind,signature,doc", MEMBERS, ids=[m[0] for m in MEMBERS])
def test_member(name, kind, signature, doc):
    got_kind, fn = _kind(MVar.__dict__[name])
    assert got_kind == kind
    assert fn.__name__ == name
    assert fn.__qualname__ == "MVar." + name
    assert fn.__module__ == "duvedeza._tensorkit"
    params = str(inspect.signature(fn))
    if kind == S:
        assert params == signature
    else:
        assert params == "(self" + (", " + signature[1:] if signature != "()" else ")")
    text = fn.__doc__
    if kind == P:
        assert MVar.__dict__[name].__doc__ == text
    if doc is None:
        assert text is None
    elif doc == SECTIONED:
        heading = "PROPERTY:" if kind == P else "ROUTINE:"
        assert text.startswith(heading + "\n")
        assert "\nPURPOSE:\n" in text and "\nEXAMPLE:\n" in text
    else:
        assert text == doc


def test_sectioned_docstrings_say_what_the_members_promise():
    assert "ARGUMENTS:" in MVar.fromlist.__doc__ and "[[x0, x1], [x2, x3]]" in MVar.fromlist.__doc__
    assert "-1" in MVar.reshape.__doc__ and "'F'" in MVar.reshape.__doc__ and "'C'" in MVar.reshape.__doc__
    assert "ValueError" in MVar.item.__doc__
    assert "one-dimensional" in MVar.transpose.__doc__
    doc = MVar.diagonal.__doc__
    assert "offset" in doc and "axis1" in doc and "axis2" in doc and "[:, ::-1].diagonal()" in doc
    assert "RETURN VALUE:" in MVar.getAttr.__doc__ and "NOTES:" in MVar.getAttr.__doc__
    assert "update()" in MVar.setAttr.__doc__ and "NOTES:" in MVar.setAttr.__doc__
    assert "MLinExpr" in MVar.sum.__doc__ and "axis=0" in MVar.sum.__doc__


def test_reshape_order_is_keyword_only():
    params = inspect.signature(MVar.reshape).parameters
    assert params["shape"].kind is inspect.Parameter.VAR_POSITIONAL
    assert params["order"].kind is inspect.Parameter.KEYWORD_ONLY
    assert MVar.reshape.__kwdefaults__ == {"order": "C"}


def test_defaults_are_the_table_constants():
    assert MVar.diagonal.__defaults__ == (0, 0, 1)
    assert all(type(d) is int for d in MVar.diagonal.__defaults__)
    assert MVar._squeeze.__defaults__ == (None,)
    assert MVar.__dict__["sum"].__defaults__ == (None,)


def test_staticmethods_read_through_class_and_instance_are_the_plain_function(x23):
    plain = MVar.__dict__["fromlist"].__func__
    assert MVar.fromlist is plain
    assert x23.fromlist is plain
    assert x23.fromvar is MVar.__dict__["fromvar"].__func__


def test_methods_bind_like_python_functions(x23):
    assert MVar.copy is MVar.__dict__["copy"]
    bound = x23.copy
    assert bound.__self__ is x23 and bound.__func__ is MVar.copy


def test_instances_are_unhashable(x23):
    assert MVar.__hash__ is None
    with pytest.raises(TypeError, match="unhashable type: 'MVar'"):
        hash(x23)


def test_no_inplace_operators_length_or_iteration():
    for name in ("__iadd__", "__isub__", "__imul__", "__itruediv__", "__len__", "__iter__", "__hash__"):
        assert MVar.__dict__.get(name) is None, name
