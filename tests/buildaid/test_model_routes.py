"""The Model routes that go through the model-building helpers: names of
addMVar, removal and attribute indices, quadratic constraints and
objectives, addVar with a column, and matrix indicator constraints."""
import numpy as np
import pytest

from duvedeza import NVX, Model, NorvexError
from duvedeza._core import LinExpr, QuadExpr, tupledict


def terms(e):
    """(constant, sorted linear terms, quadratic terms in order) of a LinExpr
    or QuadExpr, variables by identity."""
    le = e.getLinExpr() if isinstance(e, QuadExpr) else e
    lin = {}
    for i in range(le.size()):
        lin[id(le.getVar(i))] = lin.get(id(le.getVar(i)), 0.0) + le.getCoeff(i)
    quad = [(c, id(a), id(b)) for c, a, b in e.quadTerms()] if isinstance(e, QuadExpr) else []
    return le.getConstant(), sorted(lin.items()), quad


# ---------------------------------------------------------------- names of addMVar

@pytest.mark.parametrize("shape,names", [
    ((2, 3), ["x[0,0]", "x[0,1]", "x[0,2]", "x[1,0]", "x[1,1]", "x[1,2]"]),
    ((3,), ["x[0]", "x[1]", "x[2]"]),
    ((1, 2), ["x[0,0]", "x[0,1]"]),
    ((), ["x"]),
    ((0, 2), []),
])
def test_addmvar_names(m, shape, names):
    x = m.addMVar(shape, name="x")
    m.update()
    assert [v.VarName for v in m.getVars()] == names
    assert x.shape == shape


def test_addmvar_unnamed_and_array_names(m):
    m.addMVar(2)
    m.addMVar(2, name=np.array(["a", "b"]))
    m.update()
    assert [v.VarName for v in m.getVars()] == ["", "", "a", "b"]


# ---------------------------------------------------------------- removal

@pytest.mark.parametrize("kind,text", [
    ("Var", "Variable not in model"), ("Constr", "Constraint not in model"),
    ("QConstr", "Constraint not in model"), ("GenConstr", "General constraint not in model"),
    ("SOS", "SOS not in model"),
])
def test_removal_of_a_foreign_element(m, kind, text):
    other = Model("other")
    ox, oy = other.addVar(), other.addVar()
    other.update()
    make = {
        "Var": lambda: ox,
        "Constr": lambda: other.addConstr(ox <= 1),
        "QConstr": lambda: other.addConstr(ox * ox <= 1),
        "GenConstr": lambda: other.addGenConstrIndicator(oy, 1, ox, NVX.LESS_EQUAL, 1.0),
        "SOS": lambda: other.addSOS(NVX.SOS_TYPE1, [ox, oy]),
    }
    foreign = make[kind]()
    for _ in range(2):  # pending, then updated: the ownership decides either way
        with pytest.raises(NorvexError) as ei:
            m.remove(foreign)
        assert (ei.value.errno, ei.value.message) == (NVX.ERROR_NOT_IN_MODEL, text)
        other.update()
    other.dispose()


@pytest.mark.parametrize("shape", [(2, 2), (), (3,)])
def test_removal_of_matrix_handles_takes_every_element(m, shape):
    x = m.addMVar(shape)
    keep = m.addVar()
    m.update()
    c = m.addConstr(x <= 1)
    m.update()
    m.remove([x, c])
    m.update()
    assert m.getVars() == [keep] and m.NumConstrs == 0
    assert all(v._colno <= -2 for v in np.ravel(x._vararr))


# ---------------------------------------------------------------- quadratic constraints

@pytest.mark.parametrize("build", [
    lambda x, y, z: x * y + 2 * y * x + 3 * z * z - x + 1 <= 7,
    lambda x, y, z: 2.0 >= x * x - y * z,
    lambda x, y, z: x * y == z * z + x,
])
@pytest.mark.parametrize("pending", [False, True], ids=["updated", "pending"])
def test_quadratic_constraint_keeps_the_terms_of_the_expression(m, build, pending):
    x, y, z = [m.addVar(name=n) for n in "xyz"]
    if not pending:
        m.update()
    tc = build(x, y, z)
    q = m.addConstr(tc)
    m.update()
    expr = tc._lhs - tc._rhs
    stored = m.getQCRow(q)
    assert type(stored) is QuadExpr
    const, lin, quad = terms(expr)
    assert terms(stored) == (0.0, lin, quad)
    assert q.QCRHS == -const


def test_getqcrow_takes_the_element_through_the_helper(m, xyz):
    x, y, z = xyz
    q = m.addConstr(x * y <= 1)
    with pytest.raises(NorvexError, match="Constraint not in model"):
        m.getQCRow(q)
    m.update()
    with pytest.raises(TypeError, match="is not a quadratic constraint$"):
        m.getQCRow(x)


# ---------------------------------------------------------------- objectives

