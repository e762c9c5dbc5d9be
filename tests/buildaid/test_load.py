"""Loading duvedeza._buildaid: namespace order, function objects, bindings
and the failures of each load step."""
import collections.abc
import dis
import functools
import inspect
import itertools
import operator

import pytest

import duvedeza._buildaid as ba
import duvedeza._core as core
import duvedeza._nvx as nvx
import duvedeza._tensorkit as tk
import duvedeza._util as util

IMPORTED = ["dis", "functools", "itertools", "operator", "Iterable",
            "Constr", "NorvexError", "QConstr", "Var", "SOS", "GenConstr", "NLExpr", "_isscalar", "tupledict",
            "NVX", "MConstr", "MLinExpr", "MQConstr", "MQuadExpr", "MVar", "MGenConstr", "MNLExpr", "_isstr"]

FUNCTIONS = [
    ("_simpleexpr", "(arg)"),
    ("_extract_varlike_cindex", "(source, model=None)"),
    ("_extract_constrlike_cindex", "(source, model=None)"),
    ("_extract_qconstrlike_cindex", "(source, model=None)"),
    ("_extract_genconstrlike_cindex", "(source, model=None)"),
    ("_extract_soslike_cindex", "(source, model=None)"),
    ("_convert_mle_to_predvar_predval", "(mle)"),
    ("_indexname", "(name, index)"),
    ("simplify_tuple", "(tup)"),
    ("_instruction_argvals", "(c)"),
    ("_genexpr_key", "(x)"),
    ("_nd_indexed_names", "(prefix, shape)"),
    ("_map_coldata_to_vars", "(coldata, v, dtype=None)"),
    ("_listify", None),
    ("_wheres_bitvector", "(wheres)"),
    ("_coerce_into_nlexpr", "(nle)"),
    ("_unpack_minus", "(nle)"),
    ("_quadexpr_to_qarrays", "(cmodel, quadexpr)"),
]


def test_namespace_order():
    names = [n for n in vars(ba) if not (n.startswith("__") and n.endswith("__"))]
    assert names == IMPORTED + [n for n, _ in FUNCTIONS]


def test_imported_names_are_the_outside_objects():
    modules = {"dis": dis, "functools": functools, "itertools": itertools, "operator": operator}
    for name, mod in modules.items():
        assert getattr(ba, name) is mod
    assert ba.Iterable is collections.abc.Iterable
    for name in IMPORTED[5:14]:
        assert getattr(ba, name) is getattr(core, name), name
    assert ba.NVX is nvx.NVX
    for name in IMPORTED[15:22]:
        assert getattr(ba, name) is getattr(tk, name), name
    assert ba._isstr is util._isstr


def test_module_docstring_and_native_bindings():
    assert ba.__doc__ == ("\nUtility functions that are *only* used by the Model class.\n"
                          "Free to depend on norvexpy classes.\n")
    for name in ("LinExpr", "QuadExpr"):
        with pytest.raises(AttributeError):
            getattr(ba, name)


@pytest.mark.parametrize("name,signature", [f for f in FUNCTIONS if f[1]])
def test_function_objects(name, signature):
    fn = getattr(ba, name)
    assert str(inspect.signature(fn)) == signature
    assert (fn.__name__, fn.__qualname__, fn.__module__, fn.__doc__) == (name, name, "duvedeza._buildaid", None)
    assert fn.__defaults__ == ((None,) if "=None" in signature else None)


def test_functions_bind_as_methods():
    class Holder:
        simplify = ba.simplify_tuple

    # Bound: the instance becomes `tup`.
    with pytest.raises(TypeError):
        Holder().simplify()
    assert Holder.simplify((4,)) == 4


