// The fixed-step solver of the penalised rank-one factorisation: the
// shrinkage solver steps by the constant 1/kStepConstant whatever the
// operator, the factor update and the alternating driver. The compiled
// interface (exported.h) is a layer over it; its arithmetic, BLAS calls
// included, is exactly that interface's.
#include "fixed_step_solver.h"

#include <cmath>
#include <cstddef>

#include "core/blas.h"
#include "core/vector_ops.h"

namespace norvale {

namespace {

using namespace blas;

double norm2(const double *x, int len) {
  return F77_CALL(dnrm2)(&len, x, &kStride);
}

// Scales x to unit length in the M-norm; prod is work space.
void normalise(const Operator &M, double *x, double *prod) {
  const int len = M.order;
  apply_operator(M, x, prod);
  const double t = F77_CALL(ddot)(&len, x, &kStride, prod, &kStride);
  const double scale = 1.0 / std::sqrt(t);
  F77_CALL(dscal)(&len, &scale, x, &kStride);
}

}  // namespace

// ---- shrinkage and the factor update ----------------------------------------

bool operator_is_diagonal(const Operator &M) {
  const int len = M.order;
  if (M.jc) {
    // The dense rule on the stored entries: diagonal exactly when the signed
    // diagonal sum equals the sum of all absolute values.
    double diagonal = 0.0, absolute = 0.0;
    for (int j = 0; j < len; ++j)
      for (int t = M.jc[j]; t < M.jc[j + 1]; ++t) {
        absolute += std::fabs(M.values[t]);
        if (M.ir[t] == j) diagonal += M.values[t];
      }
    return diagonal == absolute;
  }
  double trace = 0.0;
  for (int j = 0; j < len; ++j) trace += M.values[std::size_t(j) * (len + 1)];
  const int count = len * len;
  return trace == F77_CALL(dasum)(&count, M.values, &kStride);
}

double soft_threshold(double value, double amount, int nonneg) {
  // fmax drops a NaN operand, so a NaN difference shrinks to 0.
  const double m = std::fmax(std::fabs(value) - amount, 0.0);
  return (nonneg == 0 && value < 0.0) ? -m : m;
}

void shrinkage_solve(const double *y, const Operator &M, double *factor,
                     double *resid, double *prev, double lambda, int nonneg,
                     Stopping stop, long long *passes) {
  const int len = M.order;
  const double thr = lambda / kStepConstant;
  const double step = 1.0 / kStepConstant;
  // A tolerance of 1 or more (or NaN) would stop after any pass: none runs.
  if (!(1.0 > stop.threshold) || stop.max_it <= 0) return;
  int count = 0;
  for (;;) {
    // resid = y - x and prev = x. The compressed product cannot scale, so
    // the step goes into resid; dgemv scales the dense product itself.
    if (M.jc) {
      for (int j = 0; j < len; ++j) {
        prev[j] = factor[j];
        resid[j] = step * (y[j] - factor[j]);
      }
      add_matrix_vector(M.values, M.jc, M.ir, len, resid, factor);
    } else {
      for (int j = 0; j < len; ++j) {
        prev[j] = factor[j];
        resid[j] = y[j] - factor[j];
      }
      F77_CALL(dgemv)(kNoTranspose, &len, &len, &step, M.values, &len, resid,
                      &kStride, &kOne, factor, &kStride FCONE);
    }
    // Shrink, and turn prev into the change of the iterate.
    for (int j = 0; j < len; ++j) {
      factor[j] = soft_threshold(factor[j], thr, nonneg);
      prev[j] -= factor[j];
    }
    const double delta = norm2(prev, len) / norm2(factor, len);
    if (passes) ++*passes;
    // A NaN delta fails the test and stops.
    if (!(delta > stop.threshold)) break;
    if (++count >= stop.max_it) break;
  }
}

int update_factor(const double *y, const Operator &M, int *diagonal,
                  double *factor, double *prod, double *prev, double lambda,
                  int nonneg, Stopping stop, long long *passes) {
  const int len = M.order;
  if (len <= 0) return 0;
  if (abs_sum(y, len) == 0.0) {
    clear(factor, std::size_t(len));
    return 0;
  }
  if (lambda == 0.0) {
    copy(y, factor, std::size_t(len));
    normalise(M, factor, prod);
    return 0;
  }
  if (*diagonal == kDiagonalUnknown)
    *diagonal = operator_is_diagonal(M) ? kDiagonal : kNotDiagonal;
  if (*diagonal == kDiagonal) {
    for (int j = 0; j < len; ++j)
      factor[j] = soft_threshold(y[j], lambda / diagonal_element(M, j), nonneg);
    if (abs_sum(factor, len) == 0.0) return 0;
  } else {
    apply_operator(M, y, prod);
    if (norm2(prod, len) == 0.0) {
      clear(factor, std::size_t(len));
      return 1;
    }
    shrinkage_solve(y, M, factor, prod, prev, lambda, nonneg, stop, passes);
    if (norm2(factor, len) == 0.0) return 0;
  }
  normalise(M, factor, prod);
  return 0;
}

// ---- the alternating driver -------------------------------------------------

std::size_t fixed_step_work_doubles(int n, int p) {
  return 2 * std::size_t(n) * std::size_t(p) + 4 * std::size_t(n) +
         4 * std::size_t(p);
}

FixedStepWork fixed_step_work(double *u, double *v, double *block, int n, int p) {
  const std::size_t np = std::size_t(n) * std::size_t(p);
  double *next = block;
  FixedStepWork w;
  w.u = u;
  w.v = v;
  w.xr = take(&next, np);
  w.xtq = take(&next, np);
  w.u_prev = take(&next, n);
  w.v_prev = take(&next, p);
  w.u_prod = take(&next, n);
  w.v_prod = take(&next, p);
  w.u_target = take(&next, n);
  w.v_target = take(&next, p);
  w.u_diff = take(&next, n);
  w.v_diff = take(&next, p);
  return w;
}

namespace {

// out = X R, clearing first when R is compressed-column (the kernel adds).
void form_xr(const double *X, const Operator &R, int n, int p, double *out) {
  if (R.jc) {
    clear(out, std::size_t(n) * std::size_t(p));
    add_x_times(R.values, R.jc, R.ir, X, n, p, out);
  } else {
    F77_CALL(dgemm)(kNoTranspose, kNoTranspose, &n, &p, &p, &kOne, X, &n,
                    R.values, &p, &kZero, out, &n FCONE FCONE);
  }
}

// out = X'Q (p x n), clearing first when Q is compressed-column.
void form_xtq(const double *X, const Operator &Q, int n, int p, double *out) {
  if (Q.jc) {
    clear(out, std::size_t(n) * std::size_t(p));
    add_xt_times(Q.values, Q.jc, Q.ir, X, n, p, out);
  } else {
    F77_CALL(dgemm)(kTranspose, kNoTranspose, &p, &n, &n, &kOne, X, &n,
                    Q.values, &n, &kZero, out, &p FCONE FCONE);
  }
}

// One half-step: target = product * other (rows x cols), then the update
// of the factor against it in the operator's norm.
void half_step(const double *product, int rows, int cols, const double *other,
               double *target, const Operator &M, int *diagonal,
               double *factor, double *prod, double *prev, double lambda,
               int nonneg, Stopping stop, long long *passes) {
  F77_CALL(dgemv)(kNoTranspose, &rows, &cols, &kOne, product, &rows, other,
                  &kStride, &kZero, target, &kStride FCONE);
  update_factor(target, M, diagonal, factor, prod, prev, lambda, nonneg, stop,
                passes);
}

}  // namespace

double solve_fixed_step(const FixedStepProblem &pb, FixedStepWork &w,
                         FixedStepStats *stats, StopRequest stop_requested) {
  const int n = pb.n, p = pb.p;
  const Stopping stop{pb.threshold, pb.max_it};
  // Two buffers keep both products for the whole run; one shared buffer
  // holds each product only during its half-step.
  const bool keep_products = w.xtq != w.xr;
  int q_diagonal = kDiagonalUnknown, r_diagonal = kDiagonalUnknown;
  bool xr_ready = false, xtq_ready = false;
  long long passes = 0;

  int iterations = 0;
  double change = 1.0;
  bool interrupted = false;
  // An unordered comparison (a NaN on either side) leaves the loop.
  while (change > pb.threshold) {
    ++iterations;
    copy(w.u, w.u_diff, std::size_t(n));
    copy(w.v, w.v_diff, std::size_t(p));

    if (!xr_ready) form_xr(pb.X, pb.R, n, p, w.xr);
    xr_ready = keep_products;
    half_step(w.xr, n, p, w.v, w.u_target, pb.Q, &q_diagonal, w.u, w.u_prod,
              w.u_prev, pb.lambda_u, pb.nonneg_u, stop, &passes);

    if (!xtq_ready) form_xtq(pb.X, pb.Q, n, p, w.xtq);
    xtq_ready = keep_products;
    half_step(w.xtq, p, n, w.u, w.v_target, pb.R, &r_diagonal, w.v, w.v_prod,
              w.v_prev, pb.lambda_v, pb.nonneg_v, stop, &passes);

    F77_CALL(daxpy)(&n, &kMinusOne, w.u, &kStride, w.u_diff, &kStride);
    F77_CALL(daxpy)(&p, &kMinusOne, w.v, &kStride, w.v_diff, &kStride);
    change = norm2(w.u_diff, n) + norm2(w.v_diff, p);

    // The limit is tested after the iteration, so at least one runs.
    if (iterations >= pb.max_it) break;
    if (stop_requested && stop_requested()) {
      interrupted = true;
      break;
    }
  }

  // d = u'Q (X R) v, with the product formed as a whole first, so that d is
  // rounded the same way whether or not the loop kept X R.
  if (!xr_ready || pb.X_final != pb.X) form_xr(pb.X_final, pb.R, n, p, w.xr);
  F77_CALL(dgemv)(kNoTranspose, &n, &p, &kOne, w.xr, &n, w.v, &kStride, &kZero,
                  w.u_prod, &kStride FCONE);
  apply_operator(pb.Q, w.u_prod, w.u_prev);
  const double d = F77_CALL(ddot)(&n, w.u, &kStride, w.u_prev, &kStride);
  if (stats) {
    stats->iterations = iterations;
    stats->change = change;
    stats->shrinkage_passes = passes;
    stats->interrupted = interrupted;
  }
  return d;
}

}  // namespace norvale
