"""The stand-in solver library libnorvex140, driven through its C interface."""

import collections
import ctypes as C
import glob
import importlib.util
import math
import os
import random
import shutil
import subprocess
import time

import numpy as np
import pytest

OUT_OF_MEMORY = 10001
NULL_ARGUMENT = 10002
INVALID_ARGUMENT = 10003
UNKNOWN_ATTRIBUTE = 10004
DATA_NOT_AVAILABLE = 10005
INDEX_OUT_OF_RANGE = 10006
NOT_SETTABLE = 10007
VALUE_OUT_OF_RANGE = 10008
OPTIMIZATION_IN_PROGRESS = 10017

INFINITY = 1e100
UNDEFINED = 1e101
CHAR, INT, DOUBLE, STRING = 0, 1, 2, 3
MODEL, VAR, CONSTR, SOS, QCONSTR, GENCONSTR, NLCONSTR = range(7)

# name, data type, object kind, settable: the library's order, not sorted
CATALOGUE = [
    ("ModelName", STRING, MODEL, 1),
    ("NumVars", INT, MODEL, 0),
    ("NumConstrs", INT, MODEL, 0),
    ("NumQConstrs", INT, MODEL, 0),
    ("NumGenConstrs", INT, MODEL, 0),
    ("NumSOS", INT, MODEL, 0),
    ("NumNLConstrs", INT, MODEL, 0),
    ("ModelSense", INT, MODEL, 1),
    ("ObjCon", DOUBLE, MODEL, 1),
    ("ObjVal", DOUBLE, MODEL, 0),
    ("Status", INT, MODEL, 0),
    ("LB", DOUBLE, VAR, 1),
    ("UB", DOUBLE, VAR, 1),
    ("Obj", DOUBLE, VAR, 1),
    ("VType", CHAR, VAR, 1),
    ("VarName", STRING, VAR, 1),
    ("Start", DOUBLE, VAR, 1),
    ("BranchPriority", INT, VAR, 1),
    ("X", DOUBLE, VAR, 0),
    ("RC", DOUBLE, VAR, 0),
    ("RHS", DOUBLE, CONSTR, 1),
    ("Sense", CHAR, CONSTR, 1),
    ("ConstrName", STRING, CONSTR, 1),
    ("Lazy", INT, CONSTR, 1),
    ("Pi", DOUBLE, CONSTR, 0),
    ("Slack", DOUBLE, CONSTR, 0),
    ("IISSOS", INT, SOS, 0),
    ("QCRHS", DOUBLE, QCONSTR, 1),
    ("QCSense", CHAR, QCONSTR, 1),
    ("QCName", STRING, QCONSTR, 1),
    ("QCPi", DOUBLE, QCONSTR, 0),
    ("QCSlack", DOUBLE, QCONSTR, 0),
    ("GenConstrName", STRING, GENCONSTR, 1),
    ("GenConstrType", INT, GENCONSTR, 0),
    ("FuncPieces", INT, GENCONSTR, 1),
    ("NLConstrName", STRING, NLCONSTR, 1),
    ("NLConstrNumNodes", INT, NLCONSTR, 0),
]
INFO = {name.encode(): (t, k, s) for name, t, k, s in CATALOGUE}
SOLUTION_ATTRS = {b"X", b"RC", b"Pi", b"Slack", b"QCPi", b"QCSlack", b"ObjVal"}

# ---------------------------------------------------------------------------
# Loading the library


def _library_path():
    # the installed package's folder, found without importing the package
    package = importlib.util.find_spec("duvedeza")
    if package is not None:
        for folder in package.submodule_search_locations or []:
            hits = sorted(glob.glob(os.path.join(folder, "libnorvex140*.so*")))
            if hits:
                return hits[0]
    return os.environ.get("NORVEX_LIB")


vp, ip, cp, dp, chp, llp = C.c_void_p, C.c_int, C.c_char_p, C.c_double, C.c_char, C.c_longlong
SIGNATURES = {
    "NVXemptyenv": (ip, [vp]),
    "NVXfreeenv": (None, [vp]),
    "NVXgeterrormsg": (cp, [vp]),
    "NVXnewmodel": (ip, [vp, vp, cp]),
    "NVXfreemodel": (ip, [vp]),
    "NVXgetenv": (vp, [vp]),
    "NVXgetmodelerrormsg": (cp, [vp]),
    "NVXupdatemodel": (ip, [vp]),
    "NVXaddvars": (ip, [vp, ip, vp, vp, vp, vp, vp]),
    "NVXaddconstrs": (ip, [vp, ip, llp, vp, vp, vp, vp, vp, vp]),
    "NVXaddqconstr": (ip, [vp, ip, vp, vp, ip, vp, vp, vp, chp, dp, cp]),
    "NVXaddgenconstrIndicator": (ip, [vp, cp, ip, ip, ip, vp, vp, chp, dp]),
    "NVXaddsos": (ip, [vp, ip, ip, vp, vp, vp, vp]),
    "NVXaddnlconstr": (ip, [vp, cp, ip, ip, vp, vp, vp]),
    "NVXdelvars": (ip, [vp, ip, vp]),
    "NVXdelconstrs": (ip, [vp, ip, vp]),
    "NVXdelqconstrs": (ip, [vp, ip, vp]),
    "NVXdelgenconstrs": (ip, [vp, ip, vp]),
    "NVXdelsos": (ip, [vp, ip, vp]),
    "NVXdelnlconstrs": (ip, [vp, ip, vp]),
    "NVXloadsolution": (ip, [vp, ip, vp]),
    "NVXsetoptimizing": (ip, [vp, ip]),
    "NVXgetqconstr": (ip, [vp, ip, vp, vp, vp, vp, vp, vp, vp]),
    "NVXsetobjq": (ip, [vp, ip, vp, vp, vp]),
    "NVXgetobjq": (ip, [vp, vp, vp, vp, vp]),
    "NVXchgcoeffs": (ip, [vp, ip, vp, vp, vp]),
    "NVXgetnumattributes": (ip, [vp]),
    "NVXgetattrname": (ip, [vp, ip, vp]),
    "NVXgetattrinfo": (ip, [vp, cp, vp, vp, vp]),
    "NVXprefetchattr": (ip, [vp, cp]),
    "NVXgetintattr": (ip, [vp, cp, vp]),
    "NVXsetintattr": (ip, [vp, cp, ip]),
    "NVXgetdblattr": (ip, [vp, cp, vp]),
    "NVXsetdblattr": (ip, [vp, cp, dp]),
    "NVXgetstrattr": (ip, [vp, cp, vp]),
    "NVXsetstrattr": (ip, [vp, cp, cp]),
}
TYPE_WORD = {CHAR: "char", INT: "int", DOUBLE: "dbl", STRING: "str"}
CTYPE = {CHAR: C.c_char, INT: C.c_int, DOUBLE: C.c_double, STRING: C.c_void_p}
SCALAR_ARG = {CHAR: chp, INT: ip, DOUBLE: dp, STRING: cp}
for _t, _w in TYPE_WORD.items():
    SIGNATURES[f"NVXget{_w}attrelement"] = (ip, [vp, cp, ip, vp])
    SIGNATURES[f"NVXset{_w}attrelement"] = (ip, [vp, cp, ip, SCALAR_ARG[_t]])
    SIGNATURES[f"NVXget{_w}attrlist"] = (ip, [vp, cp, ip, vp, vp])
    SIGNATURES[f"NVXset{_w}attrlist"] = (ip, [vp, cp, ip, vp, vp])


