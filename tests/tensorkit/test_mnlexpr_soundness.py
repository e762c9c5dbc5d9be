"""MNLExpr and the expression trees never crash the interpreter: very deep
trees, deep nesting of element expressions, attribute cycles through the
class's native members and replaced element arrays end in Python errors,
with assertions on and under `python -O`."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "hardening"))
from crashproof import run_cases  # noqa: E402

PRELUDE = """
import gc
import numpy as np
from duvedeza import Model
from duvedeza._core import LinExpr, NLExpr, _ExprTree
from duvedeza._tensorkit import MNLExpr, MVar
m = Model()
x = m.addMVar(3)
r = m.addMVar(1)
m.update()
"""

CASES = {
    # trees far deeper than the C stack allows for recursion are built,
    # written, added to a model and freed
    "deep_tree": ("""
        e = r.nl
        for _ in range(300000):
            e += 1.5
        s = str(e._nlearr[0])
        assert s.count("+") == 300000
        m.addConstr(r == e ** 2); m.update()
        e = s = None
        gc.collect()
    """, "ok"),
    "deep_tree_by_nesting_calls": ("""
        t = _ExprTree._from_var(x._vararr[0])
        for _ in range(300000):
            t = _ExprTree._from_uminus(t)
        repr(t)
        t = None
    """, "ok"),
    # an expression holding another by reference, 300000 times over
    "deep_cont_ref_chain": ("""
        a = LinExpr(x._vararr[0])
        for _ in range(300000):
            b = LinExpr(x._vararr[1]); b.cont_ref = a; a = b
        try:
            NLExpr._from_linexpr(a)
        finally:
            a = b = None
            gc.collect()
    """, "RecursionError"),
    "cont_ref_cycle": ("""
        a = LinExpr(x._vararr[0]); a.cont_ref = a
        _ExprTree._linexpr_terms(a)
    """, "RecursionError"),
    "nlearr_is_itself": ("""
        e = x.nl; e._nlearr = e; e.shape
    """, "RecursionError"),
    "conversion_cycle": ("""
        e = x.nl; e._coerce_to_exprtree_array = e.__add__; e + x
    """, "RecursionError"),
    "operator_cycle": ("""
        e = x.nl; e._dispatch_unary_op = lambda f: -e; -e
    """, "RecursionError"),
    "nlearr_is_a_number": ("""
        e = x.nl; e._nlearr = np.float16(3.0); e + 1
    """, "TypeError"),
    "nlearr_is_a_number_indexed": ("""
        e = x.nl; e._nlearr = np.float16(3.0); e[None]
    """, "TypeError"),
    "nlearr_is_a_number_summed": ("""
        e = x.nl; e._nlearr = np.float16(3.0); e.sum()
    """, "TypeError"),
    "cells_that_are_no_nlexpr": ("""
        e = MNLExpr(np.array([1, None], dtype=object)); -e
    """, "AttributeError"),
    "cells_that_are_no_nlexpr_in_place": ("""
        e = MNLExpr(np.array([None, None], dtype=object)); e *= 2
    """, "AttributeError"),
    # internal invariants: AssertionError with assertions on, a plain error
    # (never a crash) under -O
    "copy_learr_of_a_quadratic": ("""
        import duvedeza._tensorkit as tk
        tk._copy_learr(x * x)
    """, {"asserts": "AssertionError", "optimized": "AttributeError"}),
    "quadratic_parts_of_two_shapes": ("""
        q = (x * x)._to_full() if (x * x)._is_compact else x * x
        q._qearr = q._qearr[:2]
        MNLExpr._from_mquadexpr(q)
    """, {"asserts": "AssertionError", "optimized": "ValueError"}),
}


@pytest.mark.parametrize("mode", ["asserts", "optimized"])
def test_no_crash(mode):
    cases = {name: (code, want[mode] if isinstance(want, dict) else want) for name, (code, want) in CASES.items()}
    run_cases(cases, mode, PRELUDE)
