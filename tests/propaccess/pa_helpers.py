"""Small objects the attribute tests hand to _propaccess."""
import math

from duvedeza import NVX


class Holder:
    """An object with only what the attribute functions read: a real model
    handle, a class word and an object kind (a matrix handle looks so)."""

    def __init__(self, cmodel, typename="MVar", typeenum=1):
        self._cmodel = cmodel
        self._typename = typename
        self._typeenum = typeenum


class FakeElement(Holder):
    """An element whose position is whatever the test says."""

    def __init__(self, cmodel, cindex, typename="Var", typeenum=1):
        super().__init__(cmodel, typename, typeenum)
        self.cindex = cindex

    def __cindex__(self):
        return self.cindex


class FakeNVX:
    """Stand-in constants class, to show which constants a call reads."""

    def __init__(self, infinity, undefined):
        self.INFINITY = infinity
        self.UNDEFINED = undefined
        self.Error = NVX.Error


def same_float(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == b
