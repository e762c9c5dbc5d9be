"""NLExpr, _ExprTree and GenExpr of duvedeza._core.

Trees are checked by shape (opcode, children, identity of shared subtrees)
and by meaning, through a small evaluator over opcode/children.
"""
import math
import operator

import numpy as np
import pytest

from duvedeza._core import GenExpr, NLExpr, _ExprTree
from duvedeza._exception import NorvexError
from duvedeza._nvx import NVX

CONSTANT = NVX.OPCODE_CONSTANT
VARIABLE = NVX.OPCODE_VARIABLE
PLUS = NVX.OPCODE_PLUS
MINUS = NVX.OPCODE_MINUS
MULTIPLY = NVX.OPCODE_MULTIPLY
DIVIDE = NVX.OPCODE_DIVIDE
UMINUS = NVX.OPCODE_UMINUS
SQUARE = NVX.OPCODE_SQUARE
POW = NVX.OPCODE_POW


def evaluate(tree, values):
    """Value of a tree; `values` maps id(Var) to a number."""
    op, ch = tree.opcode, tree.children
    if op == CONSTANT:
        (value,) = ch
        return value
    if op == VARIABLE:
        (var,) = ch
        return values[id(var)]
    args = [evaluate(c, values) for c in ch]
    if op == PLUS:
        return sum(args, 0.0)
    if op == MULTIPLY:
        return math.prod(args)
    if op == MINUS:
        left, right = args
        return left - right
    if op == DIVIDE:
        left, right = args
        return left / right
    if op == POW:
        base, exponent = args
        return base**exponent
    if op == SQUARE:
        (a,) = args
        return a * a
    if op == UMINUS:
        (a,) = args
        return -a
    raise AssertionError(f"unexpected opcode {op}")


def const(v):
    return _ExprTree._from_constant(v)


# ---------------------------------------------------------------- model fixtures


@pytest.fixture
def model():
    from duvedeza._model import Model

    m = Model()
    yield m
    m.dispose()


@pytest.fixture
def xyz(model):
    x = model.addVar(name="x")
    y = model.addVar(name="y")
    z = model.addVar(name="z")
    model.update()
    return x, y, z


@pytest.fixture
def values(xyz):
    x, y, z = xyz
    return {id(x): 1.5, id(y): 2.0, id(z): 0.25}


def linexpr(coeffs, vars, constant=0.0):
    from duvedeza._core import LinExpr

    le = LinExpr(list(coeffs), list(vars))
    if constant:
        le = le + constant
    return le


@pytest.fixture
def operands(xyz):
    """One operand of each kind with its value under `values`."""
    from duvedeza._core import LinExpr, QuadExpr

    x, y, z = xyz
    le = linexpr([2.0, 3.0], [x, y], 1.0)  # 10.0
    qe = x * y * 2.0 + linexpr([1.0], [z], 0.5)  # 6.0 + 0.75
    assert isinstance(le, LinExpr) and isinstance(qe, QuadExpr)
    nl = NLExpr._from_var(x) + 0.5  # 2.0
    return {
        "int": (3, 3.0),
        "float": (2.5, 2.5),
        "np.float64": (np.float64(1.25), 1.25),
        "np.int32": (np.int32(4), 4.0),
        "Var": (y, 2.0),
        "LinExpr": (le, 10.0),
        "QuadExpr": (qe, 6.75),
        "NLExpr": (nl, 2.0),
    }


# ---------------------------------------------------------------- tree nodes


