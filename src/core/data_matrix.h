// The data X as the fits read it: a dense column-major array or a
// compressed-column sparse one, never expanded, with an optional centring
// (the rank-one term -1 shift') and optional low-rank terms
// sum_k weight_k left_k right_k' added to it. Products with X apply the
// terms beside the sparse product: (S - 1 shift') v = S v - 1 (shift'v).
// Dense X without terms goes through the dense kernels unchanged.
#ifndef NORVALE_CORE_DATA_MATRIX_H
#define NORVALE_CORE_DATA_MATRIX_H

#include <cstddef>

#include "dense_kernels.h"

namespace norvale {

struct DataMatrix {
  const double *dense = nullptr;  // n x p column-major, or nullptr when sparse
  int n = 0;
  int p = 0;
  // Compressed columns (0-based): column j holds values[col_start[j] ..
  // col_start[j + 1]) at rows row_index[...], increasing within a column.
  const int *col_start = nullptr;
  const int *row_index = nullptr;
  const double *values = nullptr;
  // X = S - 1 shift' when set (p values): the column means of centring.
  const double *column_shift = nullptr;
  // X += sum_k weights[k] left_k right_k' (left n x terms, right p x terms).
  int terms = 0;
  const double *left = nullptr;
  const double *right = nullptr;
  const double *weights = nullptr;
  // Gaps: the entries (gap_row[g], gap_col[g]), 0-based, hold gap_fill[g]
  // in place of the value gap_base[g] that the rest gives them.
  int gaps = 0;
  const int *gap_row = nullptr;
  const int *gap_col = nullptr;
  const double *gap_base = nullptr;
  const double *gap_fill = nullptr;
};

inline bool is_sparse(const DataMatrix &X) { return X.dense == nullptr; }

// out (p x count) = X' Y for the n x count Y.
void data_transpose_product(const DataMatrix &X, const double *Y, int count,
                            double *out);

// out (n x count) = X V for the p x count V; with `accumulate`, out += X V.
void data_matrix_product(const DataMatrix &X, const double *V, int count,
                         double *out, bool accumulate);

// X's value at (row, col) without its gaps: the stored entry (0 when none)
// minus the shift plus the low-rank terms. Binary search in the column.
double data_entry(const DataMatrix &X, int row, int col);

// data_facts() of X without its low-rank terms (the centred entries when
// it has a shift), from one pass over the stored entries: the n - nnz_j
// implicit entries of sparse column j are -shift_j (0 without a shift).
DataFacts data_matrix_facts(const DataMatrix &X);

// data_scale() of X (its stored entries and shift; NaN when one is not
// finite).
double data_matrix_scale(const DataMatrix &X);

}  // namespace norvale

#endif
