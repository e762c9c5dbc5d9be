"""Scaling and matrix products of matrix linear expressions next to the same
arithmetic on floats with scipy and numpy.

Each row prints the best time of a few runs, the time of the float floor
(the same arithmetic on the matrix and constant of the expression, which any
implementation has to do), and their ratio:

  - c * (A @ x)       compact, c a number        floor: c * A, c * b
  - (A @ x) * d       compact, d an array        floor: diags(d) @ A, b * d
  - B @ (A @ x)       compact                    floor: B @ A, B @ b
  - e * D             full (K, K) expression, D a (K, K) array (elementwise)
                                                 floor: W * D over floats

A and B are N x N CSR matrices with NNZ stored entries each; x has N
variables. The compact rows are meant to stay within 5x of their floor.

    python bench/bench_mlinexpr_mul.py [N] [NNZ] [K]   (default: 100000 1000000 1000)
"""
import sys

import numpy as np
import scipy.sparse as sp

from bench_mlinexpr import best
from duvedeza._model import Model
from duvedeza._tensorkit import MLinExpr


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    nnz = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    k = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    rng = np.random.default_rng(0)
    density = nnz / (n * n)
    A = sp.random(n, n, density=density, format="csr", random_state=np.random.default_rng(1))
    B = sp.random(n, n, density=density, format="csr", random_state=np.random.default_rng(2))
    b = rng.uniform(-1, 1, n)
    d = rng.uniform(0.5, 2.0, n)
    c = 2.5

    m = Model("bench")
    x = m.addMVar(n)
    w = m.addMVar((k, k))
    m.update()
    e = A @ x + b
    assert e._is_compact
    D = rng.uniform(0.5, 2.0, (k, k))
    W = rng.uniform(-1, 1, (k, k))
    old = MLinExpr._keep_compact
    MLinExpr._keep_compact = 0
    f = 2 * w + 1
    MLinExpr._keep_compact = old
    assert not f._is_compact

    def check_compact(r):
        assert r._is_compact and len(r._matmulparts) == 1
        return r

    rows = [
        ("c * (A @ x)", lambda: check_compact(c * e), lambda: (c * A, c * b)),
        ("(A @ x) * d", lambda: check_compact(e * d), lambda: (sp.diags(d) @ A, b * d)),
        ("B @ (A @ x)", lambda: check_compact(B @ e), lambda: (B @ A, B @ b)),
        (f"e * D, full ({k}, {k})", lambda: f * D, lambda: W * D),
    ]
    print(f"N = {n}, NNZ = {nnz} (A and B), K = {k}")
    print(f"{'operation':<24}{'seconds':>10}{'floor':>10}{'ratio':>8}")
    for name, op, floor in rows:
        t = best(op)
        t0 = best(floor)
        print(f"{name:<24}{t:>10.4f}{t0:>10.4f}{t / t0:>8.2f}")
    m.dispose()


if __name__ == "__main__":
    main()
