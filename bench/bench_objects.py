"""Cost of the routes that make one Python object per element.

Each row is timed with the cyclic collector on, as users run it, and printed
beside a floor measured in the same run, with the ratio to that floor:

  - object floor: 1e6 bare LinExpr() objects in a list with the collector
    paused, the cost of the objects alone;
  - copy floor: copying the dense (K, K) float64 matrix A.

Rows (K = 1000 by default):
  - addMVar(N) + update                          aim: <= 1.0 x object floor
  - x + 2*y - 1 <= 5, x, y (K, K), added         aim: <= 5 x object floor
  - x.sum(axis=0), x (K, K)                      aim: <= 0.3 x object floor
  - x.sum(), x (K, K)
  - dense A (K x K) @ x <= c, added              aim: <= 3 x copy floor
More rows show, for comparison only: the sum with the collector off; the
objects alone that the sum must make, three full (K, K) results of one
LinExpr with two lists per cell, made as copies (`e + 0.0 + 0.0 + 0.0`)
and freed, as the three intermediate results `2*y`, `x + 2*y` and
`x + 2*y - 1` are; and dense
A @ x <= c built but not added. The last column prints the peak of memory
traced while the row runs once. Each time is the best of five runs.

    python bench/bench_objects.py [N] [K]      (default: 1000000 1000)
"""
import gc
import sys
import time

import numpy as np

from bench_mlinexpr import peak  # the same memory peaks
from duvedeza._core import LinExpr
from duvedeza._model import Model


def best(fn, repeat=5):
    """Seconds per call of fn, best of `repeat`. A run that returns a float
    timed the part that counts itself (a model is set up around it)."""
    times = []
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        r = fn()
        t = time.perf_counter() - t0
        times.append(r if isinstance(r, float) else t)
        del r
    return min(times)


def object_floor(n):
    def run():
        was = gc.isenabled()
        gc.disable()
        try:
            return [LinExpr() for _ in range(n)]
        finally:
            if was:
                gc.enable()
    return run


def three_copies(e):
    """Makes and frees three copies of the full-form expression e, as the
    intermediate results of one expression (e + 0.0 copies e's cells): the
    objects of three results of e's shape, with nothing computed."""
    def run():
        r = e + 0.0 + 0.0 + 0.0
        del r
    return run


def collector_off(fn):
    def run():
        gc.disable()
        try:
            return fn()
        finally:
            gc.enable()
    return run


def main(argv):
    n = int(argv[0]) if len(argv) > 0 else 1_000_000
    k = int(argv[1]) if len(argv) > 1 else 1000
    assert gc.isenabled()
    rng = np.random.default_rng(0)
    A = rng.uniform(-1, 1, (k, k))
    c = rng.uniform(1, 2, k)

    def add_update():
        m = Model("addmvar")
        try:
            t0 = time.perf_counter()
            m.addMVar(n)
            m.update()
            return time.perf_counter() - t0
        finally:
            m.dispose()

    def in_model(build):
        # A model of its own per run, so every run adds the same block.
        def run():
            m = Model("block")
            try:
                x = m.addMVar((k, k))
                y = m.addMVar((k, k))
                m.update()
                gc.collect()
                t0 = time.perf_counter()
                m.addConstr(build(x, y))
                return time.perf_counter() - t0
            finally:
                m.dispose()
        return run

    m = Model("sums")
    try:
        xs = m.addMVar((k, k))
        xd = m.addMVar(k)
        m.update()
        obj_floor = best(object_floor(n), repeat=5)
        copy_floor = best(lambda: A.copy(), repeat=5)
        rows = [
            (f"addMVar({n}) + update", add_update, None, obj_floor, 1.0),
            (f"x + 2*y - 1 <= 5, ({k}, {k}), added", in_model(lambda x, y: x + 2 * y - 1 <= 5),
             lambda: xs + 2 * xs - 1 <= 5, obj_floor, 5.0),
            (f"x.sum(axis=0), ({k}, {k})", lambda: xs.sum(axis=0), None, obj_floor, 0.3),
            (f"x.sum(), ({k}, {k})", lambda: xs.sum(), None, obj_floor, None),
            (f"dense A ({k} x {k}) @ x <= c, added", in_model(lambda x, y: A @ x[0] <= c),
             lambda: A @ xd <= c, copy_floor, 3.0),
            # For comparison only: the share of the collector, and of adding.
            ("  the same sum, collector off", collector_off(in_model(lambda x, y: x + 2 * y - 1 <= 5)),
             False, obj_floor, None),
            ("  its three results' objects alone", three_copies(xs + 2 * xs - 1), False, obj_floor, None),
            ("  dense A @ x <= c, built only", lambda: A @ xd <= c, None, copy_floor, None),
        ]
        print(f"object floor: {n} LinExpr() in a list, collector paused: {obj_floor:.4f} s")
        print(f"copy floor:   A.copy(), ({k}, {k}) float64:               {copy_floor:.4f} s")
        print(f"{'workload':40} {'seconds':>8} {'x floor':>8} {'aim':>6} {'peak MB':>8}")
        for name, fn, mem, floor, aim in rows:
            t = best(fn)
            p = f"{peak(mem or fn) / 1e6:.1f}" if mem is not False else "-"
            aim_s = f"{aim:.1f}" if aim is not None else "-"
            print(f"{name:40} {t:8.4f} {t / floor:8.2f} {aim_s:>6} {p:>8}")
    finally:
        m.dispose()


if __name__ == "__main__":
    main(sys.argv[1:])