def test_quadratic_objective(m, xyz):
    x, y, z = xyz
    obj = x * x + 2 * x * y - z + 3
    m.setObjective(obj, NVX.MAXIMIZE)
    m.update()
    got = m.getObjective()
    assert type(got) is QuadExpr and terms(got) == terms(obj)
    assert m.ModelSense == NVX.MAXIMIZE
    m.loadSolution([2.0, 3.0, 5.0])
    assert m.ObjVal == pytest.approx(4 + 12 - 5 + 3)


def test_objective_is_replaced(m, xyz):
    x, y, z = xyz
    m.setObjective(x * y + y)
    m.setObjective(2 * z + 1)
    got = m.getObjective()
    assert type(got) is LinExpr and terms(got) == terms(2 * z + 1)
    assert [v.Obj for v in xyz] == [0.0, 0.0, 2.0]


@pytest.mark.parametrize("arg,const", [(5, 5.0), (np.float64(1.5), 1.5)])
def test_constant_objective(m, xyz, arg, const):
    m.setObjective(arg)
    assert terms(m.getObjective()) == (const, [], [])


def test_one_element_matrix_objective(m):
    x = m.addMVar(2)
    m.update()
    m.setObjective(x[1:] + 4)
    assert terms(m.getObjective()) == terms(x._vararr[1] + 4)


@pytest.mark.parametrize("arg", [[1, 2], "x", None])
def test_objective_of_other_kinds(m, arg):
    with pytest.raises(NorvexError) as ei:
        m.setObjective(arg)
    assert ei.value.errno == -1


def test_objective_over_pending_variables_is_refused(m, xyz):
    x = xyz[0]
    p = m.addVar()
    for obj in (p * x, x * x + p):
        with pytest.raises(NorvexError, match="Variable not in model") as ei:
            m.setObjective(obj)
        assert ei.value.errno == NVX.ERROR_NOT_IN_MODEL
    assert terms(m.getObjective()) == (0.0, [], [])


def test_objective_sense_is_checked(m, xyz):
    with pytest.raises(NorvexError):
        m.setObjective(xyz[0], 3)


# ---------------------------------------------------------------- attributes of elements

def test_getattr_of_variables(m):
    vs = [m.addVar(lb=float(i), name=f"v{i}") for i in range(4)]
    x = m.addMVar((2, 2), lb=np.array([[10.0, 11.0], [12.0, 13.0]]))
    m.update()
    assert m.getAttr("LB", vs[2]) == 2.0
    assert m.getAttr("VarName", [vs[3], vs[0]]) == ["v3", "v0"]
    d = m.getAttr("LB", {"a": vs[1], "b": vs[3]})
    assert type(d) is tupledict and dict(d) == {"a": 1.0, "b": 3.0}
    # A matrix variable maps the whole column of values onto its shape.
    np.testing.assert_array_equal(m.getAttr("LB", x), [[10.0, 11.0], [12.0, 13.0]])
    assert m.getAttr("ModelName") == "test"


@pytest.mark.parametrize("name,setup,dtype", [
    ("LB", lambda x: None, np.float64),
    ("BranchPriority", lambda x: x.setAttr("BranchPriority", np.array([[1, 2], [3, 4]])), np.int32),
    ("VType", lambda x: x.setAttr("VType", "I"), np.dtype("U1")),
    ("VarName", lambda x: None, object),
])
def test_getattr_of_a_matrix_variable_has_the_dtype_of_its_own(m, name, setup, dtype):
    x = m.addMVar((2, 2), name="x")
    m.update()
    setup(x)
    m.update()
    got, own = m.getAttr(name, x), x.getAttr(name)
    assert got.dtype == own.dtype == dtype and got.shape == (2, 2)
    assert got.tolist() == own.tolist()


def test_setattr_of_elements(m, xyz):
    x, y, z = xyz
    c = m.addConstr(x + y <= 1)
    m.update()
    m.setAttr("UB", [x, z], 4.0)
    m.setAttr("LB", {"k": y, "l": z}, {"k": -1.0, "l": -2.0})
    m.setAttr("RHS", c, 7.5)
    m.setAttr("ModelName", "renamed")
    assert [v.UB for v in xyz] == [4.0, float("inf"), 4.0]
    assert (y.LB, z.LB, c.RHS, m.ModelName) == (-1.0, -2.0, 7.5, "renamed")
    with pytest.raises(ValueError, match="one value per element"):
        m.setAttr("UB", [x, y], [1.0])


def test_constraint_handles_answer_for_their_elements(m):
    x = m.addMVar(3)
    m.update()
    mc = m.addConstr(x <= np.array([1.0, 2.0, 3.0]))
    m.update()
    np.testing.assert_array_equal(m.getAttr("RHS", mc), [1.0, 2.0, 3.0])
    m.setAttr("RHS", mc, np.array([4.0, 5.0, 6.0]))
    assert m.getAttr("RHS", mc[1]) == 5.0  # one element: through the helper
    assert m.getAttr("RHS", mc.tolist()) == [4.0, 5.0, 6.0]