def test_keywords_and_argument_errors(m):
    v = m.addVar()
    m.update()
    assert ba._extract_varlike_cindex(source=v, model=m) == ba._extract_varlike_cindex(v, m) == 0
    with pytest.raises(TypeError, match=r"takes at most 2 positional arguments \(3 given\)"):
        ba._extract_varlike_cindex(v, m, 1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'mdl'"):
        ba._extract_varlike_cindex(v, mdl=m)


def test_listify_class():
    cls = ba._listify
    assert type(cls) is type and cls.__bases__ == (object,)
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == ("duvedeza._buildaid", "_listify", None)
    assert [k for k in vars(cls) if not k.startswith("__")] == ["flatten", "listify"]
    assert list(vars(cls)).index("__init__") < list(vars(cls)).index("flatten")
    for meth in ("__init__", "flatten", "listify"):
        f = vars(cls)[meth]
        assert f.__qualname__ == "_listify." + meth and f.__defaults__ is None
    assert str(inspect.signature(cls.__init__)) == "(self, *indexes, **kwargs)"
    inst = cls(3)
    assert inst.listify.__self__ is inst
    assert list(vars(inst)) == ["index", "kwargs", "len"]


def test_load_imports_neither_numpy_nor_scipy(python):
    r = python("""
        import sys
        import duvedeza._buildaid
        print(sorted(m for m in sys.modules if m.split(".")[0] in ("numpy", "scipy")))
        print([m for m in ("duvedeza._tensorkit", "duvedeza._propaccess") if m in sys.modules])
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["[]", "['duvedeza._tensorkit', 'duvedeza._propaccess']"]


SMALL = "class Small:\n    __slots__ = ()\n"
LOAD_FAILURES = [
    pytest.param(SMALL + "core.LinExpr = Small", "ValueError",
                 "duvedeza._core.LinExpr size changed, may indicate binary incompatibility. "
                 "Expected 48 from C header, got 16 from PyObject", id="LinExpr-smaller"),
    pytest.param("core.QuadExpr = 5", "TypeError", "duvedeza._core.QuadExpr is not a type object",
                 id="QuadExpr-no-type"),
    pytest.param("del core.LinExpr", "AttributeError", None, id="no-LinExpr"),
    pytest.param("del core.tupledict", "ImportError", "cannot import name tupledict", id="no-tupledict"),
    pytest.param("del core.SOS; del core.tupledict", "ImportError", "cannot import name SOS", id="SOS-first"),
    pytest.param("del nvx.NVX", "ImportError", "cannot import name NVX", id="no-NVX"),
    pytest.param("import duvedeza._tensorkit as tk; del tk.MNLExpr", "ImportError",
                 "cannot import name MNLExpr", id="no-MNLExpr"),
    pytest.param("import duvedeza._tensorkit as tk; del tk.MQConstr; del util._isstr", "ImportError",
                 "cannot import name MQConstr", id="tensorkit-before-util"),
    pytest.param("del util._isstr", "ImportError", "cannot import name _isstr", id="no-_isstr"),
    pytest.param("del core.Var; core.LinExpr = 5", "TypeError", None, id="bindings-before-imports"),
]


@pytest.mark.parametrize("setup,error,text", LOAD_FAILURES)
def test_load_failure(import_after, setup, error, text):
    lines = import_after("duvedeza._buildaid",
                         "import duvedeza._core as core, duvedeza._util as util, duvedeza._nvx as nvx\n" + setup)
    assert lines[0] == error
    if text is not None:
        assert lines[1] == text
    assert lines[-1] == "False"


def test_larger_type_warns_and_a_failed_load_can_be_retried(python):
    r = python("""
        import sys, warnings
        import duvedeza._core as core
        import duvedeza._tensorkit  # its own binding would warn as well
        saved = core.tupledict
        del core.tupledict
        try:
            import duvedeza._buildaid
        except ImportError as e:
            print(e)
        core.tupledict = saved
        class Big:
            __slots__ = tuple("abcdefgh")
        real = core.QuadExpr
        core.QuadExpr = Big
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import duvedeza._buildaid as ba
        print([(w.category.__name__, str(w.message)) for w in caught])
        print(ba.tupledict is saved, ba._listify.__name__)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "cannot import name tupledict",
        "[('RuntimeWarning', 'duvedeza._core.QuadExpr size changed, may indicate binary incompatibility. "
        "Expected 56 from C header, got 80 from PyObject')]",
        "True _listify",
    ]


def test_functions_look_globals_up_at_call_time(monkeypatch):
    monkeypatch.setattr(ba, "simplify_tuple", lambda t: ("replaced", t))
    g = (i + j for i in range(2) for j in range(2))
    key = ba._genexpr_key(g)
    next(g)
    assert key() == ("replaced", (0, 0))


def test_keyword_arguments_collected_by_the_kit():
    # **kwargs: every keyword that names no parameter lands in a new dict.
    a = ba._listify(2, coeffs=1, index=5)
    b = ba._listify(2, coeffs=1, index=5)
    assert a.kwargs == {"coeffs": 1, "index": 5} and a.kwargs is not b.kwargs
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'self'"):
        ba._listify.__init__(a, self=1)
    with pytest.raises(TypeError, match="__init__\\(\\) takes at least 1 positional argument \\(0 given\\)"):
        ba._listify.__init__()
