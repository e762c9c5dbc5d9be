"""Texts of user operands: names, error texts and the text forms of
constraints never hand a broken scipy sparse matrix to scipy's str(), and
attribute names that are no str are refused with TypeError."""
import pytest

from crashproof import run_cases

PRELUDE = """
import numpy as np
import scipy.sparse as sp
from duvedeza import Model, _buildaid as ba, _propaccess as pa
from duvedeza._tensorkit import MVar, MConstr, MNLExpr
from sparse_samples import broken
m = Model()
x = m.addMVar(3)
X = m.addMVar((2, 3))
v = m.addVar()
mc = m.addConstr(x <= 1.0)
m.update()

def check(cond, *why):
    # an assertion that also holds under python -O
    if not cond:
        raise AssertionError(*why)
"""

# Each route runs three times: heap damage often shows only later.
ROUTES = {
    "indexname_index": 'ba._indexname("c", A)',
    "indexname_item": 'ba._indexname("c", (1, A))',
    "nd_names": "ba._nd_indexed_names(A, (2,))",
    "nd_names_block": "ba._nd_indexed_names(A, (2, 2))",
    "addMVar_name": "m.addMVar(2, name=A)",
    "addMVar_names": "m.addMVar(2, name=np.array([A, A], dtype=object))",
    "getAttr_elements": "m.getAttr('LB', [A])",
    "setAttr_elements": "m.setAttr('LB', [A], [1.0])",
    "mvar_fromlist": "MVar.fromlist([A])",
    "mconstr_fromlist": "MConstr.fromlist([A])",
    "nl_coerce_array": "MNLExpr._coerce_to_exprtree_array(A)",
    "nl_coerce": "ba._coerce_into_nlexpr(A)",
    "string_attribute": "x.setAttr('VarName', np.array([A], dtype=object))",
    "string_list": "pa._settypedattrlist(x, 'VarName', 3, [0], [A])",
    "vtype": "m.addVar(vtype=A)",
}
# Value routes refuse any sparse matrix by its type before its text is made.
REFUSED_AS_VALUES = {"vtype"}

# Text forms summarise a broken matrix rather than refuse it.
TEXT_FORMS = {
    "str_le": "t = str(X <= A)",
    "repr_ge": "t = repr(A >= x)",
    "indexname_constr": 't = ba._indexname("c", X <= A)',
}

BROKEN_KINDS = ["csr_array_indptr_huge", "csr_index_high", "csr_indptr_past_end", "csc_index_high",
                "coo_row_high", "bsr_index_high", "lil_col_high"]


def broken_case(kind, code, check=""):
    return (f"for _ in range(3):\n    A = broken({kind!r})\n    {code}\n{check}")


BROKEN = {f"{kind}/{name}": (broken_case(kind, code), "TypeError" if name in REFUSED_AS_VALUES else "ValueError")
          for kind in BROKEN_KINDS for name, code in ROUTES.items()}
BROKEN.update({
    f"{kind}/{name}": (broken_case(kind, code, "check('<' + type(A).__name__ in t and 'shape' in t, t)"), "ok")
    for kind in BROKEN_KINDS for name, code in TEXT_FORMS.items()})
# The refusal is the structure check's.
BROKEN["message"] = ("""
    A = broken("csr_array_indptr_huge")
    try:
        ba._nd_indexed_names(A, (2,))
    except ValueError as err:
        check(str(err).startswith("sparse operand: "), str(err))
    else:
        raise AssertionError("not refused")
""", "ok")
# The summary of the matrix, exactly.
BROKEN["summary"] = ("""
    A = broken("csr_array_indptr_huge")
    check(str(X <= A).endswith(" <= <csr_array of shape (2, 3)>>"), str(X <= A))
""", "ok")

# A sound matrix: names and text forms as before, error texts name its type.
SOUND = {
    "text_forms": ("""
        A = sp.csr_array(np.eye(2, 3))
        check(str(A) in str(X <= A) and str(A) in repr(A >= x))
        check(ba._nd_indexed_names(A, (2,)) == [f"{A}[0]", f"{A}[1]"])
        check(ba._indexname("c", A) == "c[" + ",".join(map(str, A)) + "]")
    """, "ok"),
    "error_texts": ("""
        A = sp.csr_matrix(np.eye(2, 3))
        want = "<csr_matrix of shape (2, 3)>"
        calls = [(lambda: m.getAttr("LB", [A]), TypeError, want + " is not a variable"),
                 (lambda: MVar.fromlist([A]), ValueError,
                  "MVar.fromlist expects a list of Vars, '" + want + "' is not valid input"),
                 (lambda: MConstr.fromlist([A]), ValueError,
                  "MConstr.fromlist expects a list of Constrs, '" + want + "' is not valid input"),
                 (lambda: ba._coerce_into_nlexpr(A), ValueError, "Could not convert " + want + " to NLExpr")]
        for call, kind, text in calls:
            try:
                call()
            except kind as err:
                check(str(err) == text, (str(err), text))
            else:
                raise AssertionError(text)
    """, "ok"),
    "one_dimensional": ("""
        A = sp.csr_array(np.ones(3))
        try:
            MVar.fromlist([A])
        except ValueError as err:
            check("'<csr_array of shape (3,)>'" in str(err), str(err))
        else:
            raise AssertionError("not refused")
    """, "ok"),
}

# Attribute names that are no str: TypeError naming the type, on every road.
NAME_ROUTES = {
    "mvar_get": "x.getAttr(N)",
    "mvar_set": "x.setAttr(N, 1.0)",
    "mvar_prefetch": "x.prefetchAttr(N)",
    "mvar_dunder_get": "x.__getattr__(N)",
    "mvar_dunder_set": "x.__setattr__(N, 1.0)",
    "handle_get": "mc.getAttr(N)",
    "handle_set": "mc.setAttr(N, 1.0)",
    "handle_prefetch": "mc.prefetchAttr(N)",
    "model_get": "m.getAttr(N)",
    "model_set": "m.setAttr(N, 1.0)",
    "model_get_elements": "m.getAttr(N, [v])",
    "model_set_elements": "m.setAttr(N, [v], [1.0])",
    "getattr": "pa._getattr(v, N)",
    "setattr": "pa._setattr(v, N, 1.0)",
    "prefetchattr": "pa._prefetchattr(v, N)",
    "getattrinfo": "pa._getattrinfo(v, N)",
    "gettypedattrlist": "pa._gettypedattrlist(x, N, 2, [0])",
    "settypedattrlist": "pa._settypedattrlist(x, N, 2, [0], [1.0])",
}
NAMES = {
    "sparse": "sp.csr_matrix(np.eye(2))",
    "broken": "broken('csr_array_indptr_huge')",
    "ndarray": "np.array(['LB'])",
    "number": "5",
}
NAME_CASES = {}
for nname, ncode in NAMES.items():
    for rname, rcode in NAME_ROUTES.items():
        NAME_CASES[f"{nname}/{rname}"] = (f"""
N = {ncode}
try:
    {rcode}
except TypeError as err:
    check(str(err).startswith("attribute name must be string, not '"), str(err))
    check(type(N).__name__ + "'" in str(err), str(err))
    raise
""", "TypeError")


@pytest.mark.parametrize("half", [0, 1])
def test_broken_sparse_operands_in_texts(mode, half):
    names = sorted(BROKEN)[half::2]
    run_cases({n: BROKEN[n] for n in names}, mode, PRELUDE)


def test_sound_sparse_operands_in_texts(mode):
    run_cases(SOUND, mode, PRELUDE)


def test_attribute_names_must_be_str(mode):
    run_cases(NAME_CASES, mode, PRELUDE)
