"""Loading duvedeza._tensorkit: bindings, imports in order, class blocks, guards."""
import importlib

import pytest

import duvedeza._core as core_mod
import duvedeza._exception as exception_mod
import duvedeza._nvx as nvx_mod
import duvedeza._propaccess as pa_mod
import duvedeza._tensorkit as tk
import duvedeza._util as util_mod

IMPORTS = [
    ("itertools", None),
    ("Iterable", "collections.abc"),
    ("_attrlist", pa_mod), ("_getattrinfo", pa_mod), ("_gettypedattrlist", pa_mod),
    ("_prefetchattr", pa_mod), ("_settypedattrlist", pa_mod),
    ("Constr", core_mod), ("GenConstr", core_mod), ("QConstr", core_mod), ("TempConstr", core_mod),
    ("Var", core_mod), ("GenExpr", core_mod), ("NLExpr", core_mod), ("NLConstr", core_mod),
    ("_ExprTree", core_mod),
    ("NorvexError", exception_mod),
    ("NVX", nvx_mod),
    ("_all_refs_match", util_mod), ("_axis_to_axeslist", util_mod), ("_broadcast_shapes", util_mod),
    ("_isscalar", util_mod), ("_isstr", util_mod), ("_matmul_shape", util_mod),
    ("_dense_matmul_kernel", util_mod), ("_sparse_right_matmul_kernel", util_mod),
    ("_sparse_left_matmul_kernel", util_mod),
]

# Classes and module functions in creation order; a build binds those it has.
MADE = ["MVar", "MLinExpr", "MQuadExpr", "MConstr", "MQConstr", "MGenConstr",
        "_copy_learr", "_copy_learr_qearr", "_apply_array_manipulation_routine", "vstack", "hstack",
        "concatenate", "MNLExpr", "MNLConstr"]


def test_globals_are_bound_in_load_order():
    names = [n for n in vars(tk) if not (n.startswith("__") and n.endswith("__"))]
    made = [n for n in MADE if n in vars(tk)]
    assert names == [n for n, _ in IMPORTS] + made
    assert "MVar" in made
    assert list(vars(tk))[-1] == "__test__"
    assert tk.__test__ == {} and type(tk.__test__) is dict


def test_imported_globals_are_the_outside_objects():
    import collections.abc
    import itertools

    assert tk.itertools is itertools
    assert tk.Iterable is collections.abc.Iterable
    for name, source in IMPORTS[2:]:
        assert getattr(tk, name) is getattr(source, name), name


def test_module_definition():
    assert tk.__name__ == "duvedeza._tensorkit"
    assert tk.__doc__ is None
    assert "__builtins__" in vars(tk)
    # Native bindings are the module's own, not attributes.
    assert not hasattr(tk, "LinExpr") and not hasattr(tk, "QuadExpr") and not hasattr(tk, "_ptr")


def test_second_import_gives_the_same_objects():
    again = importlib.import_module("duvedeza._tensorkit")
    assert again is tk
    from duvedeza._tensorkit import MVar

    assert MVar is tk.MVar


