// Members of MLinExpr defined across the class family's files; the member
// table in mlinexpr.cpp binds them in order.
#pragma once

#include "tensorkit.h"

namespace tk {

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

}  // namespace tk
