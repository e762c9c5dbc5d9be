"""QuadExpr of duvedeza._core: constructors, the live linear part, in-place
methods, cont_ref, canonical form, values and text."""
import pytest

from duvedeza._core import LinExpr, QuadExpr
from duvedeza._exception import NorvexError
from duvedeza._nvx import NVX

SOLUTION = [1.5, -2.0, 4.0]


@pytest.fixture
def q(xyz):
    """2 x*y + 3 z*z + (x - y + 1)."""
    x, y, z = xyz
    return 2 * (x * y) + 3 * z**2 + x - y + 1


Q_VALUE = 2 * 1.5 * -2.0 + 3 * 4.0 * 4.0 + 1.5 + 2.0 + 1


def quad(e):
    return list(e.coeffs), list(e.vars1), list(e.vars2)


def lin(e):
    le = e.getLinExpr()
    return le.constant, list(le.coeffs), list(le.vars)


class TestConstructors:
    def test_empty(self):
        e = QuadExpr()
        assert quad(e) == ([], [], []) and lin(e) == (0.0, [], []) and e.cont_ref is None
        assert type(e.linexpr) is LinExpr and e.coeffs is not e.vars1

    @pytest.mark.parametrize("make, expect", [
        (lambda x: 2.5, (2.5, [], [])),
        (lambda x: x, (0.0, [1.0], ["x"])),
        (lambda x: 2 * x + 1, (1.0, [2.0], ["x"])),
    ])
    def test_from_linear_operands(self, xyz, make, expect):
        arg = make(xyz[0])
        e = QuadExpr(arg)
        c, coeffs, names = expect
        assert lin(e) == (c, coeffs, [xyz[0]] * len(names)) and quad(e) == ([], [], [])
        if isinstance(arg, LinExpr):
            assert e.getLinExpr() is not arg

    def test_copy_constructor_copies_the_linear_part(self, q, xyz):
        for c in (QuadExpr(q), q.copy()):
            assert quad(c) == quad(q) and lin(c) == lin(q)
            assert c.getLinExpr() is not q.getLinExpr() and c.coeffs is not q.coeffs
            c.getLinExpr().clear()
            c.add(xyz[0] * xyz[0])
        assert c.getValue() == pytest.approx(2 * 1.5 * -2.0 + 3 * 16 + 1.5**2)
        assert q.getValue() == pytest.approx(Q_VALUE) and len(q.coeffs) == 2

    @pytest.mark.parametrize("args, exc", [(("a",), TypeError), ((None,), TypeError),
                                           ((1.0, 2.0), TypeError)])
    def test_errors(self, args, exc):
        with pytest.raises(exc):
            QuadExpr(*args)


class TestMembers:
    def test_live_linear_part(self, q):
        le = q.getLinExpr()
        assert le is q.linexpr
        le.clear()
        assert q.getValue() == pytest.approx(2 * 1.5 * -2.0 + 3 * 16)

    def test_indexed_readers(self, q, xyz):
        x, y, z = xyz
        assert q.size() == 2 and q.getCoeff(1) == 3.0
        assert (q.getVar1(0), q.getVar2(0), q.getVar1(1), q.getVar2(1)) == (x, y, z, z)
        assert q.quadTerms() == [(2.0, x, y), (3.0, z, z)]
        assert q.getConstant() == 1.0
        for bad in (2, -1):
            for reader in (q.getCoeff, q.getVar1, q.getVar2):
                with pytest.raises(IndexError):
                    reader(bad)

    def test_add_each_kind(self, q, xyz):
        x, y, z = xyz
        e = QuadExpr()
        e.add(2)
        e.add(x, 3.0)
        e.add(2 * y + 1, -1.0)
        e.add(q, 0.5)
        assert quad(e) == ([1.0, 1.5], [x, z], [y, z])
        assert e.getValue() == pytest.approx(2 + 3 * 1.5 - (2 * -2.0 + 1) + 0.5 * Q_VALUE)
        for bad in ("a", None):
            with pytest.raises(TypeError, match="QuadExpr.add"):
                e.add(bad)

    def test_mul_and_clear(self, q):
        linear = q.getLinExpr()
        q._mul(-2)
        assert q.getValue() == pytest.approx(-2 * Q_VALUE) and q.getLinExpr() is linear
        q.clear()
        assert quad(q) == ([], [], []) and lin(q) == (0.0, [], [])
        assert q.getLinExpr() is linear  # cleared in place, still live


