"""_getattr, _setattr and _prefetchattr: one attribute of a model or element."""
import math

import numpy as np
import pytest

from duvedeza import NVX, NorvexError
from duvedeza import _propaccess as pa

from pa_helpers import FakeElement, Holder, same_float

FREED = (0, "Model has already been freed")
INF = math.inf


# ---------------------------------------------------------------- main paths

@pytest.mark.parametrize(
    "name,value",
    [("ModelName", "base"), ("NumVars", 3), ("NumConstrs", 2), ("NumQConstrs", 1), ("NumSOS", 1),
     ("ModelSense", 1), ("ObjCon", 0.0), ("Status", 1)],
)
def test_model_read(model, name, value):
    got = pa._getattr(model, name, True)
    assert got == value and type(got) is type(value)


@pytest.mark.parametrize(
    "elem,name,value",
    [("x", "LB", 0.0), ("x", "UB", 10.0), ("y", "Obj", 2.0), ("y", "VType", "I"), ("z", "VarName", "z"),
     ("x", "BranchPriority", 0), ("c0", "RHS", 4.0), ("c0", "Sense", "<"), ("c1", "Sense", ">"),
     ("c1", "ConstrName", "c1"), ("c0", "Lazy", 0), ("q0", "QCRHS", 9.0), ("q0", "QCName", "q0"),
     ("sos", "IISSOS", 0)],
)
def test_element_read(built, elem, name, value):
    got = pa._getattr(getattr(built, elem), name)
    assert got == value and type(got) is type(value)


@pytest.mark.parametrize(
    "name,value",
    [("LB", -3.5), ("UB", 7.25), ("Obj", -1.0), ("VType", "B"), ("VarName", "renamed"),
     ("Start", 1.5), ("BranchPriority", -2**31), ("BranchPriority", 2**31 - 1)],
)
def test_element_write_then_read(var, name, value):
    assert pa._setattr(var, name, value) is None
    assert pa._getattr(var, name) == value


@pytest.mark.parametrize(
    "name,value", [("ModelName", "other"), ("ModelSense", -1), ("ObjCon", 12.5)]
)
def test_model_write_then_read(model, name, value):
    assert pa._setattr(model, name, value, is_model=True) is None
    assert pa._getattr(model, name, is_model=True) == value


def test_elements_route_attributes_here(built):
    built.x.LB = 2
    assert built.x.LB == 2.0
    built.c0.Sense = "="
    assert pa._getattr(built.c0, "Sense") == "="


@pytest.mark.parametrize("flag,mode", [(1, "model"), ("yes", "model"), (0, "element"), ("", "element"),
                                      (None, "element")])
def test_is_model_by_truth_value(model, flag, mode):
    if mode == "model":
        assert pa._getattr(model, "NumVars", flag) == 3
    else:  # element mode wants __cindex__, which a model lacks
        with pytest.raises(AttributeError, match="__cindex__"):
            pa._getattr(model, "NumVars", flag)


def test_solution_values_after_loading(built):
    with pytest.raises(AttributeError) as err:
        pa._getattr(built.x, "X")
    assert str(err.value) == "Unable to retrieve attribute 'X'" == pa._geterrormsg(built.x)
    built.m.loadSolution([1.0, 2.0, 3.0])
    assert pa._getattr(built.y, "X") == 2.0
    assert pa._getattr(built.m, "ObjVal", True) == 1.0 + 4.0


# ---------------------------------------------------------------- characters

def test_char_write_of_byte_e9_is_refused(var):
    # the library takes only the variable types it knows
    with pytest.raises(AttributeError, match=r"^Invalid variable type '\\xe9'$"):
        pa._setattr(var, "VType", chr(233))
    assert pa._getattr(var, "VType") == "C"


@pytest.mark.parametrize("sent,read", [(chr(0x142), "B"), ("ixyz", "I"), (np.str_("N"), "N"), (chr(0x153), "S")])
def test_char_write_sends_low_byte_of_first_char(var, sent, read):
    pa._setattr(var, "VType", sent)
    assert pa._getattr(var, "VType") == read


