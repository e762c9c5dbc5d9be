"""Objects that fake or break what native code expects of its operands,
shared by the hardening tables and the fuzz driver."""
import numpy as np


class FakeArray:
    """isinstance(o, numpy.ndarray) is true through __class__; no array."""
    @property
    def __class__(self):
        return np.ndarray
    ndim = 2
    shape = (3, 3)
    size = 9
    dtype = np.dtype(float)
