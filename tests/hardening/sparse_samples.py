"""Broken scipy sparse matrices of every format, for the hardening tables:
`broken(kind)` builds one, KINDS names the kinds every road is tried with."""
import numpy as np
import scipy.sparse as sp


def broken(kind):
    A = sp.csr_matrix(np.arange(1.0, 10.0).reshape(3, 3))
    if kind == "csr_index_high": A.indices[1] = 10**6
    elif kind == "csr_index_negative": A.indices[0] = -1
    elif kind == "csr_indptr_decreases": A.indptr[1] = 7
    elif kind == "csr_indptr_past_end": A.indptr[-1] = 50
    elif kind == "csr_indptr_start": A.indptr[0] = 1
    elif kind == "csr_short_data": A.data = A.data[:-2].copy()
    elif kind == "csr_shape_lies_rows": A._shape = (5, 3)
    elif kind == "csr_shape_lies_cols": A._shape = (3, 2)
    elif kind == "csr_claims_sorted": A.indices[:3] = [2, 1, 0]; A.has_sorted_indices = True
    elif kind == "csr_float_indices": A.indices = A.indices.astype(float)
    elif kind == "csr_2d_indices": A.indices = A.indices.reshape(3, 3)
    elif kind == "csr_wide_index_high":
        A.indptr = A.indptr.astype(np.uint64); A.indices = A.indices.astype(np.uint64); A.indices[4] = 2**63 + 1
    elif kind == "csc_index_high": A = A.tocsc(); A.indices[2] = 3
    elif kind == "coo_row_high": A = A.tocoo(); A.coords[0][0] = 99
    elif kind == "coo_short_col": A = A.tocoo(); A.coords = (A.coords[0], A.coords[1][:-1])
    elif kind == "bsr_index_high": A = A.tobsr(blocksize=(1, 1)); A.indices[0] = 7
    elif kind == "dia_offsets_short": A = A.todia(); A.offsets = A.offsets[:1]
    elif kind == "dia_offsets_huge": A = A.todia(); A.offsets = np.full(len(A.offsets), 2**31 - 1, dtype=np.int32)
    elif kind == "lil_col_high": A = A.tolil(); A.rows[0] = [0, 99]; A.data[0] = [1.0, 1.0]
    elif kind == "lil_lengths_differ": A = A.tolil(); A.rows[0] = [0, 1]; A.data[0] = [1.0]
    elif kind == "dok_key_high": A = A.todok(); A._dict[(0, 99)] = 1.0
    elif kind == "csr_array_1d_index_high": A = sp.csr_array(np.arange(1.0, 4.0)); A.indices[0] = 9
    elif kind == "csr_array_indptr_huge": A = sp.csr_array((2, 3)); A.indptr[-1] = 10**8
    else: raise KeyError(kind)
    return A


KINDS = ["csr_index_high", "csr_index_negative", "csr_indptr_decreases", "csr_indptr_past_end",
         "csr_indptr_start", "csr_short_data", "csr_shape_lies_rows", "csr_shape_lies_cols",
         "csr_claims_sorted", "csr_float_indices", "csr_2d_indices", "csr_wide_index_high",
         "csc_index_high", "coo_row_high", "coo_short_col", "bsr_index_high", "dia_offsets_short",
         "dia_offsets_huge", "lil_col_high", "lil_lengths_differ", "dok_key_high", "csr_array_1d_index_high"]
