"""LinExpr of duvedeza._core: layout, constructors, in-place methods,
cont_ref, canonical form, values and text."""
import numpy as np
import pytest

from duvedeza._core import LinExpr, QuadExpr
from duvedeza._exception import NorvexError
from duvedeza._model import Model
from duvedeza._nvx import NVX

SOLUTION = [1.5, -2.0, 4.0]


def terms(e):
    return e.constant, list(e.coeffs), list(e.vars)


def is_float_list(lst):
    return all(type(c) is float for c in lst)


class TestLayout:
    def test_instance_sizes_match_the_shared_header(self):
        assert LinExpr.__basicsize__ == 48
        assert QuadExpr.__basicsize__ == 56

    def test_fields_of_a_new_expression(self):
        e = LinExpr()
        assert terms(e) == (0.0, [], []) and e.cont_ref is None
        assert type(e.coeffs) is list and type(e.vars) is list and e.coeffs is not e.vars

    def test_fields_are_the_stored_lists(self, xyz):
        x, y, _ = xyz
        e = LinExpr()
        e.coeffs.append(2.0)
        e.vars.append(x)
        e.constant += 1.0
        assert e.getValue() == 2.0 * 1.5 + 1.0
        e.coeffs = [3.0]
        assert e.getCoeff(0) == 3.0

    @pytest.mark.parametrize("field, value", [("coeffs", (1.0,)), ("vars", None), ("constant", "a")])
    def test_fields_reject_wrong_kinds(self, field, value):
        with pytest.raises(TypeError):
            setattr(LinExpr(), field, value)
        with pytest.raises(TypeError):
            delattr(LinExpr(), field)


class TestConstructors:
    @pytest.mark.parametrize("arg, constant", [(2, 2.0), (2.5, 2.5), (True, 1.0), (np.float32(1.5), 1.5),
                                               (np.int64(-3), -3.0)])
    def test_number(self, arg, constant):
        e = LinExpr(arg)
        assert terms(e) == (constant, [], [])
        assert type(e.constant) is float

    def test_var_and_coefficient_var(self, xyz):
        x = xyz[0]
        assert terms(LinExpr(x)) == (0.0, [1.0], [x])
        e = LinExpr(np.int32(3), x)
        assert terms(e) == (0.0, [3.0], [x]) and is_float_list(e.coeffs)

    @pytest.mark.parametrize("make", [
        lambda vs: ([1, 2.5, True], vs),
        lambda vs: ((1, 2.5, True), tuple(vs)),
        lambda vs: ([np.int8(1), np.float32(2.5), np.bool_(True)], vs),
        lambda vs: (iter([1, 2.5, 1]), iter(vs)),
    ], ids=["lists", "tuples", "numpy-scalars", "iterators"])
    def test_sequences(self, xyz, make):
        coeffs, vs = make(xyz)
        e = LinExpr(coeffs, vs)
        assert terms(e) == (0.0, [1.0, 2.5, 1.0], xyz)
        assert is_float_list(e.coeffs)

    @pytest.mark.parametrize("dtype", [np.int8, np.uint8, np.int16, np.int32, np.uint32, np.int64,
                                       np.uint64, np.float16, np.float32, np.float64, np.longdouble, np.bool_])
    def test_numpy_dtypes_and_strided_views(self, xyz, dtype):
        A = np.array([[1, 0, 3], [2, 1, 0], [0, 1, 1]], dtype=dtype)
        vararr = np.array([xyz, xyz[::-1]], dtype=object).T  # (3, 2)
        e = LinExpr(A[:, 0], vararr[:, 1])  # both strided views
        assert terms(e) == (0.0, [float(v) for v in A[:, 0]], xyz[::-1])
        assert is_float_list(e.coeffs)

    def test_numpy_reversed_and_object_coefficients(self, xyz):
        e = LinExpr(np.arange(3.0)[::-1], np.array(xyz, dtype=object)[::-1])
        assert terms(e) == (0.0, [2.0, 1.0, 0.0], xyz[::-1])
        e = LinExpr(np.array([1, 2.5, 3], dtype=object), xyz)
        assert e.coeffs == [1.0, 2.5, 3.0] and is_float_list(e.coeffs)

    def test_new_lists_are_owned(self, xyz):
        coeffs, vs = [1.0, 2.0, 3.0], list(xyz)
        a, b = LinExpr(coeffs, vs), LinExpr(coeffs, vs)
        a.coeffs.append(9.0)
        a.vars.append(xyz[0])
        coeffs[0] = 7.0
        assert a.coeffs is not coeffs and a.vars is not vs and a.coeffs is not b.coeffs
        assert terms(b) == (0.0, [1.0, 2.0, 3.0], xyz)

    def test_copy_is_independent_and_flattened(self, xyz):
        x, y, z = xyz
        src = LinExpr([1.0], [x])
        src.constant = 2.0
        src.cont_ref = LinExpr([3.0], [y])
        for c in (LinExpr(src), src.copy()):
            assert c.cont_ref is None and terms(c) == (2.0, [1.0, 3.0], [x, y])
            c.add(z)
            c.constant = 0.0
        assert terms(src) == (2.0, [1.0], [x]) and src.cont_ref is not None

    @pytest.mark.parametrize("args, exc, text", [
        (lambda vs: ([1.0, 2.0], vs), ValueError, "2 coefficients but 3 variables"),
        (lambda vs: ([1.0], [1.0]), TypeError, "variables must be Var objects, not 'float'"),
        (lambda vs: (["a"], vs[:1]), TypeError, "must be real number"),
        (lambda vs: (np.ones((1, 1)), vs[:1]), ValueError, "one-dimensional"),
        (lambda vs: (1.0, vs), TypeError, "coefficients must be a sequence"),
        (lambda vs: ("a", vs[0]), TypeError, "coefficient of a Var must be a number"),
        (lambda vs: (QuadExpr(),), TypeError, "must be a number, Var or LinExpr"),
        (lambda vs: (None,), TypeError, "not 'NoneType'"),
        (lambda vs: (1.0, 2.0, 3.0), TypeError, "at most 2 arguments (3 given)"),
        (lambda vs: (np.array([1.0]), np.array([1.0])), TypeError, "not 'numpy.float64'"),
    ])
    def test_errors(self, xyz, args, exc, text):
        with pytest.raises(exc, match=text.replace("(", r"\(").replace(")", r"\)")):
            LinExpr(*args(xyz))

    def test_no_keyword_arguments(self):
        with pytest.raises(TypeError, match="keyword"):
            LinExpr(arg=1.0)

    def test_subclass_instances(self, xyz):
        class Sub(LinExpr):
            pass

        s = Sub([2.0], [xyz[0]])
        assert type(s) is Sub and terms(s) == (0.0, [2.0], [xyz[0]])
        assert type(s + 1) is LinExpr and (s + 1).getValue() == 4.0
        assert type(Sub(s)) is Sub