class TestTreeNodes:
    @pytest.mark.parametrize("value", [2, 2.5, -0.0, True, np.float64(1.5), np.int64(7), float("inf")])
    def test_constant_holds_its_value_as_float(self, value):
        t = const(value)
        assert t.opcode == CONSTANT
        assert isinstance(t.children, tuple) and len(t.children) == 1
        (v,) = t.children
        assert type(v) is float and v == float(value)

    def test_constant_keeps_an_exact_float_object(self):
        v = 1234.5678
        assert const(v).children[0] is v

    @pytest.mark.parametrize("bad", ["1.0", None, [1.0], 1j, object()])
    def test_constant_rejects_non_numbers(self, bad):
        with pytest.raises(TypeError):
            const(bad)

    @pytest.mark.parametrize("n", [0, 1, 2, 5])
    def test_from_plus_any_number_of_children(self, n):
        trees = [const(float(i)) for i in range(n)]
        t = _ExprTree._from_plus(*trees)
        assert t.opcode == PLUS
        assert len(t.children) == n
        assert all(a is b for a, b in zip(t.children, trees))
        assert evaluate(t, {}) == sum(range(n))

    @pytest.mark.parametrize(
        "ctor, opcode",
        [
            (_ExprTree._from_minus, MINUS),
            (_ExprTree._from_multiply, MULTIPLY),
            (_ExprTree._from_divide, DIVIDE),
            (_ExprTree._from_pow, POW),
        ],
    )
    def test_two_tree_constructors_keep_left_first(self, ctor, opcode):
        a, b = const(3.0), const(2.0)
        t = ctor(a, b)
        assert t.opcode == opcode
        assert len(t.children) == 2
        assert t.children[0] is a and t.children[1] is b

    @pytest.mark.parametrize(
        "ctor, opcode, value", [(_ExprTree._from_square, SQUARE, 9.0), (_ExprTree._from_uminus, UMINUS, -3.0)]
    )
    def test_one_tree_constructors(self, ctor, opcode, value):
        a = const(3.0)
        t = ctor(a)
        assert t.opcode == opcode and len(t.children) == 1 and t.children[0] is a
        assert evaluate(t, {}) == value

    @pytest.mark.parametrize(
        "call",
        [
            lambda: _ExprTree._from_plus(const(1.0), 2.0),
            lambda: _ExprTree._from_minus(1.0, const(1.0)),
            lambda: _ExprTree._from_multiply(const(1.0), None),
            lambda: _ExprTree._from_divide(const(1.0), NLExpr(const(1.0))),
            lambda: _ExprTree._from_pow("a", const(1.0)),
            lambda: _ExprTree._from_square(2.0),
            lambda: _ExprTree._from_uminus(NLExpr(const(1.0))),
            lambda: _ExprTree._from_var(1.0),
            lambda: _ExprTree._from_linexpr(1.0),
            lambda: _ExprTree._linexpr_terms(None),
            lambda: _ExprTree._quadexpr_terms(const(1.0)),
        ],
    )
    def test_constructors_reject_other_kinds(self, call):
        with pytest.raises(TypeError):
            call()

    def test_constructor_argument_errors(self):
        with pytest.raises(TypeError, match=r"_from_minus\(\) takes exactly 2 positional arguments \(1 given\)"):
            _ExprTree._from_minus(const(1.0))
        with pytest.raises(TypeError):
            _ExprTree._from_square()

    def test_nodes_are_immutable_and_not_constructible(self):
        t = _ExprTree._from_plus(const(1.0), const(2.0))
        for name, value in [("opcode", MINUS), ("children", ())]:
            with pytest.raises(AttributeError):
                setattr(t, name, value)
        with pytest.raises(TypeError):
            _ExprTree()
        with pytest.raises(TypeError):
            type(t)(PLUS, ())

    def test_children_are_shared_never_copied_or_changed(self):
        a = _ExprTree._from_uminus(const(1.0))
        a_children = a.children
        parents = [_ExprTree._from_plus(a, a), _ExprTree._from_multiply(a, a), _ExprTree._from_square(a)]
        for p in parents:
            assert all(c is a for c in p.children)
        assert a.children is a_children and a.opcode == UMINUS
        assert evaluate(parents[0], {}) == -2.0 and evaluate(parents[1], {}) == 1.0

    def test_variable_node(self, xyz):
        x = xyz[0]
        t = _ExprTree._from_var(x)
        assert t.opcode == VARIABLE and len(t.children) == 1 and t.children[0] is x

    def test_trees_are_hashable_by_identity(self):
        a, b = const(1.0), const(1.0)
        assert len({a, b, a}) == 2


