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


class FakeSparse:
    """scipy.sparse.issparse(o) is true through __class__; its arrays are
    whatever it is asked for."""
    @property
    def __class__(self):
        import scipy.sparse as sp
        return sp.csr_matrix
    format = "csr"
    shape = (3, 3)
    ndim = 2
    nnz = 1

    @property
    def indices(self):
        return np.array([10**6], dtype=np.int32)

    indptr = np.array([0, 1, 1, 1], dtype=np.int32)
    data = np.ones(1)