def test_char_write_of_empty_string(var):
    with pytest.raises(IndexError):
        pa._setattr(var, "VType", "")
    assert pa._getattr(var, "VType") == "C"


# ---------------------------------------------------------------- infinity mapping

@pytest.mark.parametrize(
    "sent,read",
    [(-INF, -INF), (INF, INF), (NVX.INFINITY, INF), (-NVX.INFINITY, -INF), (2e100, INF), (-5e99, -5e99),
     (NVX.UNDEFINED, NVX.UNDEFINED), (math.nan, math.nan), (np.float32(1.5), 1.5), (True, 1.0)],
)
def test_double_round_trip_through_the_mapping(var, sent, read):
    pa._setattr(var, "UB", sent)
    assert same_float(pa._getattr(var, "UB"), read)


def test_start_defaults_to_undefined_which_is_not_infinity(var):
    assert NVX.UNDEFINED >= NVX.INFINITY
    assert pa._getattr(var, "Start") == NVX.UNDEFINED


@pytest.mark.parametrize(
    "stored,read",
    [(5.0, 5.0),        # equal to UNDEFINED: unchanged, though beyond INFINITY
     (3.0, INF), (1.0, INF), (-1.0, -INF), (-5.0, -INF), (0.5, 0.5), (math.nan, math.nan)],
)
def test_read_mapping_order_with_module_constants(var, fake_nvx, stored, read):
    pa._setattr(var, "LB", stored)
    fake_nvx(infinity=1.0, undefined=5.0)
    assert same_float(pa._getattr(var, "LB"), read)


class RecordingNVX:
    """Constants that note each read of INFINITY and UNDEFINED."""

    Error = NVX.Error

    def __init__(self, infinity, undefined):
        self.reads = []
        self.values = {"INFINITY": infinity, "UNDEFINED": undefined}

    def __getattr__(self, name):
        if name not in self.values:
            raise AttributeError(name)
        self.reads.append(name)
        return self.values[name]


@pytest.mark.parametrize(
    "stored,read,reads",
    [(5.0, 5.0, ["UNDEFINED"]),
     (3.0, INF, ["UNDEFINED", "INFINITY"]),
     (-3.0, -INF, ["UNDEFINED", "INFINITY", "INFINITY"]),
     (0.5, 0.5, ["UNDEFINED", "INFINITY", "INFINITY"])],
)
def test_read_mapping_reads_each_constant_when_its_test_comes(var, monkeypatch, stored, read, reads):
    pa._setattr(var, "LB", stored)
    nvx = RecordingNVX(infinity=1.0, undefined=5.0)
    monkeypatch.setattr(pa, "NVX", nvx)
    assert pa._getattr(var, "LB") == read
    assert nvx.reads == reads


def test_read_mapping_compares_with_the_constants_as_they_are(var, model, fake_nvx):
    # Constants beyond the range of a double still compare exactly.
    pa._setattr(var, "LB", 1e300)
    pa._setattr(model, "ObjCon", -1e300, True)
    fake_nvx(infinity=10**400, undefined=10**401)
    assert pa._getattr(var, "LB") == 1e300
    assert pa._getattr(model, "ObjCon", True) == -1e300


@pytest.mark.parametrize("sent,stored", [(INF, 1e30), (-INF, -1e30), (2e100, 2e100), (1e31, 1e31)])
def test_write_mapping_uses_module_infinity_and_never_clips(var, fake_nvx, sent, stored):
    fake_nvx(infinity=1e30)
    pa._setattr(var, "LB", sent)
    fake_nvx(infinity=1e300, undefined=0.0)
    assert pa._getattr(var, "LB") == stored


def test_model_double_mapping(model):
    pa._setattr(model, "ObjCon", -INF, True)
    assert pa._getattr(model, "ObjCon", True) == -INF


# ---------------------------------------------------------------- element states

