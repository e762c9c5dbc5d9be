import os
import sys

import pytest

from duvedeza import NVX

# The storage-form fixture and the class test of the matrix-expression tests.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "tensorkit"))
from mle_support import class_built, form  # noqa: E402,F401


def needs(name):
    return pytest.mark.skipif(not class_built(name), reason=f"{name} has no members yet")


class Owner:
    """A stand-in model object: answers _owns and records what it was asked."""

    def __init__(self, answer=True):
        self.answer = answer
        self.asked = []

    def _owns(self, element):
        self.asked.append(element)
        return self.answer


@pytest.fixture
def owner():
    return Owner


@pytest.fixture
def updated(m):
    """Four updated variables (indexes 0..3) and one awaiting the update."""
    vs = [m.addVar(name=f"v{i}") for i in range(4)]
    m.update()
    pending = m.addVar(name="p")
    return vs, pending


@pytest.fixture
def elements(m):
    """One updated element of each kind and, per kind, one awaiting the update."""
    x, y = m.addVar(name="x"), m.addVar(name="y")
    m.update()
    made = {
        "Var": x,
        "Constr": m.addConstr(x <= 1),
        "QConstr": m.addConstr(x * x <= 1),
        "GenConstr": m.addGenConstrIndicator(y, 1, x, NVX.LESS_EQUAL, 1.0),
        "SOS": m.addSOS(NVX.SOS_TYPE1, [x, y]),
    }
    m.update()
    pending = {
        "Var": m.addVar(),
        "Constr": m.addConstr(x <= 2),
        "QConstr": m.addConstr(x * x <= 2),
        "GenConstr": m.addGenConstrIndicator(y, 1, x, NVX.LESS_EQUAL, 2.0),
        "SOS": m.addSOS(NVX.SOS_TYPE1, [x, y]),
    }
    return made, pending
