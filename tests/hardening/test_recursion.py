"""Attribute cycles through native members end in RecursionError, as they
would through Python functions, never in a C stack overflow."""
from crashproof import run_cases

PRELUDE = """
import sys
import numpy as np
from duvedeza import Model
from duvedeza._tensorkit import MVar, MLinExpr
m = Model()
x = m.addMVar(3)
m.update()
"""

CASES = {
    # a property that fails with AttributeError falls back to __getattr__,
    # which reads the same property again
    "mvar_without_array": ("""
        y = MVar.__new__(MVar); y._cmodel = None; y.size
    """, "RecursionError"),
    "mvar_array_is_itself": ("""
        y = MVar.__new__(MVar); y._vararr = y; y.shape
    """, "RecursionError"),
    "mvar_cycle_of_two": ("""
        a = MVar.__new__(MVar); b = MVar.__new__(MVar)
        a._vararr = b; b._vararr = a; a.ndim
    """, "RecursionError"),
    "mlinexpr_cells_call_back": ("""
        class Cell:
            def getValue(self):
                return e.getValue()
        e = MLinExpr(np.array([Cell(), Cell()], dtype=object)); e.getValue()
    """, "RecursionError"),
    "cycle_through_python_code": ("""
        class Loop:
            @property
            def shape(self):
                return y.shape
        y = MVar.__new__(MVar); y._vararr = Loop(); y.shape
    """, "RecursionError"),
    # a raised limit does not let native frames overflow the C stack
    "high_recursion_limit": ("""
        sys.setrecursionlimit(10**6)
        y = MVar.__new__(MVar); y._vararr = y; y.shape
    """, "RecursionError"),
    # after the error everything works as before
    "usable_afterwards": ("""
        y = MVar.__new__(MVar); y._vararr = y
        try:
            y.shape
        except RecursionError:
            pass
        assert (x + 1).shape == (3,) and x.sum().size == 1
    """, "ok"),
}


def test_cycles_through_native_members_raise_recursion_error(mode):
    run_cases(CASES, mode, PRELUDE)
