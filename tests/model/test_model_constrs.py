"""Linear, quadratic and indicator constraints and SOS: what reaches the
library, read back through element attributes and, for the terms, through
the slacks of a loaded solution."""
import math

import pytest

from duvedeza import NVX, Constr, GenConstr, Model, NorvexError, QConstr, SOS

SOLUTION = (2.0, 3.0, 5.0)  # x, y, z


def solve(m):
    m.update()
    m.loadSolution(SOLUTION)


# ---------------------------------------------------------------- linear

def test_linear_constraint_read_back(m, xyz):
    x, y, z = xyz
    c = m.addConstr(x + 2 * y <= 4, name="c0")
    assert type(c) is Constr and c._rowno == -1 and c._cmodel is m._cmodel
    assert m.getConstrs() == []
    m.update()
    assert c._rowno == 0 and m.getConstrs() == [c] and m.NumConstrs == 1
    assert (c.RHS, c.Sense, c.ConstrName) == (4.0, NVX.LESS_EQUAL, "c0")


# (constraint over x, y, z; sense; rhs; row activity at SOLUTION)
LINEAR = [
    (lambda x, y, z: x + 2 * y <= 4, "<", 4.0, 8.0),
    (lambda x, y, z: x + 1 == 2 * y - 3, "=", -4.0, -4.0),
    (lambda x, y, z: 3 * x >= y + z + 1, ">", 1.0, -2.0),
    (lambda x, y, z: x <= 5, "<", 5.0, 2.0),
    (lambda x, y, z: 2.5 <= x, ">", 2.5, 2.0),
    (lambda x, y, z: x + y - x <= 1, "<", 1.0, 3.0),
    (lambda x, y, z: 2 * x + 3 * y + x - y + z >= 0, ">", 0.0, 17.0),
    (lambda x, y, z: x - 1.5 <= z + 0.5 - y, "<", 2.0, 0.0),
]


@pytest.mark.parametrize("build, sense, rhs, activity", LINEAR)
def test_linear_terms_and_rhs(m, xyz, build, sense, rhs, activity):
    c = m.addConstr(build(*xyz))
    solve(m)
    assert type(c) is Constr
    assert (c.Sense, c.RHS) == (sense, rhs)
    assert c.Slack == pytest.approx(rhs - activity)


def test_values_held_by_reference_are_read(m, xyz):
    x, y, z = xyz
    le = x + 1
    le.cont_ref = 2 * y + 3          # le is x + 2y + 4
    qe = x * y + 1
    qe.cont_ref = z * z + le         # qe is xy + z^2 + x + 2y + 5
    c = m.addConstr(le <= 10)
    q = m.addConstr(qe <= 10)
    solve(m)
    assert (c.RHS, c.Slack) == (6.0, pytest.approx(6.0 - 8.0))
    assert (q.QCRHS, q.QCSlack) == (5.0, pytest.approx(5.0 - (6 + 25 + 2 + 6)))


def test_constraints_over_pending_variables(m, xyz):
    x, y, z = xyz
    u = m.addVar(name="u")
    w = m.addVar(name="w")
    c1 = m.addConstr(u + 2 * w - x <= 10)
    c2 = m.addConstr(w * w + u <= 3)
    m.update()
    m.loadSolution(SOLUTION + (7.0, 11.0))
    assert c1.Slack == pytest.approx(10 - (7 + 22 - 2))
    assert c2.QCSlack == pytest.approx(3 - (121 + 7))


@pytest.mark.parametrize("build, raw", [
    (lambda x: x <= math.inf, NVX.INFINITY),
    (lambda x: x >= -math.inf, -NVX.INFINITY),
])
def test_infinite_rhs_goes_to_library_as_infinity(m, xyz, native, build, raw):
    c = m.addConstr(build(xyz[0]))
    m.update()
    assert native.raw_dbl(m, "RHS", c._rowno) == raw


def test_variable_of_another_model(m, xyz):
    other = Model("other")
    ov = other.addVar()
    for build in (lambda x: x + ov <= 1, lambda x: x * ov <= 1, lambda x: ov >= x):
        with pytest.raises(NorvexError, match="Variable not in model") as ei:
            m.addConstr(build(xyz[0]))
        assert ei.value.errno == NVX.ERROR_NOT_IN_MODEL
    m.update()
    assert m.NumConstrs == 0 and m.NumQConstrs == 0
    assert m.getConstrs() == [] and m.getQConstrs() == []
    other.dispose()


def test_removed_variable_in_constraint(m, xyz):
    x, y, z = xyz
    m.remove(y)
    m.update()
    with pytest.raises(NorvexError, match="removed") as ei:
        m.addConstr(x + y <= 1)
    assert ei.value.errno == NVX.ERROR_NOT_IN_MODEL