# ---------------------------------------------------------------- terms of LinExpr / QuadExpr


class TestTerms:
    def test_linexpr_terms_one_per_term_then_constant(self, xyz, values):
        x, y, _ = xyz
        le = linexpr([1.0, -2.5], [x, y], 4.0)
        terms = _ExprTree._linexpr_terms(le)
        assert isinstance(terms, list) and len(terms) == 3
        # coefficient 1.0: the variable alone
        assert terms[0].opcode == VARIABLE and terms[0].children[0] is x
        # other coefficients: constant times variable
        assert terms[1].opcode == MULTIPLY
        c, v = terms[1].children
        assert c.opcode == CONSTANT and c.children == (-2.5,)
        assert v.opcode == VARIABLE and v.children[0] is y
        assert terms[2].opcode == CONSTANT and terms[2].children == (4.0,)
        assert sum(evaluate(t, values) for t in terms) == 1.5 - 5.0 + 4.0

    def test_linexpr_terms_omit_a_zero_constant(self, xyz):
        x = xyz[0]
        assert len(_ExprTree._linexpr_terms(linexpr([3.0], [x]))) == 1

    def test_empty_linexpr(self):
        from duvedeza._core import LinExpr

        assert _ExprTree._linexpr_terms(LinExpr()) == []
        t = _ExprTree._from_linexpr(LinExpr())
        assert t.opcode == CONSTANT and t.children == (0.0,)
        t = _ExprTree._from_linexpr(LinExpr(2.5))
        assert t.opcode == CONSTANT and t.children == (2.5,)

    def test_from_linexpr_single_term_is_the_term_itself(self, xyz):
        from duvedeza._core import LinExpr

        x = xyz[0]
        t = _ExprTree._from_linexpr(LinExpr(1.0, x))
        assert t.opcode == VARIABLE and t.children[0] is x

    def test_from_linexpr_several_terms_is_one_sum(self, xyz, values):
        x, y, z = xyz
        le = linexpr([2.0, 1.0, -1.0], [x, y, z], 0.5)
        t = _ExprTree._from_linexpr(le)
        assert t.opcode == PLUS and len(t.children) == 4
        assert evaluate(t, values) == pytest.approx(3.0 + 2.0 - 0.25 + 0.5)

    def test_duplicate_variables_are_kept_as_stored(self, xyz, values):
        x = xyz[0]
        le = linexpr([1.0, 2.0], [x, x])
        t = _ExprTree._from_linexpr(le)
        assert len(t.children) == 2
        assert evaluate(t, values) == 4.5

    def test_quadexpr_terms_exclude_the_linear_part(self, xyz, values):
        x, y, z = xyz
        qe = x * y + (z * z) * 3.0 + linexpr([5.0], [x], 7.0)
        terms = _ExprTree._quadexpr_terms(qe)
        assert len(terms) == 2
        assert all(t.opcode == MULTIPLY for t in terms)
        assert [evaluate(t, values) for t in terms] == pytest.approx([3.0, 3 * 0.0625])
        # coefficient 1.0: the two variables only, in term order
        first = terms[0].children
        assert len(first) == 2 and {id(first[0].children[0]), id(first[1].children[0])} == {id(x), id(y)}
        # other coefficients: the constant first
        assert terms[1].children[0].opcode == CONSTANT and terms[1].children[0].children == (3.0,)

    def test_from_quadexpr_linear_terms_first(self, xyz, values):
        x, y, _ = xyz
        qe = x * y * 2.0 + linexpr([4.0], [y], 1.0)
        nl = NLExpr._from_quadexpr(qe)
        t = nl._root
        assert t.opcode == PLUS
        ops = [c.opcode for c in t.children]
        assert ops == [MULTIPLY, CONSTANT, MULTIPLY]  # 4 y, 1.0, 2 x y
        assert evaluate(t, values) == pytest.approx(6.0 + 8.0 + 1.0)

    def test_from_quadexpr_of_a_single_product(self, xyz, values):
        x, y, _ = xyz
        t = NLExpr._from_quadexpr(x * y)._root
        assert t.opcode == MULTIPLY and len(t.children) == 2
        assert evaluate(t, values) == 3.0

    def test_empty_quadexpr(self):
        from duvedeza._core import QuadExpr

        assert _ExprTree._quadexpr_terms(QuadExpr()) == []
        t = NLExpr._from_quadexpr(QuadExpr())._root
        assert t.opcode == CONSTANT and t.children == (0.0,)

    def test_cont_ref_value_is_read_without_changing_the_expression(self, xyz, values):
        from duvedeza._core import LinExpr, QuadExpr

        x, y, z = xyz
        rest = linexpr([3.0], [y], 1.0)
        le = LinExpr([2.0], [x])
        le.cont_ref = rest  # le is 2 x + 3 y + 1
        coeffs = le.coeffs
        assert evaluate(_ExprTree._from_linexpr(le), values) == pytest.approx(10.0)
        assert sum(evaluate(t, values) for t in _ExprTree._linexpr_terms(le)) == pytest.approx(10.0)
        assert le.cont_ref is rest and le.coeffs is coeffs and le.coeffs == [2.0]

        qe = QuadExpr()
        qe.cont_ref = x * y  # qe is x y
        qe.linexpr.cont_ref = LinExpr(1.0, z)  # plus z
        assert evaluate(NLExpr._from_quadexpr(qe)._root, values) == pytest.approx(3.0 + 0.25)
        assert [evaluate(t, values) for t in _ExprTree._quadexpr_terms(qe)] == [3.0]
        assert qe.coeffs == [] and qe.cont_ref is not None  # fields as they were
        assert qe.linexpr.coeffs == [] and qe.linexpr.cont_ref is not None

    def test_terms_leave_the_expression_unchanged(self, xyz):
        x, y, _ = xyz
        le = linexpr([2.0, 3.0], [x, y], 1.0)
        qe = x * y + le
        before = (le.size(), le.getConstant(), [le.getCoeff(i) for i in range(le.size())], qe.size())
        _ExprTree._from_linexpr(le)
        NLExpr._from_quadexpr(qe)
        _ExprTree._quadexpr_terms(qe)
        after = (le.size(), le.getConstant(), [le.getCoeff(i) for i in range(le.size())], qe.size())
        assert before == after


