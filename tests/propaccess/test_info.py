"""_getattrinfo, _geterrormsg and _attrlist."""
import pytest

from duvedeza import NorvexError
from duvedeza import _propaccess as pa
from duvedeza._model import Env, Model

from pa_helpers import Holder

FREED = (0, "Model has already been freed")


# ---------------------------------------------------------------- _getattrinfo

@pytest.mark.parametrize(
    "name,info",
    [
        ("ModelName", (3, 0, 1)),
        ("NumVars", (1, 0, 0)),
        ("ObjCon", (2, 0, 1)),
        ("LB", (2, 1, 1)),
        ("VType", (0, 1, 1)),
        ("X", (2, 1, 0)),
        ("Sense", (0, 2, 1)),
        ("IISSOS", (1, 3, 0)),
        ("QCRHS", (2, 4, 1)),
        ("GenConstrType", (1, 5, 0)),
        ("NLConstrName", (3, 6, 1)),
    ],
)
def test_getattrinfo_reports_type_kind_settable(model, name, info):
    got = pa._getattrinfo(model, name)
    assert got == info
    assert type(got) is tuple
    assert [type(v) for v in got] == [int, int, int]  # never bool


@pytest.mark.parametrize(
    "obj_kind,word",
    [("model", "Model"), ("var", "Var"), ("constr", "Constr"), ("handle", "MVar")],
)
def test_getattrinfo_unknown_name_names_the_class(built, obj_kind, word):
    obj = {"model": built.m, "var": built.x, "constr": built.c0,
           "handle": Holder(built.m._cmodel)}[obj_kind]
    with pytest.raises(AttributeError) as err:
        pa._getattrinfo(obj, "Foo")
    assert str(err.value) == f"'duvedeza.{word}' object has no attribute 'Foo'"


def test_getattrinfo_reads_typename_only_on_failure(model):
    class NoWord:
        _cmodel = model._cmodel

    assert pa._getattrinfo(NoWord(), "UB") == (2, 1, 1)
    with pytest.raises(AttributeError, match="_typename"):
        pa._getattrinfo(NoWord(), "Foo")


def test_getattrinfo_name_goes_up_to_the_first_nul(model):
    assert pa._getattrinfo(model, "LB\0junk") == (2, 1, 1)


def test_getattrinfo_name_that_is_no_str(model):
    # _stringtobytes turns 5 into b"5"; the message is joined by string
    # concatenation, which a non-str name cannot take.
    with pytest.raises(TypeError):
        pa._getattrinfo(model, 5)


def test_getattrinfo_without_cmodel():
    class Bare:
        _typename = "Bare"

    with pytest.raises(AttributeError, match="_cmodel"):
        pa._getattrinfo(Bare(), "LB")


def test_getattrinfo_freed_model(model):
    handle = model._cmodel
    model.dispose()
    for obj in (Holder(handle), Holder(None)):
        with pytest.raises(NorvexError) as err:
            pa._getattrinfo(obj, "LB")
        assert err.value.args == FREED


def test_getattrinfo_uses_stringtobytes_of_the_module(model, monkeypatch):
    seen = []

    def to_bytes(s):
        seen.append(s)
        return bytearray(b"UB")

    monkeypatch.setattr(pa, "_stringtobytes", to_bytes)
    assert pa._getattrinfo(model, "anything") == (2, 1, 1)
    assert seen == ["anything"]
    monkeypatch.setattr(pa, "_stringtobytes", lambda s: "UB")
    with pytest.raises(TypeError):
        pa._getattrinfo(model, "UB")


# ---------------------------------------------------------------- _geterrormsg

def _fail_on(model):
    with pytest.raises(AttributeError):
        pa._getattr(model, "ObjVal", is_model=True)  # no solution loaded


def test_geterrormsg_of_model_after_a_failure(model):
    _fail_on(model)
    assert pa._geterrormsg(model) == "Unable to retrieve attribute 'ObjVal'"


def test_geterrormsg_prefers_the_model_over_the_environment(model):
    quiet_env = Env()
    _fail_on(model)

    class Both:
        _cmodel = model._cmodel
        _cenv = quiet_env._cenv

    class EnvOnly:
        _cenv = quiet_env._cenv

    assert pa._geterrormsg(Both()) == "Unable to retrieve attribute 'ObjVal'"
    assert pa._geterrormsg(EnvOnly()) == pa._geterrormsg(quiet_env)
    assert pa._geterrormsg(EnvOnly()) != "Unable to retrieve attribute 'ObjVal'"


