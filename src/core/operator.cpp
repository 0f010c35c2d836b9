// Compressed-column kernels and products with an operator. Dense algebra
// goes through the BLAS that R uses.
#include "operator.h"

#include "blas.h"
#include "vector_ops.h"

namespace norvale {

namespace {

using namespace blas;

// out[i] += x[i] * value for i < count, on arrays that do not overlap.
// Unrolled by four so that R's default -O2 turns the body into vector
// instructions; each element is computed exactly as in the plain loop.
void add_scaled(double *__restrict out, const double *__restrict x,
                double value, int count) {
  int i = 0;
  for (; i < count - 3; i += 4) {
    out[i] += x[i] * value;
    out[i + 1] += x[i + 1] * value;
    out[i + 2] += x[i + 2] * value;
    out[i + 3] += x[i + 3] * value;
  }
  for (; i < count; ++i) out[i] += x[i] * value;
}

// Rows of X'A that add_xt_times fills per sweep over A: the strided reads
// of X for one block stay in cache from one column of A to the next.
const int kTransposeBlock = 256;

}  // namespace

// ---- compressed-column kernels ----------------------------------------------
// Every element of `out` receives its additions in storage order, whatever
// order the elements themselves are visited in, so a blocked or unrolled
// loop gives the bits of the plain one.

void add_matrix_vector(const double *values, const int *jc, const int *ir,
                       int ncol, const double *vec, double *out) {
  for (int j = 0; j < ncol; ++j)
    for (int t = jc[j]; t < jc[j + 1]; ++t) out[ir[t]] += vec[j] * values[t];
}

void add_x_times(const double *values, const int *jc, const int *ir,
                 const double *X, int n, int p, double *out) {
  for (int j = 0; j < p; ++j) {
    double *out_col = out + std::size_t(n) * j;
    for (int t = jc[j]; t < jc[j + 1]; ++t)
      add_scaled(out_col, X + std::size_t(n) * ir[t], values[t], n);
  }
}

void add_xt_times(const double *values, const int *jc, const int *ir,
                  const double *X, int n, int p, double *out) {
  // `last` never passes p, so the block bounds cannot overflow.
  for (int first = 0, last = 0; first < p; first = last) {
    last = p - first < kTransposeBlock ? p : first + kTransposeBlock;
    for (int j = 0; j < n; ++j) {
      double *out_col = out + std::size_t(p) * j;
      for (int t = jc[j]; t < jc[j + 1]; ++t) {
        const double *x_row = X + ir[t];
        const double value = values[t];
        for (int i = first; i < last; ++i)
          out_col[i] += x_row[std::size_t(n) * i] * value;
      }
    }
  }
}

void add_times_x(const double *values, const int *jc, const int *ir,
                 const double *X, int n, int p, double *out) {
  for (int j = 0; j < n; ++j) {
    for (int t = jc[j]; t < jc[j + 1]; ++t) {
      const int row = ir[t];
      const double value = values[t];
      for (int i = 0; i < p; ++i)
        out[row + std::size_t(n) * i] += X[j + std::size_t(n) * i] * value;
    }
  }
}

// ---- operators --------------------------------------------------------------

void apply_operator(const Operator &M, const double *x, double *out) {
  const int len = M.order;
  if (M.implicit) {
    apply_smoother(*M.implicit, x, out);
  } else if (M.jc) {
    clear(out, std::size_t(len));
    add_matrix_vector(M.values, M.jc, M.ir, len, x, out);
  } else {
    F77_CALL(dgemv)(kNoTranspose, &len, &len, &kOne, M.values, &len, x,
                    &kStride, &kZero, out, &kStride FCONE);
  }
}

void apply_operator_columns(const Operator &M, const double *x, int columns,
                            double *out) {
  const int len = M.order;
  if (M.jc || M.implicit) {
    for (int c = 0; c < columns; ++c)
      apply_operator(M, x + std::size_t(c) * len, out + std::size_t(c) * len);
  } else {
    // One pass over a dense operator for all the columns.
    F77_CALL(dgemm)(kNoTranspose, kNoTranspose, &len, &columns, &len, &kOne,
                    M.values, &len, x, &len, &kZero, out, &len FCONE FCONE);
  }
}

double diagonal_element(const Operator &M, int i) {
  if (M.implicit) return smoother_diagonal_element(*M.implicit, i);
  if (!M.jc) return M.values[std::size_t(i) * (M.order + 1)];
  double sum = 0.0;
  for (int t = M.jc[i]; t < M.jc[i + 1]; ++t)
    if (M.ir[t] == i) sum += M.values[t];
  return sum;
}

}  // namespace norvale