# ---------------------------------------------------------------- NLExpr objects


class TestNLExpr:
    def test_wraps_its_tree(self):
        t = const(1.0)
        e = NLExpr(t)
        assert e._root is t
        assert NLExpr(tree=t)._root is t

    @pytest.mark.parametrize("args", [(), (1.0,), (None,), (const(1.0), const(2.0))])
    def test_constructor_takes_one_tree(self, args):
        with pytest.raises(TypeError):
            NLExpr(*args)

    def test_root_is_assignable_with_trees_only(self):
        e = NLExpr(const(1.0))
        t = const(2.0)
        e._root = t
        assert e._root is t
        for bad in [2.0, NLExpr(t), None]:
            with pytest.raises(TypeError):
                e._root = bad
        assert e._root is t
        with pytest.raises(AttributeError):
            del e._root

    def test_copy_shares_the_tree_but_not_the_object(self):
        e = NLExpr(const(1.0))
        c = e.copy()
        assert type(c) is NLExpr and c is not e and c._root is e._root
        c._root = const(5.0)
        assert e._root.children == (1.0,)
        with pytest.raises(TypeError):
            NLExpr.copy(const(1.0))  # unbound, on something else

    def test_subclass_keeps_its_class_on_construction(self):
        class Sub(NLExpr):
            pass

        t = const(1.0)
        s = Sub(t)
        assert isinstance(s, NLExpr) and s._root is t
        assert type(s + 1.0) is NLExpr and (s + 1.0)._root.children[0] is t

    def test_static_constructors(self, xyz, values):
        from duvedeza._core import LinExpr

        x, y, _ = xyz
        cases = [
            (NLExpr._from_var(x), 1.5),
            (NLExpr._from_constant(2), 2.0),
            (NLExpr._from_linexpr(linexpr([2.0], [y], 1.0)), 5.0),
            (NLExpr._from_linexpr(LinExpr(1.0, x)), 1.5),
            (NLExpr._from_quadexpr(x * x), 2.25),
        ]
        for e, value in cases:
            assert type(e) is NLExpr
            assert evaluate(e._root, values) == pytest.approx(value)

    @pytest.mark.parametrize("n", [0, 1, 3])
    def test_from_plus_of_nlexprs_shares_their_trees(self, n):
        parts = [NLExpr(const(float(i + 1))) for i in range(n)]
        e = NLExpr._from_plus(*parts)
        assert type(e) is NLExpr
        assert e._root.opcode == PLUS
        assert len(e._root.children) == n
        assert all(c is p._root for c, p in zip(e._root.children, parts))
        assert evaluate(e._root, {}) == n * (n + 1) / 2

    def test_coerce_to_exprtree(self, operands, values):
        for name, (value, expected) in operands.items():
            t = NLExpr._coerce_to_exprtree(value)
            assert type(t) is _ExprTree, name
            assert evaluate(t, values) == pytest.approx(expected), name
        nl = operands["NLExpr"][0]
        assert NLExpr._coerce_to_exprtree(nl) is nl._root
        t = NLExpr._coerce_to_exprtree(np.float32(0.5))
        assert t.opcode == CONSTANT and type(t.children[0]) is float

    def test_coerce_variable(self, xyz):
        x = xyz[0]
        t = NLExpr._coerce_to_exprtree(x)
        assert t.opcode == VARIABLE and t.children[0] is x

    @pytest.mark.parametrize("bad", [[1.0], "x", None, np.array([1.0]), np.array(1.0), object(), const(1.0), 1j])
    def test_coerce_rejects_other_kinds(self, bad):
        with pytest.raises(TypeError):
            NLExpr._coerce_to_exprtree(bad)

    def test_unhashable(self):
        with pytest.raises(TypeError):
            hash(NLExpr(const(1.0)))

    def test_genexpr_is_a_plain_class(self):
        assert isinstance(GenExpr, type)
        assert GenExpr.__module__ == "duvedeza._core"
        assert isinstance(GenExpr(), GenExpr)


