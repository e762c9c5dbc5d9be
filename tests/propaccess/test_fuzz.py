"""Random calls through _propaccess into the library: only Python
exceptions may come back, and the process must survive."""

FUZZ = """
import math, random, sys, time
from duvedeza import NorvexError
from duvedeza import _propaccess as pa
from duvedeza._model import Model

rng = random.Random(int(sys.argv[1]))
m = Model("fuzz")
xs = [m.addVar(name=f"v{i}") for i in range(4)]
for i in range(3):
    m.addConstr(xs[i] + xs[i + 1] <= i, name=f"c{i}")
m.update()
names = [n for kind in range(7) for n in pa._attrlist(m._cmodel, kind)]
names += ["", "Bogus", "LB\\0X", "x" * 300, "lb"]

class Handle:
    _cmodel = m._cmodel
    _typename = "MVar"
    def __init__(self, kind, cindex=0):
        self._typeenum = kind
        self.cindex = cindex
    def __cindex__(self):
        return self.cindex

INDICES = [-2**31, -2**31 + 1, 2**31 - 1, -1, -2, 0, 1, 2, 3, 4, 5, 6, 10**6, 2**31, -2**31 - 1]
VALUES = [1.5, -math.inf, math.inf, math.nan, 1e300, 3, -7, 2.7, 2**40, True, "A", "abc", "",
          chr(0x3A9), b"x", bytearray(b"y"), None, 1 + 1j]
ALLOWED = (AttributeError, NorvexError, TypeError, ValueError, OverflowError, IndexError)

outcomes = {"ok": 0, "error": 0}
start = time.perf_counter()
for _ in range(2000):
    name = rng.choice(names)
    code = rng.choice([-1, 0, 1, 2, 3, 4])
    kind = rng.randrange(-1, 8)
    idx = [rng.choice(INDICES) for _ in range(rng.randint(0, 6))]
    vals = [rng.choice(VALUES) for _ in range(rng.randint(0, 7))]
    op = rng.randrange(7)
    try:
        if op == 0:
            pa._gettypedattrlist(Handle(kind), name, code, idx)
        elif op == 1:
            pa._settypedattrlist(Handle(kind), name, code, idx, vals)
        elif op == 2:
            pa._getattr(Handle(kind, rng.choice(INDICES)), name, rng.random() < 0.3)
        elif op == 3:
            pa._setattr(Handle(kind, rng.choice(INDICES)), name, rng.choice(VALUES), rng.random() < 0.3)
        elif op == 4:
            pa._prefetchattr(Handle(kind), name, rng.random() < 0.5)
        elif op == 5:
            pa._getattrinfo(Handle(kind), name)
        else:
            pa._attrlist(m._cmodel, kind)
        outcomes["ok"] += 1
    except ALLOWED:
        outcomes["error"] += 1
elapsed = time.perf_counter() - start
print(outcomes["ok"], outcomes["error"], elapsed)
"""


def test_random_calls_give_only_python_exceptions(python):
    for seed in (1, 20240611):
        r = python(FUZZ.replace("int(sys.argv[1])", str(seed)))
        assert r.returncode == 0, r.stderr
        ok, errors, elapsed = r.stdout.split()
        # Both roads were taken, and the run stayed small.
        assert int(ok) > 100 and int(errors) > 100
        assert float(elapsed) < 2.0
