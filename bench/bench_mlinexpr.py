"""Cost of matrix linear expressions next to the scipy floor.

The floor is copying the random matrix A (CSR, N x N, NNZ stored entries) to
a new float64 CSR matrix: any build of A @ x must read A at least once. Each
row prints the best time of a few runs, its ratio to the floor, and the peak
of memory traced while it runs once (tracemalloc; numpy and scipy buffers
included), beside the floor's own peak:

  - A @ x + b <= c                 compact form (the main road)
  - Model.addConstr(A @ x + b <= c)   the block of N constraints added
  - A @ x + b <= c, full form      with MLinExpr._keep_compact = 0
  - (A @ x + b)._to_full()         the compact expression converted
  - x.sum(axis=0)                  x a (K, K) MVar
  - e + e                          e a full (K, K) expression

    python bench/bench_mlinexpr.py [N] [NNZ] [K]   (default: 100000 1000000 1000)
"""
import gc
import sys
import time
import tracemalloc

import numpy as np
import scipy.sparse as sp

from duvedeza._model import Model
from duvedeza._tensorkit import MLinExpr


def best(fn, repeat=3):
    """Seconds per call of fn, best of `repeat`."""
    times = []
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def peak(fn):
    """Peak traced memory (bytes) above the start while fn runs once; what fn
    returns is kept until the peak is read."""
    gc.collect()
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        base = tracemalloc.get_traced_memory()[0]
        result = fn()
        top = tracemalloc.get_traced_memory()[1]
        del result
        return top - base
    finally:
        tracemalloc.stop()


def with_form(keep, fn):
    def run():
        old = MLinExpr._keep_compact
        MLinExpr._keep_compact = keep
        try:
            return fn()
        finally:
            MLinExpr._keep_compact = old
    return run


def main(argv):
    n = int(argv[0]) if len(argv) > 0 else 100_000
    nnz = int(argv[1]) if len(argv) > 1 else 1_000_000
    k = int(argv[2]) if len(argv) > 2 else 1000
    rng = np.random.default_rng(0)
    A = sp.random(n, n, density=nnz / (n * n), format="csr", random_state=rng)
    b = rng.uniform(-1, 1, n)
    c = rng.uniform(1, 2, n)
    print(f"A: {A.shape[0]} x {A.shape[1]} CSR, {A.nnz} stored entries; x.sum and e + e over ({k}, {k})")

    floor = lambda: sp.csr_matrix(A, dtype=np.float64, copy=True)  # noqa: E731

    m = Model("bench")
    try:
        x = m.addMVar(n)
        xk = m.addMVar((k, k))
        m.update()
        ek = xk._toexpr() + 1.0
        assert not ek._is_compact

        compact = lambda: A @ x + b <= c  # noqa: E731
        expr = A @ x + b
        assert expr._is_compact

        def add_block():
            # A model of its own per run, so every run adds the same block.
            mm = Model("block")
            try:
                y = mm.addMVar(n)
                mm.update()
                tc = A @ y + b <= c
                t0 = time.perf_counter()
                mm.addConstr(tc)
                return time.perf_counter() - t0
            finally:
                mm.dispose()

        rows = [
            ("copy A to CSR float64 (floor)", floor),
            ("A @ x + b <= c (compact)", compact),
            ("addConstr(A @ x + b <= c)", None),
            ("A @ x + b <= c (full form)", with_form(0, compact)),
            ("(A @ x + b)._to_full()", lambda: expr._to_full()),
            (f"x.sum(axis=0), x ({k}, {k})", lambda: xk.sum(axis=0)),
            (f"e + e, e full ({k}, {k})", lambda: ek + ek),
        ]
        t_floor = best(floor, repeat=5)
        p_floor = peak(floor)
        print(f"{'operation':36} {'seconds':>9} {'x floor':>8} {'peak MB':>9} {'x floor':>8}")
        for name, fn in rows:
            if fn is None:
                t = min(add_block() for _ in range(3))
                p = float("nan")
            else:
                repeat = 5 if fn is floor else 3
                t = best(fn, repeat=repeat)
                p = peak(fn)
            pmb = p / 1e6
            pr = p / p_floor if p == p else float("nan")
            print(f"{name:36} {t:9.4f} {t / t_floor:8.2f} {pmb:9.1f} {pr:8.2f}")
    finally:
        m.dispose()


if __name__ == "__main__":
    main(sys.argv[1:])