# ---------------------------------------------------------------- arithmetic

BINARY = {
    "+": (operator.add, PLUS),
    "-": (operator.sub, MINUS),
    "*": (operator.mul, MULTIPLY),
    "/": (operator.truediv, DIVIDE),
    "**": (operator.pow, POW),
}
KINDS = ["int", "float", "np.float64", "np.int32", "Var", "LinExpr", "QuadExpr", "NLExpr"]


class TestArithmetic:
    @pytest.mark.parametrize("kind", KINDS)
    @pytest.mark.parametrize("symbol", list(BINARY))
    @pytest.mark.parametrize("reflected", [False, True], ids=["nl-left", "nl-right"])
    def test_table(self, operands, values, kind, symbol, reflected):
        op, opcode = BINARY[symbol]
        nl, nl_value = operands["NLExpr"]
        other, other_value = operands[kind]
        root = nl._root
        if reflected:
            result, expected = op(other, nl), op(other_value, nl_value)
        else:
            result, expected = op(nl, other), op(nl_value, other_value)
        assert type(result) is NLExpr
        assert result is not nl and result is not other
        assert nl._root is root  # operands are left as they were
        assert result._root.opcode == opcode
        left, right = result._root.children
        assert (right if reflected else left) is root
        assert evaluate(result._root, values) == pytest.approx(expected)

    @pytest.mark.parametrize("two", [2, 2.0, np.float64(2.0), np.int8(2)])
    def test_power_two_is_a_square(self, two):
        nl = NLExpr(const(3.0))
        r = nl**two
        assert r._root.opcode == SQUARE and r._root.children == (nl._root,)

    def test_other_powers(self):
        nl = NLExpr(const(3.0))
        r = nl**3
        assert r._root.opcode == POW
        base, exponent = r._root.children
        assert base is nl._root and exponent.opcode == CONSTANT and exponent.children == (3.0,)
        # with the expression as exponent, never a square
        r = 2**nl
        assert r._root.opcode == POW
        base, exponent = r._root.children
        assert base.children == (2.0,) and exponent is nl._root
        assert (nl**nl)._root.opcode == POW
        with pytest.raises(TypeError):
            pow(nl, 2, 3)

    def test_minus_constant_has_the_constant_on_the_right(self):
        nl = NLExpr(const(3.0))
        r = nl - 2
        left, right = r._root.children
        assert r._root.opcode == MINUS and left is nl._root
        assert right.opcode == CONSTANT and right.children == (2.0,)

    def test_unary(self):
        nl = NLExpr(const(3.0))
        neg = -nl
        assert neg._root.opcode == UMINUS and neg._root.children == (nl._root,)
        pos = +nl
        assert type(pos) is NLExpr and pos is not nl and pos._root is nl._root

    def test_nlexpr_with_itself(self):
        nl = NLExpr(const(3.0))
        r = nl * nl
        assert r._root.children[0] is nl._root and r._root.children[1] is nl._root
        assert evaluate(r._root, {}) == 9.0

    def test_delegated_forms_of_linear_and_quadratic_elements(self, operands, values, xyz):
        """Var/LinExpr/QuadExpr hand non-quadratic results to NLExpr."""
        x = xyz[0]
        le, le_value = operands["LinExpr"]
        qe, qe_value = operands["QuadExpr"]
        cases = [
            (NLExpr._from_linexpr(le) ** 3, le_value**3),
            (NLExpr._from_var(x) / x, 1.0),
            (NLExpr._from_linexpr(le) / le, 1.0),
            (NLExpr._from_quadexpr(qe) * qe, qe_value**2),
            (NLExpr._from_quadexpr(qe) ** 2, qe_value**2),
        ]
        for e, expected in cases:
            assert type(e) is NLExpr
            assert evaluate(e._root, values) == pytest.approx(expected)

    def test_element_operands_are_not_changed(self, operands):
        nl = operands["NLExpr"][0]
        le = operands["LinExpr"][0]
        before = (le.size(), le.getConstant())
        for op, _ in BINARY.values():
            op(nl, le)
            op(le, nl)
        assert (le.size(), le.getConstant()) == before

    def test_numpy_scalar_on_the_left(self):
        nl = NLExpr(const(3.0))
        r = np.float64(2.0) * nl
        assert type(r) is NLExpr and evaluate(r._root, {}) == 6.0


