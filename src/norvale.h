// Norvale's compiled core: the penalised rank-one factorisation, its
// compressed-column kernels and the neighbourhood-operator builders.
//
// Everything here is free of R types so that the core can be tested and
// benchmarked natively; the host entry points live in host.cpp.
#ifndef NORVALE_H
#define NORVALE_H

#include <cstddef>
#include <cstdint>

// Module variables of the factorisation. They keep their C names in the
// library's symbol table; the namespace keeps the short names (i, k, end)
// away from other code.
namespace norvale_state {
extern "C" {
// Constants handed to the BLAS by address.
extern const int stride;
extern const double one;
extern const double neg_one;
extern const double zero;
extern const char *const chn;
extern const char *const cht;
// Step constant of the shrinkage solver.
extern const double L;
// Settings of the current call, written by the factorisation entry.
extern double threshold;
extern int max_it;
extern const int *jcQ;
extern const int *irQ;
extern const int *jcR;
extern const int *irR;
extern int k;
// Never set: passed where a routine ignores the value.
extern int option;
extern int inside;
// Working variables; their values carry nothing between routines.
extern int i;
extern int row;
extern int column;
extern int begin;
extern int end;
extern int r;
extern int c;
// Without readers.
extern int rlen;
extern int *ipiv;
extern double *work;
}
}  // namespace norvale_state

// Exported routines of the factorisation (C linkage, names as exported).
extern "C" {
void sparseMV(int, int, int, int, const double *vec, const double *values,
              double *out, int, int, int ncol, const int *jc, const int *ir);
void sparseRMM(int, int, int, int, double *out, const double *values,
               const double *X, int, int, int, int n, int p, const int *jc,
               const int *ir);
void sparseQMM(int, int, int, int, double *out, const double *values,
               const double *X, int, int, int, int n, int p, const int *jc,
               const int *ir);
void sparseQX(int, int, int, int, double *out, const double *values,
              const double *X, int, int, int, int n, int p, const int *jc,
              const int *ir);

double soft_threshold(double value, double amount, int nonneg);
void ista(const double *y, const double *op, double *factor, double *resid,
          double *prev, double lambda, int len, int nonneg, int is_u,
          int sparse_q, int sparse_r);
int solveuv(double *scratch, const double *y, const double *op,
            double *factor, double *prod, double *prev, double *ones,
            double lambda, int len, int nonneg, int opt, int is_u,
            int sparse_q, int sparse_r);
void gpmf(double *scratch, double *u, double *v, double *d,
          const double *X_scale, const double *Q, const double *R,
          const double *X_iter, double *product, double *u_prev,
          double *v_prev, double *u_prod, double *v_prod, double *u_target,
          double *v_target, int n, int p, double lambda_u, double lambda_v,
          int sparse_q, int sparse_r, int nonneg_u, int nonneg_v,
          double *u_diff, double *v_diff, double *ones);
}

namespace norvale {

// A square operator as the factor update reads it: dense (jc == nullptr,
// order x order column-major) or compressed-column.
struct Operator {
  const double *values;
  const int *jc;
  const int *ir;
  int order;
};

// Diagonal-test results, computed at most once per operator and call.
enum DiagonalKnown { kDiagonalUnknown = -1, kNotDiagonal = 0, kDiagonal = 1 };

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

// Caller-owned arrays of one driver run. With cached products, xr (n x p)
// and xtq (p x n) are distinct and each is formed once; otherwise xtq ==
// xr is one buffer that is formed anew in every half-step.
struct FactorWork {
  double *u, *v;  // in: starting factors; out: final factors
  double *xr, *xtq;
  double *u_prev, *v_prev, *u_prod, *v_prod;
  double *u_target, *v_target, *u_diff, *v_diff;
};

// Runs the alternating driver and returns d = u'Q X R v.
double run_factorisation(const FactorProblem &problem, FactorWork &work,
                         bool cache_products, DriverStats *stats,
                         StopRequest stop_requested = nullptr);

// out = M x, overwriting out (x and out must not overlap).
void apply_operator(const Operator &M, const double *x, double *out);

bool operator_is_diagonal(const Operator &M);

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

}  // namespace norvale

#endif
