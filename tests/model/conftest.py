import ctypes
import glob
import os
from types import SimpleNamespace

import pytest

import duvedeza
from duvedeza import _util


def _capsule_function(capi, name, restype, *argtypes):
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    getname = ctypes.pythonapi.PyCapsule_GetName
    getname.restype = ctypes.c_char_p
    getname.argtypes = [ctypes.py_object]
    cap = capi[name]
    # PYFUNCTYPE: a Python error the function leaves pending is raised here.
    return ctypes.PYFUNCTYPE(restype, *argtypes)(get(cap, getname(cap)))


_ptr = _capsule_function(_util.__capi__, "_ptr", ctypes.c_void_p, ctypes.py_object)
_lib = ctypes.CDLL(glob.glob(os.path.join(os.path.dirname(duvedeza.__file__), "libnorvex140*"))[0])
_lib.NVXgetdblattrelement.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int,
                                      ctypes.POINTER(ctypes.c_double)]


def raw_dbl(model, attrname, index):
    """A double attribute as the library stores it (no infinity mapping)."""
    out = ctypes.c_double()
    rc = _lib.NVXgetdblattrelement(_ptr(model._cmodel), attrname.encode(), index, ctypes.byref(out))
    assert rc == 0
    return out.value


@pytest.fixture
def native():
    """The `_ptr` capsule function and raw library reads."""
    return SimpleNamespace(ptr=_ptr, raw_dbl=raw_dbl)


