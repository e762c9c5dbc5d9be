"""Routes of MVar, MLinExpr and MQuadExpr that leave the quadratic world and
hand off to MNLExpr: the result is an MNLExpr whose trees evaluate to what
numpy computes from the operands' values, and the operands keep their own."""
import os
import sys

import numpy as np
import pytest
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(__file__))
from nl_support import nl_value, nw  # noqa: E402

from duvedeza._core import NLExpr  # noqa: E402
from duvedeza._tensorkit import MNLExpr  # noqa: E402
from mle_support import class_built  # noqa: E402

__all__ = ["nw"]

b3 = np.array([2.0, -1.0, 0.5])

# name: (build(world), expected(values)) where values V has the operands'
# values by name
MVAR_ROUTES = {
    "x.nl": (lambda w: w.x.nl, lambda V: V["x"]),
    "x ** 3": (lambda w: w.x ** 3, lambda V: V["x"] ** 3),
    "x ** array": (lambda w: w.x ** np.array([1.0, 3.0, 4.0]), lambda V: V["x"] ** np.array([1.0, 3.0, 4.0])),
    "x ** [[2, 2, 2]]": (lambda w: w.x ** np.array([[2.0, 2.0, 2.0]]), lambda V: (V["x"] ** 2)[None, :]),
    "x ** v": (lambda w: w.x ** (w.v * 0 + 2), lambda V: V["x"] ** 2),
    "x ** NLExpr": (lambda w: w.x ** NLExpr._from_constant(3.0), lambda V: V["x"] ** 3),
    "2 ** x": (lambda w: 2 ** w.x, lambda V: 2 ** V["x"]),
    "array ** x": (lambda w: np.abs(b3) ** w.x, lambda V: np.abs(b3) ** V["x"]),
    "2 / x": (lambda w: 2 / w.x, lambda V: 2 / V["x"]),
    "b / x": (lambda w: b3 / w.x, lambda V: b3 / V["x"]),
    "v / x": (lambda w: w.v / w.x, lambda V: V["v"] / V["x"]),
    "sparse / x": (lambda w: w.x.__rtruediv__(sp.csr_matrix(b3.reshape(1, 3))),
                   lambda V: (b3 / V["x"]).reshape(1, 3)),
    "x / y": (lambda w: w.x / w.y, lambda V: V["x"] / V["y"]),
    "x / v": (lambda w: w.x / w.v, lambda V: V["x"] / V["v"]),
    "x + NLExpr": (lambda w: w.x + NLExpr._from_var(w.u), lambda V: V["x"] + V["u"]),
    "x - MNLExpr": (lambda w: w.x - w.y.nl ** 3, lambda V: V["x"] - V["y"] ** 3),
    "MNLExpr * x": (lambda w: w.y.nl * w.x, lambda V: V["y"] * V["x"]),
    "x @ MNLExpr": (lambda w: w.x @ w.k.nl, lambda V: V["x"] @ V["k"]),
}

MLINEXPR_ROUTES = {
    "e + NLExpr": (lambda w: (2 * w.x + 1) + NLExpr._from_var(w.u), lambda V: 2 * V["x"] + 1 + V["u"]),
    "NLExpr + e": (lambda w: NLExpr._from_var(w.u) + (2 * w.x + 1), lambda V: V["u"] + 2 * V["x"] + 1),
    "e - NLExpr": (lambda w: (2 * w.x + 1) - NLExpr._from_var(w.u), lambda V: 2 * V["x"] + 1 - V["u"]),
    "NLExpr - e": (lambda w: NLExpr._from_var(w.u) - (2 * w.x + 1), lambda V: V["u"] - 2 * V["x"] - 1),
    "e / x": (lambda w: (2 * w.x + 1) / w.y, lambda V: (2 * V["x"] + 1) / V["y"]),
    "e / v": (lambda w: (2 * w.x + 1) / w.v, lambda V: (2 * V["x"] + 1) / V["v"]),
    "e / LinExpr": (lambda w: (2 * w.x + 1) / (w.v + 3), lambda V: (2 * V["x"] + 1) / (V["v"] + 3)),
    "e / e": (lambda w: (2 * w.x + 1) / (w.y - 5), lambda V: (2 * V["x"] + 1) / (V["y"] - 5)),
    "1 / e": (lambda w: 1 / (2 * w.x + 5), lambda V: 1 / (2 * V["x"] + 5)),
    "b / e": (lambda w: b3 / (2 * w.x + 5), lambda V: b3 / (2 * V["x"] + 5)),
    "full e / NLExpr": (lambda w: (2 * w.w + 1) / NLExpr._from_var(w.u), lambda V: (2 * V["w"] + 1) / V["u"]),
    "e + MNLExpr": (lambda w: (2 * w.x + 1) + w.y.nl, lambda V: 2 * V["x"] + 1 + V["y"]),
    "MNLExpr - e": (lambda w: w.y.nl - (2 * w.x + 1), lambda V: V["y"] - 2 * V["x"] - 1),
    "MNLExpr @ e": (lambda w: w.w.nl @ (2 * w.x + 1), lambda V: V["w"] @ (2 * V["x"] + 1)),
    "e ** 3": (lambda w: (2 * w.x + 1) ** 3, lambda V: (2 * V["x"] + 1) ** 3),
    "full e ** 3": (lambda w: (2 * w.w + 1) ** 3, lambda V: (2 * V["w"] + 1) ** 3),
    "e ** y": (lambda w: (2 * w.x + 5) ** w.y, lambda V: (2 * V["x"] + 5) ** V["y"]),
    "e ** array": (lambda w: (2 * w.x + 5) ** b3, lambda V: (2 * V["x"] + 5) ** b3),
    "2 ** e": (lambda w: 2 ** (2 * w.x + 1), lambda V: 2 ** (2 * V["x"] + 1)),
    "e ** NLExpr": (lambda w: (2 * w.x + 5) ** NLExpr._from_constant(0.5), lambda V: (2 * V["x"] + 5) ** 0.5),
}