@pytest.fixture(scope="module")
def lib():
    path = _library_path()
    if path is None:
        pytest.fail("libnorvex140 not found: build the package (make build) or set NORVEX_LIB", pytrace=False)
    handle = C.CDLL(path)
    for name, (restype, argtypes) in SIGNATURES.items():
        fn = getattr(handle, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return handle


def ints(values):
    return (C.c_int * max(len(values), 1))(*values)


def dbls(values):
    return (C.c_double * max(len(values), 1))(*values)


def _value(t, raw):
    if t == STRING:
        return None if raw is None else C.string_at(raw)
    return raw


class Model:
    """A model with typed shortcuts; every call returns the library's code first."""

    def __init__(self, lib, env, name=b"m"):
        self.lib = lib
        self.env = env
        self.p = C.c_void_p()
        assert lib.NVXnewmodel(env, C.byref(self.p), name) == 0

    def free(self):
        if self.p:
            assert self.lib.NVXfreemodel(self.p) == 0
            self.p = C.c_void_p()

    @property
    def error(self):
        return self.lib.NVXgetmodelerrormsg(self.p)

    def update(self):
        return self.lib.NVXupdatemodel(self.p)

    # additions
    def addvars(self, n, obj=None, lb=None, ub=None, vtype=None, names=None):
        return self.lib.NVXaddvars(
            self.p, n,
            None if obj is None else dbls(obj),
            None if lb is None else dbls(lb),
            None if ub is None else dbls(ub),
            vtype,
            None if names is None else (C.c_char_p * len(names))(*names),
        )

    def addconstrs(self, rows, senses=None, rhs=None, names=None):
        beg, ind, val = [0], [], []
        for row in rows:
            for j, v in row:
                ind.append(j)
                val.append(v)
            beg.append(len(ind))
        return self.lib.NVXaddconstrs(
            self.p, len(rows), len(ind), (C.c_longlong * len(beg))(*beg), ints(ind), dbls(val),
            senses, None if rhs is None else dbls(rhs),
            None if names is None else (C.c_char_p * len(names))(*names),
        )

    def addqconstr(self, lin=(), quad=(), sense=b"<", rhs=0.0, name=b""):
        lind = [j for j, _ in lin]
        lval = [v for _, v in lin]
        return self.lib.NVXaddqconstr(
            self.p, len(lin), ints(lind), dbls(lval), len(quad),
            ints([r for r, _, _ in quad]), ints([c for _, c, _ in quad]), dbls([v for _, _, v in quad]),
            sense, rhs, name,
        )

    def addindicator(self, binvar, binval=1, lin=(), sense=b"<", rhs=0.0, name=b""):
        return self.lib.NVXaddgenconstrIndicator(
            self.p, name, binvar, binval, len(lin), ints([j for j, _ in lin]), dbls([v for _, v in lin]),
            sense, rhs,
        )

    def addsos(self, sets):
        types, beg, ind, wt = [], [0], [], []
        for typ, members in sets:
            types.append(typ)
            ind.extend(members)
            wt.extend(float(k + 1) for k in range(len(members)))
            beg.append(len(ind))
        return self.lib.NVXaddsos(self.p, len(sets), len(ind), ints(types), ints(beg), ints(ind), dbls(wt))

    def addnl(self, resvar, nodes, name=b""):
        """nodes: (opcode, data, parent) per node, node 0 the root."""
        return self.lib.NVXaddnlconstr(
            self.p, name, resvar, len(nodes), ints([n[0] for n in nodes]), dbls([n[1] for n in nodes]),
            ints([n[2] for n in nodes]),
        )

    def delete(self, what, indices):
        return getattr(self.lib, f"NVXdel{what}")(self.p, len(indices), ints(indices))

    def load(self, x):
        return self.lib.NVXloadsolution(self.p, len(x), dbls(x))

    # attributes
    def typeof(self, attr):
        return INFO[attr][0]

    def get(self, attr, i, t=None):
        t = self.typeof(attr) if t is None else t
        out = CTYPE[t]()
        rc = getattr(self.lib, f"NVXget{TYPE_WORD[t]}attrelement")(self.p, attr, i, C.byref(out))
        return rc, _value(t, out.value)

    def set(self, attr, i, value, t=None):
        t = self.typeof(attr) if t is None else t
        return getattr(self.lib, f"NVXset{TYPE_WORD[t]}attrelement")(self.p, attr, i, value)

    def getlist(self, attr, indices, t=None):
        t = self.typeof(attr) if t is None else t
        out = (CTYPE[t] * max(len(indices), 1))()
        rc = getattr(self.lib, f"NVXget{TYPE_WORD[t]}attrlist")(self.p, attr, len(indices), ints(indices), out)
        return rc, [_value(t, out[k]) for k in range(len(indices))]  # a char array slice would be bytes

    def setlist(self, attr, indices, values, t=None):
        t = self.typeof(attr) if t is None else t
        arr = (C.c_char_p if t == STRING else CTYPE[t]) * max(len(values), 1)
        return getattr(self.lib, f"NVXset{TYPE_WORD[t]}attrlist")(self.p, attr, len(indices), ints(indices), arr(*values))

    def mget(self, attr, t=None):
        t = self.typeof(attr) if t is None else t
        out = CTYPE[t]()
        rc = getattr(self.lib, f"NVXget{TYPE_WORD[t]}attr")(self.p, attr, C.byref(out))
        return rc, _value(t, out.value)

    def mset(self, attr, value, t=None):
        t = self.typeof(attr) if t is None else t
        return getattr(self.lib, f"NVXset{TYPE_WORD[t]}attr")(self.p, attr, value)

    def count(self, attr):
        rc, value = self.mget(attr)
        assert rc == 0
        return value


@pytest.fixture
def env(lib):
    e = C.c_void_p()
    assert lib.NVXemptyenv(C.byref(e)) == 0
    yield e
    lib.NVXfreeenv(e)


@pytest.fixture
def model(lib, env):
    m = Model(lib, env)
    yield m
    m.free()


# Node layout of x0 + sin(x1), 4 nodes
NL_TREE = [(2, 0.0, -1), (1, 0.0, 0), (9, 0.0, 0), (1, 1.0, 2)]


@pytest.fixture
def filled(model):
    """4 variables and every kind of constraint, updated."""
    m = model
    assert m.addvars(4, obj=[1, 2, 3, 4], lb=[0, -1, -2, -3], ub=[10, 20, 30, 40], vtype=b"CBIS",
                     names=[b"x0", b"x1", b"x2", b"x3"]) == 0
    assert m.addconstrs([[(0, 1.0), (1, 2.0)], [(2, 3.0), (3, 4.0)]], senses=b"<>", rhs=[5.0, 6.0],
                        names=[b"c0", b"c1"]) == 0
    assert m.addqconstr(lin=[(0, 1.0)], quad=[(1, 2, 2.0)], sense=b"<", rhs=7.0, name=b"q0") == 0
    assert m.addindicator(1, 1, [(0, 1.0), (2, 1.0)], b"<", 3.0, name=b"g0") == 0
    assert m.addsos([(1, [0, 1]), (2, [1, 2, 3])]) == 0
    assert m.addnl(3, NL_TREE, name=b"n0") == 0
    assert m.update() == 0
    return m


# ---------------------------------------------------------------------------
# Environments and models


def test_model_knows_its_name_env_and_starts_clean(lib, env):
    m = Model(lib, env, b"first model")
    try:
        assert m.mget(b"ModelName") == (0, b"first model")
        assert lib.NVXgetenv(m.p) == env.value
        assert m.error == b"" and lib.NVXgeterrormsg(env) == b""
        assert [m.count(n) for n in (b"NumVars", b"NumConstrs", b"NumQConstrs", b"NumGenConstrs", b"NumSOS",
                                     b"NumNLConstrs", b"ModelSense", b"Status")] == [0, 0, 0, 0, 0, 0, 1, 1]
        assert m.mget(b"ObjCon") == (0, 0.0)
    finally:
        m.free()
    unnamed = Model(lib, env, None)
    assert unnamed.mget(b"ModelName") == (0, b"")
    unnamed.free()


def test_null_handles_never_crash(lib, env):
    assert isinstance(lib.NVXgeterrormsg(None), bytes) and lib.NVXgeterrormsg(None)
    assert isinstance(lib.NVXgetmodelerrormsg(None), bytes) and lib.NVXgetmodelerrormsg(None)
    assert lib.NVXgetenv(None) is None
    assert lib.NVXgetnumattributes(None) <= 0
    assert lib.NVXfreemodel(None) == 0
    lib.NVXfreeenv(None)
    assert lib.NVXemptyenv(None) == NULL_ARGUMENT
    out = C.c_void_p(1234)
    assert lib.NVXnewmodel(None, C.byref(out), b"m") == NULL_ARGUMENT
    assert out.value is None
    assert lib.NVXnewmodel(env, None, b"m") == NULL_ARGUMENT
    assert lib.NVXgeterrormsg(env)


def _null_model_calls(lib):
    i1, d1, c1, p = ints([0]), dbls([0.0]), C.create_string_buffer(1), C.c_void_p()
    calls = [
        lambda: lib.NVXupdatemodel(None),
        lambda: lib.NVXaddvars(None, 1, None, None, None, None, None),
        lambda: lib.NVXaddconstrs(None, 0, 0, None, None, None, None, None, None),
        lambda: lib.NVXaddqconstr(None, 0, None, None, 0, None, None, None, b"<", 0.0, None),
        lambda: lib.NVXaddgenconstrIndicator(None, None, 0, 1, 0, None, None, b"<", 0.0),
        lambda: lib.NVXaddsos(None, 0, 0, None, None, None, None),
        lambda: lib.NVXaddnlconstr(None, None, 0, 1, i1, d1, ints([-1])),
        lambda: lib.NVXloadsolution(None, 0, None),
        lambda: lib.NVXsetoptimizing(None, 1),
        lambda: lib.NVXgetattrname(None, 0, C.byref(p)),
        lambda: lib.NVXgetattrinfo(None, b"LB", None, None, None),
        lambda: lib.NVXprefetchattr(None, b"LB"),
        lambda: lib.NVXgetintattr(None, b"NumVars", i1),
        lambda: lib.NVXsetintattr(None, b"ModelSense", 1),
        lambda: lib.NVXgetdblattr(None, b"ObjCon", d1),
        lambda: lib.NVXsetdblattr(None, b"ObjCon", 1.0),
        lambda: lib.NVXgetstrattr(None, b"ModelName", C.byref(p)),
        lambda: lib.NVXsetstrattr(None, b"ModelName", b"x"),
    ]
    calls += [lambda w=w: getattr(lib, f"NVXdel{w}")(None, 1, i1)
              for w in ("vars", "constrs", "qconstrs", "genconstrs", "sos", "nlconstrs")]
    for t, w in TYPE_WORD.items():
        value = {CHAR: b"C", INT: 1, DOUBLE: 1.0, STRING: b"x"}[t]
        out = {CHAR: c1, INT: i1, DOUBLE: d1, STRING: C.byref(p)}[t]
        calls += [
            lambda w=w, out=out: getattr(lib, f"NVXget{w}attrelement")(None, b"LB", 0, out),
            lambda w=w, value=value: getattr(lib, f"NVXset{w}attrelement")(None, b"LB", 0, value),
            lambda w=w, out=out: getattr(lib, f"NVXget{w}attrlist")(None, b"LB", 1, i1, out),
            lambda w=w, out=out: getattr(lib, f"NVXset{w}attrlist")(None, b"LB", 1, i1, out),
        ]
    return calls


def test_every_model_call_rejects_a_null_model(lib):
    codes = [call() for call in _null_model_calls(lib)]
    assert codes == [NULL_ARGUMENT] * len(codes)


def test_env_outlives_its_freed_handle_while_models_live(lib):
    env = C.c_void_p()
    assert lib.NVXemptyenv(C.byref(env)) == 0
    m = Model(lib, env)
    lib.NVXfreeenv(env)  # the model keeps it alive
    assert m.addvars(2) == 0 and m.update() == 0
    assert m.get(b"Foo", 0, DOUBLE)[0] == UNKNOWN_ATTRIBUTE
    assert lib.NVXgetenv(m.p) == env.value
    assert lib.NVXgeterrormsg(lib.NVXgetenv(m.p)) == b"Unknown attribute 'Foo'"
    other = C.c_void_p()
    assert lib.NVXnewmodel(env, C.byref(other), b"late") == INVALID_ARGUMENT
    m.free()


def test_many_models_share_an_env_and_keep_their_own_errors(lib, env):
    a, b = Model(lib, env, b"a"), Model(lib, env, b"b")
    try:
        assert a.get(b"Foo", 0, DOUBLE)[0] == UNKNOWN_ATTRIBUTE
        assert b.get(b"LB", 0)[0] == INDEX_OUT_OF_RANGE
        assert a.error == b"Unknown attribute 'Foo'"
        assert b.error == b"Index out of range for attribute 'LB'"
        assert lib.NVXgeterrormsg(env) == b.error  # the env has the latest
        assert a.get(b"LB", 0)[0] == INDEX_OUT_OF_RANGE
        assert b.error == b"Index out of range for attribute 'LB'"  # a success does not clear it
    finally:
        a.free()
        b.free()


# ---------------------------------------------------------------------------
# Lazy update


def test_additions_wait_for_the_update(model):
    m = model
    assert m.addvars(3, lb=[1, 2, 3]) == 0
    assert m.count(b"NumVars") == 0
    assert m.get(b"LB", 0) == (INDEX_OUT_OF_RANGE, 0.0)
    assert m.update() == 0
    assert m.count(b"NumVars") == 3
    assert m.getlist(b"LB", [2, 0, 1]) == (0, [3.0, 1.0, 2.0])
    assert m.addvars(1, lb=[4]) == 0
    assert m.get(b"LB", 3)[0] == INDEX_OUT_OF_RANGE
    assert m.delete("vars", [3]) == INDEX_OUT_OF_RANGE  # pending elements cannot be removed yet


def test_variable_defaults(model):
    m = model
    assert m.addvars(2) == 0 and m.update() == 0
    assert m.getlist(b"Obj", [0, 1]) == (0, [0.0, 0.0])
    assert m.getlist(b"LB", [0, 1]) == (0, [0.0, 0.0])
    assert m.getlist(b"UB", [0, 1]) == (0, [INFINITY, INFINITY])
    assert m.getlist(b"VType", [0, 1]) == (0, [b"C", b"C"])
    assert m.getlist(b"VarName", [0, 1]) == (0, [b"", b""])
    assert m.getlist(b"Start", [0, 1]) == (0, [UNDEFINED, UNDEFINED])
    assert m.getlist(b"BranchPriority", [0, 1]) == (0, [0, 0])


@pytest.mark.parametrize("attr,index,expected", [
    (b"Sense", 1, b">"), (b"RHS", 1, 6.0), (b"ConstrName", 0, b"c0"), (b"Lazy", 0, 0),
    (b"QCRHS", 0, 7.0), (b"QCSense", 0, b"<"), (b"QCName", 0, b"q0"),
    (b"GenConstrName", 0, b"g0"), (b"GenConstrType", 0, 7), (b"FuncPieces", 0, 0),
    (b"IISSOS", 1, 0), (b"NLConstrName", 0, b"n0"), (b"NLConstrNumNodes", 0, 4),
    (b"VType", 3, b"S"), (b"UB", 2, 30.0), (b"VarName", 1, b"x1"),
])
def test_element_values_after_adding(filled, attr, index, expected):
    assert filled.get(attr, index) == (0, expected)


def test_model_counts_after_adding(filled):
    assert [filled.count(n) for n in (b"NumVars", b"NumConstrs", b"NumQConstrs", b"NumGenConstrs",
                                      b"NumSOS", b"NumNLConstrs")] == [4, 2, 1, 1, 2, 1]


def test_removals_apply_first_then_additions(model):
    m = model
    assert m.addvars(3, names=[b"a", b"b", b"c"]) == 0 and m.update() == 0
    assert m.delete("vars", [1, 1]) == 0  # repeated indices are fine
    assert m.addvars(2, names=[b"d", b"e"]) == 0
    # still there until the update, and still addressable
    assert m.count(b"NumVars") == 3
    assert m.get(b"VarName", 1) == (0, b"b")
    assert m.set(b"LB", 1, 5.0) == 0
    assert m.update() == 0
    assert m.count(b"NumVars") == 4
    assert m.getlist(b"VarName", [0, 1, 2, 3]) == (0, [b"a", b"c", b"d", b"e"])
    assert m.update() == 0  # nothing pending
    assert m.count(b"NumVars") == 4


def _add_three(m, kind):
    """Adds three elements of the kind named k0, k1, k2 (SOS have no names)."""
    for k in range(3):
        name = b"k%d" % k
        if kind == "constrs":
            assert m.addconstrs([[(k, 1.0)]], names=[name]) == 0
        elif kind == "qconstrs":
            assert m.addqconstr(quad=[(k, k, 1.0)], name=name) == 0
        elif kind == "genconstrs":
            assert m.addindicator(k, 1, [(3, 1.0)], name=name) == 0
        elif kind == "sos":
            assert m.addsos([(1, [k, 3])]) == 0
        else:
            assert m.addnl(k, NL_TREE, name=name) == 0


@pytest.mark.parametrize("kind,count,name", [
    ("constrs", b"NumConstrs", b"ConstrName"),
    ("qconstrs", b"NumQConstrs", b"QCName"),
    ("genconstrs", b"NumGenConstrs", b"GenConstrName"),
    ("sos", b"NumSOS", None),
    ("nlconstrs", b"NumNLConstrs", b"NLConstrName"),
])
def test_constraint_removal_and_addition_by_kind(model, kind, count, name):
    m = model
    assert m.addvars(4) == 0 and m.update() == 0
    _add_three(m, kind)
    assert m.count(count) == 0
    assert m.update() == 0 and m.count(count) == 3
    assert m.delete(kind, [0, 2]) == 0
    assert m.delete(kind, [3]) == INDEX_OUT_OF_RANGE
    assert m.delete(kind, [-1]) == INDEX_OUT_OF_RANGE
    _add_three(m, kind)
    assert m.count(count) == 3
    assert m.update() == 0
    assert m.count(count) == 4
    if name is not None:
        assert m.getlist(name, [0, 1, 2, 3]) == (0, [b"k1", b"k0", b"k1", b"k2"])


def test_removed_variables_leave_the_constraints(model):
    m = model
    assert m.addvars(4) == 0 and m.update() == 0
    assert m.addconstrs([[(0, 1.0), (1, 2.0), (2, 3.0), (3, 4.0)]], rhs=[10.0]) == 0
    assert m.addqconstr(lin=[(1, 2.0)], quad=[(0, 2, 1.0), (1, 3, 1.0), (3, 3, 1.0)], rhs=5.0) == 0
    assert m.update() == 0
    assert m.delete("vars", [1]) == 0
    assert m.addvars(1) == 0  # pending index 4
    # a pending row that names the variable pending removal and the pending variable
    assert m.addconstrs([[(1, 5.0), (4, 6.0), (3, 7.0)]], rhs=[0.0]) == 0
    assert m.update() == 0
    assert m.count(b"NumVars") == 4
    x = [1.0, 10.0, 100.0, 1000.0]  # old x0, x2, x3 and the new one
    assert m.load(x) == 0
    assert m.getlist(b"Slack", [0, 1]) == (0, [10.0 - (1 + 3 * 10 + 4 * 100), -(6 * 1000 + 7 * 100)])
    assert m.get(b"QCSlack", 0) == (0, 5.0 - (1 * 10 + 100 * 100))


def test_removed_variables_keep_other_constraints_in_place(filled):
    m = filled
    assert m.delete("vars", [1, 3]) == 0  # the indicator's binary, SOS members, the NL result
    assert m.update() == 0
    assert [m.count(n) for n in (b"NumVars", b"NumGenConstrs", b"NumSOS", b"NumNLConstrs")] == [2, 1, 2, 1]
    assert m.get(b"NLConstrNumNodes", 0) == (0, 4)
    assert m.getlist(b"VarName", [0, 1]) == (0, [b"x0", b"x2"])
    assert m.addvars(1) == 0 and m.update() == 0
    assert m.load([1.0, 2.0, 3.0]) == 0


# ---------------------------------------------------------------------------
# Add functions reject bad input and then leave nothing pending


def _bad_additions(m):
    m1, z = ints([-1]), dbls([0.0])
    return [
        (lambda: m.addvars(-1), INVALID_ARGUMENT),
        (lambda: m.lib.NVXaddconstrs(m.p, -1, 0, None, None, None, None, None, None), INVALID_ARGUMENT),
        (lambda: m.lib.NVXaddconstrs(m.p, 1, -1, None, None, None, None, None, None), INVALID_ARGUMENT),
        (lambda: m.lib.NVXaddconstrs(m.p, 1, 1, None, ints([0]), z, None, None, None), NULL_ARGUMENT),
        (lambda: m.lib.NVXaddconstrs(m.p, 1, 1, (C.c_longlong * 2)(0, 1), None, z, None, None, None),
         NULL_ARGUMENT),
        (lambda: m.lib.NVXaddconstrs(m.p, 2, 2, (C.c_longlong * 3)(0, 2, 1), ints([0, 1]), dbls([1, 1]),
                                     None, None, None), INVALID_ARGUMENT),
        (lambda: m.lib.NVXaddconstrs(m.p, 1, 2, (C.c_longlong * 2)(0, 3), ints([0, 1]), dbls([1, 1]),
                                     None, None, None), INVALID_ARGUMENT),
        (lambda: m.lib.NVXaddconstrs(m.p, 1, 2, (C.c_longlong * 2)(-1, 2), ints([0, 1]), dbls([1, 1]),
                                     None, None, None), INVALID_ARGUMENT),
        (lambda: m.addconstrs([[(0, 1.0), (5, 1.0)]]), INDEX_OUT_OF_RANGE),  # 3 + 2 pending: 5 is beyond
        (lambda: m.addconstrs([[(-1, 1.0)]]), INDEX_OUT_OF_RANGE),
        (lambda: m.addqconstr(lin=[(5, 1.0)]), INDEX_OUT_OF_RANGE),
        (lambda: m.addqconstr(quad=[(0, 5, 1.0)]), INDEX_OUT_OF_RANGE),
        (lambda: m.lib.NVXaddqconstr(m.p, -1, None, None, 0, None, None, None, b"<", 0.0, None),
         INVALID_ARGUMENT),
        (lambda: m.lib.NVXaddqconstr(m.p, 0, None, None, 1, None, None, None, b"<", 0.0, None), NULL_ARGUMENT),
        (lambda: m.addindicator(5), INDEX_OUT_OF_RANGE),
        (lambda: m.addindicator(0, 2), VALUE_OUT_OF_RANGE),
        (lambda: m.addindicator(0, 1, [(7, 1.0)]), INDEX_OUT_OF_RANGE),
        (lambda: m.lib.NVXaddgenconstrIndicator(m.p, None, 0, 1, -1, None, None, b"<", 0.0), INVALID_ARGUMENT),
        (lambda: m.addsos([(3, [0, 1])]), INVALID_ARGUMENT),
        (lambda: m.addsos([(1, [0, 5])]), INDEX_OUT_OF_RANGE),
        (lambda: m.lib.NVXaddsos(m.p, 1, 2, ints([1]), ints([0, 3]), ints([0, 1]), dbls([1, 2])),
         INVALID_ARGUMENT),
        (lambda: m.lib.NVXaddsos(m.p, -1, 0, None, None, None, None), INVALID_ARGUMENT),
        (lambda: m.lib.NVXaddsos(m.p, 1, 1, None, ints([0, 1]), ints([0]), z), NULL_ARGUMENT),
        (lambda: m.addnl(0, []), INVALID_ARGUMENT),
        (lambda: m.addnl(5, NL_TREE), INDEX_OUT_OF_RANGE),
        (lambda: m.addnl(0, [(1, 0.0, 0)]), INVALID_ARGUMENT),  # root with a parent
        (lambda: m.addnl(0, [(6, 0.0, -1), (1, 0.0, 0), (1, 1.0, 0)]), INVALID_ARGUMENT),  # a binary minus
        (lambda: m.addnl(0, [(6, 0.0, -1), (1, 0.0, 0), (6, 0.0, 3), (6, 0.0, 2)]), INVALID_ARGUMENT),  # a cycle
        (lambda: m.addnl(0, [(2, 0.0, -1), (1, 0.0, 0), (1, 1.0, 7)]), INVALID_ARGUMENT),  # parent out of range
        (lambda: m.addnl(0, [(99, 0.0, -1)]), INVALID_ARGUMENT),
        (lambda: m.addnl(0, [(1, 5.0, -1)]), INVALID_ARGUMENT),  # no such variable
        (lambda: m.addnl(0, [(1, 0.5, -1)]), INVALID_ARGUMENT),  # not an index
        (lambda: m.addnl(0, [(1, float("nan"), -1)]), INVALID_ARGUMENT),
        (lambda: m.addnl(0, [(7, 0.0, -1)]), INVALID_ARGUMENT),  # a square of nothing
        (lambda: m.addnl(0, [(2, 0.0, -1)]), INVALID_ARGUMENT),  # a sum of nothing
        (lambda: m.lib.NVXaddnlconstr(m.p, None, 0, 1, None, z, m1), NULL_ARGUMENT),
    ]


def test_bad_additions_fail_and_add_nothing(model):
    m = model
    assert m.addvars(3) == 0 and m.update() == 0
    assert m.addvars(2) == 0  # pending: valid indices are 0..4
    for k, (call, code) in enumerate(_bad_additions(m)):
        assert call() == code, k
        assert m.error and m.error == m.lib.NVXgeterrormsg(m.env), k
    assert m.update() == 0
    assert [m.count(n) for n in (b"NumVars", b"NumConstrs", b"NumQConstrs", b"NumGenConstrs",
                                 b"NumSOS", b"NumNLConstrs")] == [5, 0, 0, 0, 0, 0]


def test_good_edge_additions(model):
    m = model
    assert m.addvars(0) == 0
    assert m.lib.NVXaddconstrs(m.p, 0, 0, None, None, None, None, None, None) == 0
    assert m.addvars(2) == 0
    # rows without a matrix, entries beyond the last row's end are ignored
    assert m.lib.NVXaddconstrs(m.p, 2, 0, None, None, None, None, None, None) == 0
    assert m.lib.NVXaddconstrs(m.p, 1, 3, (C.c_longlong * 2)(1, 2), ints([9, 1, 9]), dbls([9, 2, 9]),
                               b"=", dbls([4.0]), None) == 0
    assert m.lib.NVXaddqconstr(m.p, 0, None, None, 0, None, None, None, b">", 1.0, None) == 0
    assert m.lib.NVXaddsos(m.p, 1, 0, ints([2]), ints([0, 0]), None, None) == 0
    assert m.addnl(1, [(3, 0.0, -1), (0, 2.0, 0), (1, 0.0, 0)]) == 0  # parents may come after children
    assert m.addnl(0, [(2, 0.0, -1), (1, 1.0, 2), (6, 0.0, 0)]) == 0
    assert m.update() == 0
    assert [m.count(n) for n in (b"NumVars", b"NumConstrs", b"NumQConstrs", b"NumSOS", b"NumNLConstrs")] == \
        [2, 3, 1, 1, 2]
    assert m.getlist(b"Sense", [0, 1, 2]) == (0, [b"<", b"<", b"="])
    assert m.getlist(b"ConstrName", [0, 2]) == (0, [b"", b""])
    assert m.load([0.0, 3.0]) == 0
    assert m.getlist(b"Slack", [0, 1, 2]) == (0, [0.0, 0.0, 4.0 - 6.0])


# ---------------------------------------------------------------------------
# Attribute values by data type and object kind

SETTABLE_SAMPLES = [
    (b"LB", -2.5, 8.0), (b"UB", 7.0, -1.0), (b"Obj", 3.25, 0.0), (b"Start", 0.5, UNDEFINED),
    (b"VType", b"I", b"S"), (b"VarName", b"x\xe9\xff", b""), (b"BranchPriority", -7, 2**31 - 1),
    (b"RHS", 4.0, -4.0), (b"Sense", b"=", b">"), (b"ConstrName", b"row 1", b"r"), (b"Lazy", 2, -1),
    (b"QCRHS", 9.0, 1e-300), (b"QCSense", b">", b"<"), (b"QCName", b"q", b"\x01\x7f"),
    (b"GenConstrName", b"g", b"gg"), (b"FuncPieces", 5, -2**31),
    (b"NLConstrName", b"nl", b"b" * 1000),
]


@pytest.mark.parametrize("attr,a,b", SETTABLE_SAMPLES)
def test_element_write_reads_back_and_touches_nothing_else(filled, attr, a, b):
    m = filled
    kind = INFO[attr][1]
    n = {VAR: 4, CONSTR: 2, QCONSTR: 1, GENCONSTR: 1, NLCONSTR: 1}[kind]
    rc, before = m.getlist(attr, list(range(n)))
    assert rc == 0
    last = n - 1
    assert m.set(attr, last, a) == 0
    assert m.get(attr, last) == (0, a)
    assert m.getlist(attr, list(range(n))) == (0, before[:last] + [a])
    # one list call, indices in any order with repeats (the last write wins)
    indices = [last] + list(range(n)) + [last]
    values = [a] + [b] * n + [a]
    assert m.setlist(attr, indices, values) == 0
    assert m.getlist(attr, list(range(n))) == (0, [b] * last + [a])
    assert m.getlist(attr, [last, 0, last]) == (0, [a, b if last else a, a])


@pytest.mark.parametrize("attr,value", [
    (b"ModelName", b"\xe9t\xe9 \xff"), (b"ModelName", b""), (b"ModelSense", -1), (b"ModelSense", 1),
    (b"ObjCon", -3.5), (b"ObjCon", float("inf")),
])
def test_model_write_reads_back(model, attr, value):
    assert model.mset(attr, value) == 0
    assert model.mget(attr) == (0, value)


@pytest.mark.parametrize("value", [INFINITY, -INFINITY, float("inf"), float("-inf"), 1e300, -1e300, UNDEFINED,
                                   5e-324, -0.0])
@pytest.mark.parametrize("attr", [b"LB", b"UB", b"RHS", b"QCRHS", b"Start"])
def test_doubles_pass_through_unchanged(filled, attr, value):
    assert filled.set(attr, 0, value) == 0
    rc, got = filled.get(attr, 0)
    assert rc == 0 and got == value and math.copysign(1, got) == math.copysign(1, value)
    assert filled.setlist(attr, [0], [value]) == 0
    assert filled.getlist(attr, [0]) == (0, [value])


def test_nan_passes_through(filled):
    assert filled.set(b"Obj", 1, float("nan")) == 0
    assert math.isnan(filled.get(b"Obj", 1)[1])
    assert filled.mset(b"ObjCon", float("nan")) == 0
    assert math.isnan(filled.mget(b"ObjCon")[1])


def test_every_byte_but_nul_survives_a_string(filled):
    name = bytes(range(1, 256)) * 3
    assert filled.set(b"VarName", 2, name) == 0
    assert filled.get(b"VarName", 2) == (0, name)
    assert filled.mset(b"ModelName", name) == 0
    assert filled.mget(b"ModelName") == (0, name)


def _raw_string(m, attr, i):
    out = C.c_void_p()
    assert m.lib.NVXgetstrattrelement(m.p, attr, i, C.byref(out)) == 0
    return out.value


def test_string_pointers_stay_valid_while_other_elements_change(filled):
    m = filled
    p0 = _raw_string(m, b"VarName", 0)
    assert m.set(b"VarName", 0, b"short") == 0
    p0 = _raw_string(m, b"VarName", 0)
    p3 = _raw_string(m, b"VarName", 3)
    assert m.addvars(5000, names=[b"v%d" % k for k in range(5000)]) == 0
    assert m.update() == 0
    assert m.delete("vars", [1, 2]) == 0
    assert m.update() == 0
    assert m.set(b"VarName", 2, b"another") == 0
    assert C.string_at(p0) == b"short"
    assert C.string_at(p3) == b"x3"  # x3 moved from index 3 to 1, its string did not
    assert _raw_string(m, b"VarName", 1) == p3
    assert m.getlist(b"VarName", [1, 2, 3]) == (0, [b"x3", b"another", b"v1"])


def test_string_writes_may_use_strings_the_library_handed_out(filled):
    m = filled
    p0, p1 = _raw_string(m, b"VarName", 0), _raw_string(m, b"VarName", 1)
    names = (C.c_void_p * 2)(p1, p0)  # swap x0 and x1 in one call
    assert m.lib.NVXsetstrattrlist(m.p, b"VarName", 2, ints([0, 1]), names) == 0
    assert m.getlist(b"VarName", [0, 1]) == (0, [b"x1", b"x0"])
    p2 = _raw_string(m, b"VarName", 2)
    assert m.lib.NVXsetstrattrelement(m.p, b"VarName", 2, C.cast(p2, C.c_char_p)) == 0
    assert m.get(b"VarName", 2) == (0, b"x2")
    pm = C.c_void_p()
    assert m.lib.NVXgetstrattr(m.p, b"ModelName", C.byref(pm)) == 0
    assert m.lib.NVXsetstrattr(m.p, b"ModelName", C.cast(pm.value, C.c_char_p)) == 0
    assert m.mget(b"ModelName") == (0, b"m")


# ---------------------------------------------------------------------------
# Errors and their texts


def _error_cases():
    inf = float("inf")
    return [
        # (call on the filled model, code, exact text or None)
        (lambda m: m.get(b"Foo", 0, DOUBLE), UNKNOWN_ATTRIBUTE, b"Unknown attribute 'Foo'"),
        (lambda m: m.getlist(b"lb", [0], DOUBLE), UNKNOWN_ATTRIBUTE, b"Unknown attribute 'lb'"),
        (lambda m: m.mget(b"Foo", INT), UNKNOWN_ATTRIBUTE, b"Unknown attribute 'Foo'"),
        (lambda m: m.mset(b"", 1.0, DOUBLE), UNKNOWN_ATTRIBUTE, b"Unknown attribute ''"),
        (lambda m: m.get(b"LB", 0, INT), INVALID_ARGUMENT, None),
        (lambda m: m.setlist(b"VarName", [0], [b"C"], CHAR), INVALID_ARGUMENT, None),
        (lambda m: m.mget(b"ObjCon", INT), INVALID_ARGUMENT, None),
        (lambda m: m.mget(b"LB", DOUBLE), INVALID_ARGUMENT, None),
        (lambda m: m.mset(b"VarName", b"x", STRING), INVALID_ARGUMENT, None),
        (lambda m: m.get(b"ObjCon", 0, DOUBLE), INVALID_ARGUMENT, None),
        (lambda m: m.setlist(b"NumVars", [0], [1], INT), INVALID_ARGUMENT, None),
        (lambda m: m.set(b"X", 0, 1.0), NOT_SETTABLE, b"Attribute 'X' cannot be set"),
        (lambda m: m.setlist(b"GenConstrType", [0], [1]), NOT_SETTABLE, None),
        (lambda m: m.setlist(b"IISSOS", [], []), NOT_SETTABLE, None),
        (lambda m: m.mset(b"NumVars", 3), NOT_SETTABLE, None),
        (lambda m: m.mset(b"ObjVal", 3.0), NOT_SETTABLE, None),
        (lambda m: m.mset(b"ModelSense", 0), VALUE_OUT_OF_RANGE, None),
        (lambda m: m.mset(b"ModelSense", 2), VALUE_OUT_OF_RANGE, None),
        (lambda m: m.get(b"LB", 4), INDEX_OUT_OF_RANGE, b"Index out of range for attribute 'LB'"),
        (lambda m: m.get(b"LB", -1), INDEX_OUT_OF_RANGE, b"Index out of range for attribute 'LB'"),
        (lambda m: m.set(b"RHS", 2, 1.0), INDEX_OUT_OF_RANGE, b"Index out of range for attribute 'RHS'"),
        (lambda m: m.getlist(b"IISSOS", [0, 2]), INDEX_OUT_OF_RANGE, None),
        (lambda m: m.setlist(b"QCName", [1], [b"q"]), INDEX_OUT_OF_RANGE, None),
        (lambda m: m.setlist(b"LB", [0, 1, -2**31], [1, 2, 3]), INDEX_OUT_OF_RANGE, None),
        (lambda m: m.getlist(b"LB", [2**31 - 1]), INDEX_OUT_OF_RANGE, None),
        (lambda m: m.get(b"X", 0), DATA_NOT_AVAILABLE, b"Unable to retrieve attribute 'X'"),
        (lambda m: m.getlist(b"Slack", [0, 1]), DATA_NOT_AVAILABLE, b"Unable to retrieve attribute 'Slack'"),
        (lambda m: m.mget(b"ObjVal"), DATA_NOT_AVAILABLE, b"Unable to retrieve attribute 'ObjVal'"),
        (lambda m: m.get(b"QCPi", 0), DATA_NOT_AVAILABLE, None),
        (lambda m: m.set(b"VarName", 0, None), NULL_ARGUMENT, None),
        (lambda m: m.mset(b"ModelName", None), NULL_ARGUMENT, None),
        (lambda m: m.get(None, 0, DOUBLE), NULL_ARGUMENT, None),
        (lambda m: m.mget(None, INT), NULL_ARGUMENT, None),
        (lambda m: m.lib.NVXgetdblattrelement(m.p, b"LB", 0, None), NULL_ARGUMENT, None),
        (lambda m: m.lib.NVXgetintattr(m.p, b"NumVars", None), NULL_ARGUMENT, None),
        (lambda m: m.lib.NVXgetstrattr(m.p, b"ModelName", None), NULL_ARGUMENT, None),
        (lambda m: m.lib.NVXgetdblattrlist(m.p, b"LB", 1, None, dbls([0])), NULL_ARGUMENT, None),
        (lambda m: m.lib.NVXsetdblattrlist(m.p, b"LB", 1, ints([0]), None), NULL_ARGUMENT, None),
        (lambda m: m.lib.NVXgetdblattrlist(m.p, b"LB", -1, ints([0]), dbls([0])), INDEX_OUT_OF_RANGE, None),
        (lambda m: m.lib.NVXsetcharattrlist(m.p, b"VType", -5, None, None), INDEX_OUT_OF_RANGE, None),
        (lambda m: m.lib.NVXgetattrinfo(m.p, b"Foo", None, None, None), UNKNOWN_ATTRIBUTE, None),
        (lambda m: m.lib.NVXgetattrinfo(m.p, None, None, None, None), NULL_ARGUMENT, None),
        (lambda m: m.lib.NVXprefetchattr(m.p, b"Foo"), UNKNOWN_ATTRIBUTE, None),
        (lambda m: m.lib.NVXprefetchattr(m.p, None), NULL_ARGUMENT, None),
        (lambda m: m.lib.NVXgetattrname(m.p, 0, None), NULL_ARGUMENT, None),
        (lambda m: m.delete("vars", [4]), INDEX_OUT_OF_RANGE, None),
        (lambda m: m.lib.NVXdelconstrs(m.p, -1, None), INDEX_OUT_OF_RANGE, None),
        (lambda m: m.lib.NVXdelsos(m.p, 1, None), NULL_ARGUMENT, None),
        (lambda m: m.load([0.0] * 3), INVALID_ARGUMENT, None),
        (lambda m: m.lib.NVXloadsolution(m.p, -1, None), INVALID_ARGUMENT, None),
        (lambda m: m.lib.NVXloadsolution(m.p, 4, None), NULL_ARGUMENT, None),
        (lambda m: m.set(b"UB", 0, inf) or m.get(b"UB", 9), INDEX_OUT_OF_RANGE, None),
    ]


@pytest.mark.parametrize("case", range(len(_error_cases())))
def test_failures_give_codes_and_texts(filled, case):
    call, code, text = _error_cases()[case]
    m = filled
    assert m.set(b"VarName", 0, b"x0") == 0
    result = call(m)
    rc = result[0] if isinstance(result, tuple) else result
    assert rc == code
    assert m.error, "a failure leaves a text"
    assert m.lib.NVXgeterrormsg(m.env) == m.error
    if text is not None:
        assert m.error == text


def test_a_failing_list_write_changes_nothing(filled):
    m = filled
    assert m.setlist(b"LB", [0, 1, 4], [7.0, 8.0, 9.0]) == INDEX_OUT_OF_RANGE
    assert m.getlist(b"LB", [0, 1]) == (0, [0.0, -1.0])
    assert m.setlist(b"VarName", [0, 1, 2], [b"a", None, b"c"]) == NULL_ARGUMENT
    assert m.getlist(b"VarName", [0, 1, 2]) == (0, [b"x0", b"x1", b"x2"])
    assert m.mset(b"ModelSense", 0) == VALUE_OUT_OF_RANGE
    assert m.mget(b"ModelSense") == (0, 1)


def test_a_failing_list_read_reports_no_solution_after_checking_indices(filled):
    assert filled.getlist(b"X", [0, 9]) == (INDEX_OUT_OF_RANGE, [0.0, 0.0])


@pytest.mark.parametrize("t", [CHAR, INT, DOUBLE, STRING])
def test_empty_lists_succeed_with_null_arrays(filled, t):
    attr = {CHAR: b"VType", INT: b"BranchPriority", DOUBLE: b"X", STRING: b"VarName"}[t]
    lib, p = filled.lib, filled.p
    assert getattr(lib, f"NVXget{TYPE_WORD[t]}attrlist")(p, attr, 0, None, None) == 0
    if t != DOUBLE:
        assert getattr(lib, f"NVXset{TYPE_WORD[t]}attrlist")(p, attr, 0, None, None) == 0
    # the name is still checked
    assert getattr(lib, f"NVXget{TYPE_WORD[t]}attrlist")(p, b"Nope", 0, None, None) == UNKNOWN_ATTRIBUTE


# ---------------------------------------------------------------------------
# Solutions


def test_solution_attributes(filled):
    m = filled
    assert m.mset(b"ObjCon", 0.5) == 0
    x = [1.0, 2.0, 3.0, 4.0]
    assert m.load(x) == 0
    assert m.count(b"Status") == 2
    assert m.getlist(b"X", [3, 0]) == (0, [4.0, 1.0])
    assert m.getlist(b"RC", [0, 1, 2, 3]) == (0, [0.0] * 4)
    assert m.getlist(b"Pi", [0, 1]) == (0, [0.0, 0.0])
    assert m.getlist(b"Slack", [0, 1]) == (0, [5.0 - (1 + 2 * 2), 6.0 - (3 * 3 + 4 * 4)])
    assert m.get(b"QCSlack", 0) == (0, 7.0 - (1 + 2 * 2 * 3))
    assert m.get(b"QCPi", 0) == (0, 0.0)
    assert m.mget(b"ObjVal") == (0, 0.5 + 1 * 1 + 2 * 2 + 3 * 3 + 4 * 4)


def test_loading_needs_an_updated_model_and_every_value(filled):
    m = filled
    assert m.addvars(1) == 0
    assert m.load([0.0] * 4) == INVALID_ARGUMENT
    assert m.load([0.0] * 5) == INVALID_ARGUMENT
    assert m.update() == 0
    assert m.load([0.0] * 5) == 0
    assert m.delete("constrs", [0]) == 0
    assert m.get(b"X", 0)[0] == DATA_NOT_AVAILABLE  # a removal drops it at once
    assert m.load([0.0] * 5) == INVALID_ARGUMENT


def test_empty_model_can_hold_a_solution(model):
    assert model.lib.NVXloadsolution(model.p, 0, None) == 0
    assert model.mget(b"ObjVal") == (0, 0.0)
    assert model.count(b"Status") == 2


@pytest.mark.parametrize("change,drops", [
    (lambda m: m.set(b"LB", 0, -1.0), True),
    (lambda m: m.setlist(b"UB", [1], [5.0]), True),
    (lambda m: m.set(b"Obj", 0, 2.0), True),
    (lambda m: m.set(b"VType", 0, b"B"), True),
    (lambda m: m.set(b"RHS", 0, 1.0), True),
    (lambda m: m.set(b"Sense", 0, b"="), True),
    (lambda m: m.set(b"QCRHS", 0, 1.0), True),
    (lambda m: m.set(b"QCSense", 0, b">"), True),
    (lambda m: m.mset(b"ObjCon", 1.0), True),
    (lambda m: m.mset(b"ModelSense", -1), True),
    (lambda m: m.addvars(1), True),
    (lambda m: m.addconstrs([[(0, 1.0)]]), True),
    (lambda m: m.addqconstr(), True),
    (lambda m: m.addindicator(0), True),
    (lambda m: m.addsos([(1, [0])]), True),
    (lambda m: m.addnl(0, [(0, 1.0, -1)]), True),
    (lambda m: m.delete("vars", [0]), True),
    (lambda m: m.delete("nlconstrs", [0]), True),
    (lambda m: m.set(b"VarName", 0, b"n"), False),
    (lambda m: m.set(b"ConstrName", 0, b"n"), False),
    (lambda m: m.set(b"Start", 0, 1.0), False),
    (lambda m: m.set(b"BranchPriority", 0, 3), False),
    (lambda m: m.set(b"Lazy", 0, 1), False),
    (lambda m: m.set(b"FuncPieces", 0, 1), False),
    (lambda m: m.mset(b"ModelName", b"n"), False),
    (lambda m: m.update(), False),  # nothing pending
    (lambda m: m.set(b"LB", 9, 1.0), False),  # a failed write
    (lambda m: m.setlist(b"LB", [], []), False),
    (lambda m: m.delete("vars", []), False),
])
def test_model_changes_drop_the_solution(filled, change, drops):
    m = filled
    assert m.load([1.0, 2.0, 3.0, 4.0]) == 0
    change(m)
    if drops:
        assert m.get(b"X", 0)[0] == DATA_NOT_AVAILABLE
        assert m.mget(b"ObjVal")[0] == DATA_NOT_AVAILABLE
        assert m.count(b"Status") == 1
    else:
        assert m.get(b"X", 0) == (0, 1.0)
        assert m.count(b"Status") == 2


# ---------------------------------------------------------------------------
# The optimizing hook


def test_reads_report_optimization_in_progress_but_fill_values(filled):
    m = filled
    assert m.load([1.0, 2.0, 3.0, 4.0]) == 0
    assert m.lib.NVXsetoptimizing(m.p, 1) == 0
    assert m.mget(b"NumVars") == (OPTIMIZATION_IN_PROGRESS, 4)
    assert m.mget(b"ObjCon") == (OPTIMIZATION_IN_PROGRESS, 0.0)
    assert m.mget(b"ModelName") == (OPTIMIZATION_IN_PROGRESS, b"m")
    assert m.error == b"Attribute 'ModelName' cannot be queried while optimization is in progress"
    assert m.get(b"VType", 1) == (OPTIMIZATION_IN_PROGRESS, b"B")
    assert m.get(b"X", 2) == (OPTIMIZATION_IN_PROGRESS, 3.0)
    assert m.getlist(b"VarName", [1, 0]) == (OPTIMIZATION_IN_PROGRESS, [b"x1", b"x0"])
    assert m.getlist(b"BranchPriority", []) == (OPTIMIZATION_IN_PROGRESS, [])
    # other failures keep their own codes; writes are not reads
    assert m.get(b"LB", 9)[0] == INDEX_OUT_OF_RANGE
    assert m.get(b"Nope", 0, DOUBLE)[0] == UNKNOWN_ATTRIBUTE
    assert m.set(b"VarName", 0, b"y") == 0
    assert m.lib.NVXprefetchattr(m.p, b"X") == 0
    assert m.lib.NVXsetoptimizing(m.p, 0) == 0
    assert m.get(b"VarName", 0) == (0, b"y")


# ---------------------------------------------------------------------------
# The catalogue


def test_catalogue_order_and_info(model):
    lib, p = model.lib, model.p
    n = lib.NVXgetnumattributes(p)
    assert n == len(CATALOGUE)
    listed = []
    for i in range(n):
        name = C.c_char_p()
        assert lib.NVXgetattrname(p, i, C.byref(name)) == 0
        dt, kind, settable = C.c_int(-1), C.c_int(-1), C.c_int(-1)
        assert lib.NVXgetattrinfo(p, name.value, C.byref(dt), C.byref(kind), C.byref(settable)) == 0
        listed.append((name.value.decode(), dt.value, kind.value, settable.value))
        assert lib.NVXprefetchattr(p, name.value) == 0
    assert listed == CATALOGUE


@pytest.mark.parametrize("index", [-1, len(CATALOGUE), 2**31 - 1, -2**31])
def test_attribute_name_out_of_range_leaves_the_pointer(model, index):
    out = C.c_void_p(12345)
    assert model.lib.NVXgetattrname(model.p, index, C.byref(out)) == INDEX_OUT_OF_RANGE
    assert out.value == 12345
    assert model.error


@pytest.mark.parametrize("which", range(3))
def test_attribute_info_takes_null_outputs(model, which):
    outs = [C.c_int(-1), C.c_int(-1), C.c_int(-1)]
    args = [C.byref(o) for o in outs]
    args[which] = None
    assert model.lib.NVXgetattrinfo(model.p, b"Slack", *args) == 0
    expected = [DOUBLE, CONSTR, 0]
    for k in range(3):
        assert outs[k].value == (-1 if k == which else expected[k])


# ---------------------------------------------------------------------------
# Seeded fuzz of the attribute calls against a small model of the rules


class Oracle:
    """What the library must answer, and the values it must hold."""

    def __init__(self, m, x):
        self.counts = {VAR: 4, CONSTR: 2, SOS: 2, QCONSTR: 1, GENCONSTR: 1, NLCONSTR: 1}
        self.x = x
        self.has_solution = True
        self.optimizing = False
        self.values = {}
        for name, (t, kind, _) in INFO.items():
            if kind == MODEL or name in SOLUTION_ATTRS:
                continue
            rc, vals = m.getlist(name, list(range(self.counts[kind])))
            assert rc == 0
            for i, v in enumerate(vals):
                self.values[name, i] = v
        self.model = {b"ModelName": b"m", b"ModelSense": 1, b"ObjCon": 0.0}

    def read_code(self):
        return OPTIMIZATION_IN_PROGRESS if self.optimizing else 0

    def element_code(self, name, t, write, n, ind, ind_null, val_null, has_null_string, values=()):
        if name is None:
            return NULL_ARGUMENT
        if name not in INFO:
            return UNKNOWN_ATTRIBUTE
        typ, kind, settable = INFO[name]
        if kind == MODEL or typ != t:
            return INVALID_ARGUMENT
        if write and not settable:
            return NOT_SETTABLE
        if n < 0:
            return INDEX_OUT_OF_RANGE
        if n == 0:
            return 0 if write else self.read_code()
        if ind_null or val_null:
            return NULL_ARGUMENT
        if any(not 0 <= i < self.counts[kind] for i in ind[:n]):
            return INDEX_OUT_OF_RANGE
        if not write and name in SOLUTION_ATTRS and not self.has_solution:
            return DATA_NOT_AVAILABLE
        if write and has_null_string:
            return NULL_ARGUMENT
        if write and t == CHAR and any(stored_char(name, v) is None for v in values[:n]):
            return INVALID_ARGUMENT
        return 0 if write else self.read_code()

    def model_code(self, name, t, write, value, val_null):
        if name is None:
            return NULL_ARGUMENT
        if name not in INFO:
            return UNKNOWN_ATTRIBUTE
        typ, kind, settable = INFO[name]
        if kind != MODEL or typ != t:
            return INVALID_ARGUMENT
        if write:
            if not settable:
                return NOT_SETTABLE
            if value is None:
                return NULL_ARGUMENT
            if name == b"ModelSense" and value not in (1, -1):
                return VALUE_OUT_OF_RANGE
            return 0
        if val_null:
            return NULL_ARGUMENT
        if name in SOLUTION_ATTRS and not self.has_solution:
            return DATA_NOT_AVAILABLE
        return self.read_code()

    def expected_value(self, name, i):
        if (name, i) in self.values:
            return self.values[name, i]
        if name == b"X":
            return self.x[i]
        return None  # computed: not checked here

    def model_value(self, name):
        if name in self.model:
            return self.model[name]
        if name == b"Status":
            return 2 if self.has_solution else 1
        if name == b"ObjVal":
            v = self.model[b"ObjCon"]
            for j in range(self.counts[VAR]):
                v += self.values[b"Obj", j] * self.x[j]
            return v
        kind = {b"NumVars": VAR, b"NumConstrs": CONSTR, b"NumQConstrs": QCONSTR, b"NumGenConstrs": GENCONSTR,
                b"NumSOS": SOS, b"NumNLConstrs": NLCONSTR}[name]
        return self.counts[kind]

    def wrote(self, name, ind, values):
        for i, v in zip(ind, values):
            self.values[name, i] = stored_char(name, v) if name in CHAR_RULES else v
        if name in (b"LB", b"UB", b"Obj", b"VType", b"RHS", b"Sense", b"QCRHS", b"QCSense"):
            self.has_solution = False


# What the library stores for a character value, None when it refuses it:
# variable types C, B, I, S, N (lowercase taken in uppercase), senses <, >, =.
CHAR_RULES = {b"VType": b"CBISN", b"Sense": b"<>=", b"QCSense": b"<>="}


def stored_char(name, value):
    allowed = CHAR_RULES.get(name)
    if allowed is None:
        return value
    if name == b"VType" and b"a" <= value <= b"z":
        value = value.upper()
    return value if value in [bytes([c]) for c in allowed] else None


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or a == b
    return a == b


def _random_value(rng, t):
    if t == CHAR:
        return rng.choice([b"C", b"B", b"I", b"S", b"N", b"b", b"<", b">", b"=", bytes([rng.randrange(256)])])
    if t == INT:
        return rng.choice([0, 1, -1, 2**31 - 1, -2**31, rng.randrange(-1000, 1000)])
    if t == DOUBLE:
        return rng.choice([0.0, -0.0, INFINITY, -INFINITY, float("inf"), float("nan"), 1e300, UNDEFINED,
                           rng.uniform(-1e6, 1e6)])
    return bytes(rng.randrange(1, 256) for _ in range(rng.randrange(0, 12)))


def test_seeded_fuzz_of_attribute_calls(filled):
    m, lib = filled, filled.lib
    rng = random.Random(20240611)
    x = [1.5, -2.0, 3.25, 0.0]
    assert m.load(x) == 0
    oracle = Oracle(m, x)
    model_names = [name for name, info in INFO.items() if info[1] == MODEL] + [b"ModelSense"] * 3
    element_names = [name for name, info in INFO.items() if info[1] != MODEL]
    unknown = [b"Foo", b"lb", b"", b"X ", b"NumVar"]
    seen = collections.Counter()
    for step in range(4000):
        op = rng.choice(["get", "set", "getlist", "setlist", "mget", "mset", "hook", "load"])
        if op == "hook":
            oracle.optimizing = rng.random() < 0.3
            assert lib.NVXsetoptimizing(m.p, int(oracle.optimizing)) == 0
            continue
        if op == "load":
            assert m.load(x) == 0
            oracle.has_solution = True
            continue
        model_op = op in ("mget", "mset")
        roll = rng.random()
        if roll < 0.04:
            name = None
        elif roll < 0.10:
            name = rng.choice(unknown)
        elif roll < 0.15:
            name = rng.choice(element_names if model_op else model_names)
        else:
            name = rng.choice(model_names if model_op else element_names)
        true_t = INFO[name][0] if name in INFO else rng.randrange(4)
        t = true_t if rng.random() < 0.9 else rng.randrange(4)
        where = (step, op, name, t)

        if model_op:
            if t == CHAR:
                t = rng.choice([INT, DOUBLE, STRING])
            if op == "mget":
                val_null = rng.random() < 0.05
                expected = oracle.model_code(name, t, False, None, val_null)
                if val_null:
                    rc = getattr(lib, f"NVXget{TYPE_WORD[t]}attr")(m.p, name, None)
                else:
                    rc, value = m.mget(name, t)
                    if rc in (0, OPTIMIZATION_IN_PROGRESS):
                        assert same(value, oracle.model_value(name)), where
            else:
                if name == b"ModelSense" and t == INT:
                    value = rng.choice([1, -1, 0, 2, -2**31])
                else:
                    value = None if (t == STRING and rng.random() < 0.1) else _random_value(rng, t)
                expected = oracle.model_code(name, t, True, value, False)
                rc = m.mset(name, value, t)
                if rc == 0:
                    oracle.model[name] = value
                    if name in (b"ModelSense", b"ObjCon"):
                        oracle.has_solution = False
            assert rc == expected, where
        else:
            kind = INFO[name][1] if name in INFO else VAR
            count = oracle.counts.get(kind, 4)
            single = op in ("get", "set")
            n = 1 if single else rng.choice([0, 1, 2, 5, -1, -7]) if rng.random() < 0.3 else rng.randrange(1, 8)
            ind = [rng.randrange(count) if rng.random() < 0.93 else rng.choice([-1, count, 2**31 - 1, -2**31])
                   for _ in range(max(n, 0))]
            ind_null = not single and rng.random() < 0.04
            val_null = rng.random() < 0.04 and not (single and op == "set")
            write = op in ("set", "setlist")
            values = [_random_value(rng, t) for _ in range(max(n, 0))]
            has_null = False
            if write and t == STRING and values and rng.random() < 0.08:
                values[rng.randrange(len(values))] = None
                has_null = True
            expected = oracle.element_code(name, t, write, n, ind, ind_null, val_null, has_null, values)
            w = TYPE_WORD[t]
            if single:
                if op == "get":
                    if val_null:
                        rc = getattr(lib, f"NVXget{w}attrelement")(m.p, name, ind[0], None)
                    else:
                        rc, got = m.get(name, ind[0], t)
                        gots = [got]
                else:
                    rc = m.set(name, ind[0], values[0], t)
            else:
                ind_arr = None if ind_null else ints(ind)
                if op == "getlist":
                    out = (CTYPE[t] * max(n, 1))()
                    rc = getattr(lib, f"NVXget{w}attrlist")(m.p, name, n, ind_arr, None if val_null else out)
                    gots = [_value(t, out[k]) for k in range(max(n, 0))]
                else:
                    arr = ((C.c_char_p if t == STRING else CTYPE[t]) * max(n, 1))(*values)
                    rc = getattr(lib, f"NVXset{w}attrlist")(m.p, name, n, ind_arr, None if val_null else arr)
            assert rc == expected, where
            if rc == 0 and write and n > 0:
                oracle.wrote(name, ind, values)
            if not write and rc in (0, OPTIMIZATION_IN_PROGRESS) and n > 0 and not val_null:
                for i, got in zip(ind, gots):
                    want = oracle.expected_value(name, i)
                    if want is not None:
                        assert same(got, want), (where, i, got, want)
        seen[expected] += 1
        if expected != 0:
            assert m.error and lib.NVXgeterrormsg(m.env) == m.error
    # every outcome came up often enough to mean something
    assert min(seen[code] for code in (0, NULL_ARGUMENT, INVALID_ARGUMENT, UNKNOWN_ATTRIBUTE, DATA_NOT_AVAILABLE,
                                        INDEX_OUT_OF_RANGE, NOT_SETTABLE, VALUE_OUT_OF_RANGE,
                                        OPTIMIZATION_IN_PROGRESS)) >= 10, seen
    # the model is intact afterwards
    assert lib.NVXsetoptimizing(m.p, 0) == 0
    assert m.update() == 0
    assert m.count(b"NumVars") == 4
    for (name, i), v in oracle.values.items():
        assert same(m.get(name, i)[1], v), (name, i)


# ---------------------------------------------------------------------------
# Scale and the exported interface


def test_a_million_variables_in_one_call_and_one_list_each_way(model):
    m, lib = model, model.lib
    n = 1_000_000
    obj = np.arange(n, dtype=np.float64)
    ub = np.full(n, INFINITY)
    ind = np.arange(n, dtype=np.int32)[::-1].copy()
    out = np.empty(n, dtype=np.float64)
    start = time.perf_counter()
    assert lib.NVXaddvars(m.p, n, obj.ctypes.data, None, ub.ctypes.data, None, None) == 0
    assert m.update() == 0
    assert lib.NVXgetdblattrlist(m.p, b"Obj", n, ind.ctypes.data, out.ctypes.data) == 0
    assert lib.NVXsetdblattrlist(m.p, b"LB", n, ind.ctypes.data, obj.ctypes.data) == 0
    assert lib.NVXgetdblattrlist(m.p, b"UB", n, ind.ctypes.data, out.ctypes.data) == 0
    elapsed = time.perf_counter() - start
    assert np.array_equal(out, ub)
    assert lib.NVXgetdblattrlist(m.p, b"LB", n, ind.ctypes.data, out.ctypes.data) == 0
    assert np.array_equal(out, obj)
    assert m.delete("vars", list(range(0, 1000))) == 0 and m.update() == 0
    assert m.count(b"NumVars") == n - 1000
    assert elapsed < 2.0, elapsed


def test_only_the_interface_is_exported(lib):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", lib._name], capture_output=True, text=True, check=True)
    exported = {line.split()[-1] for line in out.stdout.splitlines() if line.strip()}
    assert exported == {name for name in SIGNATURES}


# ---------------------------------------------------------------------------
# Character values: every write path refuses what addVar refuses


CHAR_WRITES = [
    ("addvars", lambda m, c: m.addvars(2, vtype=b"C" + c), b"variable type"),
    ("VType element", lambda m, c: m.set(b"VType", 1, c), b"variable type"),
    ("VType list", lambda m, c: m.setlist(b"VType", [0, 1], [b"B", c]), b"variable type"),
    ("addconstrs", lambda m, c: m.addconstrs([[(0, 1.0)], [(1, 1.0)]], senses=b"<" + c, rhs=[1.0, 1.0]),
     b"constraint sense"),
    ("Sense element", lambda m, c: m.set(b"Sense", 1, c), b"constraint sense"),
    ("Sense list", lambda m, c: m.setlist(b"Sense", [0, 1], [b"=", c]), b"constraint sense"),
    ("addqconstr", lambda m, c: m.addqconstr(lin=[(0, 1.0)], sense=c), b"constraint sense"),
    ("QCSense element", lambda m, c: m.set(b"QCSense", 0, c), b"constraint sense"),
    ("addindicator", lambda m, c: m.addindicator(1, 1, [(0, 1.0)], c, 1.0), b"constraint sense"),
]


def _char_state(m):
    counts = [m.count(n) for n in (b"NumVars", b"NumConstrs", b"NumQConstrs", b"NumGenConstrs")]
    return counts, m.getlist(b"VType", [0, 1, 2, 3]), m.getlist(b"Sense", [0, 1]), m.getlist(b"QCSense", [0])


@pytest.mark.parametrize("value, shown", [(b"Z", b"'Z'"), (b"\x00", b"'\\x00'"), (b"\xe9", b"'\\xe9'"),
                                          (b"'", b"\"'\""), (b"\n", b"'\\n'")])
@pytest.mark.parametrize("what, write, kind", CHAR_WRITES, ids=[w[0] for w in CHAR_WRITES])
def test_bad_character_values_are_refused_on_every_write_path(filled, what, write, kind, value, shown):
    m = filled
    before = _char_state(m)
    assert write(m, value) == INVALID_ARGUMENT
    assert m.error == b"Invalid " + kind + b" " + shown
    assert m.update() == 0
    assert _char_state(m) == before  # nothing written, nothing added


@pytest.mark.parametrize("what, write, kind", CHAR_WRITES, ids=[w[0] for w in CHAR_WRITES])
def test_good_character_values_pass_every_write_path(filled, what, write, kind):
    assert write(filled, b"S" if kind == b"variable type" else b">") == 0


def test_lowercase_variable_types_are_stored_in_uppercase(model):
    assert model.addvars(3, vtype=b"cbi") == 0
    assert model.update() == 0
    assert model.setlist(b"VType", [2], [b"n"]) == 0
    assert model.getlist(b"VType", [0, 1, 2]) == (0, [b"C", b"B", b"N"])


# ---------------------------------------------------------------------------
# Terms read back: quadratic constraints, the quadratic objective, coefficients


def _qconstr_terms(m, q):
    nl, nq = C.c_int(-1), C.c_int(-1)
    assert m.lib.NVXgetqconstr(m.p, q, C.byref(nl), None, None, C.byref(nq), None, None, None) == 0
    lind, lval = (C.c_int * max(nl.value, 1))(), (C.c_double * max(nl.value, 1))()
    qrow, qcol, qval = (C.c_int * max(nq.value, 1))(), (C.c_int * max(nq.value, 1))(), (C.c_double * max(nq.value, 1))()
    assert m.lib.NVXgetqconstr(m.p, q, C.byref(nl), lind, lval, C.byref(nq), qrow, qcol, qval) == 0
    return (list(zip(lind[:nl.value], lval[:nl.value])),
            list(zip(qrow[:nq.value], qcol[:nq.value], qval[:nq.value])))


def _objq(m):
    n = C.c_int(-1)
    assert m.lib.NVXgetobjq(m.p, C.byref(n), None, None, None) == 0
    r, c, v = (C.c_int * max(n.value, 1))(), (C.c_int * max(n.value, 1))(), (C.c_double * max(n.value, 1))()
    assert m.lib.NVXgetobjq(m.p, C.byref(n), r, c, v) == 0
    return list(zip(r[:n.value], c[:n.value], v[:n.value]))


def test_quadratic_constraint_terms_come_back_as_given(model):
    m = model
    assert m.addvars(3) == 0 and m.update() == 0
    quad = [(0, 1, 2.0), (1, 0, 3.0), (2, 2, -1.0)]
    assert m.addqconstr(lin=[(2, 1.5), (0, -1.0)], quad=quad) == 0
    assert m.lib.NVXgetqconstr(m.p, 0, None, None, None, None, None, None, None) == INDEX_OUT_OF_RANGE
    assert m.update() == 0
    assert _qconstr_terms(m, 0) == ([(2, 1.5), (0, -1.0)], quad)
    assert m.delete("vars", [1]) == 0 and m.update() == 0
    assert _qconstr_terms(m, 0) == ([(1, 1.5), (0, -1.0)], [(1, 1, -1.0)])


def test_quadratic_objective(model):
    m = model
    assert m.addvars(3, obj=[1.0, 0.0, 2.0]) == 0 and m.update() == 0
    assert _objq(m) == []
    terms = [(0, 1, 2.0), (2, 2, 0.5)]
    assert m.lib.NVXsetobjq(m.p, 2, ints([0, 2]), ints([1, 2]), dbls([2.0, 0.5])) == 0
    assert _objq(m) == terms
    assert m.load([1.0, 2.0, 3.0]) == 0
    val = C.c_double()
    assert m.lib.NVXgetdblattr(m.p, b"ObjVal", C.byref(val)) == 0
    assert val.value == 1.0 + 6.0 + 2.0 * 2.0 + 0.5 * 9.0
    assert m.lib.NVXsetobjq(m.p, 1, ints([0]), ints([5]), dbls([1.0])) == INDEX_OUT_OF_RANGE
    assert _objq(m) == terms  # a failed call changes nothing
    assert m.delete("vars", [0]) == 0 and m.update() == 0
    assert _objq(m) == [(1, 1, 0.5)]
    assert m.lib.NVXsetobjq(m.p, 0, None, None, None) == 0 and _objq(m) == []


def test_coefficient_changes(model):
    m = model
    assert m.addvars(3) == 0
    assert m.addconstrs([[(0, 1.0)], [(1, 2.0), (2, 3.0)]]) == 0 and m.update() == 0
    assert m.lib.NVXchgcoeffs(m.p, 3, ints([1, 0, 1]), ints([2, 2, 0]), dbls([9.0, 4.0, 5.0])) == 0
    assert m.load([1.0, 1.0, 1.0]) == 0
    slack = [m.get(b"Slack", i)[1] for i in range(2)]
    assert slack == [-(1.0 + 4.0), -(2.0 + 9.0 + 5.0)]
    assert m.lib.NVXchgcoeffs(m.p, 1, ints([2]), ints([0]), dbls([1.0])) == INDEX_OUT_OF_RANGE
    assert m.lib.NVXchgcoeffs(m.p, 1, ints([0]), ints([7]), dbls([1.0])) == INDEX_OUT_OF_RANGE
    assert m.lib.NVXchgcoeffs(m.p, -1, None, None, None) == INVALID_ARGUMENT
