"""Element arithmetic of duvedeza._core: numbers, Var, LinExpr, QuadExpr.

Result kinds follow one table; values are checked by evaluating the results
at a loaded solution against plain Python arithmetic on the same numbers.
"""
import operator

import numpy as np
import pytest

from duvedeza import _core
from duvedeza._core import LinExpr, NLExpr, QuadExpr, TempConstr, Var
from duvedeza._model import Model
from duvedeza._nvx import NVX

X, Y, Z = 1.5, -2.0, 4.0


# Operands built through the fields, so that the operators under test make none.
def make_lin(x, y, z):
    e = LinExpr([2.0, -1.0], [y, z])
    e.constant = 1.0
    return e


def make_quad(x, y, z):
    q = QuadExpr(LinExpr([3.0], [x]))
    q.coeffs += [1.0, -0.5]
    q.vars1 += [x, y]
    q.vars2 += [z, y]
    return q


OPERANDS = {
    # name: (kind, factory, value at the solution)
    "int": ("number", lambda *v: 3, 3.0),
    "float": ("number", lambda *v: 2.5, 2.5),
    "bool": ("number", lambda *v: True, 1.0),
    "np.float64": ("number", lambda *v: np.float64(0.5), 0.5),
    "np.float32": ("number", lambda *v: np.float32(-1.25), -1.25),
    "np.int32": ("number", lambda *v: np.int32(4), 4.0),
    "np.bool_": ("number", lambda *v: np.bool_(True), 1.0),
    "Var": ("Var", lambda x, y, z: x, X),
    "LinExpr": ("LinExpr", make_lin, 2 * Y - Z + 1),
    "QuadExpr": ("QuadExpr", make_quad, 3 * X + X * Z - 0.5 * Y * Y),
}
LINEAR = {"Var", "LinExpr"}
OPS = {"+": operator.add, "-": operator.sub, "*": operator.mul, "/": operator.truediv}


def expected_kind(op, ka, kb):
    if op in "+-":
        return "QuadExpr" if "QuadExpr" in (ka, kb) else "LinExpr"
    if op == "*":
        if "number" in (ka, kb):
            other = kb if ka == "number" else ka
            return "LinExpr" if other in LINEAR else other
        return "QuadExpr" if ka in LINEAR and kb in LINEAR else "NLExpr"
    if kb == "number":
        return "LinExpr" if ka in LINEAR else ka
    return "NLExpr"


def snapshot(o):
    if isinstance(o, LinExpr):
        return o.constant, list(o.coeffs), list(o.vars), o.cont_ref
    if isinstance(o, QuadExpr):
        return snapshot(o.linexpr), list(o.coeffs), list(o.vars1), list(o.vars2)
    return o


TABLE = [(a, op, b) for a in OPERANDS for op in OPS for b in OPERANDS
         if not (OPERANDS[a][0] == "number" and OPERANDS[b][0] == "number")]


@pytest.mark.parametrize("a, op, b", TABLE, ids=[f"{a} {op} {b}" for a, op, b in TABLE])
def test_binary_table(xyz, a, op, b):
    (ka, fa, va), (kb, fb, vb) = OPERANDS[a], OPERANDS[b]
    left, right = fa(*xyz), fb(*xyz)
    before = snapshot(left), snapshot(right)
    result = OPS[op](left, right)
    kind = expected_kind(op, ka, kb)
    assert type(result).__name__ == kind
    assert result is not left and result is not right
    if kind != "NLExpr":
        assert result.getValue() == pytest.approx(OPS[op](va, vb), rel=1e-12, abs=1e-12)
    assert (snapshot(left), snapshot(right)) == before


