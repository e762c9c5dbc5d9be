"""Cost of the element-expression engine next to a plain dict of the same terms.

For each operation, the time of 1e6 operations on expressions of N terms is
printed beside the time of building 1e6 dicts {var: coef} holding as many
terms as the operation produces; a ratio at or below 1 means the element is
at least as cheap as that dict.

    python bench/bench_elements.py [N ...]      (default: 4 16)
"""
import sys
import timeit

from duvedeza._core import LinExpr
from duvedeza._model import Model

OPS = 1_000_000


def best(stmt, namespace, setup="pass", number=OPS, repeat=3):
    """Seconds for `number` runs of stmt, best of `repeat`."""
    timer = timeit.Timer(stmt, setup=setup, globals=namespace)
    return min(timer.repeat(repeat=repeat, number=number))


def run(n, model):
    xs = [model.addVar() for _ in range(2 * n)]
    model.update()
    coeffs = [float(i + 1) for i in range(n)]
    vars1, vars2 = xs[:n], xs[n:]
    ns = {
        "LinExpr": LinExpr, "coeffs": coeffs, "vars1": vars1, "vars2": vars2,
        "le": LinExpr(coeffs, vars1), "le2": LinExpr(coeffs, vars2),
        "coeffs2": coeffs + coeffs, "vars12": vars1 + vars2,
    }
    dict_n = best("dict(zip(vars1, coeffs))", ns)
    dict_2n = best("dict(zip(vars12, coeffs2))", ns)
    # add() grows its target, so it runs in rounds of 1000 on a fresh one.
    add = best("target.add(le2)", ns, setup="target = LinExpr(coeffs, vars1)", number=1000,
               repeat=OPS // 1000) * (OPS // 1000)
    rows = [
        ("LinExpr(coeffs, vars)", best("LinExpr(coeffs, vars1)", ns), dict_n),
        ("le + le2", best("le + le2", ns), dict_2n),
        ("le.add(le2)", add, dict_n),
        ("le * 2.0", best("le * 2.0", ns), dict_n),
    ]
    print(f"terms per expression: {n}   (1e6 operations each)")
    print(f"  {'operation':<24}{'element s':>11}{'dict s':>9}{'ratio':>8}")
    for name, ours, theirs in rows:
        print(f"  {name:<24}{ours:>11.3f}{theirs:>9.3f}{ours / theirs:>8.2f}")


def main(argv):
    sizes = [int(a) for a in argv] or [4, 16]
    model = Model()
    try:
        for n in sizes:
            run(n, model)
    finally:
        model.dispose()


if __name__ == "__main__":
    main(sys.argv[1:])
