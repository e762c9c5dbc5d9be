"""Seeded, time-bounded fuzzing of the matrix classes, run as a script in a
child interpreter: random operations over a pool of random operands (matrix
variables and expressions in both forms, numbers, arrays of many dtypes and
shapes, sound and broken sparse matrices of every format, objects that fake
or break the protocols, objects with replaced private attributes). Python
exceptions are expected; the child must not die.

usage: fuzz_driver.py SEED MAX_OPS MAX_SECONDS
Prints one line "done <ops> <raised> <succeeded>" at the end."""
import faulthandler
import operator
import os
import random
import sys
import time
import warnings
import weakref

import numpy as np
import scipy.sparse as sp

from duvedeza import Model, _buildaid, _util
from duvedeza._core import LinExpr, Var
from hostile import FakeArray

from duvedeza import _tensorkit
from duvedeza._tensorkit import MLinExpr, MVar

MQuadExpr = getattr(_tensorkit, "MQuadExpr", MLinExpr)
MNLExpr = getattr(_tensorkit, "MNLExpr", MLinExpr)

SEED, MAX_OPS, MAX_SECONDS = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
rng = random.Random(SEED)
nrng = np.random.default_rng(SEED)
warnings.simplefilter("ignore")
np.seterr(all="ignore")

m = Model()
SHAPES = [(), (1,), (3,), (1, 3), (3, 1), (2, 3), (3, 3), (2, 1, 3)]
mvars = [m.addMVar(s) for s in SHAPES]
scalars = [m.addVar() for _ in range(3)]
m.update()
m.loadSolution(list(nrng.uniform(-2, 2, m.NumVars)))


# ---------------------------------------------------------------- hostile objects

class Raises:
    """Every protocol fails."""
    def __getattr__(self, name):
        raise RuntimeError(name)

    def __len__(self):
        raise RuntimeError("len")

    def __array__(self, *a, **k):
        raise RuntimeError("array")

    def __index__(self):
        raise RuntimeError("index")

    def __float__(self):
        raise RuntimeError("float")


class Loop:
    """Attributes that lead back to the pool."""
    def __getattr__(self, name):
        return getattr(rng.choice(POOL), name)


class BigIndex:
    def __index__(self):
        return 2**62


# Broken matrices handed to scipy's own methods (as the left operand of an
# operator, say) crash inside scipy, out of this package's reach: they only
# ever reach the package's code as arguments.
BROKEN = weakref.WeakSet()


def broken_sparse():
    A = _broken_sparse()
    BROKEN.add(A)
    return A


def _broken_sparse():
    A = rng.choice([sp.csr_matrix, sp.csr_array])(nrng.uniform(-1, 1, (3, 3)) * (nrng.random((3, 3)) < 0.6))
    fmt = rng.choice(["csr", "csc", "coo", "bsr", "dia", "lil", "dok"])
    A = A.asformat(fmt)
    if A.nnz == 0:
        return A
    k = rng.randrange(8)
    if fmt in ("csr", "csc", "bsr"):
        if k == 0: A.indices[rng.randrange(len(A.indices))] = rng.choice([-1, 3, 10**6, 2**31 - 1])
        elif k == 1: A.indptr[rng.randrange(len(A.indptr))] = rng.choice([-5, 50, 2])
        elif k == 2: A.data = A.data[: rng.randrange(len(A.data))]
        elif k == 3: A._shape = (rng.randrange(0, 6), rng.randrange(0, 6))
        elif k == 4: A.indices = A.indices.astype(rng.choice([np.int8, np.uint64, np.float64, np.int16]))
        elif k == 5: A.indptr = A.indptr[:-1]
        elif k == 6: A.indices = A.indices[::-1].copy(); A.has_sorted_indices = True
        else: A.indices = None
    elif fmt == "coo":
        if k < 3: A.coords[k % 2][rng.randrange(A.nnz)] = rng.choice([-1, 3, 99])
        elif k < 5: A.coords = (A.coords[0][:-1], A.coords[1])
        elif k == 5: A._shape = (1, 1)
        else: A.data = A.data[:-1]
    elif fmt == "dia":
        if k < 4: A.offsets = np.array([rng.choice([2**31 - 1, -(2**31), 7])] * len(A.offsets), dtype=np.int32)
        else: A.offsets = A.offsets[:-1]
    elif fmt == "lil":
        r = rng.randrange(3)
        if k < 4: A.rows[r] = [0, rng.choice([-1, 3, 99])]; A.data[r] = [1.0, 2.0]
        else: A.rows[r] = [0, 1]; A.data[r] = [1.0]
    else:
        A._dict[(rng.choice([0, 5, -1]), rng.choice([0, 99]))] = 1.0
    return A