@pytest.mark.parametrize("base, exponent, kind", [
    ("Var", 2, "QuadExpr"), ("LinExpr", 2, "QuadExpr"), ("Var", 2.0, "QuadExpr"),
    ("LinExpr", np.int64(2), "QuadExpr"), ("Var", 3, "NLExpr"), ("LinExpr", 0.5, "NLExpr"),
    ("Var", 1, "NLExpr"), ("QuadExpr", 2, "NLExpr"), ("int", "Var", "NLExpr"), ("Var", "LinExpr", "NLExpr"),
])
def test_powers(xyz, base, exponent, kind):
    left = OPERANDS[base][1](*xyz)
    right = OPERANDS[exponent][1](*xyz) if isinstance(exponent, str) else exponent
    result = left**right
    assert type(result).__name__ == kind
    if kind == "QuadExpr":
        assert result.getValue() == pytest.approx(OPERANDS[base][2] ** 2)
    if not isinstance(left, int):
        with pytest.raises(TypeError):
            pow(left, 2, 5)


@pytest.mark.parametrize("name", ["Var", "LinExpr", "QuadExpr"])
def test_unary(xyz, name):
    kind, make, value = OPERANDS[name]
    a = make(*xyz)
    for op, sign in ((operator.neg, -1), (operator.pos, 1)):
        r = op(a)
        assert type(r).__name__ == ("LinExpr" if kind == "Var" else kind) and r is not a
        assert r.getValue() == pytest.approx(sign * value)


class TestInPlace:
    @pytest.mark.parametrize("other", ["int", "np.float32", "Var", "LinExpr"])
    @pytest.mark.parametrize("op", ["+=", "-="])
    def test_linexpr_takes_linear_operands_in_place(self, xyz, other, op):
        e = make_lin(*xyz)
        ident, coeffs = id(e), e.coeffs
        rhs = OPERANDS[other][1](*xyz)
        if op == "+=":
            e += rhs
        else:
            e -= rhs
        sign = 1 if op == "+=" else -1
        assert id(e) == ident and e.coeffs is coeffs
        assert e.getValue() == pytest.approx(OPERANDS["LinExpr"][2] + sign * OPERANDS[other][2])

    def test_linexpr_falls_back_to_a_new_object(self, xyz):
        e = make_lin(*xyz)
        keep = e
        e += make_quad(*xyz)
        assert type(e) is QuadExpr and keep.getValue() == OPERANDS["LinExpr"][2]
        e = keep
        e *= xyz[0]
        assert type(e) is QuadExpr and e.getValue() == pytest.approx(OPERANDS["LinExpr"][2] * X)
        assert keep.getValue() == OPERANDS["LinExpr"][2]

    def test_scaling_in_place(self, xyz):
        e, q = make_lin(*xyz), make_quad(*xyz)
        le_id, q_id = id(e), id(q)
        e *= np.int32(3)
        e /= 4
        q *= -2
        q /= np.float64(0.5)
        assert (id(e), id(q)) == (le_id, q_id)
        assert e.getValue() == pytest.approx(OPERANDS["LinExpr"][2] * 3 / 4)
        assert q.getValue() == pytest.approx(OPERANDS["QuadExpr"][2] * -4)

    @pytest.mark.parametrize("other", ["float", "Var", "LinExpr", "QuadExpr"])
    def test_quadexpr_takes_every_kind(self, xyz, other):
        q = make_quad(*xyz)
        ident = id(q)
        q -= OPERANDS[other][1](*xyz)
        assert id(q) == ident
        assert q.getValue() == pytest.approx(OPERANDS["QuadExpr"][2] - OPERANDS[other][2])

    def test_division_by_zero(self, xyz):
        e = make_lin(*xyz)
        before = snapshot(e)
        for bad in (lambda: xyz[0] / 0, lambda: e / 0.0, lambda: make_quad(*xyz) / np.int8(0)):
            with pytest.raises(ZeroDivisionError):
                bad()
        with pytest.raises(ZeroDivisionError):
            e /= 0
        assert snapshot(e) == before