def test_removed_element(built):
    built.m.remove(built.y)
    built.m.update()
    assert built.y.__cindex__() < -1
    with pytest.raises(NorvexError) as err:
        pa._getattr(built.y, "LB")
    assert err.value.args == (0, "Var was removed from the model")
    with pytest.raises(NorvexError) as err:
        pa._setattr(built.y, "LB", 1.0)
    assert err.value.args == (0, "Var was removed from the model")


def test_pending_element(model):
    v = model.addVar(name="new")
    assert v.__cindex__() == -1
    for call in (lambda: pa._getattr(v, "LB"), lambda: pa._setattr(v, "LB", 1.0)):
        with pytest.raises(NorvexError) as err:
            call()
        assert err.value.args == (0, "Var has not yet been added to the model")
    c = model.addConstr(v <= 1)
    with pytest.raises(NorvexError) as err:
        pa._getattr(c, "RHS")
    assert err.value.args == (0, "Constr has not yet been added to the model")


def test_freed_model_wins_over_pending_but_not_over_removed(built):
    pending = built.m.addVar()
    built.m.remove(built.z)
    built.m.update()
    late = built.m.addVar()
    built.m.dispose()
    cases = [(built.x, FREED), (late, FREED), (built.z, (0, "Var was removed from the model"))]
    for elem, args in cases:
        for call in (lambda: pa._getattr(elem, "LB"), lambda: pa._setattr(elem, "LB", 1.0)):
            with pytest.raises(NorvexError) as err:
                call()
            assert err.value.args == args
    assert pending.__cindex__() >= 0


def test_removed_message_uses_typename(model):
    fake = FakeElement(model._cmodel, -7, typename="Thing")
    with pytest.raises(NorvexError) as err:
        pa._getattr(fake, "LB")
    assert err.value.args == (0, "Thing was removed from the model")


# ---------------------------------------------------------------- failure table

@pytest.mark.parametrize(
    "elem,name,word",
    [("x", "RHS", "Var"), ("x", "NumVars", "Var"), ("c0", "LB", "Constr"), ("q0", "Sense", "QConstr"),
     ("sos", "LB", "SOS"), ("x", "Nope", "Var")],
)
def test_attribute_of_another_kind_or_unknown(built, elem, name, word):
    obj = getattr(built, elem)
    for call in (lambda: pa._getattr(obj, name), lambda: pa._setattr(obj, name, 1.0)):
        with pytest.raises(AttributeError) as err:
            call()
        assert str(err.value) == f"'duvedeza.{word}' object has no attribute '{name}'"


@pytest.mark.parametrize("value", [1.0, "abc", None])
def test_read_only_element_attribute(var, value):
    # The settability test comes before the value test.
    with pytest.raises(AttributeError) as err:
        pa._setattr(var, "X", value)
    assert str(err.value) == "Attribute 'X' cannot be set"


@pytest.mark.parametrize(
    "name,value,ending",
    [("VType", 5, "takes character value"), ("VType", b"B", "takes character value"),
     ("BranchPriority", 2.0, "takes integer value"), ("BranchPriority", np.int64(3), "takes integer value"),
     ("BranchPriority", "3", "takes integer value"), ("LB", "1", "takes double value"),
     ("LB", None, "takes double value"), ("LB", np.array([1.0, 2.0]), "takes double value"),
     ("LB", 1 + 2j, "takes double value"), ("VarName", 5, "takes string value"),
     ("VarName", b"x", "takes string value")],
)
def test_value_of_the_wrong_kind(var, name, value, ending):
    before = pa._getattr(var, name)
    with pytest.raises(AttributeError) as err:
        pa._setattr(var, name, value)
    assert str(err.value) == f"Attribute '{name}' {ending}"
    assert pa._getattr(var, name) == before


@pytest.mark.parametrize("model_mode", [True, False])
def test_wrong_kind_in_model_mode_too(model, var, model_mode):
    obj, name = (model, "ModelSense") if model_mode else (var, "BranchPriority")
    with pytest.raises(AttributeError, match=f"^Attribute '{name}' takes integer value$"):
        pa._setattr(obj, name, 1.0, model_mode)


