// The compiled interface over the fixed-step solver: each routine turns its
// flags and the module variables into the solver's operator and stopping
// settings, and calls it.
#include "exported.h"

#include "core/blas.h"
#include "fixed_step_solver.h"

namespace norvale_state {
// Adapts C-named entry points to the solver and the compressed-column kernels. Operator values
// arrive as arguments, but their index patterns and the stopping settings come from module
// variables, so record_call or the caller must set those before ista, solveuv or gpmf runs. The
// four kernel wrappers and soft_threshold use no module variable. Since this state is shared by
// the whole process, two calls with different settings must not overlap.
const int stride = norvale::blas::kStride;
const double one = norvale::blas::kOne;
const double neg_one = norvale::blas::kMinusOne;
const double zero = norvale::blas::kZero;
const char *const chn = norvale::blas::kNoTranspose;
const char *const cht = norvale::blas::kTranspose;
const double L = norvale::kStepConstant;
// With these initial settings ista runs no pass, while gpmf still runs one iteration, because the
// driver tests its limit only after an iteration.
double threshold = 0.0;
int max_it = 0;
// Borrowed pointers: nothing here copies or frees the index arrays, so they must outlive each call
// that reads them.
const int *jcQ = nullptr;
const int *irQ = nullptr;
const int *jcR = nullptr;
const int *irR = nullptr;
int k = 0;
int option = 0;
int inside = 0;
int i = 0;
int row = 0;
int column = 0;
int begin = 0;
int end = 0;
int r = 0;
int c = 0;
int rlen = 0;
int *ipiv = nullptr;
double *work = nullptr;
}  // namespace norvale_state

namespace st = norvale_state;

namespace {

// The operator that the update of u (Q) or v (R) reads: compressed with the
// recorded pattern when that operator's own flag is set, dense otherwise.
norvale::Operator operator_form(const double *op, int len, int is_u,
                                int sparse_q, int sparse_r) {
  // The pattern must be recorded before its flag is set: a null jc means dense to the solver,
  // which would then read len * len values.
  if (is_u && sparse_q) return {op, st::jcQ, st::irQ, len};
  if (!is_u && sparse_r) return {op, st::jcR, st::irR, len};
  return {op, nullptr, nullptr, len};
}

norvale::Stopping recorded_stopping() { return {st::threshold, st::max_it}; }

}  // namespace

namespace norvale_interface {

void record_call(double threshold, int max_it, const norvale::Operator &Q,
                 const norvale::Operator &R) {
  st::threshold = threshold;
  st::max_it = max_it;
  // A pair left from an earlier call does no harm while its flag is 0, as operator_form then
  // ignores it.
  if (Q.jc) {
    st::jcQ = Q.jc;
    st::irQ = Q.ir;
  }
  if (R.jc) {
    st::jcR = R.jc;
    st::irR = R.ir;
  }
  st::k = 1;
  st::i = Q.order > R.order ? Q.order : R.order;
}

}  // namespace norvale_interface

void sparseMV(int, int, int, int, const double *vec, const double *values,
              double *out, int, int, int ncol, const int *jc, const int *ir) {
  // The kernel adds to out, so a caller wanting the plain product clears it first; the same holds
  // for the three wrappers below.
  norvale::add_matrix_vector(values, jc, ir, ncol, vec, out);
}

void sparseRMM(int, int, int, int, double *out, const double *values,
               const double *X, int, int, int, int n, int p, const int *jc,
               const int *ir) {
  norvale::add_x_times(values, jc, ir, X, n, p, out);
}

void sparseQMM(int, int, int, int, double *out, const double *values,
               const double *X, int, int, int, int n, int p, const int *jc,
               const int *ir) {
  // Here out is p x n, unlike the n x p result of sparseRMM and sparseQX.
  norvale::add_xt_times(values, jc, ir, X, n, p, out);
}

void sparseQX(int, int, int, int, double *out, const double *values,
              const double *X, int, int, int, int n, int p, const int *jc,
              const int *ir) {
  norvale::add_times_x(values, jc, ir, X, n, p, out);
}

double soft_threshold(double value, double amount, int nonneg) {
  return norvale::soft_threshold(value, amount, nonneg);
}

void ista(const double *y, const double *op, double *factor, double *resid,
          double *prev, double lambda, int len, int nonneg, int is_u,
          int sparse_q, int sparse_r) {
  long long passes = 0;
  // The iteration starts from the incoming factor, which must therefore be initialised. Each pass
  // shrinks by lambda / 1.1, so lambda = 0.55 takes 0.5 off each magnitude.
  norvale::shrinkage_solve(y, operator_form(op, len, is_u, sparse_q, sparse_r),
                           factor, resid, prev, lambda, nonneg,
                           recorded_stopping(), &passes);
  // The loop counter i ends at len after a pass.
  if (passes > 0) st::i = len;
}

int solveuv(double *, const double *y, const double *op, double *factor,
            double *prod, double *prev, double *, double lambda, int len,
            int nonneg, int, int is_u, int sparse_q, int sparse_r) {
  // Stays 0 when update_factor finishes without a shrinkage pass, as for a zero y, a zero lambda
  // or a diagonal operator.
  st::i = 0;
  // Local to the call, so a result cached for one operator can't be applied to the next.
  int diagonal = norvale::kDiagonalUnknown;
  long long passes = 0;
  const int code = norvale::update_factor(
      y, operator_form(op, len, is_u, sparse_q, sparse_r), &diagonal, factor,
      prod, prev, lambda, nonneg, recorded_stopping(), &passes);
  if (passes > 0) st::i = len;
  return code;
}

void gpmf(double *, double *u, double *v, double *d, const double *X_scale,
          const double *Q, const double *R, const double *X_iter,
          double *product, double *u_prev, double *v_prev, double *u_prod,
          double *v_prod, double *u_target, double *v_target, int n, int p,
          double lambda_u, double lambda_v, int sparse_q, int sparse_r,
          int nonneg_u, int nonneg_v, double *u_diff, double *v_diff,
          double *) {
  // The struct has no default values, so each field needs an assignment here.
  norvale::FixedStepProblem problem;
  // X_iter drives the iterations; X_scale enters only the final d.
  problem.X = X_iter;
  problem.X_final = X_scale;
  problem.Q = operator_form(Q, n, 1, sparse_q, sparse_r);
  problem.R = operator_form(R, p, 0, sparse_q, sparse_r);
  problem.n = n;
  problem.p = p;
  problem.lambda_u = lambda_u;
  problem.lambda_v = lambda_v;
  problem.nonneg_u = nonneg_u;
  problem.nonneg_v = nonneg_v;
  problem.threshold = st::threshold;
  problem.max_it = st::max_it;
  // The caller gives one product buffer: the driver shares it between X R
  // and X'Q.
  norvale::FixedStepWork w;
  w.u = u;
  w.v = v;
  // Equal pointers are what tell the driver to rebuild each product. Both shapes fit: for n = 4
  // and p = 3 either takes 12 doubles.
  w.xr = product;
  w.xtq = product;
  w.u_prev = u_prev;
  w.v_prev = v_prev;
  w.u_prod = u_prod;
  w.v_prod = v_prod;
  w.u_target = u_target;
  w.v_target = v_target;
  w.u_diff = u_diff;
  w.v_diff = v_diff;
  // u and v must hold starting factors on entry. A threshold of 1 or more skips the loop, and d is
  // then computed from them unchanged.
  d[0] = norvale::solve_fixed_step(problem, w, nullptr);
}