def sound_sparse():
    dense = nrng.uniform(-1, 1, rng.choice([(3, 3), (3, 1), (1, 3), (2, 3), (3, 2), (3,)]))
    if dense.ndim == 1:
        return sp.csr_array(dense)
    return sp.csr_matrix(dense).asformat(rng.choice(["csr", "csc", "coo", "bsr", "dia", "lil", "dok"]))


def random_array():
    shape = rng.choice(SHAPES + [(0,), (3, 0), (4,), (9,)])
    dtype = rng.choice([float, int, bool, np.float16, np.complex128, object, "U1", np.uint64])
    a = np.asarray(nrng.uniform(-3, 3, shape))
    if dtype is object:
        return a.astype(object)
    with np.errstate(all="ignore"):
        return a.astype(dtype)


def damaged(obj):
    """obj with a private attribute replaced by junk."""
    junk = rng.choice([None, 1.5, np.float16(3.0), np.zeros(3), np.zeros((2, 2), dtype=np.int64), [1, 2], "abc",
                       FakeArray(), Raises(), np.empty(3, dtype=object), rng.choice(POOL)])
    if isinstance(obj, MVar):
        obj = MVar(obj._vararr.copy())
        obj._vararr = junk
    elif isinstance(obj, (MLinExpr, MQuadExpr, MNLExpr)):
        obj = obj.copy()
        attr = rng.choice(["_learr", "_const", "_matmulparts", "_qearr", "_quadparts", "_ndle", "_nlearr"])
        if attr == "_matmulparts" and obj._matmulparts:
            A = obj._matmulparts[0][0]
            if A.nnz:
                A.indices[0] = 10**6
            return obj
        setattr(obj, attr, junk)
    return obj


# ---------------------------------------------------------------- the pool

def fresh():
    k = rng.randrange(14)
    if k == 0: return rng.choice(mvars)
    if k == 1: return rng.choice(scalars)
    if k == 2: return rng.choice(mvars) * rng.uniform(-2, 2) + rng.uniform(-1, 1)
    if k == 3:
        e = rng.choice(mvars) + 0.0
        e._convert_to_full()
        return e
    if k == 4: return rng.choice([0, 1, -2.5, 2.0, float("nan"), float("inf"), 10**30, True, np.float64(1.5)])
    if k == 5: return random_array()
    if k == 6: return sound_sparse()
    if k == 7: return broken_sparse()
    if k == 8: return rng.choice([FakeArray(), Raises(), Loop(), BigIndex(), None, "x", [1.0, 2.0, 3.0], (1, 2)])
    if k == 9: return damaged(rng.choice(POOL))
    if k == 10: return LinExpr(2.0, rng.choice(scalars)) + 1.0
    if k == 11:
        v = rng.choice(mvars)
        q = rng.choice([lambda: v * v, lambda: v * v + v, lambda: (v * 1.0) * v, lambda: v @ v])()
        if rng.random() < 0.5 and hasattr(q, "_convert_to_full"):
            q._convert_to_full()
        return q
    if k == 12 and rng.random() < 0.3:
        return rng.choice(mvars).nl + rng.choice([0.0, 1.0])
    if k == 12:
        v = rng.choice(mvars)
        return m.addConstr(rng.choice([v <= 1.0, v * 2.0 >= v, v == 0.0]))
    return rng.choice([MVar, MLinExpr, MQuadExpr]).__new__(rng.choice([MVar, MLinExpr, MQuadExpr]))


POOL = list(mvars) + list(scalars)
while len(POOL) < 40:
    try:
        POOL.append(fresh())
    except Exception:
        pass

TRACE = os.environ.get("FUZZ_TRACE") == "1"


