"""Threads building matrix expressions at once, the interpreter switching
between them as often as it can: the compact products (whose factories run
scipy's and numpy's Python code while they construct their result) and the
full-form routes give the right expressions and never crash the child."""
import pytest
from crashproof import run_cases

STRESS = r'''
import sys, threading, time
import numpy as np
from duvedeza._model import Model
from duvedeza._tensorkit import MLinExpr

m = Model("threads")
x = m.addMVar(4)
X = m.addMVar((3, 4))
m.update()
A = np.arange(1.0, 13.0).reshape(3, 4)
B = np.arange(1.0, 13.0).reshape(4, 3)
VARS = list(x.tolist())
XV = X.tolist()

def part(e):
    (P, xv), = e._matmulparts
    return P.toarray(), list(xv.tolist())

def compact(e, want, const):
    assert type(e) is MLinExpr and e._is_compact, e
    got, xv = part(e)
    assert np.array_equal(got, want), got
    assert all(u is v for u, v in zip(xv, VARS)) and len(xv) == len(VARS)
    assert np.array_equal(e._const, const)

def cell(le, const, coeffs, vs):
    assert le.getConstant() == const
    assert [le.getCoeff(i) for i in range(le.size())] == coeffs
    assert all(le.getVar(i) is v for i, v in enumerate(vs)) and le.size() == len(vs)

def full_sum(e):
    # x + 2 * X - 1: cell (i, j) is x[j] + 2 X[i, j] - 1
    for i in range(3):
        for j in range(4):
            cell(e._learr[i, j], -1.0, [1.0, 2.0], [VARS[j], XV[i][j]])

def full_rows(e):
    # X.sum(axis=1): cell i is the sum of row i of X
    for i in range(3):
        cell(e._learr[i], 0.0, [1.0] * 4, XV[i])

def full_product(e):
    # X @ B: cell (i, k) is sum over j of B[j, k] X[i, j]
    for i in range(3):
        for k in range(3):
            cell(e._learr[i, k], 0.0, list(B[:, k]), XV[i])

COMPACT = [
    lambda: compact(A @ x + 1.0, A, np.ones(3)),
    lambda: compact(x @ B, B.T, np.zeros(3)),
    lambda: compact((A @ x + 1.0).copy(), A, np.ones(3)),
    lambda: compact(MLinExpr._from_matmul_right(A=A, x=x), A, np.zeros(3)),
]
# Mostly compact products, whose factories run Python code mid-construction.
ROUTES = COMPACT * 3 + [
    lambda: full_sum(x + 2 * X - 1),
    lambda: full_rows(X.sum(axis=1)),
    lambda: full_product(X @ B),
    lambda: full_sum(MLinExpr._from_mvar(x, force_full=True) + 2 * X - 1),
]

sys.setswitchinterval(1e-6)
deadline = time.monotonic() + 5.0
errors = []

def work(seed):
    try:
        for k in range(3000):
            ROUTES[(seed + k) % len(ROUTES)]()
            if time.monotonic() > deadline:
                break
    except BaseException as e:
        errors.append(repr(e))

threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
assert not errors, errors[:3]
'''


def test_threads_build_expressions_at_once(mode):
    run_cases({"stress": (STRESS, "ok")}, mode)
