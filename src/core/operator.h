// A square operator, dense or compressed-column, and the products with it
// that the whole library is built on. Plain functions over caller-owned
// arrays, free of R types, so that the core is tested and benchmarked
// natively.
#ifndef NORVALE_CORE_OPERATOR_H
#define NORVALE_CORE_OPERATOR_H

#include <cstddef>

#include "implicit_smoother.h"

namespace norvale {

// Largest order n whose n * n entries an int can count: a dense operator or
// distance matrix beyond it has to come in compressed-column form.
const int kMaxDenseOrder = 46340;

// A square operator: dense (jc == nullptr, order x order column-major),
// compressed-column, or implicit (`implicit` set, values and jc nullptr): a
// smoother whose products are solves, and whose entries are not stored.
struct Operator {
  const double *values;
  const int *jc;
  const int *ir;
  int order;
  ImplicitSmoother *implicit = nullptr;
};

// ---- compressed-column kernels ----------------------------------------------
// A compressed-column matrix A: column j stores values[t] at rows ir[t] for t
// in [jc[j], jc[j + 1]). Each kernel adds its product into `out` and never
// clears it; every stored entry counts once, in storage order.

// out (rows of A) += A vec, for A of ncol columns.
void add_matrix_vector(const double *values, const int *jc, const int *ir,
                       int ncol, const double *vec, double *out);
// out (n x p) += X A, for X n x p and A p x p.
void add_x_times(const double *values, const int *jc, const int *ir,
                 const double *X, int n, int p, double *out);
// out (p x n) += X' A, for X n x p and A n x n.
void add_xt_times(const double *values, const int *jc, const int *ir,
                  const double *X, int n, int p, double *out);
// out (n x p) += A X, for X n x p and A n x n.
void add_times_x(const double *values, const int *jc, const int *ir,
                 const double *X, int n, int p, double *out);

// ---- products with an operator ----------------------------------------------

// out = M x, overwriting out (x and out must not overlap).
void apply_operator(const Operator &M, const double *x, double *out);
// M times the `columns` columns of x (order x columns, column-major).
void apply_operator_columns(const Operator &M, const double *x, int columns,
                            double *out);

// The element the operator represents at (i, i); for a compressed column,
// the sum of what it stores there; for an implicit one, a solve.
double diagonal_element(const Operator &M, int i);

// Work units (roughly flops) of one product with the operator.
inline double product_cost(const Operator &M) {
  if (M.implicit) return M.implicit->solve_work;
  return M.jc ? double(M.jc[M.order]) + M.order
              : double(M.order) * double(M.order);
}

}  // namespace norvale

#endif
