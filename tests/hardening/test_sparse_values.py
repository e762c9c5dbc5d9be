"""scipy sparse matrices where a route takes a value, a list of values or a
list of elements: sound or broken, each is refused with a TypeError that
names its type before scipy iterates, indexes or prints it."""
import pytest

from crashproof import run_cases

PRELUDE = """
import numpy as np
import scipy.sparse as sp
from duvedeza import Model, _buildaid as ba, _propaccess as pa
from sparse_samples import broken
m = Model()
x = m.addMVar(3)
v = m.addVar()
c = m.addConstr(x <= 1.0)
q = m.addConstr(x * x <= 1.0)
c1 = m.addConstr(v <= 1.0)
m.update()

def check(ok, what=""):
    # an assert would vanish under -O
    if not ok:
        raise AssertionError(what)

def refused(route, A):
    try:
        route(A)
    except TypeError as err:
        msg = str(err)
        check(msg.endswith(f", not a sparse matrix ({type(A).__name__})"), msg)
    else:
        raise AssertionError("taken")
"""

ROUTES = {
    "MVar.setAttr": "lambda A: x.setAttr('Obj', A)",
    "MVar attribute": "lambda A: setattr(x, 'UB', A)",
    "MConstr.setAttr": "lambda A: c.setAttr('RHS', A)",
    "MQConstr attribute": "lambda A: setattr(q, 'QCRHS', A)",
    "Var attribute": "lambda A: setattr(v, 'Obj', A)",
    "Model attribute": "lambda A: setattr(m, 'ObjCon', A)",
    "Model.setAttr model": "lambda A: m.setAttr('ObjCon', A)",
    "Model.setAttr MVar": "lambda A: m.setAttr('Obj', x, A)",
    "Model.setAttr handle": "lambda A: m.setAttr('RHS', c, A)",
    "Model.setAttr values": "lambda A: m.setAttr('Obj', [v], A)",
    "Model.setAttr elements": "lambda A: m.setAttr('Obj', A, 1.0)",
    "Model.getAttr elements": "lambda A: m.getAttr('LB', A)",
    "loadSolution": "lambda A: m.loadSolution(A)",
    "remove": "lambda A: m.remove(A)",
    "remove in a list": "lambda A: m.remove([c1, A])",
    "getQCRow": "lambda A: m.getQCRow(A)",
    "addVar bound": "lambda A: m.addVar(lb=A)",
    "addVar type": "lambda A: m.addVar(vtype=A)",
    "addVar column": "lambda A: m.addVar(column=A)",
    "addVar column coeffs": "lambda A: m.addVar(column=(A, [c1]))",
    "addVar column constrs": "lambda A: m.addVar(column=([1.0], A))",
    "addMVar shape": "lambda A: m.addMVar(A)",
    "addMVar bounds": "lambda A: m.addMVar(3, ub=A)",
    "addMVar types": "lambda A: m.addMVar(3, vtype=A)",
    "addSOS variables": "lambda A: m.addSOS(1, A)",
    "addSOS weights": "lambda A: m.addSOS(1, [v, v], A)",
    "_setattr": "lambda A: pa._setattr(v, 'Obj', A)",
    "_settypedattrlist values": "lambda A: pa._settypedattrlist(x, 'Obj', 2, [0, 1, 2], A)",
    "_settypedattrlist indices": "lambda A: pa._settypedattrlist(x, 'Obj', 2, A, [1.0, 1.0, 1.0])",
    "_gettypedattrlist indices": "lambda A: pa._gettypedattrlist(x, 'Obj', 2, A)",
    "_listify index": "lambda A: ba._listify(A)",
    "_listify value": "lambda A: ba._listify(3, a=A).listify('a', None)",
    "_listify value in a list": "lambda A: ba._listify(3, a=[[1.0], A]).listify('a', None)",
    "flatten": "lambda A: ba._listify(3).flatten(A)",
    "_wheres_bitvector": "lambda A: ba._wheres_bitvector(A)",
    "_map_coldata_to_vars data": "lambda A: ba._map_coldata_to_vars(A, v)",
    "_map_coldata_to_vars variables": "lambda A: ba._map_coldata_to_vars([1.0, 2.0], A)",
}

