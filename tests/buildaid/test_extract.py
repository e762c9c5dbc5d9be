"""Element index extraction from elements and one-element handles."""
import pytest

from duvedeza import NVX, NorvexError
from duvedeza._buildaid import (
    _extract_constrlike_cindex, _extract_genconstrlike_cindex, _extract_qconstrlike_cindex,
    _extract_soslike_cindex, _extract_varlike_cindex)

from .conftest import Owner, needs

# kind: (function, TypeError suffix, not-in-model text, ownership tested first)
FAMILY = {
    "Var": (_extract_varlike_cindex, " is not a variable", "Variable not in model", True),
    "Constr": (_extract_constrlike_cindex, " is not a constraint", "Constraint not in model", False),
    "QConstr": (_extract_qconstrlike_cindex, " is not a quadratic constraint", "Constraint not in model", False),
    "GenConstr": (_extract_genconstrlike_cindex, " is not a general constraint",
                  "General constraint not in model", False),
    "SOS": (_extract_soslike_cindex, " is not an SOS constraint", "SOS not in model", False),
}
KINDS = list(FAMILY)


def not_in_model(text):
    return pytest.raises(NorvexError, match=f"^{text}$")


@pytest.mark.parametrize("kind", KINDS)
def test_index_of_an_element_with_and_without_a_model(m, elements, kind):
    made, _ = elements
    fn = FAMILY[kind][0]
    e = made[kind]
    assert fn(e) == e.__cindex__() == 0
    assert fn(e, m) == 0
    owner = Owner()
    assert fn(e, owner) == 0 and owner.asked == [e]


@pytest.mark.parametrize("kind", KINDS)
def test_pending_element_is_not_in_model(m, elements, kind):
    _, pending = elements
    fn, _, text, _ = FAMILY[kind]
    for model in (None, m):
        with not_in_model(text) as ei:
            fn(pending[kind], model)
        assert ei.value.errno == NVX.ERROR_NOT_IN_MODEL


@pytest.mark.parametrize("kind", KINDS)
def test_removed_element_and_test_order(m, elements, kind):
    made, _ = elements
    fn, _, text, owner_first = FAMILY[kind]
    e = made[kind]
    m.remove(e)
    m.update()
    assert e.__cindex__() <= -2
    stranger = Owner(answer=False)
    with not_in_model(text):
        fn(e, stranger)
    # The variable family asks the model first; the others stop at the index.
    assert stranger.asked == ([e] if owner_first else [])
    friend = Owner(answer=True)
    with not_in_model(text):
        fn(e, friend)
    assert friend.asked == ([e] if owner_first else [])


@pytest.mark.parametrize("kind", KINDS)
def test_element_of_another_model(m, elements, kind):
    made, _ = elements
    fn, _, text, _ = FAMILY[kind]
    with not_in_model(text) as ei:
        fn(made[kind], Owner(answer=False))
    assert ei.value.errno == NVX.ERROR_NOT_IN_MODEL


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("source", ["abc", 5, None, 2.5])
def test_wrong_kind_is_a_type_error(kind, source):
    fn, suffix, _, _ = FAMILY[kind]
    owner = Owner()
    with pytest.raises(TypeError) as ei:
        fn(source, owner)
    assert str(ei.value) == f"{source}{suffix}"
    assert owner.asked == []


def test_element_of_another_kind_names_itself(elements):
    made, _ = elements
    with pytest.raises(TypeError) as ei:
        _extract_varlike_cindex(made["Constr"])
    assert str(ei.value) == f"{made['Constr']} is not a variable"
    with pytest.raises(TypeError, match="is not an SOS constraint$"):
        _extract_soslike_cindex(made["Var"])


def test_a_false_model_that_is_not_none_is_consulted(elements):
    made, _ = elements
    with pytest.raises(AttributeError, match="_owns"):
        _extract_constrlike_cindex(made["Constr"], 0)


def test_errors_of_owns_and_cindex_propagate(elements):
    made, _ = elements

    class Broken:
        def _owns(self, e):
            raise KeyError("owns")

    with pytest.raises(KeyError, match="owns"):
        _extract_genconstrlike_cindex(made["GenConstr"], Broken())


# ---------------------------------------------------------------- one-element handles

@pytest.mark.parametrize("shape", [(), (1,), (1, 1)])
def test_one_element_mvar(m, shape):
    m.addVar()
    x = m.addMVar(shape)
    m.update()
    assert _extract_varlike_cindex(x) == 1
    assert _extract_varlike_cindex(x, m) == 1


@pytest.mark.parametrize("shape", [(2,), (0,)])
def test_mvar_of_other_size_gives_numpy_value_error(m, shape):
    x = m.addMVar(shape)
    m.update()
    with pytest.raises(ValueError):
        _extract_varlike_cindex(x)


def test_pending_mvar_element_is_not_in_model(m):
    x = m.addMVar(1)
    with not_in_model("Variable not in model"):
        _extract_varlike_cindex(x)


@needs("MConstr")
def test_one_element_mconstr(m):
    x = m.addMVar(2)
    m.update()
    mc = m.addConstr(x <= 1)
    m.update()
    assert _extract_constrlike_cindex(mc[1]) == 1
    with pytest.raises(ValueError):
        _extract_constrlike_cindex(mc)
    with pytest.raises(TypeError, match="is not an SOS constraint$"):
        _extract_soslike_cindex(mc[1])
    with pytest.raises(TypeError, match="is not a quadratic constraint$"):
        _extract_qconstrlike_cindex(mc[1])
