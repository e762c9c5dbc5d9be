"""Matrix products with an operand of three or more dimensions, for every
matrix class, both sides and both storage forms: dense operands give numpy's
stacked product (built on the full form), a sparse operand meeting such an
operand is refused, and shapes numpy refuses raise numpy's ValueError."""
import os
import sys

import numpy as np
import pytest
import scipy.sparse as sp

from duvedeza._tensorkit import MLinExpr, MNLExpr, MQuadExpr

sys.path.insert(0, os.path.dirname(__file__))
from mquadexpr_support import keep_compact  # noqa: E402
from nl_support import nl_value  # noqa: E402

__all__ = ["keep_compact"]


class Vars:
    """Matrix variables made on demand in one model, and a solution loaded
    over all of them when values are read."""

    def __init__(self, model):
        self.model = model
        self.sol = None

    def __call__(self, shape):
        x = self.model.addMVar(shape)
        self.model.update()
        return x

    def load(self):
        rng = np.random.default_rng(3)
        self.sol = rng.uniform(-2.0, 2.0, self.model.NumVars).round(3)
        self.model.loadSolution(list(self.sol))

    def X(self, x):
        return np.array([self.sol[v._colno] for v in x._vararr.flat], dtype=float).reshape(x.shape)


@pytest.fixture
def mk(model):
    return Vars(model)


def full(e):
    e._convert_to_full()
    return e


def consts(shape):
    return np.arange(1.0, 1.0 + np.prod(shape, dtype=int)).reshape(shape)


# The operand of the class under test, built over an MVar of its shape:
# (builder, its value from the variables' values, the form it must have).
KINDS = {
    "MVar": (lambda X: X, lambda v: v, None),
    "MLinExpr compact": (lambda X: 2.0 * X + consts(X.shape), lambda v: 2.0 * v + consts(v.shape), True),
    "MLinExpr full": (lambda X: full(2.0 * X + consts(X.shape)), lambda v: 2.0 * v + consts(v.shape), False),
    "MQuadExpr compact": (lambda X: X * X, lambda v: v * v, True),
    "MQuadExpr full": (lambda X: full(X * X), lambda v: v * v, False),
    "MNLExpr": (lambda X: X.nl * 2.0, lambda v: 2.0 * v, None),
}


def compact_ok(kind, shape):
    """Whether the kind's compact form can hold an operand of this shape."""
    if "compact" not in kind:
        return True
    cls = MQuadExpr if kind.startswith("MQuadExpr") else MLinExpr
    return cls._allows_compact(shape)


# (class operand's shape, other operand's shape) for `obj @ other` ...
LEFT = [((2, 3, 4), (4, 2)), ((2, 3, 4), (4,)), ((3,), (2, 3, 4)), ((1, 3), (2, 3, 2)),
        ((3, 1), (2, 1, 2)), ((1,), (2, 1, 3)), ((3,), (1, 3, 1)), ((1, 1, 3), (3,)),
        ((2, 3), (2, 3, 4)), ((1, 2, 3), (3, 3, 2)), ((2, 1, 2, 3), (3, 3, 2))]
# ... and for `other @ obj`.
RIGHT = [((3, 4), (2, 4, 2)), ((4,), (2, 4, 3)), ((2, 3, 4), (4,)), ((2, 3, 1), (1, 3)),
         ((2, 2, 3), (3, 1)), ((2, 3, 1), (1,)), ((1, 1, 3), (3,)), ((2, 3, 4), (4, 2)),
         ((3, 2, 3), (1, 3, 2)), ((3, 1, 2), (2, 1, 2, 3))]


def dense_cases():
    for kind in KINDS:
        for side, pairs in (("left", LEFT), ("right", RIGHT)):
            for pair in pairs:
                mine, other = pair if side == "left" else pair[::-1]
                if not compact_ok(kind, mine):
                    continue
                for okind in ("ndarray", "matrix", "MVar", "MLinExpr"):
                    if okind == "matrix" and len(other) != 2:
                        continue
                    yield pytest.param(kind, side, okind, mine, other,
                                       id=f"{kind}-{side}-{okind}-{mine}-{other}")


# Class of the result by the class under test and the other operand's kind.
RESULT = {
    ("MVar", "numeric"): MLinExpr, ("MLinExpr", "numeric"): MLinExpr,
    ("MQuadExpr", "numeric"): MQuadExpr, ("MNLExpr", "numeric"): MNLExpr,
    ("MVar", "linear"): MQuadExpr, ("MLinExpr", "linear"): MQuadExpr,
    ("MQuadExpr", "linear"): MNLExpr, ("MNLExpr", "linear"): MNLExpr,
}