def test_attribute_indices_come_from_the_helpers(m, xyz):
    x, y, z = xyz
    c = m.addConstr(x <= 1)
    with pytest.raises(NorvexError, match="Constraint not in model"):
        m.getAttr("RHS", [c])
    m.update()
    with pytest.raises(TypeError, match="is not a constraint$"):
        m.getAttr("RHS", [x])
    other = Model("other")
    ov = other.addVar()
    other.update()
    with pytest.raises(NorvexError, match="Variable not in model"):
        m.getAttr("LB", [x, ov])
    with pytest.raises(NorvexError, match="Variable not in model"):
        m.setAttr("LB", ov, 1.0)
    other.dispose()


# ---------------------------------------------------------------- addVar with a column

def test_addvar_with_a_column(m, xyz):
    x, y, z = xyz
    c0 = m.addConstr(x <= 1)
    c1 = m.addConstr(y + z >= 2)
    c2 = m.addConstr(x + y == 3)
    m.update()
    w = m.addVar(name="w", column=([2.0, -1.0], [c0, c2]))
    u = m.addVar(name="u", column=(5.0, [c1, c2]))   # one coefficient for all
    v = m.addVar(name="v", column=(3, c0))           # a single constraint
    m.update()
    m.loadSolution([1.0, 1.0, 1.0, 10.0, 100.0, 1000.0])
    assert c0.Slack == pytest.approx(1 - (1 + 2 * 10 + 3 * 1000))
    assert c1.Slack == pytest.approx(2 - (1 + 1 + 5 * 100))
    assert c2.Slack == pytest.approx(3 - (1 + 1 - 10 + 5 * 100))


def test_addvar_column_errors_add_nothing(m, xyz):
    x = xyz[0]
    c = m.addConstr(x <= 1)
    with pytest.raises(NorvexError, match="Constraint not in model"):
        m.addVar(column=(1.0, [c]))  # c awaits the update
    m.update()
    with pytest.raises(NorvexError, match="one coefficient per constraint"):
        m.addVar(column=([1.0, 2.0], [c]))
    with pytest.raises(TypeError, match="is not a constraint$"):
        m.addVar(column=(1.0, [x]))
    with pytest.raises(ValueError, match="pair"):
        m.addVar(column=(1.0,))
    m.update()
    assert m.NumVars == 3


# ---------------------------------------------------------------- matrix indicators

def test_indicator_from_a_matrix_condition(m):
    b = m.addMVar(3, vtype="B", name="b")
    y = m.addMVar(3, name="y")
    m.update()
    g = m.addGenConstrIndicator(b == 1, True, y <= np.array([1.0, 2.0, 3.0]), name="ind")
    assert type(g).__name__ == "MGenConstr" and g.shape == (3,)
    m.update()
    assert [c.GenConstrName for c in m.getGenConstrs()] == ["ind[0]", "ind[1]", "ind[2]"]


@pytest.mark.parametrize("args", [
    lambda b, y: (b, np.array([0, 1]), y + 1, NVX.GREATER_EQUAL, 2.0),
    lambda b, y: (b == 0, False, y <= 4),
    lambda b, y: (b == np.array([1.0, 0.0]), True, y + 1 <= 3),
    lambda b, y: (b[0] == 1, True, y <= 1),
])
def test_indicator_forms(m, args):
    b = m.addMVar(2, vtype="B")
    y = m.addMVar(2)
    m.update()
    g = m.addGenConstrIndicator(*args(b, y))
    assert g.shape == (2,)
    m.update()
    assert m.NumGenConstrs == 2


@pytest.mark.parametrize("cond,text", [
    (lambda b: 2 * b == 1, "must compare each variable with a constant"),
    (lambda b: b <= 1, "must be an equality"),
    (lambda b: b == 0.5, "must be 0 or 1"),
])
def test_indicator_condition_errors_add_nothing(m, cond, text):
    b = m.addMVar(2, vtype="B")
    y = m.addMVar(2)
    m.update()
    with pytest.raises(NorvexError, match=text):
        m.addGenConstrIndicator(cond(b), True, y <= 1)
    m.update()
    assert m.NumGenConstrs == 0


def test_scalar_condition_as_a_comparison(m, xyz):
    from duvedeza import GenConstr

    x, y, z = xyz
    g = m.addGenConstrIndicator(x == 1, True, y + z <= 2)
    h = m.addGenConstrIndicator(x == 0, False, y <= 1)
    assert type(g) is GenConstr and type(h) is GenConstr
    m.update()
    assert m.NumGenConstrs == 2
    b = m.addMVar(2, vtype="B")
    m.update()
    with pytest.raises(NorvexError, match="needs a matrix constraint"):
        m.addGenConstrIndicator(b == 1, True, y <= 1)