def test_integer_values(var):
    pa._setattr(var, "BranchPriority", True)
    assert pa._getattr(var, "BranchPriority") == 1
    pa._setattr(var, "VarName", np.str_("np"))
    assert pa._getattr(var, "VarName") == "np"


@pytest.mark.parametrize("value", [2**31, -2**31 - 1, 2**70])
def test_integer_overflow_before_the_library(model, var, value):
    pa._setattr(var, "BranchPriority", 4)
    with pytest.raises(OverflowError):
        pa._setattr(var, "BranchPriority", value)
    assert pa._getattr(var, "BranchPriority") == 4
    # In model mode the library would have answered "out of range".
    with pytest.raises(OverflowError):
        pa._setattr(model, "ModelSense", value, True)


@pytest.mark.parametrize("cindex", [2**31, 2**40])
def test_element_index_overflow(model, cindex):
    fake = FakeElement(model._cmodel, cindex)
    with pytest.raises(OverflowError):
        pa._getattr(fake, "LB")
    with pytest.raises(OverflowError):
        pa._setattr(fake, "LB", 1.0)


def test_element_index_outside_the_model(model):
    fake = FakeElement(model._cmodel, 3)
    with pytest.raises(AttributeError) as err:
        pa._getattr(fake, "LB")
    assert str(err.value) == "Index out of range for attribute 'LB'" == pa._geterrormsg(model)


def test_model_write_has_no_settability_test(model):
    with pytest.raises(AttributeError) as err:
        pa._setattr(model, "NumVars", 5, True)
    assert str(err.value) == pa._geterrormsg(model) == "Attribute 'NumVars' cannot be set"
    with pytest.raises(AttributeError) as err:
        pa._setattr(model, "ModelSense", 2, True)
    assert str(err.value) == pa._geterrormsg(model)
    assert "out of range" in str(err.value)
    assert pa._getattr(model, "ModelSense", True) == 1


def test_model_attribute_in_element_mode_of_model_object(model):
    with pytest.raises(AttributeError, match="__cindex__"):
        pa._setattr(model, "ModelName", "x")


# ---------------------------------------------------------------- optimisation in progress

@pytest.mark.parametrize(
    "elem,name,model_mode",
    [("x", "LB", False), ("x", "VType", False), ("x", "VarName", False), ("x", "BranchPriority", False),
     ("m", "ModelName", True), ("m", "NumVars", True), ("m", "ObjCon", True)],
)
def test_read_while_optimising(built, elem, name, model_mode):
    built.m._set_optimizing(True)
    with pytest.raises(AttributeError) as err:
        pa._getattr(getattr(built, elem), name, model_mode)
    assert str(err.value) == f"Attribute '{name}' cannot be queried while optimization is in progress"
    built.m._set_optimizing(False)
    pa._getattr(getattr(built, elem), name, model_mode)


def test_optimising_code_read_from_module_nvx(var, monkeypatch):
    class Error:
        OPTIMIZATION_IN_PROGRESS = 0  # every successful read now counts

    class Fake:
        INFINITY, UNDEFINED = NVX.INFINITY, NVX.UNDEFINED

    Fake.Error = Error
    monkeypatch.setattr(pa, "NVX", Fake)
    with pytest.raises(AttributeError, match="cannot be queried while optimization is in progress"):
        pa._getattr(var, "LB")


# ---------------------------------------------------------------- unsupported data type codes

@pytest.mark.parametrize(
    "info,model_mode",
    [((0, 0, 1), True), ((4, 0, 1), True), ((-1, 0, 1), True), ((4, 1, 1), False), ((9, 1, 1), False),
     ((None, 1, 1), False)],
)
def test_unsupported_data_type(model, var, info_override, info, model_mode):
    info_override({"Odd": info})
    obj = model if model_mode else var
    for call in (lambda: pa._getattr(obj, "Odd", model_mode), lambda: pa._setattr(obj, "Odd", "v", model_mode)):
        with pytest.raises(AttributeError) as err:
            call()
        assert str(err.value) == "Attribute 'Odd' has an unsupported data type"


