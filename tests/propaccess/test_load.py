"""Loading duvedeza._propaccess: bindings, imports, functions, guards."""
import inspect

import pytest

import duvedeza._exception as exception_mod
import duvedeza._nvx as nvx_mod
import duvedeza._util as util_mod
from duvedeza import _propaccess as pa

FUNCTIONS = [
    ("_geterrormsg", "(obj)"),
    ("_getattrinfo", "(obj, attrname)"),
    ("_getattr", "(obj, attrname, is_model=False)"),
    ("_gettypedattrlist", "(obj, attrname, attrtype, inputlist)"),
    ("_setattr", "(obj, attrname, newval, is_model=False)"),
    ("_settypedattrlist", "(obj, attrname, attrtype, indlist, newval)"),
    ("_prefetchattr", "(obj, attrname, is_model=False)"),
    ("_attrlist", "(cmodel, type)"),
]


@pytest.mark.parametrize("name,signature", FUNCTIONS)
def test_function_signature_and_identity(name, signature):
    fn = getattr(pa, name)
    assert str(inspect.signature(fn)) == signature
    assert fn.__name__ == name
    assert fn.__module__ == "duvedeza._propaccess"
    assert fn.__doc__ is None


def test_is_model_default_is_the_false_singleton():
    for name in ("_getattr", "_setattr", "_prefetchattr"):
        assert getattr(pa, name).__defaults__ == (False,)
        assert getattr(pa, name).__defaults__[0] is False


def test_module_namespace_order():
    """Imported globals first, then the eight functions in table order."""
    wanted = ["NorvexError", "NVX", "_bytestostring", "_isscalar", "_stringtobytes"]
    wanted += [name for name, _ in FUNCTIONS]
    names = [n for n in vars(pa) if not n.startswith("__")]
    assert names == wanted


def test_imported_globals_are_the_package_objects():
    assert pa.NorvexError is exception_mod.NorvexError
    assert pa.NVX is nvx_mod.NVX
    assert pa._bytestostring is util_mod._bytestostring
    assert pa._isscalar is util_mod._isscalar
    assert pa._stringtobytes is util_mod._stringtobytes


def test_every_parameter_by_keyword(model):
    assert pa._getattr(obj=model, attrname="ModelName", is_model=True) == "base"
    assert pa._getattrinfo(attrname="LB", obj=model) == (2, 1, 1)
    assert pa._attrlist(type=3, cmodel=model._cmodel) == ["IISSOS"]


def test_argument_errors_read_like_python():
    with pytest.raises(TypeError, match=r"_getattr\(\) takes at most 3 positional arguments \(4 given\)"):
        pa._getattr(1, 2, 3, 4)
    with pytest.raises(TypeError):
        pa._attrlist(None)


def test_import_loads_platform_modules_and_not_numpy(python):
    r = python("""
        import sys
        import duvedeza._propaccess
        need = ["duvedeza._exception", "duvedeza._util", "duvedeza._nvx"]
        print([m for m in need if m not in sys.modules])
        print(sorted(m for m in sys.modules if m.split(".")[0] in ("numpy", "scipy")))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:2] == ["[]", "[]"]


# Each row: code run before the import, the expected error type and text.
# A missing name is worded as compiled from-imports word it ("cannot import
# name %S"), so without quotes.
CAPSULE = """
import ctypes
new = ctypes.pythonapi.PyCapsule_New
new.restype = ctypes.py_object
new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
SIG = b"int (void)"  # capsules keep the name pointer: keep the bytes alive
"""
LOAD_FAILURES = [
    pytest.param(
        "del exc.__capi__['_get_env_errormsg_string']",
        "ImportError",
        "duvedeza._exception does not export expected C function _get_env_errormsg_string",
        id="env-text-missing",
    ),
    pytest.param(
        "del exc.__capi__['_get_model_errormsg_string']",
        "ImportError",
        "duvedeza._exception does not export expected C function _get_model_errormsg_string",
        id="model-text-missing",
    ),
    pytest.param(
        CAPSULE + "exc.__capi__['_get_model_errormsg_string'] = new(1, SIG, None)",
        "TypeError",
        "C function duvedeza._exception._get_model_errormsg_string has wrong signature "
        "(expected PyObject *(void *), got int (void))",
        id="model-text-signature",
    ),
    pytest.param(
        "del util.__capi__['_ptr']",
        "ImportError",
        "duvedeza._util does not export expected C function _ptr",
        id="ptr-missing",
    ),
    pytest.param(
        CAPSULE + "util.__capi__['_ptr'] = new(1, SIG, None)",
        "TypeError",
        "C function duvedeza._util._ptr has wrong signature (expected void *(PyObject *), got int (void))",
        id="ptr-signature",
    ),
    pytest.param(
        "del util.__capi__['_ptr']; del exc.__capi__['_get_env_errormsg_string']",
        "ImportError",
        "duvedeza._exception does not export expected C function _get_env_errormsg_string",
        id="exception-bound-before-util",
    ),
    pytest.param("del util.__capi__", "AttributeError", None, id="util-without-table"),
    pytest.param("del nvx.NVX", "ImportError", "cannot import name NVX", id="no-NVX"),
    pytest.param("del exc.NorvexError", "ImportError", "cannot import name NorvexError",
                 id="no-NorvexError"),
    pytest.param("del util._isscalar", "ImportError", "cannot import name _isscalar", id="no-_isscalar"),
    pytest.param(
        "del util._stringtobytes; del nvx.NVX",
        "ImportError",
        "cannot import name NVX",
        id="NVX-imported-before-util-names",
    ),
    pytest.param(
        "del util.__capi__['_ptr']; del nvx.NVX",
        "ImportError",
        "duvedeza._util does not export expected C function _ptr",
        id="bindings-before-imports",
    ),
]


@pytest.mark.parametrize("setup,error,text", LOAD_FAILURES)
def test_load_failure(import_after, setup, error, text):
    lines = import_after("duvedeza._propaccess", 'import duvedeza._exception as exc, duvedeza._util as util, duvedeza._nvx as nvx\n' + setup)
    assert lines[0] == error
    if text is not None:
        assert lines[1] == text
    assert lines[-1] == "False"


def test_failed_load_can_be_retried(python):
    r = python("""
        import duvedeza._util as util
        saved = util.__capi__.pop("_ptr")
        try:
            import duvedeza._propaccess
        except ImportError:
            pass
        util.__capi__["_ptr"] = saved
        import duvedeza._propaccess as pa
        print(pa._attrlist.__name__)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "_attrlist"


def test_second_import_gives_the_same_module():
    import importlib

    assert importlib.import_module("duvedeza._propaccess") is pa


