"""Hostile input to the model-building helpers: replaced private attributes,
broken iterables and deep nesting raise Python errors, with assertions on and
under python -O, never crash the interpreter."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "hardening"))
from crashproof import MODES, run_cases  # noqa: E402

PRELUDE = """
import numpy as np
import duvedeza._buildaid as ba
from duvedeza import Model
from duvedeza._tensorkit import MLinExpr, MVar
m = Model()
x = m.addMVar(3)
v = m.addVar()
m.update()

class Fake:
    pass
"""

CASES = {
    "learr_not_an_array": ("""
        e = MLinExpr(np.empty(2, dtype=object)); e._learr = np.float16(3.0)
        ba._convert_mle_to_predvar_predval(e)
    """, "TypeError"),
    "learr_numeric_array": ("""
        e = x + 1.0; f = e._to_full(); f._learr = np.zeros(3)
        ba._convert_mle_to_predvar_predval(f)
    """, "TypeError"),
    "learr_of_nones": ("""
        ba._convert_mle_to_predvar_predval(MLinExpr(np.empty((2, 2), dtype=object)))
    """, "AttributeError"),
    "learr_strided_view": ("""
        full = (x + np.arange(3.0))._to_full()
        full._learr = full._learr[::-2]
        pv, b = ba._convert_mle_to_predvar_predval(full)
        assert list(pv._vararr) == [x._vararr[2], x._vararr[0]] and list(b) == [-2.0, -0.0]
    """, "ok"),
    "terms_shrink_while_read": ("""
        q = Fake()
        terms = [(1.0, v, v)] * 5
        q.size = lambda: 5
        def gen():
            for t in terms[:2]:
                yield t
        q.quadTerms = gen
        ba._quadexpr_to_qarrays(m._cmodel, q)
    """, "ValueError"),
    "terms_outgrow_size": ("""
        q = Fake(); q.size = lambda: 1; q.quadTerms = lambda: iter([(1.0, v, v)] * 10**6)
        ba._quadexpr_to_qarrays(m._cmodel, q)
    """, "IndexError"),
    "size_not_a_number": ("""
        q = Fake(); q.size = lambda: "many"; q.quadTerms = lambda: iter([])
        ba._quadexpr_to_qarrays(m._cmodel, q)
    """, "TypeError"),
    "size_negative": ("""
        q = Fake(); q.size = lambda: -5; q.quadTerms = lambda: iter([])
        ba._quadexpr_to_qarrays(m._cmodel, q)
    """, "ValueError"),
    "deep_listify": ("""
        nested = [1]
        for _ in range(300000):
            nested = [nested]
        ba._listify(2, a=nested).listify("a", None)
    """, "RecursionError"),
    "huge_product_shape": ("""
        ba._nd_indexed_names("x", (2**40, 2**40))
    """, ("OverflowError", "MemoryError")),
    "negative_extents": ("""
        assert ba._nd_indexed_names("x", (-3, 2)) == [] and ba._nd_indexed_names("x", (-2,)) == []
    """, "ok"),
    "genexpr_key_fake_frame": ("""
        g = Fake(); g.gi_frame = Fake(); g.gi_frame.f_code = Fake()
        g.gi_frame.f_code.co_cellvars = ("a",); g.gi_frame.f_code.co_varnames = (".0", "b")
        ba._genexpr_key(g)
    """, "TypeError"),
    "argvals_reentered": ("""
        import types
        gen = None
        class Ins:
            @property
            def opname(self):
                return next(gen)
            argval = "s"
        fake_dis = types.SimpleNamespace(get_instructions=lambda c: iter([Ins()]))
        real = ba.dis
        ba.dis = fake_dis
        try:
            gen = ba._instruction_argvals(None)
            next(gen)
        finally:
            ba.dis = real
    """, "ValueError"),
    "unpack_minus_children_not_iterable": ("""
        from duvedeza import NVX
        n = Fake(); n._root = Fake(); n._root.opcode = NVX.OPCODE_MINUS; n._root.children = 5
        ba._unpack_minus(n)
    """, "TypeError"),
    "map_coldata_short_data": ("""
        ba._map_coldata_to_vars([1.0], x)
    """, "IndexError"),
    "cindex_returns_garbage": ("""
        from duvedeza import Var
        q = Fake(); q.size = lambda: 1
        w = Fake(); w._cmodel = m._cmodel; w.__cindex__ = lambda: "zero"
        q.quadTerms = lambda: iter([(1.0, w, w)])
        ba._quadexpr_to_qarrays(m._cmodel, q)
    """, "TypeError"),
}

# The generator of _instruction_argvals entered again from inside itself,
# through an instruction's opname or through the iterator of a tuple argval
# it hands send, throw and close on to.
REENTRY = {
    "send": "gen.send(None)", "throw": "gen.throw(KeyError('k'))", "close": "gen.close()",
}
for _how, _call in REENTRY.items():
    CASES[f"argvals_{_how}_from_opname"] = (f"""
        import types
        gen = None
        class Ins:
            @property
            def opname(self):
                return {_call}
            argval = "s"
        real = ba.dis
        ba.dis = types.SimpleNamespace(get_instructions=lambda c: iter([Ins()]))
        try:
            gen = ba._instruction_argvals(None)
            next(gen)
        finally:
            ba.dis = real
    """, "ValueError")
for _how, _outer in (("send", "gen.send(1)"), ("throw", "gen.throw(KeyError('k'))"), ("close", "gen.close()")):
    CASES[f"argvals_{_how}_through_a_tuple"] = (f"""
        import types
        gen = None
        class Members:
            def __iter__(self):
                return self
            def __next__(self):
                return 1
            def send(self, v):
                return gen.send(v)
            def throw(self, *a):
                return gen.throw(*a)
            def close(self):
                return gen.close()
        class Argval(tuple):
            def __iter__(self):
                return Members()
        ins = types.SimpleNamespace(opname="LOAD_CONST", argval=Argval((1,)))
        real = ba.dis
        ba.dis = types.SimpleNamespace(get_instructions=lambda c: iter([ins]))
        try:
            gen = ba._instruction_argvals(None)
            next(gen)
            {_outer}
        finally:
            ba.dis = real
    """, "ValueError")


@pytest.mark.parametrize("mode", list(MODES))
def test_hostile_input_raises(mode):
    run_cases(CASES, mode, PRELUDE)
