"""Constraint handles and bulk attributes over replaced private attributes and
odd arrays: each ends in a Python exception or a sound result, never a crash,
with assertions on and under python -O."""
from crashproof import run_cases

PRELUDE = """
import numpy as np
from duvedeza import Model
from duvedeza import _propaccess as pa
from duvedeza._tensorkit import MConstr, MGenConstr, MVar
m = Model()
x = m.addMVar(4)
c = m.addConstr(x <= 1)
m.update()
"""

CASES = {
    "array_is_a_list": ("c._constrarr = list(c._constrarr); c._idxarr()", "AttributeError"),
    "array_of_ints": ("c._constrarr = np.arange(4); c._idxarr()", "AttributeError"),
    "array_of_none": ("c._constrarr = np.empty(4, dtype=object); c.getAttr('RHS')", "AttributeError"),
    "array_of_vars": ("c._constrarr = x._vararr; c.getAttr('RHS')", "AttributeError"),
    "array_is_none": ("c._constrarr = None; repr(c)", "AttributeError"),
    "fortran_2d": ("""
        h = MConstr(np.asfortranarray(c._constrarr.reshape(2, 2)))
        assert h._idxarr().tolist() == [[0, 1], [2, 3]] and h.RHS.shape == (2, 2)
    """, "ok"),
    "read_only_array": ("""
        a = c._constrarr.copy(); a.flags.writeable = False
        assert MConstr(a).RHS.tolist() == [1.0] * 4
    """, "ok"),
    "idxarr_replaced_by_floats": ("""
        h = MConstr(c._constrarr); h._idxarr = lambda: np.array([0.0, 1.0, 2.0, 3.0])
        assert h.RHS.tolist() == [1.0] * 4
    """, "ok"),
    "idxarr_replaced_by_short_array": ("""
        h = MConstr(c._constrarr); h._idxarr = lambda: np.array([0], dtype=np.int32)
        h.RHS
    """, "ValueError"),
    "idxarr_replaced_by_big_ints": ("""
        h = MConstr(c._constrarr); h._idxarr = lambda: np.array([2**40] * 4)
        h.RHS
    """, "OverflowError"),
    "idxarr_out_of_range": ("""
        h = MConstr(c._constrarr); h._idxarr = lambda: np.array([0, 1, 2, 99], dtype=np.int32)
        h.setAttr("RHS", np.ones(4))
    """, "AttributeError"),
    "cmodel_replaced": ("c._cmodel = object(); c.getAttr('RHS')", "TypeError"),
    "cmodel_replaced_repr": ("c._cmodel = object(); repr(c)", "TypeError"),
    "list_fn_short_values": ("pa._settypedattrlist(c, 'RHS', 2, np.arange(4, dtype=np.int32), np.ones(2))",
                             "IndexError"),
    "list_fn_swapped_bytes": ("""
        got = pa._gettypedattrlist(c, 'RHS', 2, np.arange(4, dtype='>i4'))
        assert got == [1.0] * 4
    """, "ok"),
    "list_fn_zero_d": ("pa._gettypedattrlist(c, 'RHS', 2, np.array(1, dtype=np.int32))", "TypeError"),
    "list_fn_strided": ("""
        assert pa._gettypedattrlist(c, 'RHS', 2, np.arange(8, dtype=np.int32)[::2] // 2) == [1.0] * 4
    """, "ok"),
    "list_fn_values_2d": ("pa._settypedattrlist(c, 'RHS', 2, np.arange(4, dtype=np.int32), np.ones((4, 1)))",
                          "TypeError"),
    "mvar_array_replaced": ("x._vararr = np.arange(4); x.getAttr('LB')", "AttributeError"),
    "fromlist_of_garbage": ("MGenConstr.fromlist([[1, 2], [3]])", ("ValueError",)),
}


def test_hostile_handles(mode):
    run_cases(CASES, mode, PRELUDE)
