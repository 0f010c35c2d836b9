/*
 * Multiplies a matrix, or its transpose, by blocks of vectors without writing the matrix out in
 * full. It is held as a dense or compressed-column base, less a shift per column, plus weighted
 * rank-one terms and corrections at listed gaps. Both products form the base's part first and then
 * add the other parts to each output column, so that order matters. A single entry is read from
 * the base, shift and rank-one terms, while the facts and the scale come from the base and shift
 * alone.
 */
#include "data_matrix.h"

#include "products.h"

#include <algorithm>
#include <cmath>

namespace norvale {

namespace {

// out_j = S_j' y for each column j of the sparse S: one owner per output,
// so the result is the same on any number of threads.
void sparse_transpose_product(const DataMatrix &X, const double *y, double *out) {
  const std::size_t stored = std::size_t(X.col_start[X.p]);
  const int threads = stored >= kThreadedSize ? kernel_threads() : 1;
  (void)threads;
#pragma omp parallel for num_threads(threads) schedule(static, 64) if (threads > 1)
  for (int j = 0; j < X.p; ++j) {
    double sum = 0.0;
    for (int t = X.col_start[j]; t < X.col_start[j + 1]; ++t)
      sum += X.values[t] * y[X.row_index[t]];
    out[j] = sum;
  }
}

// out += S v, column by column (a column whose v_j is zero is not read).
void sparse_matrix_product(const DataMatrix &X, const double *v, double *out) {
  // Serial, since two columns may store the same row and threads split by column would then race
  // on out.
  for (int j = 0; j < X.p; ++j) {
    const double vj = v[j];
    if (vj == 0.0) continue;
    for (int t = X.col_start[j]; t < X.col_start[j + 1]; ++t)
      out[X.row_index[t]] += X.values[t] * vj;
  }
}

double dot(int len, const double *a, const double *b) {
  double sum = 0.0;
  for (int i = 0; i < len; ++i) sum += a[i] * b[i];
  return sum;
}

double total(int len, const double *a) {
  double sum = 0.0;
  for (int i = 0; i < len; ++i) sum += a[i];
  return sum;
}

// out (p) += the shift's and the low-rank terms' share of X'y.
void add_terms_transpose(const DataMatrix &X, const double *y, double *out) {
  if (X.column_shift) {
    // The shift takes the same amount from every row of a column, so its share of X'y is shift_j
    // times the sum of y, and one sum serves all columns.
    const double ones_y = total(X.n, y);
    for (int j = 0; j < X.p; ++j) out[j] -= X.column_shift[j] * ones_y;
  }
  for (int k = 0; k < X.terms; ++k) {
    const double *a = X.left + std::size_t(X.n) * k;
    const double *b = X.right + std::size_t(X.p) * k;
    // Taking the inner product first costs n + p operations per term, where forming the n x p term
    // would cost n times p.
    const double c = X.weights[k] * dot(X.n, a, y);
    for (int j = 0; j < X.p; ++j) out[j] += c * b[j];
  }
  // A gap swaps the base value for its fill, so only the difference is added: base 2, fill 5 and y
  // = 3 add 9.
  for (int g = 0; g < X.gaps; ++g)
    out[X.gap_col[g]] += (X.gap_fill[g] - X.gap_base[g]) * y[X.gap_row[g]];
}

// out (n) += the shift's and the low-rank terms' share of X v.
void add_terms(const DataMatrix &X, const double *v, double *out) {
  if (X.column_shift) {
    const double c = dot(X.p, X.column_shift, v);
    for (int i = 0; i < X.n; ++i) out[i] -= c;
  }
  for (int k = 0; k < X.terms; ++k) {
    const double *a = X.left + std::size_t(X.n) * k;
    const double *b = X.right + std::size_t(X.p) * k;
    const double c = X.weights[k] * dot(X.p, b, v);
    for (int i = 0; i < X.n; ++i) out[i] += c * a[i];
  }
  for (int g = 0; g < X.gaps; ++g)
    out[X.gap_row[g]] += (X.gap_fill[g] - X.gap_base[g]) * v[X.gap_col[g]];
}

bool has_terms(const DataMatrix &X) {
  return X.column_shift || X.terms > 0 || X.gaps > 0;
}

}  // namespace

void data_transpose_product(const DataMatrix &X, const double *Y, int count,
                            double *out) {
  // The dense product takes the whole block in one call and must come before the loop, whose terms
  // only add to out.
  if (!is_sparse(X)) transpose_product(X.dense, X.n, X.p, Y, count, out);
  for (int c = 0; c < count; ++c) {
    const double *y = Y + std::size_t(X.n) * c;
    double *o = out + std::size_t(X.p) * c;
    if (is_sparse(X)) sparse_transpose_product(X, y, o);
    if (has_terms(X)) add_terms_transpose(X, y, o);
  }
}

void data_matrix_product(const DataMatrix &X, const double *V, int count,
                         double *out, bool accumulate) {
  if (!is_sparse(X)) {
    matrix_product(X.dense, X.n, X.p, V, count, out, accumulate);
  } else if (!accumulate) {
    // The sparse product only adds to out, so out is cleared first unless the caller accumulates.
    std::fill(out, out + std::size_t(X.n) * count, 0.0);
  }
  for (int c = 0; c < count; ++c) {
    const double *v = V + std::size_t(X.p) * c;
    double *o = out + std::size_t(X.n) * c;
    if (is_sparse(X)) sparse_matrix_product(X, v, o);
    if (has_terms(X)) add_terms(X, v, o);
  }
}

double data_entry(const DataMatrix &X, int row, int col) {
  double value = 0.0;
  if (!is_sparse(X)) {
    value = X.dense[std::size_t(X.n) * col + row];
  } else {
    const int *first = X.row_index + X.col_start[col];
    const int *last = X.row_index + X.col_start[col + 1];
    // The binary search needs each column's row indices in ascending order; a row that is not
    // stored reads as zero.
    const int *at = std::lower_bound(first, last, row);
    if (at != last && *at == row) value = X.values[at - X.row_index];
  }
  if (X.column_shift) value -= X.column_shift[col];
  for (int k = 0; k < X.terms; ++k)
    value += X.weights[k] * X.left[std::size_t(X.n) * k + row] *
             X.right[std::size_t(X.p) * k + col];
  return value;
}

namespace {

// Calls visit(x, copies) for each distinct entry of X with its shift: a
// dense X's every entry once; a sparse X's every stored one once, and each
// column's implicit entries together, -shift_j repeated n - nnz_j times.
template <typename Visit>
void visit_shifted_entries(const DataMatrix &X, Visit visit) {
  if (!is_sparse(X)) {
    for (int j = 0; j < X.p; ++j) {
      const double shift = X.column_shift ? X.column_shift[j] : 0.0;
      const double *column = X.dense + std::size_t(X.n) * j;
      for (int i = 0; i < X.n; ++i) visit(column[i] - shift, 1.0);
    }
    return;
  }
  for (int j = 0; j < X.p; ++j) {
    const double shift = X.column_shift ? X.column_shift[j] : 0.0;
    const int first = X.col_start[j], last = X.col_start[j + 1];
    for (int t = first; t < last; ++t) visit(X.values[t] - shift, 1.0);
    // With n = 10, three stored entries and shift 2, this visits -2 with 7 copies. A full column
    // has no implicit entries, so -shift must not reach the extremes.
    if (last - first < X.n) visit(-shift, double(X.n - (last - first)));
  }
}

}  // namespace

DataFacts data_matrix_facts(const DataMatrix &X) {
  if (!is_sparse(X) && !X.column_shift)
    return data_facts(X.dense, std::size_t(X.n) * std::size_t(X.p));
  DataFacts f{true, HUGE_VAL, -HUGE_VAL, 0.0, 1.0, 0.0};
  bool any = false;
  // Extremes do not depend on how often a value occurs, so this pass ignores the copies.
  // Non-finite entries clear the flag and are otherwise left out.
  visit_shifted_entries(X, [&](double x, double) {
    if (!std::isfinite(x)) {
      f.finite = false;
      return;
    }
    any = true;
    f.smallest = std::min(f.smallest, x);
    f.largest_value = std::max(f.largest_value, x);
    f.largest = std::max(f.largest, std::fabs(x));
  });
  // Without a finite entry the extremes would still be the infinities they started from.
  if (!any) f.smallest = f.largest_value = 0.0;
  f.unit = scale_for_largest(f.largest);
  const double inv_unit = 1.0 / f.unit;
  // A second pass, because the unit is known only once the largest magnitude is. Squares are
  // summed in that unit: with unit 4, an entry 8 with 3 copies adds 3 * 2 * 2 = 12.
  visit_shifted_entries(X, [&](double x, double copies) {
    if (!std::isfinite(x)) return;
    const double scaled = x * inv_unit;
    f.squares += copies * scaled * scaled;
  });
  return f;
}

double data_matrix_scale(const DataMatrix &X) {
  if (!is_sparse(X) && !X.column_shift) return data_scale(X.dense, std::size_t(X.n) * std::size_t(X.p));
  const DataFacts facts = data_matrix_facts(X);
  // NaN tells the caller that some shifted entry is not finite.
  return facts.finite ? facts.unit : std::nan("");
}

}  // namespace norvale
