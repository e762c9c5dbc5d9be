"""Element arrays, constants and array operands that Python code replaced or
faked: every native access checks them first and raises, with assertions on
and under -O alike; the constructors check what they adopt."""
import pytest

from crashproof import run_cases

PRELUDE = """
import numpy as np
from duvedeza import Model
from duvedeza._tensorkit import MVar, MLinExpr, MQuadExpr
m = Model()
x = m.addMVar(3)
w = m.addMVar((2, 3))
m.update()
m.loadSolution([0.5] * m.NumVars)

from hostile import FakeArray

def full():
    e = x.sum() + x  # full form, shape (3,)
    e._convert_to_full()
    return e

def compact():
    return np.ones((3, 3)) @ x + 1.0

def full_quad():
    q = x * x + x
    q._convert_to_full()
    return q
"""

# What the expression's element array is replaced by.
REPLACEMENTS = {
    "float16_scalar": "np.float16(3.0)",
    "float_array": "np.zeros(3)",
    "int_array_2d": "np.zeros((2, 2), dtype=np.int64)",
    "list": "[1, 2, 3]",
    "none": "None",
    "fake_array": "FakeArray()",
    "string": "'abc'",
}

# What is done with the expression afterwards.
USES = {
    "index_none": "e[None]",
    "index": "e[0]",
    "setitem": "e[0] = 1.0",
    "shape": "e.shape",
    "sum": "e.sum()",
    "value": "e.getValue()",
    "constant": "e.getConstant()",
    "add": "e + 1.0",
    "add_self": "e + e",
    "iadd": "e += x",
    "mul": "e * 2.0",
    "mul_array": "e * np.arange(3.0)",
    "matmul": "e @ np.ones((3, 2))",
    "rmatmul": "np.ones((2, 3)) @ e",
    "copy": "e.copy()",
    "repr": "repr(e)",
    "clear": "e.clear()",
    "item": "e.item()",
    "compare": "m.addConstr(e <= 1.0)",
}

# None breaks the form invariant, which _is_compact asserts while assertions are on.
RAISES = ("TypeError", "ValueError", "AttributeError", "IndexError", "AssertionError")

LEARR_CASES = {
    f"learr_{r}_{u}": (f"e = full(); e._learr = {rv}\n{uv}", RAISES)
    for r, rv in REPLACEMENTS.items() for u, uv in USES.items()
}

# (a float array of another shape is a constant like any other)
CONST_CASES = {
    f"const_{r}_{u}": (f"e = compact(); e._const = {rv}\n{uv}", RAISES)
    for r, rv in REPLACEMENTS.items() if r not in ("float_array", "int_array_2d") for u, uv in USES.items()
}

QUAD_USES = {
    "value": "q.getValue()",
    "sum": "q.sum()",
    "index": "q[0]",
    "add": "q + q",
    "add_linear": "q + x",
    "mul": "q * 2.0",
    "matmul": "q @ np.ones(3)",
    "copy": "q.copy()",
    "repr": "repr(q)",
    "neg": "-q",
    "compare": "m.addConstr(q <= 1.0)",
}

# (the text form is numpy's rendering of whatever the array is)
QUAD_CASES = {
    f"qearr_{r}_{u}": (f"q = full_quad(); q._qearr = {rv}\n{uv}", RAISES + ("ok",) if u == "repr" else RAISES)
    for r, rv in REPLACEMENTS.items() for u, uv in QUAD_USES.items()
}

# the constructor's own assertions come first while they are on
BAD = {"asserts": "AssertionError", "optimized": "TypeError"}
CONSTRUCTOR_CASES = {
    "scalar": ("MLinExpr(np.float16(3.0))[None]", BAD),
    "scalar_by_keyword": ("MLinExpr(wraponly=np.float16(3.0)).shape", BAD),
    "list": ("MLinExpr([1, 2])", BAD),
    "fake_array": ("MLinExpr(FakeArray())", BAD),
    "float_array": ("MLinExpr(np.zeros(3))", "TypeError"),
    "constant_not_array": ("MLinExpr(matmulparts=[], b=[1.0, 2.0])", BAD),
    "part_not_sparse": ("MLinExpr(matmulparts=[(np.ones((3, 3)), x)], b=np.zeros(3))", BAD),
    "part_variables_not_mvar": ("import scipy.sparse as sp\n"
                                "MLinExpr(matmulparts=[(sp.csr_matrix(np.eye(3)), [1, 2, 3])], b=np.zeros(3))",
                                ("AssertionError", "TypeError", "AttributeError")),
    "quad_scalar": ("MQuadExpr(np.float16(3.0), None, x * 1.0)", BAD),
    "quad_float_array": ("MQuadExpr(np.zeros(3), None, x * 1.0)", "TypeError"),
    "quad_broken_part": ("""
        import scipy.sparse as sp
        Q = sp.coo_matrix(np.eye(3)); Q.coords[0][0] = 7
        MQuadExpr(None, [(x, Q, x)], x * 1.0)
    """, ("AssertionError", "ValueError")),
    "good_full_still_works": ("assert MLinExpr(np.array([x[0].item() + 1], dtype=object)).shape == (1,)", "ok"),
}

OPERAND_CASES = {
    "mvar_times_fake": ("x * FakeArray()", "TypeError"),
    "fake_times_mvar": ("FakeArray() * x", ("TypeError",)),
    "mlinexpr_times_fake": ("full() * FakeArray()", ("TypeError", "AttributeError", "ValueError")),
    "mlinexpr_matmul_fake": ("full() @ FakeArray()", ("TypeError", "AttributeError", "ValueError")),
    "mvar_matmul_fake": ("x @ FakeArray()", ("TypeError", "AttributeError", "ValueError")),
    "vararr_replaced_float": ("x2 = MVar(x._vararr.copy()); x2._vararr = np.zeros(3); x2 + 1.0",
                              ("TypeError", "AttributeError")),
    "vararr_replaced_fake": ("x2 = MVar(x._vararr.copy()); x2._vararr = FakeArray(); x2.sum()",
                             ("TypeError", "AttributeError", "ValueError")),
    "vararr_replaced_none": ("x2 = MVar(x._vararr.copy()); x2._vararr = None; x2 @ np.ones(3)",
                             ("TypeError", "AttributeError")),
}


@pytest.mark.parametrize("table", ["learr", "const", "qearr"])
def test_replaced_storage_raises(mode, table):
    run_cases({"learr": LEARR_CASES, "const": CONST_CASES, "qearr": QUAD_CASES}[table], mode, PRELUDE)


def test_constructor_checks_what_it_adopts(mode):
    run_cases(CONSTRUCTOR_CASES, mode, PRELUDE)


def test_faked_array_operands_raise(mode):
    run_cases(OPERAND_CASES, mode, PRELUDE)
