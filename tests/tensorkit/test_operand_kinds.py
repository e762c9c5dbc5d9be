"""Every matrix class treats the same operand the same way: exponents that
only look like 2, ndarray subclasses in elementwise products, narrow float
divisors, and refusals that name the operation the user wrote."""
import operator
import os
import sys

import numpy as np
import pytest
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(__file__))
from nl_support import NLWorld, value_of  # noqa: E402


def full(e):
    e._convert_to_full()
    assert not e._is_compact
    return e


# name -> builder over an NLWorld; shapes (3,) unless the name says otherwise
EXPRS = {
    "MVar": lambda w: w.x,
    "MVar (2, 3)": lambda w: w.w,
    "MLinExpr compact": lambda w: 2 * w.x + 1,
    "MLinExpr full": lambda w: full(2 * w.x + 1),
    "MLinExpr (2, 3)": lambda w: 2 * w.w - 1,
    "MQuadExpr compact ()": lambda w: w.s * w.s + w.s,
    "MQuadExpr full": lambda w: w.x * w.y + w.x,
    "MNLExpr": lambda w: w.x.nl + 1,
}


@pytest.fixture
def w(model):
    return NLWorld(model)


# ---------------------------------------------------------------- exponents

def _obj(*items):
    return np.array(list(items), dtype=object)


EXPONENTS = {
    "variable": (lambda w: _obj(w.v), None),
    "linear element": (lambda w: _obj(2.0 * w.v + 1.0), None),
    "nonlinear element": (lambda w: _obj(w.x.nl[0].item()), None),
    "the number 2": (lambda w: _obj(2.0), 2),
    "the int 2, 2-d": (lambda w: np.array([[2]], dtype=object), 2),
    "the number 3": (lambda w: _obj(3.0), 3),
}
POWER_BASES = ["MVar", "MLinExpr compact", "MLinExpr full", "MQuadExpr compact ()", "MQuadExpr full", "MNLExpr"]


@pytest.mark.parametrize("exponent", list(EXPONENTS))
@pytest.mark.parametrize("base", POWER_BASES)
def test_object_exponents_square_only_for_a_number_equal_to_2(w, base, exponent):
    make, power = EXPONENTS[exponent]
    e = EXPRS[base](w)
    exp = make(w)
    if power is None:
        # not a square: the power node takes the array's entries as numbers,
        # and an expression is none
        with pytest.raises(TypeError, match=r"^float\(\) argument"):
            e ** exp
        return
    got = e ** exp
    shape = np.broadcast_shapes(e.shape, exp.shape)
    assert got.shape == shape
    want = np.broadcast_to(value_of(e, w.sol) ** power, shape)
    np.testing.assert_allclose(value_of(got, w.sol), want, rtol=1e-12)
    linear = base.startswith(("MVar", "MLinExpr"))
    assert type(got).__name__ == ("MQuadExpr" if linear and power == 2 else "MNLExpr")
