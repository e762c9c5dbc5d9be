"""Cost of matrix nonlinear expressions, per element.

Each row prints the best time of a few runs, the time per element (or per
stored entry of the sparse matrix) and its ratio to the floor: making one
NLExpr over one tree node per element, which every operation that returns a
new MNLExpr must do at least once.

  - x.nl                          one variable tree and one NLExpr per element
  - x.nl ** 2                     square nodes
  - x.nl ** 2 + f(x.nl)           a tree of four nodes per element; f is a
                                  unary node made by _dispatch_unary_op (the
                                  stand-in trees have no sin node, so f makes
                                  a negation in its place, through a Python
                                  function as a nonlinear function module would)
  - e += 1                        in place: the NLExpr objects are kept
  - e.sum()                       one flat sum node over every element
  - A @ x.nl                      A sparse N x N with NNZ stored entries
  - x.nl @ A                      the same, with A on the right

    python bench/bench_mnlexpr.py [N] [M] [NNZ]   (default: 100000 10000 100000)
"""
import gc
import sys

import numpy as np
import scipy.sparse as sp

from bench_mlinexpr import best  # the same timer
from duvedeza._core import NLExpr, _ExprTree
from duvedeza._model import Model


def main(n=100_000, msize=10_000, nnz=100_000):
    model = Model("bench")
    x = model.addMVar(n)
    xm = model.addMVar(msize)
    model.update()
    rng = np.random.default_rng(0)
    rows = rng.integers(0, msize, nnz)
    cols = rng.integers(0, msize, nnz)
    A = sp.csr_matrix((rng.uniform(-1, 1, nnz), (rows, cols)), shape=(msize, msize))
    A.sum_duplicates()
    stored = A.nnz

    uminus = _ExprTree._from_uminus

    def f(tree):  # a unary node built by a Python function, as a function module would
        return uminus(tree)

    vars_ = list(x._vararr)

    def floor_loop():
        # with the collector paused, as the native cell loops run
        gc.disable()
        try:
            return [NLExpr(_ExprTree._from_var(v)) for v in vars_]
        finally:
            gc.enable()
    floor = best(floor_loop)

    e = x.nl
    cases = [
        ("x.nl", n, lambda: x.nl),
        ("x.nl ** 2", n, lambda: e ** 2),
        ("x.nl ** 2 + f(x.nl)", n, lambda: x.nl ** 2 + x.nl._dispatch_unary_op(f)),
        ("e += 1 (in place)", n, lambda: e.__iadd__(1.0)),
        ("e.sum()", n, lambda: e.sum()),
        (f"A @ x.nl ({msize}x{msize}, {stored} nnz)", stored, lambda: A @ xm.nl),
        (f"x.nl @ A ({msize}x{msize}, {stored} nnz)", stored, lambda: xm.nl @ A),
    ]
    per_floor = floor / n
    print(f"floor: NLExpr(_ExprTree._from_var(v)) in a Python loop (collector paused), {n} elements: "
          f"{floor:.3f} s, {per_floor * 1e9:.0f} ns per element")
    print(f"{'case':45s} {'seconds':>9s} {'ns/elem':>9s} {'x floor':>8s}")
    for name, count, fn in cases:
        t = best(fn)
        per = t / count
        print(f"{name:45s} {t:9.3f} {per * 1e9:9.0f} {per / per_floor:8.2f}")
    model.dispose()


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:]))