class TestDeclines:
    DUNDERS = ["__add__", "__radd__", "__sub__", "__rsub__", "__mul__", "__rmul__",
               "__truediv__", "__rtruediv__", "__pow__", "__rpow__"]

    @pytest.mark.parametrize("other", [np.array([1.0, 2.0]), np.array(1.0), "a", None, [1.0], object()])
    @pytest.mark.parametrize("name", DUNDERS)
    def test_not_implemented(self, name, other):
        nl = NLExpr(const(1.0))
        assert getattr(nl, name)(other) is NotImplemented

    def test_matrix_like_operand_answers(self):
        class MatrixLike:
            __array_priority__ = 100

            def __radd__(self, other):
                return ("radd", other)

            def __rsub__(self, other):
                return ("rsub", other)

            def __rtruediv__(self, other):
                return ("rtruediv", other)

            def __ge__(self, other):
                return ("ge", other)

        nl = NLExpr(const(1.0))
        m = MatrixLike()
        assert nl + m == ("radd", nl)
        assert nl - m == ("rsub", nl)
        assert nl / m == ("rtruediv", nl)
        assert (nl <= m) == ("ge", nl)

    def test_ndarray_operands_go_elementwise_through_numpy(self):
        nl = NLExpr(const(1.0))
        for r in [nl + np.array([1.0, 2.0]), np.array([1.0, 2.0]) * nl]:
            assert r.dtype == object and r.shape == (2,)
            assert all(type(e) is NLExpr for e in r)
        r = nl - np.array([1.0, 2.0])
        assert [evaluate(e._root, {}) for e in r] == [0.0, -1.0]
        r = np.array([4.0, 2.0]) / nl
        assert [e._root.children[1] is nl._root for e in r] == [True, True]

    def test_unknown_operands_raise_type_error(self):
        nl = NLExpr(const(1.0))
        for op in [operator.add, operator.mul, operator.truediv, operator.pow]:
            with pytest.raises(TypeError):
                op(nl, "a")
            with pytest.raises(TypeError):
                op([1], nl)