# Sound ones of several formats, and broken ones that crash scipy's own
# iteration, indexing or printing.
MATRICES = {
    "sound csc": "sp.csc_matrix(np.ones((3, 1)))",
    "sound csc_array": "sp.csc_array(np.ones((3, 1)))",
    "sound csr_array 1-d": "sp.csr_array(np.ones(3))",
    "sound coo": "sp.coo_matrix(np.eye(3))",
    "csc index high": "broken('csc_index_high')",
    "csc_array index huge": "A = sp.csc_array(np.ones((3, 1))); A.indices[0] = 10**6; A",
    "csr_array indptr past end": "A = sp.csr_array((2, 3)); A.indptr[-1] = 10**8; A",
    "csr indptr decreases": "broken('csr_indptr_decreases')",
    "csr short data": "broken('csr_short_data')",
    "coo row high": "broken('coo_row_high')",
    "lil column high": "broken('lil_col_high')",
    "dok key high": "broken('dok_key_high')",
}


def matrix(code):
    *setup, last = code.split("; ")
    return "\n".join(setup + [f"A = {last}"])


# (case names carry no blanks: the runner reads them as words)
CASES = {f"{r}/{k}".replace(" ", "_"): (f"{matrix(mk)}\nrefused({route}, A)", "ok")
         for r, route in ROUTES.items() for k, mk in MATRICES.items()}

# The routes still work for what they take, after the refusals.
STILL_WORK = {
    "values_after_refusals": ("""
        for A in (sp.csr_matrix(np.ones((3, 3))), broken('csc_index_high')):
            for route in (lambda: x.setAttr('Obj', A), lambda: m.loadSolution(A), lambda: m.remove(A)):
                try:
                    route()
                except TypeError:
                    pass
        x.setAttr('Obj', (9.0, 9.0, 9.0))
        x.setAttr('Obj', np.array([1.0, 2.0, 3.0]))
        c.setAttr('RHS', [4.0, 5.0, 6.0])
        m.setAttr('Obj', [v], [7.0])
        m.update()
        check(list(x.getAttr('Obj')) == [1.0, 2.0, 3.0] and list(c.RHS) == [4.0, 5.0, 6.0])
        check(m.getAttr('Obj', [v]) == [7.0])
        m.loadSolution((1.0, 2.0, 3.0, 4.0))
        check(list(x.X) == [1.0, 2.0, 3.0])
        check(ba._listify(3, a=[[1.0], [2.0, 3.0]]).listify('a', None) == [1.0, 2.0, 3.0])
        check(ba._wheres_bitvector([0, 3]) == 9)
        m.remove([c1])
        m.update()
    """, "ok"),
}

# The nonlinear class refuses a broken operand of a matrix product in the
# words of the other classes.
NONLINEAR = {f"{side}/{k}".replace(" ", "_"): (f"""
    A = broken({k!r})
    try:
        {code}
    except ValueError as err:
        check(str(err).startswith("sparse operand: "), str(err))
    else:
        raise AssertionError("taken")
""", "ok") for side, code in (("left", "A @ X.nl"), ("right", "X.nl @ A"), ("right 1-d", "x.nl @ A"))
    for k in ("csr_index_high", "csr_indptr_past_end", "csc_index_high", "coo_row_high", "lil_col_high",
              "dia_offsets_huge")}


@pytest.mark.parametrize("part", [0, 1, 2])
def test_sparse_values_and_elements_are_refused_by_type(mode, part):
    routes = list(ROUTES)[part::3]
    run_cases({n: c for n, c in CASES.items() if n.split("/")[0] in {r.replace(" ", "_") for r in routes}}, mode, PRELUDE)


def test_routes_work_after_refusals(mode):
    run_cases(STILL_WORK, mode, PRELUDE)


def test_nonlinear_products_name_a_broken_operand(mode):
    run_cases(NONLINEAR, mode, PRELUDE + "X = m.addMVar((3, 3))\nm.update()\n")