def describe(o):
    try:
        return f"{type(o).__name__} {getattr(o, 'format', '')}{getattr(o, 'shape', '')}"
    except Exception:
        return type(o).__name__


def pick():
    o = rng.choice(POOL)
    if TRACE:
        print("  pick", describe(o), flush=True)
    return o


def is_broken(o):
    try:
        return o in BROKEN
    except TypeError:
        return False


def pick_pair():
    """Two operands, a broken matrix never on the left."""
    a, b = pick(), pick()
    if is_broken(a):
        a, b = b, a
    return a, b


OURS = (MVar, MLinExpr, MQuadExpr, MNLExpr, Var, LinExpr, FakeArray, Raises, Loop, BigIndex)


def pick_ours():
    for _ in range(50):
        o = pick()
        if isinstance(o, OURS):
            return o
    return rng.choice(mvars)


def keep(v):
    if isinstance(v, (MVar, MLinExpr)) or rng.random() < 0.2:
        if len(POOL) < 80:
            POOL.append(v)
        else:
            POOL[rng.randrange(len(POOL))] = v


BINARY = [operator.add, operator.sub, operator.mul, operator.truediv, operator.matmul, operator.pow,
          operator.le, operator.ge, operator.eq, operator.iadd, operator.isub, operator.imul,
          operator.itruediv, operator.imatmul]
INDICES = [0, -1, None, Ellipsis, slice(None), slice(None, None, -1), (0, 0), (slice(None), None), [0, 0],
           np.array([True, False, True]), 10**9, "a", BigIndex(), (0, 0, 0, 0), np.int64(1)]


def op_binary():
    a, b = pick_pair()
    # only operations that reach this package's code (10**30 ** 10**30
    # would take Python itself forever)
    if is_broken(a) or not (isinstance(a, OURS) or isinstance(b, OURS)):
        return None
    return rng.choice(BINARY)(a, b)


def op_method():
    o = pick_ours()
    name = rng.choice(["sum", "getValue", "getConstant", "copy", "item", "clear", "reshape", "transpose", "T",
                       "diagonal", "tolist", "shape", "ndim", "size", "_to_full", "_convert_to_full",
                       "_concat_matmulparts", "_flatten", "_normalize", "_extract_Axb", "_idxarr", "__repr__",
                       "_squeeze", "__neg__", "__pos__", "_toexpr", "_is_compact"])
    f = getattr(o, name)
    if not callable(f):
        return f
    if name == "sum":
        return f(rng.choice([None, 0, 1, -1, 5, "a", BigIndex()]))
    if name == "reshape":
        return f(rng.choice([-1, 3, (3, 1), (1, -1), 0, BigIndex()]))
    if name == "diagonal":
        return f(rng.choice([0, 1, -1, 10**9]))
    return f()


def op_index():
    o = pick_ours()
    idx = rng.choice(INDICES)
    if rng.random() < 0.5:
        return o[idx]
    o[idx] = pick()


def op_factory():
    a, b = pick(), pick()
    name = rng.choice(["_from_matmul_right_ndarray", "_from_matmul_left_ndarray", "_from_matmul_right_spmatrix",
                       "_from_matmul_left_spmatrix", "_from_matmul_right", "_from_matmul_left", "_from_mvar",
                       "_from_var", "_from_linexpr", "zeros", "_zeros_full"])
    f = getattr(MLinExpr, name)
    if name in ("_from_mvar", "_from_var", "_from_linexpr", "zeros", "_zeros_full"):
        return f(a)
    if name == "_from_matmul_right" or name.startswith("_from_matmul_right_"):
        return f(a, b)
    return f(b, a)


def op_compact():
    kw = {rng.choice(["x_right", "x_left"]): rng.choice([pick(), rng.choice(mvars)])}
    if rng.random() < 0.8:
        kw["A"] = pick()
    if rng.random() < 0.5:
        kw["b"] = pick()
    return MLinExpr._from_compact_affine_expr(**kw)


def op_construct():
    k = rng.randrange(3)
    if k == 0:
        return MLinExpr(pick())
    if k == 1:
        return MLinExpr(matmulparts=rng.choice([[], [(pick(), pick())], pick()]), b=pick())
    return MVar(pick())


