"""Bulk attribute reads and writes next to the numpy floors.

Times, for N elements: getAttr("X"), getAttr("LB") and setAttr("UB", v) on an
MVar of N variables, and getAttr("RHS") and setAttr("RHS", v) on an MConstr of
N rows. Each is printed with its ratio to two floors over the same N values:
  - numpy.array(list_of_floats): making the float64 result from a list of
    Python floats, the least a call through a list-based interface pays;
  - a plain numpy copy (v.copy()).

    python bench/bench_attrs.py [N]      (default: 1000000)
"""
import sys
import timeit

import numpy as np

from duvedeza._model import Model


def best(fn, number=1, repeat=7):
    """Seconds per call of fn, best of `repeat`."""
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def main(argv):
    n = int(argv[0]) if argv else 1_000_000
    rng = np.random.default_rng(1)
    v = rng.uniform(-1.0, 1.0, n)
    floats = v.tolist()
    floor_list = best(lambda: np.array(floats))
    floor_copy = best(lambda: v.copy())

    model = Model("bench")
    try:
        x = model.addMVar(n)
        cons = model.addConstr(x <= 1.0)
        model.update()
        model.loadSolution(floats)
        cases = [
            ('MVar.getAttr("X")', lambda: x.getAttr("X")),
            ('MVar.getAttr("LB")', lambda: x.getAttr("LB")),
            ('MVar.setAttr("UB", v)', lambda: x.setAttr("UB", v)),
            ('MConstr.setAttr("RHS", v)', lambda: cons.setAttr("RHS", v)),
            ('MConstr.getAttr("RHS")', lambda: cons.getAttr("RHS")),
        ]
        print(f"N = {n}")
        print(f"{'numpy.array(list_of_floats)':28s} {floor_list * 1e3:8.2f} ms")
        print(f"{'numpy copy':28s} {floor_copy * 1e3:8.2f} ms")
        print(f"{'call':28s} {'time':>11s} {'/ array(list)':>14s} {'/ copy':>9s}")
        for name, fn in cases:
            t = best(fn)
            print(f"{name:28s} {t * 1e3:8.2f} ms {t / floor_list:13.2f}x {t / floor_copy:8.1f}x")
        assert np.array_equal(x.getAttr("UB"), v) and np.array_equal(cons.getAttr("RHS"), v)
    finally:
        model.dispose()


if __name__ == "__main__":
    main(sys.argv[1:])
