"""Support for the constraint handle tests: one row per handle class with its
words, and a model holding six updated elements of every kind."""
from types import SimpleNamespace

import numpy as np
import pytest

from duvedeza._core import Constr, GenConstr, NLConstr, NLExpr, QConstr
from duvedeza._tensorkit import MConstr, MGenConstr, MNLConstr, MQConstr


def _constr(m, v, i):
    return m.addConstr(v <= i, name=f"c{i}")


def _qconstr(m, v, i):
    return m.addConstr(v * v <= i, name=f"q{i}")


def _genconstr(m, v, i):
    return m.addGenConstrIndicator(m._flag, True, v <= i, name=f"g{i}")


def _nlconstr(m, v, i):
    return m.addGenConstrNL(m._res[i], NLExpr._from_var(v) * v, name=f"n{i}")


# cls, element class, array attribute, position attribute, object kind,
# words of getAttr / setAttr kind mismatches, element word, maker, name attribute
KINDS = {
    "MConstr": SimpleNamespace(cls=MConstr, elem=Constr, arr="_constrarr", pos="_rowno", kind=2, get="Constr",
                               set="Constr", word="Constr", make=_constr, name_attr="ConstrName", prefix="c",
                               count="_numrows", unsettable="Slack", plural="Constrs"),
    "MQConstr": SimpleNamespace(cls=MQConstr, elem=QConstr, arr="_qconstrarr", pos="_qconstrno", kind=4,
                                get="MQConstr", set="MQConstr", word="QConstr", make=_qconstr, name_attr="QCName",
                                prefix="q", count="_numqconstrs", unsettable="QCSlack", plural="QConstrs"),
    "MGenConstr": SimpleNamespace(cls=MGenConstr, elem=GenConstr, arr="_constrarr", pos="_genconstrno", kind=5,
                                  get="GenConstr", set="MGenConstr", word="GenConstr", make=_genconstr,
                                  name_attr="GenConstrName", prefix="g", count=None, unsettable="GenConstrType",
                                  plural="GenConstrs"),
    "MNLConstr": SimpleNamespace(cls=MNLConstr, elem=NLConstr, arr="_constrarr", pos="_nlconstrno", kind=6,
                                 get="NLConstr", set="MNLConstr", word="NLConstr", make=_nlconstr,
                                 name_attr="NLConstrName", prefix="n", count=None, unsettable="NLConstrNumNodes",
                                 plural="NLConstrs"),
}


class Built:
    """Six updated elements of every kind in one model, as 2 by 3 handles."""

    def __init__(self, m):
        self.m = m
        self.x = m.addMVar(6, name="x")
        m._flag = m.addVar(vtype="B", name="flag")
        m._res = [m.addVar(name=f"r{i}") for i in range(6)]
        m.update()
        self.elems = {}
        for name, k in KINDS.items():
            self.elems[name] = [k.make(m, self.x[i].item(), i) for i in range(6)]
        m.update()

    def handle(self, name):
        k = KINDS[name]
        return k.cls.fromlist([self.elems[name][:3], self.elems[name][3:]])

    def pending(self, name):
        """A new element of the kind, waiting for the update."""
        return KINDS[name].make(self.m, self.x[0].item(), 0)


@pytest.fixture
def built(m):
    return Built(m)


@pytest.fixture(params=list(KINDS))
def kind(request):
    return request.param


class FakeElement:
    """An element with whatever position a test needs, in a real model."""

    def __init__(self, cmodel, pos, attr="_rowno"):
        self._cmodel = cmodel
        setattr(self, attr, pos)


def positions(handle):
    k = KINDS[type(handle).__name__]
    return np.array([getattr(e, k.pos) for e in getattr(handle, k.arr).flat]).reshape(handle.shape)


def record_calls(monkeypatch, names):
    """Replaces the _tensorkit globals `names` (functions of the attribute
    module) by spies that log (name, args) and still call the real function;
    returns the log."""
    import duvedeza._tensorkit as tk

    log = []
    for name in names:
        real = getattr(tk, name)

        def spy(*args, _real=real, _name=name):
            log.append((_name, args))
            return _real(*args)

        monkeypatch.setattr(tk, name, spy)
    return log
