"""Model-building helpers next to the plain Python that does the same.

- _nd_indexed_names for a (1000, 1000) block against a comprehension over
  itertools.product joining the formatted positions (1e6 names);
- _quadexpr_to_qarrays of a QuadExpr with 1e6 terms against a Python loop
  over quadTerms() filling three array.array buffers.

A ratio below 1 means the helper is faster.

    python bench/bench_buildaid.py
"""
import array
import itertools
import time

from duvedeza._buildaid import _nd_indexed_names, _quadexpr_to_qarrays
from duvedeza._core import LinExpr, QuadExpr
from duvedeza._model import Model


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def names_python(prefix, shape):
    return [f"{prefix}[{','.join(format(i, 'd') for i in tup)}]"
            for tup in itertools.product(*(range(d) for d in shape))]


def qarrays_python(cmodel, qe):
    n = qe.size()
    qrow = array.array("i", [0]) * max(n, 1)
    qcol = array.array("i", [0]) * max(n, 1)
    qval = array.array("d", [0.0]) * max(n, 1)
    for i, (c, v1, v2) in enumerate(qe.quadTerms()):
        r, s = v1.__cindex__(), v2.__cindex__()
        qrow[i], qcol[i], qval[i] = r, s, float(c)
        if v1._cmodel is not cmodel or r < 0 or v2._cmodel is not cmodel or s < 0:
            raise ValueError("Variable not in model")
    return n, qrow, qcol, qval


def row(name, ours, theirs):
    print(f"  {name:<46}{ours:>9.3f}{theirs:>9.3f}{ours / theirs:>8.2f}")


def main():
    print(f"  {'operation':<46}{'helper s':>9}{'python s':>9}{'ratio':>8}")

    shape = (1000, 1000)
    assert _nd_indexed_names("x", shape)[:3] == names_python("x", shape)[:3]
    row("_nd_indexed_names('x', (1000, 1000))", best(lambda: _nd_indexed_names("x", shape)),
        best(lambda: names_python("x", shape)))
    row("_nd_indexed_names('x', (1000000,))", best(lambda: _nd_indexed_names("x", (1_000_000,))),
        best(lambda: names_python("x", (1_000_000,))))

    m = Model("bench")
    xs = [m.addVar() for _ in range(2000)]
    m.update()
    n = 1_000_000
    coeffs = [float(k % 7 + 1) for k in range(n)]
    qe = QuadExpr(LinExpr())
    # The terms go straight into the expression's lists: building them
    # through arithmetic is not what is measured.
    qe.coeffs.extend(coeffs)
    qe.vars1.extend(xs[k % 2000] for k in range(n))
    qe.vars2.extend(xs[(k * 7) % 2000] for k in range(n))
    assert qe.size() == n
    got = _quadexpr_to_qarrays(m._cmodel, qe)
    want = qarrays_python(m._cmodel, qe)
    assert got[0] == want[0] and got[1] == want[1] and got[2] == want[2] and got[3] == want[3]
    row("_quadexpr_to_qarrays(QuadExpr of 1e6 terms)", best(lambda: _quadexpr_to_qarrays(m._cmodel, qe)),
        best(lambda: qarrays_python(m._cmodel, qe)))
    m.dispose()


if __name__ == "__main__":
    main()