class TestAlias:
    def test_add_self(self, q):
        q.add(q)
        assert q.getValue() == pytest.approx(2 * Q_VALUE) and q.size() == 4

    def test_add_self_scaled(self, q):
        q.add(q, -1.0)
        assert q.getValue() == pytest.approx(0.0)

    def test_iadd_self_and_shared_linear_part(self, q):
        other = QuadExpr()
        other.linexpr = q.getLinExpr()  # two expressions sharing one linear part
        q += q
        assert q.getValue() == pytest.approx(2 * Q_VALUE)
        assert other.getLinExpr() is q.getLinExpr()


class TestContRef:
    def test_value_flatten_and_add(self, q, xyz):
        x, _, _ = xyz
        e = QuadExpr(x * x)
        e.cont_ref = q
        assert e.getValue() == pytest.approx(1.5**2 + Q_VALUE) and e.size() == 3
        assert e.cont_ref is None and lin(e) == lin(q)
        target = QuadExpr()
        src = QuadExpr(x)
        src.cont_ref = q
        target.add(src, 2.0)
        assert target.getValue() == pytest.approx(2 * (1.5 + Q_VALUE))
        assert src.cont_ref is q

    def test_linear_part_cont_ref_is_honoured(self, q, xyz):
        q.getLinExpr().cont_ref = LinExpr([10.0], [xyz[2]])
        assert q.getValue() == pytest.approx(Q_VALUE + 40.0)
        assert QuadExpr(q).getValue() == pytest.approx(Q_VALUE + 40.0)
        q._flatten()
        assert q.getLinExpr().cont_ref is None and q.getValue() == pytest.approx(Q_VALUE + 40.0)


class TestNormalize:
    def test_canonical_form(self, m, xyz):
        x, y, z = xyz
        w = m.addVar()
        e = QuadExpr()
        for c, a, b in [(1.0, y, x), (2.0, x, y), (3.0, z, z), (-3.0, z, z), (4.0, w, x), (5.0, x, x)]:
            e.add(c * (a * b))
        e.add(2 * y + x - y)
        value = e.copy()
        e._normalize()
        assert quad(e) == ([5.0, 3.0, 4.0], [x, x, x], [x, y, w])
        assert lin(e) == (0.0, [1.0, 1.0], [x, y])
        e.add(value, -1.0)
        m.update()
        m.loadSolution(SOLUTION + [3.0])
        assert e.getValue() == 0.0

    def test_idempotent(self, q):
        q._normalize()
        first = quad(q), lin(q)
        q._normalize()
        assert (quad(q), lin(q)) == first


class TestValue:
    def test_value_and_errors(self, m, q, xyz):
        assert q.getValue() == pytest.approx(Q_VALUE)
        assert QuadExpr(2.0).getValue() == 2.0
        w = m.addVar()
        with pytest.raises(NorvexError) as info:
            (q + w * xyz[0]).getValue()
        assert info.value.errno == NVX.ERROR_NOT_IN_MODEL
        m.update()  # drops the solution
        with pytest.raises(NorvexError) as info:
            q.getValue()
        assert info.value.errno == NVX.ERROR_DATA_NOT_AVAILABLE


class TestText:
    def test_forms(self, q, xyz):
        x, y, z = xyz
        assert str(q) == "2.0 x * y + 3.0 z ^ 2 + 1.0 x - 1.0 y + 1.0"
        assert repr(QuadExpr()) == "<duvedeza.QuadExpr: 0.0>"
        assert str(-(x * x)) == "-1.0 x ^ 2"

    def test_malformed_never_raises(self, q):
        q.vars1.append(3)
        assert isinstance(str(q), str) and isinstance(repr(q), str)
        with pytest.raises(ValueError):
            q.getValue()