class TestAlias:
    def test_products_and_sums_of_an_operand_with_itself(self, xyz):
        e, v = make_lin(*xyz), OPERANDS["LinExpr"][2]
        assert (e * e).getValue() == pytest.approx(v * v)
        assert (e + e).getValue() == pytest.approx(2 * v)
        assert (e - e).getValue() == 0.0
        assert (xyz[0] * xyz[0]).getValue() == X * X

    @pytest.mark.parametrize("mult, factor", [(1.0, 2), (-1.0, 0), (2.0, 3)])
    def test_add_self(self, xyz, mult, factor):
        e, q = make_lin(*xyz), make_quad(*xyz)
        e.add(e, mult)
        q.add(q, mult)
        assert e.getValue() == pytest.approx(factor * OPERANDS["LinExpr"][2])
        assert q.getValue() == pytest.approx(factor * OPERANDS["QuadExpr"][2])

    def test_inplace_self(self, xyz):
        e, q = make_lin(*xyz), make_quad(*xyz)
        e += e
        q += q
        assert e.getValue() == pytest.approx(2 * OPERANDS["LinExpr"][2])
        assert q.getValue() == pytest.approx(2 * OPERANDS["QuadExpr"][2])
        e -= e
        assert e.getValue() == 0.0


SENSES = {"<=": (operator.le, "LESS_EQUAL", "GREATER_EQUAL"),
          ">=": (operator.ge, "GREATER_EQUAL", "LESS_EQUAL"),
          "==": (operator.eq, "EQUAL", "EQUAL")}


class TestComparisons:
    @pytest.mark.parametrize("lhs", ["Var", "LinExpr", "QuadExpr"])
    @pytest.mark.parametrize("op", list(SENSES))
    @pytest.mark.parametrize("rhs", ["float", "np.float64", "Var", "LinExpr", "QuadExpr"])
    def test_tempconstr(self, xyz, lhs, op, rhs):
        a, b = OPERANDS[lhs][1](*xyz), OPERANDS[rhs][1](*xyz)
        fn, sense, _ = SENSES[op]
        t = fn(a, b)
        assert type(t) is TempConstr
        assert t._lhs is a and t._sense == getattr(NVX, sense) and t._rhs is b

    @pytest.mark.parametrize("op", list(SENSES))
    @pytest.mark.parametrize("number", [3, np.float32(3)])
    def test_reflected_with_a_number_on_the_left(self, xyz, op, number):
        fn, _, reflected = SENSES[op]
        t = fn(number, xyz[0])
        assert t._lhs is xyz[0] and t._sense == getattr(NVX, reflected) and t._rhs == 3

    def test_other_comparisons(self, xyz):
        x, y, _ = xyz
        assert (x != y) is True and (x != x) is False
        assert (x == None) is False  # noqa: E711
        for bad in (lambda: x < y, lambda: make_lin(*xyz) > 1):
            with pytest.raises(TypeError):
                bad()

    def test_nlexpr_answers_for_itself(self, xyz):
        x = xyz[0]
        nl = NLExpr._from_var(xyz[1])
        assert x.__le__(nl) is NotImplemented
        t = x <= nl
        assert t._lhs is nl and t._sense == NVX.GREATER_EQUAL and t._rhs is x

    def test_tempconstr_class(self, xyz):
        t = TempConstr(lhs=xyz[0], sense=NVX.LESS_EQUAL, rhs=make_lin(*xyz))
        assert repr(t) == "<duvedeza.TempConstr: x <= 2.0 y - 1.0 z + 1.0>"
        assert repr(xyz[0] * xyz[0] == 2) == "<duvedeza.TempConstr: 1.0 x ^ 2 == 2>"
        with pytest.raises(AttributeError):
            t._lhs = 1
        with pytest.raises(TypeError):
            TempConstr(1, 2)