def values(w):
    return {"x": w.val(w.x), "y": w.val(w.y), "w": w.val(w.w), "k": w.val(w.k), "v": w.val(w.v),
            "u": w.val(w.u)}


def check(w, build, expected):
    before = values(w)
    got = build(w)
    assert type(got) is MNLExpr
    want = expected(before)
    assert got.shape == np.shape(want)
    np.testing.assert_allclose(nl_value(got, w.sol), want)
    for name, val in values(w).items():
        np.testing.assert_array_equal(val, before[name])


@pytest.mark.parametrize("name", list(MVAR_ROUTES))
def test_mvar_routes(nw, name):
    check(nw, *MVAR_ROUTES[name])


@pytest.mark.parametrize("name", list(MLINEXPR_ROUTES))
def test_mlinexpr_routes(nw, name):
    check(nw, *MLINEXPR_ROUTES[name])


def test_compact_operand_keeps_its_form_and_value(nw):
    e = 2 * nw.x + 1
    e += 3 * nw.y
    assert e._is_compact and len(e._matmulparts) == 2
    before = nw.val(e)
    q = e / nw.v
    assert e._is_compact
    np.testing.assert_allclose(nw.val(e), before)
    np.testing.assert_allclose(nl_value(q, nw.sol), before / nw.val(nw.v))


def test_nl_property_gives_new_objects_each_time(nw):
    a, b = nw.x.nl, nw.x.nl
    assert all(p is not q for p, q in zip(a._nlearr, b._nlearr))
    assert nw.s.nl.shape == () and nw.s.nl.size == 1


@pytest.mark.skipif(not class_built("MQuadExpr"), reason="MQuadExpr is not built yet")
@pytest.mark.parametrize("build, expected", [
    (lambda w: (w.x * w.y) * w.x, lambda V: V["x"] * V["y"] * V["x"]),
    (lambda w: (w.x * w.y) ** 2, lambda V: (V["x"] * V["y"]) ** 2),
    (lambda w: (w.x * w.y) ** 3, lambda V: (V["x"] * V["y"]) ** 3),
    (lambda w: (w.x * w.y) / w.v, lambda V: V["x"] * V["y"] / V["v"]),
    (lambda w: (w.x * w.y + 1) / (2 * w.y + 7), lambda V: (V["x"] * V["y"] + 1) / (2 * V["y"] + 7)),
    (lambda w: (w.x * w.y) + NLExpr._from_var(w.u), lambda V: V["x"] * V["y"] + V["u"]),
    (lambda w: (w.x * w.y) - w.y.nl, lambda V: V["x"] * V["y"] - V["y"]),
    (lambda w: (w.x * w.x) @ w.k, lambda V: (V["x"] ** 2) @ V["k"]),
    (lambda w: (2 * w.x + 1) ** 3, lambda V: (2 * V["x"] + 1) ** 3),
    (lambda w: (2 * w.x + 1) * (w.y * w.y), lambda V: (2 * V["x"] + 1) * V["y"] ** 2),
])
def test_mquadexpr_routes(nw, build, expected):
    check(nw, build, expected)


LEFT = {
    "MVar": lambda w: w.x,
    "MLinExpr compact": lambda w: 2 * w.x + 1,
    "MLinExpr full": lambda w: (2 * w.x + 1)._to_full(),
    "MQuadExpr": lambda w: w.x * w.y,
    "array": lambda w: np.array([1.0, -2.0, 0.5]),
    "Var": lambda w: w.v,
    "LinExpr": lambda w: 2 * w.v + 1,
    "NLExpr": lambda w: NLExpr._from_var(w.v),
    "number": lambda w: 1.5,
}
OPS = {"+": lambda a, b: a + b, "-": lambda a, b: a - b, "*": lambda a, b: a * b, "/": lambda a, b: a / b,
       "**": lambda a, b: a ** b, "@": lambda a, b: a @ b}


@pytest.mark.parametrize("op", list(OPS))
@pytest.mark.parametrize("left", list(LEFT))
def test_every_left_operand_with_a_nonlinear_right_one(nw, left, op):
    if left == "MQuadExpr" and not class_built("MQuadExpr"):
        pytest.skip("MQuadExpr is not built yet")
    a = LEFT[left](nw)
    b = nw.y.nl * 0 + 2  # evaluates to 2 everywhere, so every power is real
    fn = OPS[op]
    if op == "@" and left in ("Var", "LinExpr", "NLExpr", "number"):
        with pytest.raises(TypeError):
            fn(a, b)
        return
    got = fn(a, b)
    assert type(got) is MNLExpr
    np.testing.assert_allclose(nl_value(got, nw.sol), fn(np.asarray(nw.val(a)), np.full(3, 2.0)))