# ---------------------------------------------------------------- comparisons


class TestComparisons:
    @pytest.mark.parametrize(
        "build, sense_name",
        [
            (lambda nl, o: nl <= o, "LESS_EQUAL"),
            (lambda nl, o: nl >= o, "GREATER_EQUAL"),
            (lambda nl, o: nl == o, "EQUAL"),
            # reflected: Python swaps the sense and asks the NLExpr
            (lambda nl, o: o <= nl, "GREATER_EQUAL"),
            (lambda nl, o: o >= nl, "LESS_EQUAL"),
            (lambda nl, o: o == nl, "EQUAL"),
        ],
    )
    @pytest.mark.parametrize("kind", [k for k in KINDS if k != "NLExpr"])
    def test_temp_constr(self, operands, build, sense_name, kind):
        from duvedeza._core import TempConstr

        nl = operands["NLExpr"][0]
        other = operands[kind][0]
        tc = build(nl, other)
        assert isinstance(tc, TempConstr)
        lhs, sense, rhs = temp_parts(tc)
        assert lhs is nl and sense == getattr(NVX, sense_name)
        if kind in ("Var", "LinExpr", "QuadExpr"):
            assert rhs is other
        else:
            assert type(rhs) is not NLExpr and rhs == other

    def test_temp_constr_of_two_nlexprs(self):
        from duvedeza._core import TempConstr

        a, b = NLExpr(const(1.0)), NLExpr(const(2.0))
        for tc, sense in [(a <= b, NVX.LESS_EQUAL), (a >= b, NVX.GREATER_EQUAL), (a == b, NVX.EQUAL)]:
            assert isinstance(tc, TempConstr)
            lhs, s, rhs = temp_parts(tc)
            assert lhs is a and s == sense and rhs is b

    def test_not_equal_raises(self):
        nl = NLExpr(const(1.0))
        for other in [1.0, nl]:
            with pytest.raises(NorvexError) as info:
                nl != other
            assert info.value.args[0] == NVX.ERROR_INVALID_ARGUMENT
            assert "Inequality constraints not supported" in str(info.value)

    def test_strict_comparisons_are_unsupported(self):
        nl = NLExpr(const(1.0))
        with pytest.raises(TypeError):
            nl < 1.0
        with pytest.raises(TypeError):
            1.0 > nl

    def test_unknown_kinds_compare_by_identity(self):
        nl = NLExpr(const(1.0))
        assert (nl == "a") is False
        assert (nl == None) is False  # noqa: E711


def temp_parts(tc):
    """(lhs, sense, rhs) of a TempConstr, as it exposes them."""
    for names in [("_lhs", "_sense", "_rhs"), ("lhs", "sense", "rhs")]:
        if all(hasattr(tc, n) for n in names):
            return tuple(getattr(tc, n) for n in names)
    raise AssertionError(f"TempConstr exposes none of the expected part names: {dir(tc)}")


