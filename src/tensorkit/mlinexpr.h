// Members of MLinExpr defined across the class family's files; the member
// table in mlinexpr.cpp binds them in order.
#pragma once

#include "tensorkit.h"

namespace tk {

// Storage forms, conversions, properties, text form (mlinexpr_store.cpp)
Member MLinExpr___init__, MLinExpr__is_compact, MLinExpr__allows_compact, MLinExpr_zeros,
    MLinExpr__zeros_full, MLinExpr__concat_matmulparts, MLinExpr__extract_Axb,
    MLinExpr__convert_to_full, MLinExpr__to_full, MLinExpr___repr__, MLinExpr_ndim, MLinExpr_shape,
    MLinExpr_size, MLinExpr__leading_adim, MLinExpr_item;

// Clearing, constants, copies, element passes, sums and values
// (mlinexpr_store.cpp)
Member MLinExpr_clear, MLinExpr__clear_compact, MLinExpr__clear_full, MLinExpr_getConstant,
    MLinExpr_copy, MLinExpr__copy_compact, MLinExpr__copy_full, MLinExpr__flatten,
    MLinExpr__normalize, MLinExpr_sum, MLinExpr_getValue;

// Compact builder and factories (mlinexpr_factories.cpp)
Member MLinExpr__from_compact_affine_expr, MLinExpr__add_matmul_part, MLinExpr__from_matmul_right,
    MLinExpr__from_matmul_left, MLinExpr__from_matmul_right_ndarray,
    MLinExpr__from_matmul_right_spmatrix, MLinExpr__from_matmul_left_ndarray,
    MLinExpr__from_matmul_left_spmatrix, MLinExpr__from_mvar, MLinExpr__from_mvar_compact,
    MLinExpr__from_mvar_full, MLinExpr__from_var, MLinExpr__from_linexpr, MLinExpr__from_linexprs;

// Scaling, products, matrix products with numeric matrices, unary operators,
// powers and comparisons (mlinexpr_mul.cpp)
Member MLinExpr___imul__, MLinExpr__imul_compact_scalar, MLinExpr__imul_compact_ndarray,
    MLinExpr__imul_compact_spmatrix, MLinExpr__imul_full_spmatrix, MLinExpr__imul_scalar,
    MLinExpr__imul_ndarray, MLinExpr___mul__, MLinExpr__mul_compact_ndarray,
    MLinExpr__mul_ndarray_numpy, MLinExpr__mul_full_mlinexpr_mvar, MLinExpr___rmul__,
    MLinExpr__split_lin_quad, MLinExpr___matmul__, MLinExpr__matmul_compact_spmatrix_or_ndarray,
    MLinExpr__matmul_full_spmatrix_or_ndarray, MLinExpr___rmatmul__,
    MLinExpr__rmatmul_compact_spmatrix_or_ndarray, MLinExpr__rmatmul_full_spmatrix_or_ndarray,
    MLinExpr___pos__, MLinExpr___pow__, MLinExpr___rpow__, MLinExpr___neg__, MLinExpr___le__,
    MLinExpr___ge__, MLinExpr___eq__, MLinExpr___ne__;

// Matrix products of two linear operands (mlinexpr_quad.cpp)
Member MLinExpr__matmul_compact_mvar, MLinExpr__matmul_full_mvar, MLinExpr__matmul_compact_mlinexpr,
    MLinExpr__matmul_compact_mlinexpr_compact, MLinExpr__matmul_full_mlinexpr, MLinExpr__rmatmul_full_mvar,
    MLinExpr__rmatmul_compact_mvar;

// Indexing and item assignment (mlinexpr_index.cpp)
Member MLinExpr___getitem__, MLinExpr___setitem__, MLinExpr__setitem_linexpr,
    MLinExpr__setitem_mlinexpr, MLinExpr__setitem_iaddable;

// Addition, in-place addition and subtraction (mlinexpr_add.cpp)
Member MLinExpr___add__, MLinExpr__add_compact_mlinexpr, MLinExpr__add_compact_mlinexpr_compact,
    MLinExpr__add_full_mlinexpr, MLinExpr__add_full_ndarray, MLinExpr___radd__, MLinExpr___iadd__,
    MLinExpr__iadd_compact_mlinexpr_compact, MLinExpr__iadd_compact_var,
    MLinExpr__iadd_compact_linexpr, MLinExpr__iadd_compact_mlinexpr, MLinExpr__iadd_full_scalar,
    MLinExpr__iadd_full_ndarray, MLinExpr__iadd_full_mlinexpr, MLinExpr___sub__,
    MLinExpr___rsub__, MLinExpr___isub__;

// Division (mlinexpr_div.cpp)
Member MLinExpr___itruediv__, MLinExpr___truediv__, MLinExpr___rtruediv__;

}  // namespace tk
