"""Feeds sound and broken scipy sparse matrices to the routes that take
values, lists of elements, attribute names or text, run as a script in a
child interpreter. Heap damage from a broken matrix often shows only
operations later in unrelated code, so every route runs several times, each
time followed by ordinary work, and the child must end cleanly. Python
exceptions are expected.

usage: sparse_routes_driver.py SEED REPEAT GROUP [GROUP ...]
Prints "route NAME" before each route and "done <routes> <calls>" at the end."""
import faulthandler
import gc
import random
import sys
import warnings

import numpy as np
import scipy.sparse as sp

from sparse_samples import KINDS, broken
from duvedeza import Model, _buildaid as ba, _propaccess as pa
from duvedeza._tensorkit import MConstr, MNLExpr, MVar

SEED, REPEAT, GROUPS = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
rng = random.Random(SEED)
warnings.simplefilter("ignore")

m = Model()
x = m.addMVar(3)
X = m.addMVar((3, 3))
v = m.addVar()
c = m.addConstr(x <= 1.0)
q = m.addConstr(x * x <= 1.0)
g = m.addGenConstrIndicator(m.addMVar(3, vtype="B"), 1, x <= 2.0)
c1 = m.addConstr(v <= 1.0)
m.update()


def damaging():
    A = sp.csc_matrix(np.ones((3, 1)))
    A.indices[0] = 10**6
    B = sp.csr_array((2, 3))
    B.indptr[-1] = 10**8
    C = sp.csc_array(np.ones((3, 1)))
    C.indices[0] = 10**6
    return [A, B, C]


def matrix():
    """Half the time one of the broken matrices that scipy's iteration and
    printing crash on, else any kind of broken one or a sound one."""
    if rng.random() < 0.5:
        return rng.choice(damaging())
    k = rng.randrange(len(KINDS) + 1)
    return broken(KINDS[k]) if k < len(KINDS) else sp.csr_matrix(np.ones((3, 3)))


ROUTES = {
    "values": {
        "MVar.setAttr": lambda A: x.setAttr("Obj", A),
        "MVar attribute": lambda A: setattr(x, "UB", A),
        "MVar string attribute": lambda A: x.setAttr("VarName", A),
        "MConstr.setAttr": lambda A: c.setAttr("RHS", A),
        "MConstr string attribute": lambda A: c.setAttr("ConstrName", A),
        "MQConstr attribute": lambda A: setattr(q, "QCRHS", A),
        "MGenConstr.setAttr": lambda A: g.setAttr("GenConstrName", A),
        "Var attribute": lambda A: setattr(v, "Obj", A),
        "Model attribute": lambda A: setattr(m, "ObjCon", A),
        "Model.setAttr MVar": lambda A: m.setAttr("Obj", x, A),
        "Model.setAttr handle": lambda A: m.setAttr("RHS", c, A),
        "Model.setAttr values": lambda A: m.setAttr("Obj", [v], A),
        "loadSolution": lambda A: m.loadSolution(A),
        "_setattr": lambda A: pa._setattr(v, "Obj", A),
        "_settypedattrlist": lambda A: pa._settypedattrlist(x, "Obj", 2, [0, 1, 2], A),
        "addVar": lambda A: m.addVar(lb=A, vtype=A),
        "addVar column": lambda A: m.addVar(column=(A, A)),
        "addMVar": lambda A: m.addMVar(3, lb=A, vtype=A),
        "addSOS weights": lambda A: m.addSOS(1, [v, v], A),
    },
    "elements": {
        "remove": lambda A: m.remove(A),
        "remove in a list": lambda A: m.remove([c1, A]),
        "getQCRow": lambda A: m.getQCRow(A),
        "Model.getAttr element": lambda A: m.getAttr("LB", A),
        "Model.setAttr element": lambda A: m.setAttr("LB", A, 1.0),
        "_gettypedattrlist": lambda A: pa._gettypedattrlist(x, "Obj", 2, A),
        "_listify": lambda A: ba._listify(A, a=A).listify("a", None),
        "flatten": lambda A: ba._listify(3).flatten([[1.0], A]),
        "_wheres_bitvector": lambda A: ba._wheres_bitvector(A),
        "_map_coldata_to_vars": lambda A: ba._map_coldata_to_vars(A, v),
        "addSOS variables": lambda A: m.addSOS(1, A),
    },
    "extraction": {
        "Model.getAttr list": lambda A: m.getAttr("LB", [A]),
        "Model.setAttr list": lambda A: m.setAttr("LB", [A], [1.0]),
        "extraction": lambda A: ba._extract_constrlike_cindex(A, m),
        "MVar.fromlist": lambda A: MVar.fromlist([A]),
        "MConstr.fromlist": lambda A: MConstr.fromlist([A]),
    },
    "names": {
        "MVar.getAttr": lambda A: x.getAttr(A),
        "MVar.prefetchAttr": lambda A: x.prefetchAttr(A),
        "MGenConstr.getAttr": lambda A: g.getAttr(A),
        "MGenConstr.setAttr": lambda A: g.setAttr(A, 1),
        "Model.getAttr": lambda A: m.getAttr(A),
        "_getattr": lambda A: pa._getattr(v, A),
    },
    "texts": {
        "constraint str": lambda A: str(X <= A),
        "constraint repr": lambda A: repr(A >= x),
        "_indexname": lambda A: ba._indexname("c", X <= A),
        "_nd_indexed_names": lambda A: ba._nd_indexed_names(A, (2,)),
        "addMVar name": lambda A: m.addMVar(2, name=A),
        "_coerce_to_exprtree_array": lambda A: MNLExpr._coerce_to_exprtree_array(A),
        "_coerce_into_nlexpr": lambda A: ba._coerce_into_nlexpr(A),
    },
}

# Ordinary work on a model of its own: it touches the heap in the ways a
# damaged heap fails on (numpy buffers, element objects, scipy, frees).
work = Model()
y = work.addMVar(20)
work.update()
M = sp.random(20, 20, density=0.3, random_state=SEED, format="csr")


def ordinary():
    e = M @ y + np.arange(20.0)
    f = (e * 2.0).copy()
    f._convert_to_full()
    str(f[:3])
    work.addConstr(e <= 5.0)
    quad = y * y + y
    quad.sum()
    work.update()
    np.sort(np.random.default_rng(0).random(5000)).sum()
    (M @ M.T).tocsc().sum()
    gc.collect()


faulthandler.enable()
routes = calls = 0
for group in GROUPS:
    for name, route in ROUTES[group].items():
        routes += 1
        print("route", name, flush=True)
        for _ in range(REPEAT):
            calls += 1
            try:
                route(matrix())
            except Exception:
                pass
            ordinary()
gc.collect()
print("done", routes, calls, flush=True)
