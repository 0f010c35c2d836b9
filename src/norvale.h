// Norvale's compiled core: the penalised rank-one factorisation, its
// compressed-column kernels and the neighbourhood-operator builders.
//
// Plain functions over caller-owned arrays, free of R types, so that the
// core is tested and benchmarked natively. The routines and variables that
// the package exports under their C names are a layer over this core
// (interface.h); the entry points that R calls are the host layer (host.h).
#ifndef NORVALE_H
#define NORVALE_H

#include <cstddef>
#include <cstdint>

namespace norvale {

// Arguments for the BLAS, which takes every one by address.
namespace blas {
const int kStride = 1;
const double kOne = 1.0;
const double kMinusOne = -1.0;
const double kZero = 0.0;
const char *const kNoTranspose = "N";
const char *const kTranspose = "T";
}  // namespace blas

// The shrinkage solver steps by 1/kStepConstant. It does not depend on the
// operator, so it suits operators whose largest eigenvalue is at most this.
const double kStepConstant = 1.1;

// Largest order n whose n * n entries an int can count: a dense operator or
// distance matrix beyond it has to come in compressed-column form.
const int kMaxDenseOrder = 46340;

// A square operator as the factor update reads it: dense (jc == nullptr,
// order x order column-major) or compressed-column.
struct Operator {
  const double *values;
  const int *jc;
  const int *ir;
  int order;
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

// ---- the factor update ------------------------------------------------------

// out = M x, overwriting out (x and out must not overlap).
void apply_operator(const Operator &M, const double *x, double *out);
// M times the `columns` columns of x (order x columns, column-major).
void apply_operator_columns(const Operator &M, const double *x, int columns,
                            double *out);

// The sum of term(i) for i < count in four interleaved partial sums,
// ((s0 + s1) + (s2 + s3)), so that the additions do not wait on each other.
template <typename Term>
double four_way_sum(int count, Term term) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    s0 += term(i);
    s1 += term(i + 1);
    s2 += term(i + 2);
    s3 += term(i + 3);
  }
  for (; i < count; ++i) s0 += term(i);
  return (s0 + s1) + (s2 + s3);
}

// a'b by four_way_sum.
double split_dot(const double *a, const double *b, int len);

bool operator_is_diagonal(const Operator &M);

// The element the operator represents at (i, i); for a compressed column,
// the sum of what it stores there.
double diagonal_element(const Operator &M, int i);

// Diagonal-test results, computed at most once per operator and run.
enum DiagonalKnown { kDiagonalUnknown = -1, kNotDiagonal = 0, kDiagonal = 1 };

// Both loops of the factorisation continue while their change exceeds
// `threshold`, for at most `max_it` passes.
struct Stopping {
  double threshold;
  int max_it;
};

// m = max(|value| - amount, 0), negated when value < 0 and nonneg is 0.
// A NaN difference shrinks to 0.
double soft_threshold(double value, double amount, int nonneg);

// Iterative shrinkage-thresholding for min ½ (y - x)'M(y - x) + lambda |x|_1,
// from x = factor, with steps of 1/kStepConstant. resid and prev are work
// arrays of M.order; *passes (when given) counts the passes run.
void shrinkage_solve(const double *y, const Operator &M, double *factor,
                     double *resid, double *prev, double lambda, int nonneg,
                     Stopping stop, long long *passes);

// Replaces factor by the penalised fit to y in the M-norm, scaled to unit
// M-length: zero for zero y, y itself without penalty, closed-form shrinkage
// when M is diagonal, shrinkage_solve otherwise. *diagonal caches the
// diagonal test between calls on one operator. prod and prev are work
// arrays of M.order. Returns 1 when a non-diagonal M annihilates y, else 0.
int update_factor(const double *y, const Operator &M, int *diagonal,
                  double *factor, double *prod, double *prev, double lambda,
                  int nonneg, Stopping stop, long long *passes);

