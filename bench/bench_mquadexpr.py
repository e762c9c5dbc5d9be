"""Cost of matrix quadratic expressions.

The floor is copying the random matrix Q (N x N, NNZ stored entries) to a new
float64 CSR matrix: any build of x @ Q @ x must read Q at least once. Each row
prints the best time of a few runs and the peak of memory traced while it
runs once (tracemalloc; numpy and scipy buffers included); rows measured
against the floor also print their ratios to it:

  - x @ Q @ x                  compact: one quadpart holding a COO copy of Q
  - x @ Q @ x, Q in CSC        the same matrix held by columns, so that the
                               linear part's CSR copy of Q transposed is a
                               plain copy
  - (x @ Q) @ x                the second product alone, x @ Q made before
                               (the first is the linear class's, whose CSR
                               part must hold Q transposed)
  - x @ Q @ x, getValue()      the value at a loaded solution
  - (A @ x) @ (B @ x)          compact, A and B (N/100 x N) sparse with 30
                               entries per row, so A^T B holds about 900
                               entries per row of A
  - x * y                      full (K, K) elementwise product
  - (x * y).sum()              its sum over all cells

    python bench/bench_mquadexpr.py [N] [NNZ] [K]   (default: 100000 1000000 300)
"""
import sys

import numpy as np
import scipy.sparse as sp

from bench_mlinexpr import best, peak  # the same timers and memory peaks
from duvedeza._model import Model


def main(n=100_000, nnz=1_000_000, k=300):
    rng = np.random.default_rng(0)
    Q = sp.random(n, n, density=nnz / n / n, format="csr", random_state=rng)
    m = max(n // 100, 1)
    A = sp.random(m, n, density=30 / n, format="csr", random_state=rng)
    B = sp.random(m, n, density=30 / n, format="csr", random_state=rng)
    model = Model("bench")
    x = model.addMVar(n)
    u = model.addMVar((k, k))
    v = model.addMVar((k, k))
    model.update()
    model.loadSolution(list(rng.uniform(-1, 1, model.NumVars)))

    floor = best(lambda: sp.csr_matrix(Q, dtype=np.float64, copy=True))
    floor_mem = peak(lambda: sp.csr_matrix(Q, dtype=np.float64, copy=True))
    Qc = Q.tocsc()
    xQ = x @ Q
    q = x @ Q @ x
    assert q._is_compact and len(q._quadparts) == 1
    ab = (A @ x) @ (B @ x)
    assert ab._is_compact
    prod = u * v
    assert not prod._is_compact

    rows = [
        ("x @ Q @ x (compact)", lambda: x @ Q @ x, True),
        ("x @ Q @ x, Q in CSC", lambda: x @ Qc @ x, True),
        ("(x @ Q) @ x, second product", lambda: xQ @ x, True),
        ("x @ Q @ x, getValue()", q.getValue, True),
        ("(A @ x) @ (B @ x) (compact)", lambda: (A @ x) @ (B @ x), True),
        (f"x * y, full ({k}, {k})", lambda: u * v, False),
        (f"(x * y).sum(), ({k}, {k})", lambda: (u * v).sum(), False),
    ]
    print(f"N = {n}, stored entries of Q = {Q.nnz}, A and B: ({m}, {n}) with {A.nnz} and {B.nnz}")
    print(f"floor (copy Q to float64 CSR): {floor * 1e3:.1f} ms, peak {floor_mem / 2**20:.1f} MiB")
    print(f"  {'operation':<30}{'ms':>9}{'x floor':>9}{'peak MiB':>10}{'x floor':>9}")
    for name, fn, against_floor in rows:
        t = best(fn)
        mem = peak(fn)
        if against_floor:
            print(f"  {name:<30}{t * 1e3:>9.1f}{t / floor:>9.2f}{mem / 2**20:>10.1f}{mem / floor_mem:>9.2f}")
        else:
            print(f"  {name:<30}{t * 1e3:>9.1f}{'':>9}{mem / 2**20:>10.1f}")
    model.dispose()


if __name__ == "__main__":
    main(*[int(a) for a in sys.argv[1:4]])