def op_constr():
    a, b = pick_pair()
    if is_broken(a):
        return None
    tc = rng.choice([operator.le, operator.ge, operator.eq])(a, b)
    return m.addConstr(tc)


def op_attr():
    o = rng.choice(mvars + scalars)
    name = rng.choice(["LB", "UB", "VType", "X", "Obj", "VarName", "Nope", "Start"])
    if rng.random() < 0.5:
        return getattr(o, name)
    value = rng.choice([1.0, "B", "Z", "\0", ["C", "Z", "B"], np.zeros(3), pick(), -np.inf, "x"])
    if isinstance(o, MVar):
        return o.setAttr(name, value)
    setattr(o, name, value)


def op_kernel():
    a, b = pick(), pick()
    f = rng.choice([_util._sparse_left_matmul_kernel, _util._sparse_right_matmul_kernel,
                    _util._dense_matmul_kernel])
    if isinstance(a, (MVar,)):
        a = a._vararr
    return f(a, b)


names_model = Model()


def op_text():
    """Texts made of an operand: constraint text forms, names, error texts,
    attribute names."""
    a = pick()
    t = rng.choice(mvars)
    k = rng.randrange(14)
    if k == 0: return str(t <= a)
    if k == 1: return repr(a >= t) if not is_broken(a) else repr(t <= a)
    if k == 2: return _buildaid._indexname(rng.choice(["c", a]), rng.choice([a, (1, a), t == a]))
    if k == 3: return _buildaid._nd_indexed_names(a, rng.choice([(2,), (2, 2), ()]))
    if k == 4: return names_model.addMVar(2, name=a)
    if k == 5: return m.getAttr("LB", [a])
    if k == 6: return m.setAttr("LB", [a], [1.0])
    if k == 7: return rng.choice([MVar, _tensorkit.MConstr]).fromlist([a])
    if k == 8: return MNLExpr._coerce_to_exprtree_array(a)
    if k == 9: return _buildaid._coerce_into_nlexpr(a)
    if k == 10: return t.setAttr("VarName", np.array([a], dtype=object))
    if k == 11: return rng.choice([t.getAttr, t.prefetchAttr, m.getAttr])(a)
    if k == 12: return rng.choice([t.setAttr, m.setAttr])(a, 1.0)
    return t.__getattr__(a)


# Members a random call must not reach: they change shared state that the
# rest of the run relies on (the model) or only wait.
SKIP = {"__init_subclass__", "__new__", "__del__", "__reduce__", "__reduce_ex__", "__getstate__"}


def op_private():
    """Any member of a matrix class, private ones included, on random
    arguments."""
    cls = rng.choice([MVar, MLinExpr, MQuadExpr, MNLExpr])
    names = [n for n in dir(cls) if n not in SKIP]
    name = rng.choice(names)
    if TRACE:
        print("  member", cls.__name__, name, flush=True)
    f = getattr(cls, name)
    if not callable(f):
        return f
    target = pick_ours() if rng.random() < 0.7 else pick()
    args = [pick() if rng.random() < 0.7 else rng.choice(mvars) for _ in range(rng.randrange(0, 3))]
    if is_broken(target):
        return None
    if isinstance(cls.__dict__.get(name), (staticmethod, classmethod)):
        return f(*args)
    return f(target, *args)


def op_refresh():
    POOL[rng.randrange(len(POOL))] = fresh()
    if rng.random() < 0.05:
        m.update()


OPS = [op_private] * 4 + [op_binary] * 8 + [op_method] * 4 + [op_index] * 3 + [op_factory] * 2 + [op_compact, op_construct,
                                                                                    op_constr, op_attr, op_kernel] + [op_refresh] * 3 + [op_text] * 2

# A single operation that hangs shows where it hangs.
faulthandler.dump_traceback_later(MAX_SECONDS * 3 + 30, exit=True)
start = time.monotonic()
ops = raised = ok = 0
while ops < MAX_OPS and time.monotonic() - start < MAX_SECONDS:
    ops += 1
    op = rng.choice(OPS)
    if TRACE:
        print("op", ops, op.__name__, flush=True)
    try:
        r = op()
    except Exception:
        raised += 1
        continue
    ok += 1
    if r is not None:
        keep(r)
print("done", ops, raised, ok, flush=True)