@pytest.mark.parametrize("arg", [True, 1.0, "x <= 1", None])
def test_addconstr_needs_a_comparison(m, arg):
    with pytest.raises(TypeError, match="TempConstr"):
        m.addConstr(arg)


def test_addconstr_of_unsupported_expression_kind(m, xyz):
    from duvedeza._core import NLExpr
    with pytest.raises(TypeError, match="unsupported expression"):
        m.addConstr(NLExpr._from_var(xyz[0]) <= 1)


# ---------------------------------------------------------------- quadratic

QUADRATIC = [
    (lambda x, y, z: x * x + 2 * x * y - y <= 5, "<", 5.0, 13.0),
    (lambda x, y, z: x * y == y * x + z, "=", 0.0, -5.0),
    (lambda x, y, z: 1 - y >= z * z, ">", -1.0, -28.0),
    (lambda x, y, z: x * y + 3 <= 2 * y * x + x, "<", -3.0, -8.0),
]


@pytest.mark.parametrize("build, sense, rhs, activity", QUADRATIC)
def test_quadratic_terms_and_rhs(m, xyz, build, sense, rhs, activity):
    q = m.addConstr(build(*xyz), name="q")
    assert type(q) is QConstr and q._qconstrno == -1
    solve(m)
    assert m.getQConstrs() == [q] and q._qconstrno == 0
    assert (q.QCSense, q.QCRHS, q.QCName) == (sense, rhs, "q")
    assert q.QCSlack == pytest.approx(rhs - activity)


# ---------------------------------------------------------------- indicators

@pytest.mark.parametrize("args", [
    lambda b, x, y: (b, 1, x + y <= 2),
    lambda b, x, y: (b, 0, x + y, NVX.GREATER_EQUAL, 1.0),
    lambda b, x, y: (b, True, x, "=", y),
])
def test_indicator(m, xyz, args):
    b, x, y = xyz
    g = m.addGenConstrIndicator(*args(b, x, y), name="ind")
    assert type(g) is GenConstr and g._genconstrno == -1
    m.update()
    assert m.getGenConstrs() == [g] and g._genconstrno == 0
    assert (g.GenConstrType, g.GenConstrName) == (NVX.GENCONSTR_INDICATOR, "ind")


@pytest.mark.parametrize("args, exc, code, text", [
    (lambda b, x: (b, 2, x <= 1), NorvexError, NVX.ERROR_VALUE_OUT_OF_RANGE,
     "Indicator value 2 is neither 0 nor 1"),
    (lambda b, x: (b, 1, x * x <= 1), NorvexError, NVX.ERROR_INVALID_ARGUMENT, "must be linear"),
    (lambda b, x: (b, 1, x <= 1, "<", 1), ValueError, None, "must be None"),
    (lambda b, x: (b, 1, x + 1), ValueError, None, "are needed"),
    (lambda b, x: (b, 1, x, "!", 1), NorvexError, NVX.ERROR_INVALID_ARGUMENT, "Invalid constraint sense"),
    (lambda b, x: (x + 1, 1, x <= 1), TypeError, None, "expected a variable"),
])
def test_indicator_errors(m, xyz, args, exc, code, text):
    b, x, _ = xyz
    with pytest.raises(exc, match=text) as ei:
        m.addGenConstrIndicator(*args(b, x))
    if code is not None:
        assert ei.value.errno == code
    m.update()
    assert m.NumGenConstrs == 0


def test_indicator_binvar_of_another_model(m, xyz):
    other = Model()
    ob = other.addVar(vtype="B")
    with pytest.raises(NorvexError, match="Variable not in model"):
        m.addGenConstrIndicator(ob, 1, xyz[0] <= 1)
    other.dispose()


# ---------------------------------------------------------------- SOS

@pytest.mark.parametrize("sostype", [NVX.SOS_TYPE1, NVX.SOS_TYPE2])
@pytest.mark.parametrize("wts", [None, [3.0, 1.0, 2.0], (1, 2, 3)])
def test_sos(m, xyz, sostype, wts):
    s = m.addSOS(sostype, xyz, wts)
    assert type(s) is SOS and s._sosno == -1
    m.update()
    assert m.getSOSs() == [s] and s._sosno == 0 and m.NumSOS == 1


@pytest.mark.parametrize("args, code, text", [
    (lambda vs: (3, vs), NVX.ERROR_INVALID_ARGUMENT, "SOS type 3 is neither 1 nor 2"),
    (lambda vs: (1, vs, [1.0]), NVX.ERROR_INVALID_ARGUMENT, "one weight per variable"),
    (lambda vs: (1, vs + [Model().addVar()]), NVX.ERROR_NOT_IN_MODEL, "Variable not in model"),
])
def test_sos_errors(m, xyz, args, code, text):
    with pytest.raises(NorvexError, match=text) as ei:
        m.addSOS(*args(xyz))
    assert ei.value.errno == code
    m.update()
    assert m.NumSOS == 0 and m.getSOSs() == []
