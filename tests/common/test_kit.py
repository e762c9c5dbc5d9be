"""The runtime kit seen from Python: function objects, argument errors and the
module guards, exercised through the real modules."""
import inspect

import pytest

import duvedeza
from duvedeza import _exception, _util

MODULES = ["_nvx", "_exception", "_util", "_core", "_model", "_propaccess", "_tensorkit", "_buildaid"]


class TestFunctionObjects:
    def test_signature_names_kinds_and_defaults(self):
        sig = inspect.signature(duvedeza.NorvexError.__init__)
        assert list(sig.parameters) == ["self", "errno", "message"]
        assert sig.parameters["message"].default == ""
        assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())

    def test_bound_method_drops_self(self):
        err = duvedeza.NorvexError(1, "x")
        assert list(inspect.signature(err.__init__).parameters) == ["errno", "message"]

    def test_binds_like_a_python_function(self):
        f = duvedeza.NorvexError.__dict__["__init__"]
        assert f.__get__(None, duvedeza.NorvexError) is f
        err = duvedeza.NorvexError(1, "x")
        bound = f.__get__(err, duvedeza.NorvexError)
        assert bound.__self__ is err and bound.__func__ is f
        bound(7, "seven")
        assert (err.errno, err.message, err.args) == (7, "seven", (7, "seven"))

    def test_introspection_attributes(self):
        f = _util._isscalar
        assert (f.__name__, f.__qualname__, f.__module__) == ("_isscalar", "_isscalar", "duvedeza._util")
        assert f.__defaults__ is None and f.__kwdefaults__ is None
        init = duvedeza.NorvexError.__init__
        assert init.__qualname__ == "NorvexError.__init__"
        assert init.__defaults__ == ("",)
        f.custom = 1
        assert f.__dict__["custom"] == 1
        del f.custom

    def test_keyword_arguments(self):
        assert _util._isscalar(x=1.5) is True
        err = duvedeza.NorvexError(message="m", errno=3)
        assert (err.errno, err.message) == (3, "m")

    @pytest.mark.parametrize("call, text", [
        (lambda: _util._isscalar(), "_isscalar() takes exactly 1 positional argument (0 given)"),
        (lambda: _util._isscalar(1, 2), "_isscalar() takes exactly 1 positional argument (2 given)"),
        (lambda: _util._isscalar(y=1), "_isscalar() got an unexpected keyword argument 'y'"),
        (lambda: _util._isscalar(1, x=1), "_isscalar() got multiple values for keyword argument 'x'"),
        (lambda: duvedeza.NorvexError.__init__(), "__init__() takes at least 2 positional arguments (0 given)"),
        (lambda: duvedeza.NorvexError.__init__(1, 2, 3, 4), "__init__() takes at most 3 positional arguments (4 given)"),
    ])
    def test_argument_errors_read_the_same_everywhere(self, call, text):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == text

    def test_classes_are_ordinary_heap_classes(self):
        cls = duvedeza.NorvexError
        assert type(cls) is type
        assert cls.__module__ == "duvedeza._exception"
        assert issubclass(cls, Exception)


class TestCapsuleTables:
    def test_exported_functions_carry_their_signature_text(self):
        import ctypes
        name = ctypes.pythonapi.PyCapsule_GetName
        name.restype = ctypes.c_char_p
        name.argtypes = [ctypes.py_object]
        assert name(_util.__capi__["_ptr"]) == b"void *(PyObject *)"
        assert name(_exception.__capi__["_get_model_errormsg_string"]) == b"PyObject *(void *)"
        assert name(_exception.__capi__["_get_env_errormsg_string"]) == b"PyObject *(void *)"


@pytest.mark.parametrize("mod", MODULES)
def test_second_interpreter_is_refused(python, mod):
    r = python(f"""
        import duvedeza.{mod}
        import _xxsubinterpreters as si
        interp = si.create(isolated=False)
        try:
            si.run_string(interp, "import duvedeza.{mod}")
        except Exception as e:
            print(e)
    """)
    assert r.returncode == 0, r.stderr
    assert ("ImportError'>: Interpreter change detected - this module can only be loaded "
            "into one interpreter per process.") in r.stdout


@pytest.mark.parametrize("mod", MODULES)
def test_reinitialisation_is_refused_and_reimport_gives_same_module(python, mod):
    r = python(f"""
        import ctypes, importlib, importlib.util, sys, types
        import duvedeza.{mod} as first
        assert importlib.import_module("duvedeza.{mod}") is first
        importlib.reload(first)  # the same module object again: nothing happens
        spec = importlib.util.find_spec("duvedeza.{mod}")
        assert importlib.util.module_from_spec(spec) is first
        del sys.modules["duvedeza.{mod}"]
        assert importlib.import_module("duvedeza.{mod}") is first
        # Running the initialisation on another module object is refused.
        api = ctypes.pythonapi
        api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_GetDef.argtypes = [ctypes.py_object]
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        other = types.ModuleType("other")
        try:
            api.PyModule_ExecDef(other, api.PyModule_GetDef(first))
        except RuntimeError as e:
            print(e)
        # Nothing was made on the other module, and the first one stays registered.
        print([k for k in vars(other) if not k.startswith("__")], sys.modules["duvedeza.{mod}"] is first)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        f"Module '{mod}' has already been imported. Re-initialisation is not supported.",
        "[] True",
    ]


def test_failed_load_can_be_retried(python):
    # The failing step leaves nothing behind: a later import runs the load anew.
    r = python("""
        import duvedeza._util as u, sys
        saved = u.__capi__.pop("_ptr")
        try:
            import duvedeza._propaccess
        except ImportError as e:
            print(e)
        u.__capi__["_ptr"] = saved
        sys.modules.pop("duvedeza._propaccess", None)
        import duvedeza._propaccess as p
        print(callable(p._getattr))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["duvedeza._util does not export expected C function _ptr", "True"]


def test_assertion_flag_is_read_at_load(python):
    for flags, expected in (((), "True"), (("-O",), "False")):
        r = python("import duvedeza; print(__debug__)", *flags)
        assert r.stdout.strip() == expected