def test_load_imports_neither_numpy_nor_scipy(python):
    r = python("""
        import sys
        import duvedeza._tensorkit
        print(sorted(m for m in sys.modules if m.split(".")[0] in ("numpy", "scipy")))
        print("duvedeza._propaccess" in sys.modules)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["[]", "True"]


# Code run before the import, the expected error type and text. Fake types
# of another size: a class without slots is 16 bytes, each slot adds 8.
CAPSULE = """
import ctypes
new = ctypes.pythonapi.PyCapsule_New
new.restype = ctypes.py_object
new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
SIG = b"int (void)"  # capsules keep the name pointer: keep the bytes alive
"""
SMALL = "class Small:\n    __slots__ = ()\n"
LOAD_FAILURES = [
    pytest.param("del core.GenExpr", "ImportError", "cannot import name GenExpr", id="no-GenExpr"),
    pytest.param("del core._ExprTree", "ImportError", "cannot import name _ExprTree", id="no-_ExprTree"),
    pytest.param("del util.__capi__['_ptr']", "ImportError",
                 "duvedeza._util does not export expected C function _ptr", id="ptr-missing"),
    pytest.param(CAPSULE + "util.__capi__['_ptr'] = new(1, SIG, None)", "TypeError",
                 "C function duvedeza._util._ptr has wrong signature (expected void *(PyObject *), got int (void))",
                 id="ptr-signature"),
    pytest.param("del util.__capi__", "AttributeError", None, id="util-without-table"),
    pytest.param(SMALL + "core.LinExpr = Small", "ValueError",
                 "duvedeza._core.LinExpr size changed, may indicate binary incompatibility. "
                 "Expected 48 from C header, got 16 from PyObject", id="LinExpr-smaller"),
    pytest.param(SMALL + "core.QuadExpr = Small", "ValueError",
                 "duvedeza._core.QuadExpr size changed, may indicate binary incompatibility. "
                 "Expected 56 from C header, got 16 from PyObject", id="QuadExpr-smaller"),
    pytest.param("core.QuadExpr = 5", "TypeError", "duvedeza._core.QuadExpr is not a type object",
                 id="QuadExpr-no-type"),
    pytest.param("import duvedeza._propaccess as pa; del pa._prefetchattr", "ImportError",
                 "cannot import name _prefetchattr", id="no-_prefetchattr"),
    pytest.param("del util._sparse_left_matmul_kernel", "ImportError",
                 "cannot import name _sparse_left_matmul_kernel", id="no-last-util-name"),
    pytest.param("del exc.NorvexError", "ImportError", "cannot import name NorvexError", id="no-NorvexError"),
    # Order: the first failing step wins.
    pytest.param(SMALL + "core.LinExpr = Small; del util.__capi__['_ptr']", "ValueError", None,
                 id="LinExpr-before-ptr"),
    pytest.param("del util.__capi__['_ptr']; del core.GenExpr", "ImportError",
                 "duvedeza._util does not export expected C function _ptr", id="bindings-before-imports"),
    pytest.param("import duvedeza._propaccess as pa; del pa._attrlist; del core.Constr", "ImportError",
                 "cannot import name _attrlist", id="propaccess-before-core"),
    pytest.param("del core.Var; del core.GenExpr", "ImportError", "cannot import name Var",
                 id="Var-before-GenExpr"),
    pytest.param("del nvx.NVX; del util._isscalar", "ImportError", "cannot import name NVX",
                 id="NVX-before-util"),
]


@pytest.mark.parametrize("setup,error,text", LOAD_FAILURES)
def test_load_failure(import_after, setup, error, text):
    lines = import_after("duvedeza._tensorkit", 'import duvedeza._core as core, duvedeza._util as util, duvedeza._nvx as nvx\nimport duvedeza._exception as exc\n' + setup)
    assert lines[0] == error
    if text is not None:
        assert lines[1] == text
    assert lines[-1] == "False"


LARGER = """
import warnings
import duvedeza._core as core
class Big:
    __slots__ = tuple("abcdefgh")  # 16 + 8 * 8 = 80 bytes
core.LinExpr = Big
"""


def test_larger_type_only_warns(python):
    r = python(LARGER + """
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import duvedeza._tensorkit as tk
print([(w.category.__name__, str(w.message)) for w in caught])
print(tk.MVar.__name__)
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "[('RuntimeWarning', 'duvedeza._core.LinExpr size changed, may indicate binary incompatibility. "
        "Expected 48 from C header, got 80 from PyObject')]",
        "MVar",
    ]


def test_larger_type_fails_when_warnings_are_errors(python):
    r = python(LARGER + """
import sys
warnings.simplefilter("error")
try:
    import duvedeza._tensorkit
except RuntimeWarning as e:
    print("RuntimeWarning", "Expected 48 from C header, got 80" in str(e))
print("duvedeza._tensorkit" in sys.modules)
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["RuntimeWarning True", "False"]


def test_failed_load_keeps_loaded_modules_and_can_be_retried(python):
    r = python("""
        import sys
        import duvedeza._core as core
        saved = core.GenExpr
        del core.GenExpr
        try:
            import duvedeza._tensorkit
        except ImportError as e:
            print(e)
        print("duvedeza._propaccess" in sys.modules, "duvedeza._tensorkit" in sys.modules)
        core.GenExpr = saved
        import duvedeza._tensorkit as tk
        print(tk.GenExpr is saved, tk.MVar.__name__)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["cannot import name GenExpr", "True False", "True MVar"]


def test_globals_are_looked_up_at_call_time(monkeypatch, x23):
    """A global replaced at run time takes effect at the next call."""
    class Other(tk.MVar):
        pass

    monkeypatch.setattr(tk, "MVar", Other)
    assert type(x23.T) is Other
    monkeypatch.undo()
    assert type(x23.T) is tk.MVar