def test_geterrormsg_of_an_environment_sees_its_models_failure():
    env = Env()
    m = Model("e", env=env)
    _fail_on(m)
    assert pa._geterrormsg(env) == "Unable to retrieve attribute 'ObjVal'"
    m.dispose()


def test_geterrormsg_of_neither_is_empty():
    assert pa._geterrormsg(object()) == ""


def test_geterrormsg_cmodel_lookup_errors(model):
    class Raises:
        @property
        def _cmodel(self):
            raise RuntimeError("boom")

        _cenv = None

    class RaisesAttributeError:
        @property
        def _cmodel(self):
            raise AttributeError("not here")

    with pytest.raises(RuntimeError, match="boom"):
        pa._geterrormsg(Raises())
    # An AttributeError means "no _cmodel": neither handle, so the empty text.
    assert pa._geterrormsg(RaisesAttributeError()) == ""


def test_geterrormsg_freed_handles(model):
    handle = model._cmodel
    model.dispose()
    with pytest.raises(NorvexError) as err:
        pa._geterrormsg(Holder(handle))
    assert err.value.args == FREED
    with pytest.raises(NorvexError):
        pa._geterrormsg(Holder(None))


# ---------------------------------------------------------------- _attrlist

ATTRS_BY_KIND = {
    0: ["ModelName", "NumVars", "NumConstrs", "NumQConstrs", "NumGenConstrs", "NumSOS",
        "NumNLConstrs", "ModelSense", "ObjCon", "ObjVal", "Status"],
    1: ["LB", "UB", "Obj", "VType", "VarName", "Start", "BranchPriority", "X", "RC"],
    2: ["RHS", "Sense", "ConstrName", "Lazy", "Pi", "Slack"],
    3: ["IISSOS"],
    4: ["QCRHS", "QCSense", "QCName", "QCPi", "QCSlack"],
    5: ["GenConstrName", "GenConstrType", "FuncPieces"],
    6: ["NLConstrName", "NLConstrNumNodes"],
}


@pytest.mark.parametrize("kind", sorted(ATTRS_BY_KIND))
def test_attrlist_in_library_order(model, kind):
    names = pa._attrlist(model._cmodel, kind)
    assert names == ATTRS_BY_KIND[kind]  # library order, not sorted
    assert all(type(n) is str for n in names)


@pytest.mark.parametrize("kind,expected", [(7, []), (-1, []), ("1", []), (1.0, ATTRS_BY_KIND[1]),
                                           (True, ATTRS_BY_KIND[1]), (None, [])])
def test_attrlist_compares_kind_by_equality(model, kind, expected):
    assert pa._attrlist(model._cmodel, kind) == expected


def test_attrlist_gives_a_new_list_each_time(model):
    a = pa._attrlist(model._cmodel, 3)
    a.append("x")
    assert pa._attrlist(model._cmodel, 3) == ["IISSOS"]


def test_attrlist_converts_names_with_module_global(model, monkeypatch):
    monkeypatch.setattr(pa, "_bytestostring", lambda b: b.decode().lower())
    assert pa._attrlist(model._cmodel, 2) == [n.lower() for n in ATTRS_BY_KIND[2]]


def test_attrlist_takes_the_handle_itself(model):
    with pytest.raises(TypeError):
        pa._attrlist(model, 1)  # the model object is no handle


def test_attrlist_freed_model(model):
    handle = model._cmodel
    model.dispose()
    with pytest.raises(NorvexError) as err:
        pa._attrlist(handle, 1)
    assert err.value.args == FREED
    with pytest.raises(NorvexError):
        pa._attrlist(None, 1)


def test_attrlist_model_freed_while_listing(model, monkeypatch):
    """The pointer is taken afresh for every library call."""
    handle = model._cmodel
    calls = []

    def convert(b):
        calls.append(b)
        if len(calls) == 2:
            model.dispose()
        return b.decode()

    monkeypatch.setattr(pa, "_bytestostring", convert)
    with pytest.raises(NorvexError) as err:
        pa._attrlist(handle, 0)
    assert err.value.args == FREED
    assert len(calls) == 2