class TestInPlaceMethods:
    def test_add_each_kind_with_mult(self, xyz):
        x, y, _ = xyz
        e = LinExpr([1.0], [x])
        assert e.add(2) is None
        e.add(y, -2.0)
        e.add(LinExpr([4.0], [x]) + 1, 0.5)
        assert terms(e) == (2.5, [1.0, -2.0, 2.0], [x, y, x])
        assert is_float_list(e.coeffs)

    def test_add_keyword_and_errors(self, xyz):
        e = LinExpr()
        e.add(expr=xyz[0], mult=np.float32(3))
        assert terms(e) == (0.0, [3.0], [xyz[0]])
        for bad in (QuadExpr(), "a", None):
            with pytest.raises(TypeError, match="LinExpr.add"):
                e.add(bad)
        with pytest.raises(TypeError):
            e.add(1.0, mult="x")
        assert terms(e) == (0.0, [3.0], [xyz[0]])

    def test_mul_clear(self, xyz):
        x, y, _ = xyz
        e = LinExpr([1.0, -2.0], [x, y]) + 3
        coeffs = e.coeffs
        e._mul(np.int32(2))
        assert terms(e) == (6.0, [2.0, -4.0], [x, y]) and e.coeffs is coeffs
        e.clear()
        assert terms(e) == (0.0, [], []) and e.cont_ref is None
        assert coeffs == [2.0, -4.0]  # old lists are not emptied in place

    def test_methods_check_self(self):
        with pytest.raises(TypeError, match="add"):
            LinExpr.add(QuadExpr(), 1.0)