// ---- the alternating driver -------------------------------------------------

// What one run of the alternating driver did.
struct DriverStats {
  int iterations = 0;
  double change = 0.0;
  long long shrinkage_passes = 0;
  bool interrupted = false;
};

// Asked between iterations; returning true stops the driver at once
// (the factors then hold the last complete iteration).
using StopRequest = bool (*)();

// One factorisation problem. X (n x p, column-major) enters every product
// of the loop and X_final the final scale d; the operators carry their own
// pattern.
struct FactorProblem {
  const double *X;
  const double *X_final;
  Operator Q;
  Operator R;
  int n;
  int p;
  double lambda_u;
  double lambda_v;
  int nonneg_u;
  int nonneg_v;
  double threshold;
  int max_it;
};

// Caller-owned arrays of one driver run. With two product buffers, xr
// (n x p) and xtq (p x n) are each formed once per run; a caller short of
// memory may pass one buffer as both (xtq == xr), and the driver then forms
// each product anew in its half-step, with the same results.
struct FactorWork {
  double *u, *v;  // in: starting factors; out: final factors
  double *xr, *xtq;
  double *u_prev, *v_prev, *u_prod, *v_prod;
  double *u_target, *v_target, *u_diff, *v_diff;
};

// Doubles that factor_work lays out for (n, p): two product buffers and the
// vectors, u and v excepted.
std::size_t factor_work_doubles(int n, int p);

// The FactorWork of (n, p) over the caller's u, v and a block of
// factor_work_doubles(n, p) doubles.
FactorWork factor_work(double *u, double *v, double *block, int n, int p);

// Runs the alternating driver and returns d = u'Q X R v.
double run_factorisation(const FactorProblem &problem, FactorWork &work,
                         DriverStats *stats,
                         StopRequest stop_requested = nullptr);

// trace(A B) for A p x n and B n x p, both column-major: with A = X'Q and
// B = X R it is the squared Q,R-norm of X.
double product_trace(const double *A, const double *B, int n, int p);

// Neighbourhood operators. Triplets are written through three arrays.
struct TripletArrays {
  double *row;
  double *col;
  double *val;
};

// Most entries a result can hold: R indexes them with host integers.
const std::int64_t kMaxEntries = 2147483647;

// Entries of the grid operator with these extents of at least 1 (1 for
// absent ones); any count above kMaxEntries comes back as kMaxEntries + 1,
// so that overlarge grids can be told apart.
std::int64_t grid_entry_count(int nx, int ny, int nz);
// Fills the grid operator of extents of at least 1; `dimensions` (1-3)
// selects the weights.
void fill_grid_operator(int dimensions, int nx, int ny, int nz,
                        TripletArrays out);

std::int64_t dense_distance_count(const double *dist, int n, int cutoff);
void fill_dense_distance(const double *dist, int n, int cutoff,
                         TripletArrays out);
std::int64_t sparse_distance_count(const double *values, const int *start,
                                   int n, int cutoff);
void fill_sparse_distance(const double *values, const int *rows,
                          const int *start, int n, int cutoff,
                          TripletArrays out);

// The upper triangle (row <= column) of `count` triplets whose 0-based
// indices are whole numbers below `order`, as compressed columns: rows
// ascending within each column, repeated pairs summed. `col_start` has
// order + 1 elements, `rows` and `values` room for every upper triplet;
// the workspace is `counts` (order + 1) and the staging arrays (room for
// every upper triplet). Returns the number of entries kept.
struct UpperWork {
  std::int64_t *counts;
  int *stage_row;
  int *stage_col;
  double *stage_val;
};
std::int64_t upper_triangle_columns(const TripletArrays &in, std::int64_t count,
                                    int order, UpperWork work, int *col_start,
                                    int *rows, double *values);
// The number of triplets with row <= column.
std::int64_t upper_triplet_count(const TripletArrays &in, std::int64_t count);

}  // namespace norvale

#endif
