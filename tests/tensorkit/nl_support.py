"""Support for the MNLExpr and stacking tests: a small evaluator of _ExprTree
trees at a loaded solution (it reads only `opcode` and `children`, so it does
not rely on anything the classes under test compute), readers of the other
matrix classes' values, and a model fixture with a solution."""
import math

import numpy as np
import pytest

from duvedeza._core import LinExpr, NLExpr, QuadExpr, Var, _ExprTree
from duvedeza._nvx import NVX
from duvedeza._tensorkit import MLinExpr, MVar

OPS = {
    NVX.OPCODE_PLUS: lambda a: math.fsum(a) if a else 0.0,
    NVX.OPCODE_MINUS: lambda a: a[0] - a[1],
    NVX.OPCODE_MULTIPLY: lambda a: math.prod(a),
    NVX.OPCODE_DIVIDE: lambda a: a[0] / a[1],
    NVX.OPCODE_UMINUS: lambda a: -a[0],
    NVX.OPCODE_SQUARE: lambda a: a[0] ** 2,
    NVX.OPCODE_POW: lambda a: a[0] ** a[1],
}


def tree_value(tree, sol):
    """Value of a tree at the solution vector `sol` (by column). Iterative,
    so deep trees evaluate too."""
    assert isinstance(tree, _ExprTree)
    done = {}
    stack = [(tree, False)]
    while stack:
        node, expanded = stack.pop()
        if id(node) in done:
            continue
        op, ch = node.opcode, node.children
        if op == NVX.OPCODE_CONSTANT:
            (v,) = ch
            assert type(v) is float
            done[id(node)] = v
        elif op == NVX.OPCODE_VARIABLE:
            (x,) = ch
            assert isinstance(x, Var)
            done[id(node)] = sol[x._colno]
        elif expanded:
            done[id(node)] = OPS[op]([done[id(c)] for c in ch])
        else:
            stack.append((node, True))
            stack.extend((c, False) for c in ch)
    return done[id(tree)]


def nl_value(e, sol):
    """Values of an MNLExpr's cells (their NLExpr trees), shaped like it."""
    arr = e._nlearr
    assert arr.dtype == object
    assert all(isinstance(c, NLExpr) for c in arr.flat)
    vals = [tree_value(c._root, sol) for c in arr.flat]
    return np.array(vals, dtype=float).reshape(arr.shape)


def trees_value(arr, sol):
    """Values of a tree array."""
    return np.array([tree_value(t, sol) for t in arr.flat], dtype=float).reshape(arr.shape)


def le_value(le, sol):
    le = LinExpr(le)  # a copy whose fields hold the whole value
    return le.getConstant() + sum(le.getCoeff(i) * sol[le.getVar(i)._colno] for i in range(le.size()))


def qe_value(qe, sol):
    q = QuadExpr(qe)
    quad = sum(c * sol[a._colno] * sol[b._colno] for c, a, b in q.quadTerms())
    return quad + le_value(q.getLinExpr(), sol)


def value_of(obj, sol):
    """Value of any operand kind of the nonlinear class, through its own
    elements (the compact forms through a full copy)."""
    if isinstance(obj, np.ndarray):
        return np.asarray(obj, dtype=float)
    if isinstance(obj, MVar):
        return np.array([sol[v._colno] for v in obj._vararr.flat], dtype=float).reshape(obj.shape)
    if isinstance(obj, MLinExpr):
        full = obj._to_full() if obj._is_compact else obj
        return np.array([le_value(le, sol) for le in full._learr.flat], dtype=float).reshape(obj.shape)
    name = type(obj).__name__
    if name == "MQuadExpr":
        full = obj._to_full() if obj._is_compact else obj
        lin = value_of(full._ndle, sol)
        quad = np.array([qe_value(q, sol) for q in full._qearr.flat], dtype=float).reshape(obj.shape)
        return quad + lin
    if name == "MNLExpr":
        return nl_value(obj, sol)
    if isinstance(obj, Var):
        return sol[obj._colno]
    if isinstance(obj, LinExpr):
        return le_value(obj, sol)
    if isinstance(obj, QuadExpr):
        return qe_value(obj, sol)
    if isinstance(obj, NLExpr):
        return tree_value(obj._root, sol)
    return float(obj)


class NLWorld:
    """Matrix variables of one model with a solution loaded (values kept
    away from 0 so quotients and powers are defined): x, y (3,), w (2, 3),
    k (3, 2), s 0-d, z (1,), single variables v, u."""

    def __init__(self, model, seed=5):
        self.model = model
        self.x = model.addMVar(3, name="x")
        self.y = model.addMVar(3, name="y")
        self.w = model.addMVar((2, 3), name="w")
        self.k = model.addMVar((3, 2), name="k")
        self.s = model.addMVar((), name="s")
        self.z = model.addMVar(1, name="z")
        self.v = model.addVar(name="v")
        self.u = model.addVar(name="u")
        model.update()
        rng = np.random.default_rng(seed)
        vals = rng.uniform(0.5, 2.0, model.NumVars) * rng.choice([-1.0, 1.0], model.NumVars)
        self.sol = vals.round(3)
        model.loadSolution(list(self.sol))

    def val(self, obj):
        return value_of(obj, self.sol)


@pytest.fixture
def nw(model):
    return NLWorld(model)