class TestIndexedReaders:
    def test_size_coeff_var_constant(self, xyz):
        x, y, _ = xyz
        e = LinExpr([2.0, 3.0], [x, y]) + 4
        assert (e.size(), e.getCoeff(1), e.getVar(0), e.getConstant()) == (2, 3.0, x, 4.0)
        assert e.getCoeff(np.int64(0)) == 2.0

    @pytest.mark.parametrize("i, exc", [(2, IndexError), (-1, IndexError), (10**30, IndexError),
                                        (1.0, TypeError), ("0", TypeError)])
    def test_index_checked(self, xyz, i, exc):
        e = LinExpr([2.0, 3.0], xyz[:2])
        with pytest.raises(exc):
            e.getCoeff(i)
        with pytest.raises(exc):
            e.getVar(i)

    def test_malformed_fields_raise_not_crash(self, xyz):
        e = LinExpr([1.0], xyz[:1])
        e.vars.append(xyz[1])
        with pytest.raises(ValueError, match="1 coefficients but 2 variables"):
            e.getValue()
        e.coeffs.append("a")
        with pytest.raises(TypeError):
            e * 2
        e = LinExpr([1.0], [xyz[0]])
        e.vars[0] = 3
        with pytest.raises(TypeError, match="where a Var belongs"):
            e.getValue()
        with pytest.raises(TypeError):
            e._normalize()


class TestContRef:
    """A non-None cont_ref adds the value of the object it names."""

    @pytest.fixture
    def chained(self, xyz):
        x, y, z = xyz
        inner = LinExpr([5.0], [z]) + 1
        mid = LinExpr([3.0], [y])
        mid.cont_ref = inner
        e = LinExpr([2.0], [x])
        e.cont_ref = mid
        return e, mid, inner

    def value(self, e):
        x, y, z = SOLUTION
        return 2 * x + 3 * y + 5 * z + 1

    def test_readers_see_the_whole_value_without_changing_it(self, chained):
        e, mid, _ = chained
        assert e.getValue() == self.value(e) and e.getConstant() == 1.0
        assert str(e) == "2.0 x + 3.0 y + 5.0 z + 1.0"
        assert (e + 0).getValue() == self.value(e) and (e * 2).getValue() == 2 * self.value(e)
        assert e.cont_ref is mid and len(e.coeffs) == 1

    def test_flatten_folds_the_chain(self, chained, xyz):
        e, mid, inner = chained
        e._flatten()
        assert e.cont_ref is None and terms(e) == (1.0, [2.0, 3.0, 5.0], xyz)
        assert mid.cont_ref is inner and terms(mid) == (0.0, [3.0], [xyz[1]])  # sources untouched

    def test_indexed_readers_flatten_first(self, chained):
        e, _, _ = chained
        assert e.size() == 3 and e.getCoeff(2) == 5.0 and e.cont_ref is None

    def test_add_adds_the_source_cont_ref(self, chained):
        e, _, _ = chained
        target = LinExpr(1.0)
        target.add(e, 2.0)
        assert target.cont_ref is None and target.getValue() == 1.0 + 2 * self.value(e)

    def test_scaling_leaves_the_shared_reference_alone(self, chained):
        e, mid, _ = chained
        e._mul(2.0)
        assert e.getValue() == 2 * self.value(e) and mid.coeffs == [3.0]

    @pytest.mark.parametrize("ref, extra", [(2.5, 2.5), ("var", SOLUTION[1])])
    def test_number_and_var(self, xyz, ref, extra):
        e = LinExpr([1.0], [xyz[0]])
        e.cont_ref = xyz[1] if ref == "var" else ref
        assert e.getValue() == SOLUTION[0] + extra

    def test_cycles_and_bad_kinds_raise(self, xyz):
        e = LinExpr([1.0], [xyz[0]])
        e.cont_ref = e
        with pytest.raises(RecursionError):
            e.copy()
        e.cont_ref = "a"
        with pytest.raises(TypeError):
            e._flatten()
        assert e.cont_ref == "a"
        assert "unreadable" in str(e)


