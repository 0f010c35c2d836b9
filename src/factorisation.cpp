// The penalised rank-one factorisation: solver state, compressed-column
// kernels, the shrinkage solver, the factor update and the alternating
// driver. Dense algebra goes through the BLAS that R uses.
#include <R_ext/BLAS.h>

#include <cmath>
#include <cstddef>
#include <cstring>

#include "norvale.h"

namespace norvale_state {
const int stride = 1;
const double one = 1.0;
const double neg_one = -1.0;
const double zero = 0.0;
const char *const chn = "N";
const char *const cht = "T";
const double L = 1.1;
double threshold = 0.0;
int max_it = 0;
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

// ---- compressed-column kernels ----------------------------------------------
// Each adds its product into `out` and never clears it. Every element of
// `out` receives its additions in storage order, whatever order the
// elements themselves are visited in.

namespace {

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

// Rows of X'A that sparseQMM fills per sweep over A: the strided reads of
// X for one block stay in cache from one column of A to the next.
const int kTransposeBlock = 256;

}  // namespace

void sparseMV(int, int, int, int, const double *vec, const double *values,
              double *out, int, int, int ncol, const int *jc, const int *ir) {
  for (int j = 0; j < ncol; ++j)
    for (int t = jc[j]; t < jc[j + 1]; ++t) out[ir[t]] += vec[j] * values[t];
}

void sparseRMM(int, int, int, int, double *out, const double *values,
               const double *X, int, int, int, int n, int p, const int *jc,
               const int *ir) {
  for (int j = 0; j < p; ++j) {
    double *out_col = out + std::size_t(n) * j;
    for (int t = jc[j]; t < jc[j + 1]; ++t)
      add_scaled(out_col, X + std::size_t(n) * ir[t], values[t], n);
  }
}

void sparseQMM(int, int, int, int, double *out, const double *values,
               const double *X, int, int, int, int n, int p, const int *jc,
               const int *ir) {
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

void sparseQX(int, int, int, int, double *out, const double *values,
              const double *X, int, int, int, int n, int p, const int *jc,
              const int *ir) {
  for (int j = 0; j < n; ++j) {
    for (int t = jc[j]; t < jc[j + 1]; ++t) {
      const int row = ir[t];
      const double value = values[t];
      for (int i = 0; i < p; ++i)
        out[row + std::size_t(n) * i] += X[j + std::size_t(n) * i] * value;
    }
  }
}

// ---- small helpers over plain arrays --------------------------------------

namespace {

void clear(double *x, std::size_t length) {
  if (length) std::memset(x, 0, length * sizeof(double));
}

void copy(const double *from, double *to, std::size_t length) {
  if (length) std::memcpy(to, from, length * sizeof(double));
}

// The form in which the update of u (Q) or v (R) reads its operator.
norvale::Operator operator_form(const double *op, int len, int is_u,
                                int sparse_q, int sparse_r) {
  if (is_u && sparse_q) return {op, st::jcQ, st::irQ, len};
  if (!is_u && sparse_r) return {op, st::jcR, st::irR, len};
  return {op, nullptr, nullptr, len};
}

struct Stopping {
  double threshold;
  int max_it;
};

// The diagonal element that the operator represents at (i, i); for a
// compressed column, the sum of what it stores there.
double diagonal_element(const norvale::Operator &M, int i) {
  if (!M.jc) return M.values[std::size_t(i) * (M.order + 1)];
  double sum = 0.0;
  for (int t = M.jc[i]; t < M.jc[i + 1]; ++t)
    if (M.ir[t] == i) sum += M.values[t];
  return sum;
}

double abs_sum(const double *x, int len) {
  double s = 0.0;
  for (int j = 0; j < len; ++j) s += std::fabs(x[j]);
  return s;
}

double norm2(const double *x, int len) {
  return F77_CALL(dnrm2)(&len, x, &st::stride);
}

// Scales x to unit length in the M-norm; prod is work space.
void normalise(const norvale::Operator &M, double *x, double *prod) {
  const int len = M.order;
  norvale::apply_operator(M, x, prod);
  const double t = F77_CALL(ddot)(&len, x, &st::stride, prod, &st::stride);
  const double scale = 1.0 / std::sqrt(t);
  F77_CALL(dscal)(&len, &scale, x, &st::stride);
}

// Iterative shrinkage-thresholding from the factor's current value, with
// the fixed step 1/L.
void shrinkage_solve(const double *y, const norvale::Operator &M,
                     double *factor, double *resid, double *prev,
                     double lambda, int nonneg, Stopping stop,
                     long long *passes) {
  const int len = M.order;
  const double thr = lambda / st::L;
  const double step = 1.0 / st::L;
  if (!(1.0 > stop.threshold) || stop.max_it <= 0) return;
  int count = 0;
  for (;;) {
    // resid = y - x (scaled by the step in the compressed form, where the
    // product does not scale); prev keeps x. Each value is what the copies,
    // daxpy and dscal of the textbook sequence produce.
    if (M.jc) {
      for (int j = 0; j < len; ++j) {
        prev[j] = factor[j];
        resid[j] = step * (y[j] - factor[j]);
      }
      for (int j = 0; j < len; ++j)
        for (int t = M.jc[j]; t < M.jc[j + 1]; ++t)
          factor[M.ir[t]] += M.values[t] * resid[j];
    } else {
      for (int j = 0; j < len; ++j) {
        prev[j] = factor[j];
        resid[j] = y[j] - factor[j];
      }
      F77_CALL(dgemv)(st::chn, &len, &len, &step, M.values, &len, resid,
                      &st::stride, &st::one, factor, &st::stride FCONE);
    }
    // Shrink, and turn prev into the change of the iterate.
    for (int j = 0; j < len; ++j) {
      factor[j] = soft_threshold(factor[j], thr, nonneg);
      prev[j] -= factor[j];
    }
    st::i = len;
    const double delta = norm2(prev, len) / norm2(factor, len);
    if (passes) ++*passes;
    // A NaN delta fails the test and stops.
    if (!(delta > stop.threshold)) break;
    if (++count >= stop.max_it) break;
  }
}

int update_factor_with(const double *y, const norvale::Operator &M,
                       int *diagonal, double *factor, double *prod,
                       double *prev, double lambda, int nonneg, Stopping stop,
                       long long *passes) {
  const int len = M.order;
  st::i = 0;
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
  if (*diagonal == norvale::kDiagonalUnknown)
    *diagonal = norvale::operator_is_diagonal(M) ? norvale::kDiagonal
                                                 : norvale::kNotDiagonal;
  if (*diagonal == norvale::kDiagonal) {
    for (int j = 0; j < len; ++j)
      factor[j] = soft_threshold(y[j], lambda / diagonal_element(M, j), nonneg);
    if (abs_sum(factor, len) == 0.0) return 0;
  } else {
    norvale::apply_operator(M, y, prod);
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

Stopping module_stopping() { return {st::threshold, st::max_it}; }

}  // namespace

// ---- shrinkage and the factor update ----------------------------------------

double soft_threshold(double value, double amount, int nonneg) {
  // fmax drops a NaN operand, so a NaN difference shrinks to 0.
  const double m = std::fmax(std::fabs(value) - amount, 0.0);
  return (nonneg == 0 && value < 0.0) ? -m : m;
}

void ista(const double *y, const double *op, double *factor, double *resid,
          double *prev, double lambda, int len, int nonneg, int is_u,
          int sparse_q, int sparse_r) {
  shrinkage_solve(y, operator_form(op, len, is_u, sparse_q, sparse_r), factor,
                  resid, prev, lambda, nonneg, module_stopping(), nullptr);
}

int solveuv(double *, const double *y, const double *op, double *factor,
            double *prod, double *prev, double *, double lambda, int len,
            int nonneg, int, int is_u, int sparse_q, int sparse_r) {
  int diagonal = norvale::kDiagonalUnknown;
  return update_factor_with(y,
                            operator_form(op, len, is_u, sparse_q, sparse_r),
                            &diagonal, factor, prod, prev, lambda, nonneg,
                            module_stopping(), nullptr);
}

namespace norvale {

void apply_operator(const Operator &M, const double *x, double *out) {
  const int len = M.order;
  if (M.jc) {
    clear(out, std::size_t(len));
    for (int j = 0; j < len; ++j)
      for (int t = M.jc[j]; t < M.jc[j + 1]; ++t)
        out[M.ir[t]] += M.values[t] * x[j];
  } else {
    F77_CALL(dgemv)(st::chn, &len, &len, &st::one, M.values, &len, x,
                    &st::stride, &st::zero, out, &st::stride FCONE);
  }
}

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
  return trace == F77_CALL(dasum)(&count, M.values, &st::stride);
}

double product_trace(const double *A, const double *B, int n, int p) {
  double sum = 0.0;
  for (int j = 0; j < p; ++j)
    for (int i = 0; i < n; ++i)
      sum += A[j + std::size_t(p) * i] * B[i + std::size_t(n) * j];
  return sum;
}

// ---- the alternating driver -------------------------------------------------

namespace {

// out = X R, clearing first when R is compressed-column (the kernel adds).
void form_xr(const double *X, const Operator &R, int n, int p, double *out) {
  if (R.jc) {
    clear(out, std::size_t(n) * std::size_t(p));
    sparseRMM(st::column, st::begin, st::end, st::row, out, R.values, X,
              st::r, st::c, st::inside, n, p, R.jc, R.ir);
  } else {
    F77_CALL(dgemm)(st::chn, st::chn, &n, &p, &p, &st::one, X, &n, R.values,
                    &p, &st::zero, out, &n FCONE FCONE);
  }
}

// out = X'Q (p x n), clearing first when Q is compressed-column.
void form_xtq(const double *X, const Operator &Q, int n, int p, double *out) {
  if (Q.jc) {
    clear(out, std::size_t(n) * std::size_t(p));
    sparseQMM(st::column, st::begin, st::end, st::row, out, Q.values, X,
              st::r, st::c, st::inside, n, p, Q.jc, Q.ir);
  } else {
    F77_CALL(dgemm)(st::cht, st::chn, &p, &n, &n, &st::one, X, &n,
                    Q.values, &n, &st::zero, out, &p FCONE FCONE);
  }
}

// One half-step: target = product * other (rows x cols), then the update
// of the factor against it in the operator's norm.
void half_step(const double *product, int rows, int cols, const double *other,
               double *target, const Operator &M, int *diagonal,
               double *factor, double *prod, double *prev, double lambda,
               int nonneg, Stopping stop, long long *passes) {
  F77_CALL(dgemv)(st::chn, &rows, &cols, &st::one, product, &rows, other,
                  &st::stride, &st::zero, target, &st::stride FCONE);
  update_factor_with(target, M, diagonal, factor, prod, prev, lambda, nonneg,
                     stop, passes);
}

}  // namespace

double run_factorisation(const FactorProblem &pb, FactorWork &w,
                         bool cache_products, DriverStats *stats,
                         StopRequest stop_requested) {
  const int n = pb.n, p = pb.p;
  const Stopping stop{pb.threshold, pb.max_it};
  // With cached products each operator's diagonal test also runs once;
  // the literal driver repeats it in every update.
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
    xr_ready = cache_products;
    if (!cache_products) q_diagonal = kDiagonalUnknown;
    half_step(w.xr, n, p, w.v, w.u_target, pb.Q, &q_diagonal, w.u, w.u_prod,
              w.u_prev, pb.lambda_u, pb.nonneg_u, stop, &passes);

    if (!xtq_ready) form_xtq(pb.X, pb.Q, n, p, w.xtq);
    xtq_ready = cache_products;
    if (!cache_products) r_diagonal = kDiagonalUnknown;
    half_step(w.xtq, p, n, w.u, w.v_target, pb.R, &r_diagonal, w.v, w.v_prod,
              w.v_prev, pb.lambda_v, pb.nonneg_v, stop, &passes);

    F77_CALL(daxpy)(&n, &st::neg_one, w.u, &st::stride, w.u_diff,
                    &st::stride);
    F77_CALL(daxpy)(&p, &st::neg_one, w.v, &st::stride, w.v_diff,
                    &st::stride);
    change = norm2(w.u_diff, n) + norm2(w.v_diff, p);

    if (iterations >= pb.max_it) break;
    if (stop_requested && stop_requested()) {
      interrupted = true;
      break;
    }
  }

  // d = u'Q (X R) v, with the product formed as a whole first.
  if (!xr_ready || pb.X_final != pb.X) form_xr(pb.X_final, pb.R, n, p, w.xr);
  F77_CALL(dgemv)(st::chn, &n, &p, &st::one, w.xr, &n, w.v, &st::stride,
                  &st::zero, w.u_prod, &st::stride FCONE);
  apply_operator(pb.Q, w.u_prod, w.u_prev);
  const double d =
      F77_CALL(ddot)(&n, w.u, &st::stride, w.u_prev, &st::stride);
  if (stats) {
    stats->iterations = iterations;
    stats->change = change;
    stats->shrinkage_passes = passes;
    stats->interrupted = interrupted;
  }
  return d;
}

}  // namespace norvale

void gpmf(double *scratch, double *u, double *v, double *d,
          const double *X_scale, const double *Q, const double *R,
          const double *X_iter, double *product, double *u_prev,
          double *v_prev, double *u_prod, double *v_prod, double *u_target,
          double *v_target, int n, int p, double lambda_u, double lambda_v,
          int sparse_q, int sparse_r, int nonneg_u, int nonneg_v,
          double *u_diff, double *v_diff, double *ones) {
  (void)scratch;
  (void)ones;
  const norvale::Operator Qop = operator_form(Q, n, 1, sparse_q, sparse_r);
  const norvale::Operator Rop = operator_form(R, p, 0, sparse_q, sparse_r);
  const norvale::FactorProblem problem{
      X_iter,   X_scale,  Qop,      Rop,      n,          p,
      lambda_u, lambda_v, nonneg_u, nonneg_v, st::threshold, st::max_it};
  // One product buffer, formed anew in every half-step.
  norvale::FactorWork work{u,      v,      product,  product,  u_prev, v_prev,
                           u_prod, v_prod, u_target, v_target, u_diff, v_diff};
  d[0] = norvale::run_factorisation(problem, work, false, nullptr);
}