# ---------------------------------------------------------------- numpy and text


class TestNumpyAndText:
    @pytest.mark.parametrize("make", [lambda: NLExpr(const(1.0)), lambda: const(1.0)])
    def test_numpy_takes_them_as_scalars(self, make):
        obj = make()
        a = np.array(obj)
        assert a.shape == () and a.dtype == object and a.item() is obj
        b = np.array([obj, obj])
        assert b.shape == (2,) and b[0] is obj
        for name in ["__len__", "__getitem__", "__iter__", "__array__", "__float__", "__index__"]:
            assert not hasattr(obj, name), name
        with pytest.raises(TypeError):
            memoryview(obj)

    def test_text_of_constant_trees(self):
        a = NLExpr(const(1.0))
        cases = [
            (a, "1.0"),
            (a + 2.0, "1.0 + 2.0"),
            ((a - 1) ** 3, "(1.0 - 1.0) ** 3.0"),
            (-(a + 1), "-(1.0 + 1.0)"),
            (a - (a + 1), "1.0 - (1.0 + 1.0)"),
            (a / (a * 2), "1.0 / (1.0 * 2.0)"),
            ((a + 1) ** 2, "(1.0 + 1.0) ** 2"),
            (NLExpr(const(-2.0)) ** a, "(-2.0) ** 1.0"),
            (NLExpr._from_plus(), "0.0"),
            (NLExpr._from_plus(a) * 3, "1.0 * 3.0"),
        ]
        for e, text in cases:
            assert str(e) == text
            assert str(e._root) == text
        assert repr(a + 2.0) == "<duvedeza.NLExpr: 1.0 + 2.0>"
        assert repr(const(2.0)) == "<duvedeza._ExprTree: 2.0>"

    def test_text_with_variables(self, xyz):
        x, y, _ = xyz
        nx = NLExpr._from_var(x)
        assert str(nx + 2.0 * y) == "x + 2.0 * y"
        assert str((nx - 1.0) ** 3.0) == "(x - 1.0) ** 3.0"
        assert str(nx / linexpr([2.0], [y], 1.0)) == "x / (2.0 * y + 1.0)"
        assert str(NLExpr._from_quadexpr(x * y * 3.0)) == "3.0 * x * y"

    def test_numpy_rendering_is_one_line_per_element(self):
        a = np.array([NLExpr(const(1.0)) + 1.0, NLExpr(const(2.0))], dtype=object)
        text = repr(a)
        assert "1.0 + 1.0" in text and "\n" not in str(a[0])

    def test_deep_trees_print_and_free(self):
        e = NLExpr(const(1.0))
        for _ in range(100_000):
            e = e + 1.0
        text = str(e)
        assert text.startswith("1.0 + 1.0 + ") and text.count("+") == 100_000
        del e, text


class TestSolverTakesTrees:
    """Every tree shape made here is one the model hands to the library as it is."""

    @pytest.mark.parametrize(
        "build",
        [
            lambda x, y: NLExpr._from_quadexpr(x * y * 2.0 + linexpr([3.0], [x], 1.0)),
            lambda x, y: (NLExpr._from_var(x) - 1) ** 3 / (NLExpr._from_var(y) + 1),
            lambda x, y: -(NLExpr._from_var(x) ** 2) * 2.5 + 2 ** NLExpr._from_var(y),
            lambda x, y: NLExpr._from_plus() + NLExpr._from_plus(NLExpr._from_var(x)),
            lambda x, y: NLExpr._from_linexpr(linexpr([1.0], [y])) * x,
        ],
    )
    def test_add_gen_constr_nl(self, model, xyz, build):
        x, y, r = xyz
        model.addGenConstrNL(r, build(x, y))
        model.update()
        assert len(model.getNLConstrs()) == 1