@pytest.mark.filterwarnings("ignore:the matrix subclass")
@pytest.mark.parametrize("kind, side, okind, mine, other", list(dense_cases()))
def test_stacked_products_follow_numpy(mk, kind, side, okind, mine, other):
    build, value, compact = KINDS[kind]
    X = mk(mine)
    obj = build(X)
    if compact is not None:
        assert obj._is_compact is compact
    N = np.random.default_rng(len(other)).integers(-3, 4, other).astype(float)
    if okind == "ndarray":
        op = N
    elif okind == "matrix":
        op = np.matrix(N)  # read as the plain array it holds
    else:
        Y = mk(other)
        op = Y if okind == "MVar" else full(Y - N)
    r = obj @ op if side == "left" else op @ obj
    mk.load()
    v = value(mk.X(X))
    w = N if okind in ("ndarray", "matrix") else (mk.X(Y) if okind == "MVar" else mk.X(Y) - N)
    expect = v @ w if side == "left" else w @ v
    expected_cls = RESULT[(kind.split()[0], "numeric" if okind in ("ndarray", "matrix") else "linear")]
    assert type(r) is expected_cls
    assert r.shape == expect.shape
    if expected_cls is MNLExpr:
        got = nl_value(r, mk.sol)
    else:
        assert not r._is_compact  # stacked products are built on the full form
        got = r.getValue()
    np.testing.assert_allclose(got, expect, atol=1e-9)


@pytest.mark.parametrize("kind", [k for k in KINDS if "compact" not in k])
@pytest.mark.parametrize("mine, other, side", [
    ((2, 3, 4), (3, 2), "left"),         # inner extents differ
    ((2, 3, 4), (3, 4, 2), "left"),      # leading extents do not broadcast
    ((2, 3, 4), (2, 5), "right"),
    ((3, 2, 3), (2, 3, 4), "right"),
])
def test_shapes_numpy_refuses(mk, kind, mine, other, side):
    obj = KINDS[kind][0](mk(mine))
    N = np.ones(other)
    with pytest.raises(ValueError):
        np.ones(mine) @ N if side == "left" else N @ np.ones(mine)
    with pytest.raises(ValueError, match="^matmul: "):  # the shape error, as for two dimensions
        obj @ N if side == "left" else N @ obj


SPARSE = {
    "csr_matrix": sp.csr_matrix, "csc_array": sp.csc_array, "coo_array": sp.coo_array,
}

# (class operand's shape, sparse operand's shape, side of the class operand,
# the dimension count the error names: the larger of the two)
SPARSE_STACKS = [
    ((2, 3, 4), (4, 2), "left", 3),
    ((2, 3, 4), (4,), "left", 3),
    ((2, 3, 4), (5, 2), "left", 3),      # refused before the shapes are compared
    ((2, 1, 3, 4), (4, 2), "left", 4),
    ((2, 3, 4), (2, 3), "right", 3),
    ((2, 3, 4), (3,), "right", 3),
    ((3,), (2, 3, 4), "left", 3),        # an operand sparse in three dimensions
    ((4,), (2, 3, 4), "right", 3),
]


def sparse_cases():
    for kind in KINDS:
        for skind in SPARSE:
            for mine, other, side, n in SPARSE_STACKS:
                # only COO arrays hold other than two dimensions
                if not compact_ok(kind, mine) or (len(other) != 2 and skind != "coo_array"):
                    continue
                yield pytest.param(kind, skind, mine, other, side, n,
                                   id=f"{kind}-{skind}-{side}-{mine}-{other}")


@pytest.mark.parametrize("kind, skind, mine, other, side, n", list(sparse_cases()))
def test_sparse_meets_stack(mk, kind, skind, mine, other, side, n, keep_compact):
    obj = KINDS[kind][0](mk(mine))
    S = SPARSE[skind](np.arange(1.0, 1.0 + np.prod(other)).reshape(other))
    form = getattr(obj, "_is_compact", None)
    # The full route of the dispatch would convert a compact operand first.
    MLinExpr._keep_compact = MQuadExpr._keep_compact = 0
    msg = f"^matrix products take operands of one or two dimensions, not {n}$"
    with pytest.raises(ValueError, match=msg):
        obj @ S if side == "left" else S @ obj
    assert getattr(obj, "_is_compact", None) is form