class TestForeignOperands:
    """Kinds the element operators do not take get NotImplemented, so the
    other operand's reflected operator answers."""

    DUNDERS = ["__add__", "__radd__", "__sub__", "__rsub__", "__mul__", "__rmul__", "__truediv__",
               "__rtruediv__", "__pow__", "__rpow__", "__le__", "__ge__", "__eq__"]

    @pytest.mark.parametrize("name", ["Var", "LinExpr", "QuadExpr"])
    @pytest.mark.parametrize("foreign", ["ndarray", "0-d ndarray", "NLExpr", "complex", "str", "None", "object"])
    def test_slots_decline(self, xyz, name, foreign):
        e = OPERANDS[name][1](*xyz)
        other = {"ndarray": np.array([1.0, 2.0]), "0-d ndarray": np.array(2.0),
                 "NLExpr": NLExpr._from_var(xyz[2]), "complex": 1j, "str": "a", "None": None,
                 "object": object()}[foreign]
        for dunder in self.DUNDERS:
            assert getattr(e, dunder)(other) is NotImplemented, dunder

    def test_numpy_arrays_answer_elementwise(self, xyz):
        x = xyz[0]
        arr = np.array([1.0, 2.0])
        for result in (x + arr, arr + x, arr * x, x * arr, x - arr):
            assert result.shape == (2,) and all(type(r) is LinExpr for r in result)
        assert [r.getValue() for r in x * arr] == [X, 2 * X]
        # numpy's own comparison gives bools; its object loop reaches our operator.
        le = make_lin(*xyz)
        cons = np.less_equal(le, arr, dtype=object)
        assert cons.shape == (2,) and all(t._lhs is le and t._sense == NVX.LESS_EQUAL for t in cons)
        assert [t._rhs for t in cons] == [1.0, 2.0]

    def test_matrix_class_answers(self, xyz):
        class MVar:
            __array_priority__ = 100

            def __radd__(self, other):
                return ("radd", other)

            __rsub__ = __rmul__ = __rtruediv__ = __rpow__ = __radd__

            def __ge__(self, other):
                return ("ge", other)

        mv, x = MVar(), xyz[0]
        le = make_lin(*xyz)
        assert x + mv == ("radd", x) and (le * mv)[1] is le
        assert (x / mv)[0] == "radd" and (x**mv)[0] == "radd" and (x - mv)[1] is x
        assert (x <= mv) == ("ge", x)

    def test_huge_int_overflows(self, xyz):
        with pytest.raises(OverflowError):
            xyz[0] + 10**400


class TestNumpySeesScalars:
    @pytest.mark.parametrize("name", ["Var", "LinExpr", "QuadExpr", "TempConstr"])
    def test_one_plain_object_per_cell(self, xyz, name):
        make = (lambda x, y, z: x <= y) if name == "TempConstr" else OPERANDS[name][1]
        e, f = make(*xyz), make(*xyz)
        a = np.array(e)
        assert a.shape == () and a.dtype == object and a[()] is e
        b = np.array([e, f])
        assert b.shape == (2,) and b[0] is e and b[1] is f
        for attr in ("__len__", "__getitem__", "__iter__", "__array__", "__float__", "__index__"):
            assert not hasattr(type(e), attr), attr
        with pytest.raises(TypeError):
            float(e)
        with pytest.raises(TypeError):
            memoryview(e)

    def test_object_arrays_multiply_elementwise(self, xyz):
        vararr = np.array(xyz, dtype=object)
        learr = vararr * 2.0 + 1
        assert learr.shape == (3,) and all(type(e) is LinExpr for e in learr)
        quad = learr * vararr
        assert all(type(q) is QuadExpr for q in quad)
        assert [q.getValue() for q in quad] == pytest.approx([(2 * v + 1) * v for v in (X, Y, Z)])


def test_without_nlexpr_nonlinear_operations_raise_type_error(python):
    r = python("""
        from duvedeza import _core
        from duvedeza._model import Model
        m = Model(); x = m.addVar(); m.update()
        del _core.NLExpr
        for f in (lambda: x ** 3, lambda: 1 / x, lambda: (x * x) * x):
            try:
                f()
            except TypeError as e:
                print("TypeError:", e)
        print(type(x ** 2).__name__, type(x * x).__name__)
    """)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == 4 and all("NLExpr is not available" in line for line in lines[:3])
    assert lines[3] == "QuadExpr QuadExpr"


def test_var_stays_hashable_by_identity(xyz):
    x, y, _ = xyz
    assert len({x: 1, y: 2}) == 2 and hash(x) != hash(y)
    assert hash(make_lin(*xyz)) is not None and isinstance(_core.Var, type) and isinstance(x, Var)
