import os
import sys
from types import SimpleNamespace

import pytest

from duvedeza import NVX
from duvedeza import _propaccess as pa
from duvedeza._model import Model

# The test modules share small helper classes kept beside them.
sys.path.insert(0, os.path.dirname(__file__))
from pa_helpers import FakeNVX  # noqa: E402


@pytest.fixture
def built():
    """A small updated model: three variables, two linear constraints, a
    quadratic constraint and an SOS, each element kept by name."""
    m = Model("base")
    x = m.addVar(lb=0.0, ub=10.0, obj=1.0, vtype="C", name="x")
    y = m.addVar(lb=-1.0, ub=NVX.INFINITY, obj=2.0, vtype="I", name="y")
    z = m.addVar(lb=-NVX.INFINITY, ub=5.0, vtype="B", name="z")
    c0 = m.addConstr(x + y <= 4.0, name="c0")
    c1 = m.addConstr(y + z >= 1.0, name="c1")
    q0 = m.addConstr(x * x + y <= 9.0, name="q0")
    sos = m.addSOS(NVX.SOS_TYPE1, [x, y], [1.0, 2.0])
    m.update()
    yield SimpleNamespace(m=m, x=x, y=y, z=z, c0=c0, c1=c1, q0=q0, sos=sos)
    m.dispose()


@pytest.fixture
def model(built):
    return built.m


@pytest.fixture
def var(built):
    return built.x


@pytest.fixture
def constr(built):
    return built.c0


@pytest.fixture
def fake_nvx(monkeypatch):
    def install(infinity=NVX.INFINITY, undefined=NVX.UNDEFINED):
        monkeypatch.setattr(pa, "NVX", FakeNVX(infinity, undefined))

    return install


@pytest.fixture
def info_override(monkeypatch):
    """Replace the module's `_getattrinfo` so that chosen names report a
    chosen (type, kind, settable); others go to the real one."""
    real = pa._getattrinfo

    def install(table):
        def fake(obj, attrname):
            if attrname in table:
                return table[attrname]
            return real(obj, attrname)

        monkeypatch.setattr(pa, "_getattrinfo", fake)

    return install
