"""Cost of matrix variables next to the numpy floor.

Times, for N variables: Model.addMVar, x.getAttr("LB"), x.setAttr("UB", 1.0),
x[::2] and x.T. Each is printed beside a numpy floor and as the ratio to it:
  - building an object array of N plain objects (numpy.empty(N, dtype=object)
    filled from a list) for addMVar and the attribute calls, which read or
    write one value per variable;
  - numpy.full(N, 1.0) (float64) for the attribute calls as well;
  - the same slicing and transpose on that object array for x[::2] and x.T.

    python bench/bench_mvar.py [N]      (default: 1000000)
"""
import sys
import timeit

import numpy as np

from duvedeza._model import Model


def best(fn, number=1, repeat=5):
    """Seconds per call of fn, best of `repeat`."""
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def object_floor(n):
    items = [object() for _ in range(n)]

    def build():
        arr = np.empty(n, dtype=object)
        arr[:] = items
        return arr

    return build


def main(argv):
    n = int(argv[0]) if argv else 1_000_000
    model = Model("bench")
    try:
        # Each addMVar adds n more variables to the same model; a few rounds
        # keep the model's size within reason.
        add = best(lambda: model.addMVar(n), repeat=3)
        x = model.addMVar(n)
        model.update()
        floor_obj = best(object_floor(n), repeat=3)
        floor_full = best(lambda: np.full(n, 1.0))
        arr = np.empty(n, dtype=object)
        small = 1000
        get = best(lambda: x.getAttr("LB"))
        put = best(lambda: x.setAttr("UB", 1.0))
        step = best(lambda: x[::2], number=small)
        step_floor = best(lambda: arr[::2], number=small)
        tr = best(lambda: x.T, number=small)
        tr_floor = best(lambda: arr.T, number=small)
        rows = [
            ("addMVar(n)", add, floor_obj, "object array"),
            ('getAttr("LB")', get, floor_obj, "object array"),
            ('getAttr("LB")', get, floor_full, "numpy.full"),
            ('setAttr("UB", 1.0)', put, floor_obj, "object array"),
            ('setAttr("UB", 1.0)', put, floor_full, "numpy.full"),
            ("x[::2]", step, step_floor, "arr[::2]"),
            ("x.T", tr, tr_floor, "arr.T"),
        ]
    finally:
        model.dispose()
    print(f"matrix variables of {n} elements")
    print(f"  {'operation':<22}{'time':>12}{'floor':>12}  {'floor is':<14}{'ratio':>8}")
    for name, ours, floor, what in rows:
        print(f"  {name:<22}{_fmt(ours):>12}{_fmt(floor):>12}  {what:<14}{ours / floor:>8.1f}")


def _fmt(seconds):
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds * 1e6:.2f} us"


if __name__ == "__main__":
    main(sys.argv[1:])