def test_getattrinfo_replaced_at_run_time(var, info_override):
    # Told "integer", the library is asked for an int of a double attribute.
    info_override({"LB": (1, 1, 1)})
    with pytest.raises(AttributeError) as err:
        pa._getattr(var, "LB")
    assert str(err.value) == pa._geterrormsg(var)
    assert "type double" in str(err.value)


def test_attrinfo_must_unpack_to_three(var, info_override):
    info_override({"A": (2, 1), "B": (2, 1, 1, 0), "C": 5})
    with pytest.raises(ValueError):
        pa._getattr(var, "A")
    with pytest.raises(ValueError):
        pa._getattr(var, "B")
    with pytest.raises(TypeError):
        pa._getattr(var, "C")


def test_stringtobytes_result_must_be_bytes(var, monkeypatch):
    pa._setattr(var, "VarName", "kept")
    real = pa._stringtobytes
    monkeypatch.setattr(pa, "_stringtobytes", lambda s: real(s) if s == "VarName" else s)
    with pytest.raises(TypeError):
        pa._setattr(var, "VarName", "new")
    assert pa._getattr(var, "VarName") == "kept"


# ---------------------------------------------------------------- _prefetchattr

def test_prefetch_element_and_model(built):
    assert pa._prefetchattr(built.x, "LB") is None
    assert pa._prefetchattr(built.c0, "RHS") is None
    assert pa._prefetchattr(built.m, "ModelName", True) is None
    # Model mode makes no object-kind test.
    assert pa._prefetchattr(built.m, "LB", is_model=True) is None


def test_prefetch_kind_mismatch(built):
    with pytest.raises(AttributeError) as err:
        pa._prefetchattr(built.x, "RHS")
    assert str(err.value) == "'duvedeza.Var' object has no attribute 'RHS'"
    handle = Holder(built.m._cmodel, "MVar", 1)
    assert pa._prefetchattr(handle, "UB") is None
    with pytest.raises(AttributeError, match=r"^'duvedeza.MVar' object has no attribute 'QCRHS'$"):
        pa._prefetchattr(handle, "QCRHS")


def test_prefetch_makes_no_position_check(model):
    v = model.addVar()
    assert pa._prefetchattr(v, "LB") is None
    assert pa._prefetchattr(FakeElement(model._cmodel, -5), "LB") is None


def test_prefetch_unknown_name(model):
    with pytest.raises(AttributeError, match="^'duvedeza.Model' object has no attribute 'Nope'$"):
        pa._prefetchattr(model, "Nope", True)


def test_prefetch_library_failure(model, info_override):
    info_override({"Ghost": (2, 1, 1)})
    with pytest.raises(AttributeError) as err:
        pa._prefetchattr(Holder(model._cmodel), "Ghost")
    assert str(err.value) == "Unknown attribute 'Ghost'" == pa._geterrormsg(model)


def test_prefetch_on_element_of_freed_model(built):
    built.m.dispose()
    for elem in (built.x, built.c0):
        with pytest.raises(NorvexError) as err:
            pa._prefetchattr(elem, "LB")
        assert err.value.args == FREED


# ---------------------------------------------------------------- a model freed mid-call

def test_model_freed_while_the_value_converts(built):
    class Sneaky(int):
        def __float__(self):
            built.m.dispose()
            return 1.0

    with pytest.raises(NorvexError) as err:
        pa._setattr(built.x, "LB", Sneaky(1))
    assert err.value.args == FREED


def test_model_freed_while_the_index_converts(built):
    class Index:
        def __lt__(self, other):
            return False

        def __eq__(self, other):
            return False

        def __int__(self):
            built.m.dispose()
            return 0

    fake = FakeElement(built.m._cmodel, Index())
    with pytest.raises(NorvexError) as err:
        pa._getattr(fake, "LB")
    assert err.value.args == FREED
