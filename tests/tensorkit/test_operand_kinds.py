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


def element_arrays(e):
    """The numpy arrays an expression keeps, by attribute name."""
    names = ["_vararr", "_learr", "_const", "_qearr", "_nlearr"]
    out = {n: e.__dict__[n] for n in names if e.__dict__.get(n) is not None}
    if "_ndle" in e.__dict__:
        out.update({"_ndle." + k: v for k, v in element_arrays(e._ndle).items()})
    return out


def outcome(op, build, operand):
    """(result, None) or (None, exception) of `op` on a fresh expression."""
    try:
        return op(build(), operand), None
    except Exception as exc:  # noqa: BLE001 -- compared below
        return None, exc


def against_reference(op, build, operand, reference):
    """`op` with `operand` and with the `reference` operand, each on a fresh
    expression: (got, want), or None when the reference raises, after
    checking that `operand` raises an error of the same class."""
    want, ref_error = outcome(op, build, reference)
    got, error = outcome(op, build, operand)
    if ref_error is not None:
        assert type(error) is type(ref_error), error
        return None
    assert error is None, error
    assert type(got) is type(want) and got.shape == want.shape
    return got, want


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


# ---------------------------------------------------------------- ndarray subclasses

SUBCLASS_OPERANDS = {
    "masked": lambda: np.ma.masked_array([1.0, 2.0, 3.0], mask=[0, 1, 0]),
    "masked, all kept": lambda: np.ma.masked_array([[4.0, -1.0, 0.5]], mask=False),
    "matrix": lambda: np.matrix([[1.0, 2.0, 3.0]]),
}
PRODUCTS = {"e * M": operator.mul, "M * e": lambda e, m: m * e, "e *= M": operator.imul}


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")  # numpy's note on its matrix class
@pytest.mark.parametrize("product", list(PRODUCTS))
@pytest.mark.parametrize("operand", list(SUBCLASS_OPERANDS))
@pytest.mark.parametrize("kind", list(EXPRS))
def test_ndarray_subclasses_multiply_as_their_plain_data(w, kind, operand, product):
    op, build = PRODUCTS[product], (lambda: EXPRS[kind](w))
    sub = SUBCLASS_OPERANDS[operand]()
    plain = np.asarray(sub)
    assert type(plain) is np.ndarray
    pair = against_reference(op, build, sub, plain)
    if pair is None:
        return
    got, want = pair
    for name, arr in element_arrays(got).items():
        assert type(arr) is np.ndarray, name
    np.testing.assert_allclose(value_of(got, w.sol), value_of(want, w.sol), rtol=1e-12)
    np.testing.assert_allclose(value_of(got, w.sol), np.broadcast_to(value_of(build(), w.sol) * plain, got.shape),
                               rtol=1e-12)


def test_a_masked_product_shares_no_element_with_its_operand(w):
    q = EXPRS["MQuadExpr full"](w)
    got = q * np.ma.masked_array([1.0, 2.0, 3.0], mask=[0, 1, 0])
    assert not {id(c) for c in got._qearr.flat} & {id(c) for c in q._qearr.flat}


# ---------------------------------------------------------------- narrow divisors

DIVISORS = {
    "float32 (3,)": lambda: np.array([3.1, 0.7, -1.3], dtype=np.float32),
    "float32 0-d": lambda: np.array(3.1, dtype=np.float32),
    "float16 (3,)": lambda: np.array([3.1, 0.7, -1.3], dtype=np.float16),
    "float32 sparse": lambda: sp.csr_matrix(np.array([[3.1, 0.7, -1.3]], dtype=np.float32)),
}
DIVISIONS = {"/": operator.truediv, "/=": operator.itruediv}
DIVIDENDS = ["MVar", "MLinExpr compact", "MLinExpr full", "MLinExpr (2, 3)", "MQuadExpr compact ()",
             "MQuadExpr full"]


@pytest.mark.parametrize("division", list(DIVISIONS))
@pytest.mark.parametrize("divisor", list(DIVISORS))
@pytest.mark.parametrize("kind", DIVIDENDS)
def test_narrow_divisors_are_inverted_in_float64(w, kind, divisor, division):
    op, build = DIVISIONS[division], (lambda: EXPRS[kind](w))
    d = DIVISORS[divisor]()
    wide = d.astype(np.float64)
    dense = wide.toarray() if sp.issparse(wide) else wide
    pair = against_reference(op, build, d, wide)
    if pair is None:
        return
    got, want = pair
    exact = np.broadcast_to(value_of(build(), w.sol) * (1.0 / dense), got.shape)
    np.testing.assert_allclose(value_of(got, w.sol), exact, rtol=1e-13)
    np.testing.assert_allclose(value_of(got, w.sol), value_of(want, w.sol), rtol=1e-13)


# ---------------------------------------------------------------- refusals name the operation


def _assign(e, value):
    e[:] = value
    return e


REFUSALS = {
    "/ complex array": (operator.truediv, lambda: np.array([1j, 1, 1]), "/"),
    "/= complex array": (operator.itruediv, lambda: np.array([1j, 1, 1]), "/="),
    "/ complex sparse": (operator.truediv, lambda: sp.csr_matrix(np.array([[1j, 1, 1]])), "/"),
    "complex array - e": (lambda e, v: v - e, lambda: np.array([1j, 1, 1]), "-"),
    "-= complex array": (operator.isub, lambda: np.array([1j, 1, 1]), "-="),
    "/= text array": (operator.itruediv, lambda: np.array(["a", "b", "c"]), "/="),
    "[:] = text array": (_assign, lambda: np.array(["a", "b", "c"]), "item assignment"),
    "[:] = datetime array": (_assign, lambda: np.array(["2024-01-01"] * 3, dtype="datetime64[D]"),
                             "item assignment"),
}
# matrix variables take no item assignment
REFUSING = [(kind, case) for kind in ["MVar", "MLinExpr compact", "MLinExpr full", "MQuadExpr full"]
            for case in REFUSALS if not (kind == "MVar" and REFUSALS[case][0] is _assign)]


@pytest.mark.parametrize("kind, case", REFUSING, ids=[f"{k}-{c}" for k, c in REFUSING])
def test_refusals_name_the_operation_written(w, kind, case):
    op, make, name = REFUSALS[case]
    e = EXPRS[kind](w)
    if kind == "MVar":
        name = name.rstrip("=")  # no in-place operators: Python falls back to the plain one
    with pytest.raises(TypeError, match=f"^unsupported operand for {name}: an array of dtype "):
        op(e, make())


def test_nonlinear_refusals_name_no_other_operation(w):
    e = EXPRS["MNLExpr"](w)
    for op, make, _ in REFUSALS.values():
        with pytest.raises(TypeError) as info:
            op(e, make())
        assert "operand for" not in str(info.value)