class TestNormalize:
    def test_canonical_form(self, m, xyz):
        x, y, z = xyz
        w = m.addVar(name="w")  # pending: after the model's variables
        e = LinExpr([1.0, 2.0, 3.0, -1.0, 4.0, 0.0, 5.0], [z, w, x, z, y, y, x]) + 7
        before = terms(e)
        e._normalize()
        assert terms(e) == (7.0, [8.0, 4.0, 2.0], [x, y, w])
        assert is_float_list(e.coeffs)
        assert len(before[1]) == 7

    def test_value_unchanged_and_zero_terms_dropped(self, xyz):
        x, y, z = xyz
        e = 2 * x + 3 * y - 2 * x + z + 1
        value = e.getValue()
        e._normalize()
        assert terms(e) == (1.0, [3.0, 1.0], [y, z]) and e.getValue() == value

    def test_idempotent_and_empty(self, xyz):
        e = LinExpr([1.0] * 3, xyz[::-1])
        e._normalize()
        first = terms(e)
        e._normalize()
        assert terms(e) == first == (0.0, [1.0] * 3, xyz)
        empty = LinExpr(3)
        empty._normalize()
        assert terms(empty) == (3.0, [], [])

    def test_pending_variables_are_kept_apart(self, m, xyz):
        a, b = m.addVar(), m.addVar()
        e = LinExpr([1.0, 1.0, 1.0], [a, b, a])
        e._normalize()
        assert sorted(zip(e.vars, e.coeffs), key=lambda t: t[1]) == [(b, 1.0), (a, 2.0)]
        assert e.vars == sorted(e.vars, key=id)


class TestValue:
    def test_value_is_the_plain_arithmetic(self, xyz):
        x, y, z = xyz
        e = LinExpr([0.5, -3.0, 2.0], [x, y, z]) + 1.25
        vx, vy, vz = SOLUTION
        assert e.getValue() == pytest.approx(0.5 * vx - 3.0 * vy + 2.0 * vz + 1.25)
        assert type(e.getValue()) is float

    def test_expression_without_terms_needs_no_solution(self, m):
        assert LinExpr(2.5).getValue() == 2.5

    def test_no_solution_raises_the_library_error(self, m):
        x = m.addVar()
        m.update()
        with pytest.raises(NorvexError) as info:
            LinExpr(x).getValue()
        assert info.value.errno == NVX.ERROR_DATA_NOT_AVAILABLE and "X" in info.value.message

    def test_pending_removed_and_freed(self, m, xyz):
        x, y, _ = xyz
        w = m.addVar()
        with pytest.raises(NorvexError) as info:
            (x + w).getValue()
        assert info.value.errno == NVX.ERROR_NOT_IN_MODEL
        m.remove(y)
        m.update()
        m.loadSolution([1.0, 2.0, 3.0])
        assert (x + w).getValue() == 1.0 + 3.0
        with pytest.raises(NorvexError) as info:
            LinExpr(y).getValue()
        assert info.value.errno == NVX.ERROR_NOT_IN_MODEL
        m.dispose()
        with pytest.raises(NorvexError) as info:
            LinExpr(x).getValue()
        assert (info.value.errno, info.value.message) == (0, "Model has already been freed")

    def test_variables_of_two_models(self, m, xyz):
        other = Model()
        try:
            a = other.addVar(name="a")
            other.update()
            e = LinExpr([1.0, 10.0, 100.0], [xyz[0], a, xyz[2]])
            with pytest.raises(NorvexError):  # the second model has no solution yet
                e.getValue()
            other.loadSolution([7.0])
            assert e.getValue() == SOLUTION[0] + 70.0 + 100 * SOLUTION[2]
        finally:
            other.dispose()


class TestText:
    @pytest.mark.parametrize("make, text", [
        (lambda x, y, z: 2 * x + 3 * y + 1, "2.0 x + 3.0 y + 1.0"),
        (lambda x, y, z: -x + 0.5 * y - 2.5, "-1.0 x + 0.5 y - 2.5"),
        (lambda x, y, z: x - y, "1.0 x - 1.0 y"),
        (lambda x, y, z: LinExpr(), "0.0"),
        (lambda x, y, z: LinExpr(-3), "-3.0"),
        (lambda x, y, z: LinExpr([1e100, float("nan")], [x, z]), "1e+100 x + nan z"),
    ])
    def test_forms(self, xyz, make, text):
        e = make(*xyz)
        assert str(e) == text
        assert repr(e) == "<duvedeza.LinExpr: " + text + ">"

    def test_variables_without_readable_names(self, m, xyz):
        unnamed = m.addVar()
        e = LinExpr([1.0, 1.0], [xyz[0], unnamed])
        assert str(e) == "1.0 x + 1.0 <pending>"
        m.update()
        assert str(e) == "1.0 x + 1.0 C3"
        m.dispose()
        assert str(e) == "1.0 <freed> + 1.0 <freed>"

    def test_malformed_never_raises(self, xyz):
        e = LinExpr([1.0], [xyz[0]])
        e.coeffs.append("a")
        e.vars.append(1)
        assert isinstance(str(e), str) and isinstance(repr(e), str)
