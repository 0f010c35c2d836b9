// Golub-Kahan-Lanczos bidiagonalisation in the Q and R inner products.
//
// The basis satisfies T V = U B and T* U = V B' + beta v_m e_m', with U
// Q-orthonormal, V R-orthonormal and B (m x m) upper triangular: bidiagonal
// after a fresh start, an arrow (diagonal plus one column) right after a
// thick restart. The Ritz triplets come from the SVD of B; the residual of
// triplet i is beta |P(m-1, i)|, P the left singular vectors of B.
#include <R_ext/Lapack.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "gsvd.h"

#include "blas.h"
#include "dense_kernels.h"
#include "products.h"
#include "random.h"
#include "vector_ops.h"

namespace norvale {
namespace {

using namespace blas;

// A norm this small against the largest coupling seen so far means the
// new direction lies in the span already built: T's range (or T*'s) is
// invariant there.
const double kInvariant = 1e-12;
// x'Mx within this factor of |x| |Mx| of zero is rounding: x lies in the
// null space of a singular M, where T (or T*) is blind.
const double kNullSpace = 1e3 * DBL_EPSILON;
// Tries at a replacement direction before the range counts as exhausted.
const int kReplacementTries = 3;

double euclidean(int len, const double *a) {
  return F77_CALL(dnrm2)(&len, a, &kStride);
}

void scale(int len, double factor, double *x) {
  F77_CALL(dscal)(&len, &factor, x, &kStride);
}

// Starts and replacement directions come from this seed of
// splitmix_random (random.h).
const std::uint64_t kSeed = 0x5eed5eedULL;

// x -= basis * (partner' x): one classical Gram-Schmidt pass against
// `count` columns, where partner = M basis makes it the M inner product.
// Returns |partner' x|, the M-length removed (the basis is M-orthonormal).
double project_out(int len, int count, const double *basis,
                   const double *partner, double *x, double *coef) {
  if (count == 0) return 0.0;
  transpose_product(partner, len, count, x, 1, coef);
  const double removed = euclidean(count, coef);
  for (int c = 0; c < count; ++c) coef[c] = -coef[c];
  matrix_product(basis, len, count, coef, 1, x, true);
  return removed;
}

// Two passes keep the basis orthogonal to working precision.
void orthogonalise(int len, int count, const double *basis,
                   const double *partner, double *x, double *coef) {
  project_out(len, count, basis, partner, x, coef);
  project_out(len, count, basis, partner, x, coef);
}

// The second pass of a Lanczos vector x (Mx its product, just taken) after
// one pass removed an M-length `removed` from it: needed only when the
// first removed more than what is left (the test of Daniel, Gragg, Kaufman
// and Stewart at 1/sqrt(2)), since only then does its rounding leave x
// visibly out of orthogonality. Mx is updated through partner = M basis,
// without another product with M.
void second_pass_if_needed(int len, int count, const double *basis, const double *partner,
                           double removed, double *x, double *Mx, double *coef) {
  if (count == 0) return;
  const double left = dot(x, Mx, len);
  if (left > 0.0 && removed * removed <= left) return;
  project_out(len, count, basis, partner, x, coef);
  // coef holds minus the coefficients: Mx -= partner * (partner' x).
  matrix_product(partner, len, count, coef, 1, Mx, true);
}

// x'Mx as cosine * |x| |Mx|, with the cosine summed over x / |x| and
// Mx / |Mx|: data of any magnitude (1e-200 or 1e200) neither underflows
// nor overflows in the squares. Returns the cosine; *scale = |x| |Mx|.
double inner_cosine(int len, const double *x, const double *Mx, double *scale) {
  const double nx = euclidean(len, x), nm = euclidean(len, Mx);
  *scale = nx * nm;
  if (!(nx > 0.0) || !(nm > 0.0)) return 0.0;
  double sum = 0.0;
  for (int i = 0; i < len; ++i) sum += (x[i] / nx) * (Mx[i] / nm);
  return sum;
}

// sqrt(x'Mx) from the cosine form, without forming |x| |Mx|.
double root_of(int len, const double *x, const double *Mx, double cosine) {
  return std::sqrt(cosine) * std::sqrt(euclidean(len, x)) *
         std::sqrt(euclidean(len, Mx));
}

// The largest absolute column sum of M, at least its largest |eigenvalue|
// when M is symmetric.
double operator_bound(const Operator &M) {
  // A smoother's eigenvalues lie in (0, 1].
  if (M.implicit) return 1.0;
  const int len = M.order;
  double bound = 0.0;
  for (int j = 0; j < len; ++j) {
    double sum = 0.0;
    if (M.jc) {
      for (int t = M.jc[j]; t < M.jc[j + 1]; ++t) sum += std::fabs(M.values[t]);
    } else {
      const double *column = M.values + std::size_t(len) * j;
      for (int i = 0; i < len; ++i) sum += std::fabs(column[i]);
    }
    bound = std::max(bound, sum);
  }
  return bound;
}

// The M-norm of x, given Mx; 0 when x is numerically in M's null space or
// negligible against `size`, the largest coupling seen so far; -1 when
// x'Mx is clearly negative (M is not positive semi-definite). `bound` is
// operator_bound(M): the rounding in M x is about eps bound |x|, so x'Mx
// decides nothing below about kNullSpace bound |x|^2, which a vector that M
// nearly annihilates does not reach whatever the sign of its cosine.
double operator_norm(int len, const double *x, const double *Mx, double size,
                     double bound) {
  double scale = 0.0;
  const double cosine = inner_cosine(len, x, Mx, &scale);
  // |x| |M x| may underflow for tiny data; the ratio does not.
  const double nx = euclidean(len, x), nm = euclidean(len, Mx);
  if (!(nx > 0.0) || !(nm > 0.0)) return 0.0;
  const double noise = kNullSpace * std::fmax(1.0, bound / (nm / nx));
  if (cosine < -noise) return -1.0;
  if (!(cosine > noise)) return 0.0;
  const double norm = root_of(len, x, Mx, cosine);
  return norm > kInvariant * size ? norm : 0.0;
}

struct Basis {
  int n, p, m;
  double *V, *RV;  // p x (m + 1): the R-orthonormal vectors and R times them
  double *U, *QU;  // n x m: the Q-orthonormal vectors and Q times them
  double *B;       // m x m, upper triangular
  double beta;     // coupling of the last u to v_m
  double size;     // largest coupling seen, the scale of T
  double q_bound, r_bound;  // operator_bound of Q and R
  int usable;      // on exhaustion: the basis size the ranges allow
  // 1 / data_scale(X): the products are with X / scale, whose elements
  // stay in range whatever X's magnitude, so that no norm of a Lanczos
  // vector underflows or overflows (a power of two: the products are
  // exact multiples of X's). The products take their input times
  // inv_scale, in `scaled` (max(n, p)): a BLAS may apply its own factor to
  // the sums, which would overflow first for huge data.
  double inv_scale;
  double *scaled;
};

// X x / scale (x of length p) or, with `adjoint`, X'x / scale (x of
// length n), into out.
void data_product(const GsvdProblem &pr, const Basis &b, bool adjoint, const double *x,
                  double *out) {
  const int len = adjoint ? pr.X.n : pr.X.p;
  for (int i = 0; i < len; ++i) b.scaled[i] = x[i] * b.inv_scale;
  if (adjoint)
    data_transpose_product(pr.X, b.scaled, 1, out);
  else
    data_matrix_product(pr.X, b.scaled, 1, out, false);
}

double *v_col(const Basis &b, int j) { return b.V + std::size_t(b.p) * j; }
double *rv_col(const Basis &b, int j) { return b.RV + std::size_t(b.p) * j; }
double *u_col(const Basis &b, int j) { return b.U + std::size_t(b.n) * j; }
double *qu_col(const Basis &b, int j) { return b.QU + std::size_t(b.n) * j; }

enum class Extension { kDone, kInterrupted, kExhausted, kIndefinite };

// Replaces x (with Mx) by a deterministic direction M-orthonormal to the
// `count` columns of basis; kExhausted when none is left (M's range is
// spent).
Extension replacement(const Operator &M, double bound, int count, const double *basis,
                      const double *partner, double *x, double *Mx,
                      double *coef, Random &random) {
  const int len = M.order;
  for (int attempt = 0; attempt < kReplacementTries; ++attempt) {
    fill_uniform(random, x, len);
    orthogonalise(len, count, basis, partner, x, coef);
    apply_operator(M, x, Mx);
    const double norm = operator_norm(len, x, Mx, 1.0, bound);
    if (norm < 0.0) return Extension::kIndefinite;
    if (norm > 0.0) {
      scale(len, 1.0 / norm, x);
      scale(len, 1.0 / norm, Mx);
      return Extension::kDone;
    }
  }
  return Extension::kExhausted;
}

// Lanczos step j: adds u_j (one product with X) and v_{j+1} (one with X').
Extension lanczos_step(const GsvdProblem &pr, Basis &b, int j, double *coef,
                       Random &random, GsvdStats *stats, StopRequest stop) {
  const int n = pr.X.n, p = pr.X.p, m = b.m;
  // w = T v_j minus its known couplings to the earlier u.
  double *w = u_col(b, j), *Qw = qu_col(b, j);
  data_product(pr, b, false, rv_col(b, j), w);
  if (j > 0) {
    for (int i = 0; i < j; ++i) coef[i] = -b.B[i + std::size_t(m) * j];
    matrix_product(b.U, n, j, coef, 1, w, true);
  }
  const double removed_u = project_out(n, j, b.U, b.QU, w, coef);
  apply_operator(pr.Q, w, Qw);
  second_pass_if_needed(n, j, b.U, b.QU, removed_u, w, Qw, coef);
  double alpha = operator_norm(n, w, Qw, b.size, b.q_bound);
  if (alpha > 0.0) {
    scale(n, 1.0 / alpha, w);
    scale(n, 1.0 / alpha, Qw);
  } else {
    ++stats->breakdowns;
    const Extension e = alpha < 0.0 ? Extension::kIndefinite
                                    : replacement(pr.Q, b.q_bound, j, b.U, b.QU, w, Qw,
                                                  coef, random);
    if (e == Extension::kIndefinite) stats->indefinite_q = true;
    if (e != Extension::kDone) {
      b.usable = j;
      return e;
    }
  }
  b.B[j + std::size_t(m) * j] = alpha;
  b.size = std::max(b.size, alpha);

  // z = T* u_j - alpha v_j, orthogonal to v_0 .. v_j.
  const int count = j + 1;
  double *z = v_col(b, j + 1), *Rz = rv_col(b, j + 1);
  data_product(pr, b, true, Qw, z);
  const double minus_alpha = -alpha;
  F77_CALL(daxpy)(&p, &minus_alpha, v_col(b, j), &kStride, z, &kStride);
  const double removed_v = project_out(p, count, b.V, b.RV, z, coef);
  apply_operator(pr.R, z, Rz);
  second_pass_if_needed(p, count, b.V, b.RV, removed_v, z, Rz, coef);
  double beta = operator_norm(p, z, Rz, b.size, b.r_bound);
  if (beta < 0.0) {
    stats->indefinite_r = true;
    return Extension::kIndefinite;
  }
  if (beta > 0.0) {
    scale(p, 1.0 / beta, z);
    scale(p, 1.0 / beta, Rz);
  } else if (j + 1 == m) {
    // The basis spans an invariant pair of subspaces: every residual is
    // zero and no restart is needed.
    std::memset(z, 0, sizeof(double) * std::size_t(p));
    std::memset(Rz, 0, sizeof(double) * std::size_t(p));
  } else {
    ++stats->breakdowns;
    const Extension e =
        replacement(pr.R, b.r_bound, count, b.V, b.RV, z, Rz, coef, random);
    if (e == Extension::kIndefinite) stats->indefinite_r = true;
    if (e != Extension::kDone) {
      b.usable = count;
      return e;
    }
  }
  if (j + 1 < m)
    b.B[j + std::size_t(m) * (j + 1)] = beta;
  else
    b.beta = beta;
  b.size = std::max(b.size, beta);

  ++stats->products;
  if (stop && stop()) return Extension::kInterrupted;
  return Extension::kDone;
}

// SVD of the leading m x m block of B (leading dimension ld): B = P
// diag(S) Wt, S decreasing.
bool small_svd(int m, const double *B, int ld, double *copy, double *P, double *S,
               double *Wt, double *work, int lwork) {
  for (int c = 0; c < m; ++c)
    std::memcpy(copy + std::size_t(m) * c, B + std::size_t(ld) * c, sizeof(double) * m);
  int info = 0;
  F77_CALL(dgesvd)("S", "S", &m, &m, copy, &m, S, P, &m, Wt, &m, work, &lwork,
                   &info FCONE FCONE);
  return info == 0;
}

// Thick restart: keep the leading `kept` Ritz vectors and v_m. Then T V =
// U B holds with B diagonal on the kept block and v_m coupled to each kept
// u_i by beta P(m-1, i).
void restart(Basis &b, int kept, const double *P, const double *S,
             const double *Wt, double *scratch) {
  const int n = b.n, p = b.p, m = b.m;
  auto rotate = [&](double *A, int len, const double *C, const char *trans) {
    // A[:, :kept] = A[:, :m] op(C)[:, :kept], op(C) m x kept.
    F77_CALL(dgemm)("N", trans, &len, &kept, &m, &kOne, A, &len, C, &m, &kZero,
                    scratch, &len FCONE FCONE);
    std::memcpy(A, scratch, sizeof(double) * std::size_t(len) * kept);
  };
  rotate(b.V, p, Wt, "T");
  rotate(b.RV, p, Wt, "T");
  rotate(b.U, n, P, "N");
  rotate(b.QU, n, P, "N");
  std::memmove(v_col(b, kept), v_col(b, m), sizeof(double) * std::size_t(p));
  std::memmove(rv_col(b, kept), rv_col(b, m), sizeof(double) * std::size_t(p));
  std::memset(b.B, 0, sizeof(double) * std::size_t(m) * m);
  for (int i = 0; i < kept; ++i) {
    b.B[i + std::size_t(m) * i] = S[i];
    b.B[i + std::size_t(m) * kept] = b.beta * P[(m - 1) + std::size_t(m) * i];
  }
}

// Ritz vectors kept at a restart: the wanted ones and as many again (up to
// half the free room), which speeds convergence when the wanted values
// are clustered with the next ones. At most m - 1, so that every restart
// adds at least one step.
int kept_vectors(int rank, int m) {
  return std::min(m - 1, rank + (m - rank) / 2);
}

}  // namespace

std::size_t gsvd_workspace_size(int n, int p, int basis) {
  const std::size_t m = std::size_t(basis);
  const std::size_t longest = std::size_t(std::max(n, p));
  return 2 * std::size_t(p) * (m + 1) + 2 * std::size_t(n) * m  // V RV U QU
         + 4 * m * m + m                                       // B copy P Wt S
         + (8 * m + 64)                                        // LAPACK
         + (m + 1)                                             // coefficients
         + longest * m;                                        // scratch
}

namespace {

// The small SVD's arrays: B's copy, its singular vectors P and Wt and values
// S, and LAPACK's workspace.
struct SmallSvd {
  double *copy, *P, *Wt, *S, *lapack;
  int lwork;
};

// The arrays of one run with a basis of m vectors, carved from work in the
// order gsvd_workspace_size counts them.
struct RunArrays {
  Basis basis;
  SmallSvd svd;
  double *coef;     // m + 1 projection coefficients
  double *scratch;  // max(n, p) x m
};

RunArrays lay_out_run(const GsvdProblem &pr, int m, double scale_factor,
                      double *work) {
  const int n = pr.X.n, p = pr.X.p;
  double *next = work;
  RunArrays a;
  Basis &b = a.basis;
  b.n = n;
  b.p = p;
  b.m = m;
  b.beta = 0.0;
  b.size = 0.0;
  b.q_bound = operator_bound(pr.Q);
  b.r_bound = operator_bound(pr.R);
  b.usable = 0;
  b.inv_scale = 1.0 / scale_factor;
  b.V = take(&next, std::size_t(p) * (m + 1));
  b.RV = take(&next, std::size_t(p) * (m + 1));
  b.U = take(&next, std::size_t(n) * m);
  b.QU = take(&next, std::size_t(n) * m);
  b.B = take(&next, std::size_t(m) * m);
  a.svd.copy = take(&next, std::size_t(m) * m);
  a.svd.P = take(&next, std::size_t(m) * m);
  a.svd.Wt = take(&next, std::size_t(m) * m);
  a.svd.S = take(&next, m);
  a.svd.lwork = 8 * m + 64;
  a.svd.lapack = take(&next, a.svd.lwork);
  a.coef = take(&next, m + 1);
  a.scratch = take(&next, std::size_t(std::max(n, p)) * m);
  b.scaled = a.scratch;  // free during the steps; restarts use it between them
  std::memset(b.B, 0, sizeof(double) * std::size_t(m) * m);
  return a;
}

// v_0 = T* g, with g = T (the caller's start) or a fixed vector: every v
// then lies in the range of T*, so a basis that spans that range is exact
// (which a basis of min(n, p) vectors does in one pass). kExhausted when R
// is zero: there is nothing to find.
Extension start_basis(const GsvdProblem &pr, Basis &b, const double *start,
                      double *coef, Random &random, GsvdStats *stats) {
  const int n = pr.X.n, p = pr.X.p;
  double *v0 = v_col(b, 0), *Rv0 = rv_col(b, 0);
  double *g = u_col(b, 0), *Qg = qu_col(b, 0);
  if (start) {
    apply_operator(pr.R, start, Rv0);
    data_product(pr, b, false, Rv0, g);
    ++stats->products;
  } else {
    fill_uniform(random, g, n);
  }
  apply_operator(pr.Q, g, Qg);
  data_product(pr, b, true, Qg, v0);
  apply_operator(pr.R, v0, Rv0);
  const double norm0 = operator_norm(p, v0, Rv0, 0.0, b.r_bound);
  if (norm0 > 0.0) {
    scale(p, 1.0 / norm0, v0);
    scale(p, 1.0 / norm0, Rv0);
    return Extension::kDone;
  }
  const Extension e = norm0 < 0.0 ? Extension::kIndefinite
                                  : replacement(pr.R, b.r_bound, 0, b.V, b.RV, v0, Rv0,
                                                coef, random);
  if (e == Extension::kIndefinite) stats->indefinite_r = true;
  return e;
}

// The Ritz triplets of the leading `size` vectors and the largest relative
// residual of the first `rank`; false when the small SVD failed.
bool ritz_triplets(const Basis &b, SmallSvd &svd, int size, int rank,
                   double tol, GsvdStats *stats) {
  const int m = b.m;
  if (!small_svd(size, b.B, m, svd.copy, svd.P, svd.S, svd.Wt, svd.lapack,
                 svd.lwork)) {
    stats->failed = true;
    return false;
  }
  const double beta = size < m ? b.B[(size - 1) + std::size_t(m) * size] : b.beta;
  double worst = 0.0;
  for (int i = 0; i < rank; ++i)
    worst = std::max(worst, std::fabs(beta * svd.P[(size - 1) + std::size_t(size) * i]));
  stats->residual = svd.S[0] > 0.0 ? worst / svd.S[0] : 0.0;
  // A NaN residual (non-finite data) never counts as converged.
  stats->converged = stats->residual <= tol;
  return true;
}

// Between restarts, the triplets are checked after every step whose small
// SVD (about 20 size^3 flops) costs under a twentieth of the step's two
// products with X: a run stops as soon as it has converged instead of at
// the next restart.
bool check_pays(int size, int rank, int n, int p) {
  return size > rank && 20.0 * double(size) * size * size <= 0.2 * double(n) * p;
}

enum class BasisEnd { kTriplets, kNoOutput, kExhausted };

// Lanczos steps and thick restarts until the wanted triplets converge or
// the products run out. kTriplets leaves the small SVD of the leading
// *used vectors in svd; kNoOutput ends the run (interrupted, indefinite or
// a failed SVD, as stats says); kExhausted leaves b.usable.
BasisEnd build_basis(const GsvdProblem &pr, const GsvdSettings &settings,
                     RunArrays &a, Random &random, GsvdStats *stats,
                     StopRequest stop, int *used) {
  Basis &b = a.basis;
  const int m = b.m, k = settings.rank;
  int first = 0;
  *used = m;
  for (;;) {
    for (int j = first; j < m; ++j) {
      const Extension e = lanczos_step(pr, b, j, a.coef, random, stats, stop);
      if (e == Extension::kInterrupted) {
        stats->interrupted = true;
        return BasisEnd::kNoOutput;
      }
      if (e == Extension::kIndefinite) return BasisEnd::kNoOutput;
      if (e == Extension::kExhausted) return BasisEnd::kExhausted;
      if (j + 1 < m && check_pays(j + 1, k, pr.X.n, pr.X.p)) {
        if (!ritz_triplets(b, a.svd, j + 1, k, settings.tol, stats))
          return BasisEnd::kNoOutput;
        if (stats->converged) {
          *used = j + 1;
          return BasisEnd::kTriplets;
        }
      }
    }
    if (!ritz_triplets(b, a.svd, m, k, settings.tol, stats)) return BasisEnd::kNoOutput;
    if (stats->converged || stats->products >= settings.max_products)
      return BasisEnd::kTriplets;
    const int kept = kept_vectors(k, m);
    restart(b, kept, a.svd.P, a.svd.S, a.svd.Wt, a.scratch);
    first = kept;
    ++stats->restarts;
  }
}

// u_i = U P_i. v_i = T* u_i / ||T* u_i||_R, one more half-step, which
// also drops any part of v in the null space of a singular R; then
// d_i = u_i'QXRv_i = ||T* u_i||_R exactly.
void final_triplets(const GsvdProblem &pr, RunArrays &a, int used, int k,
                    double scale_factor, double *d, double *U, double *V,
                    const GsvdTargets *targets) {
  const int n = pr.X.n, p = pr.X.p;
  const Basis &b = a.basis;
  const double *P = a.svd.P, *Wt = a.svd.Wt;
  double *scratch = a.scratch;
  F77_CALL(dgemm)("N", "N", &n, &k, &used, &kOne, b.U, &n, P, &used, &kZero, U, &n
                  FCONE FCONE);
  F77_CALL(dgemm)("N", "N", &n, &k, &used, &kOne, b.QU, &n, P, &used, &kZero,
                  scratch, &n FCONE FCONE);
  for (std::size_t t = 0; t < std::size_t(n) * k; ++t) scratch[t] *= b.inv_scale;
  data_transpose_product(pr.X, scratch, k, V);
  if (targets)
    for (std::size_t t = 0; t < std::size_t(p) * k; ++t)
      targets->v_targets[t] = V[t] * scale_factor;
  double *Rz = scratch;  // the Q U P block is no longer needed
  for (int i = 0; i < k; ++i) {
    double *v = V + std::size_t(p) * i;
    apply_operator(pr.R, v, Rz);
    double size = 0.0;
    const double cosine = inner_cosine(p, v, Rz, &size);
    if (cosine > 0.0) {
      const double d_scaled = root_of(p, v, Rz, cosine);
      scale(p, 1.0 / d_scaled, v);
      d[i] = scale_factor * d_scaled;
    } else {
      // A zero singular value: the Ritz vector V W_i stands for v.
      d[i] = 0.0;
      F77_CALL(dgemv)("N", &p, &used, &kOne, b.V, &p, Wt + i, &used, &kZero, v,
                      &kStride FCONE);
    }
  }
  if (!targets) return;
  // X R v_i for all i in one pass over X, with R v_i / scale: the product
  // stays in range for huge data until its last, exact, rescaling.
  for (int i = 0; i < k; ++i) {
    double *rv = scratch + std::size_t(p) * i;
    apply_operator(pr.R, V + std::size_t(p) * i, rv);
    scale(p, b.inv_scale, rv);
  }
  data_matrix_product(pr.X, scratch, k, targets->u_targets, false);
  for (std::size_t t = 0; t < std::size_t(n) * k; ++t)
    targets->u_targets[t] *= scale_factor;
}

// One run with a basis of m vectors, on the products with X / scale_factor
// (d is on X's own scale). Returns 0, or on exhaustion the basis size that
// the operators' ranges allow (-1 when R is zero).
int run(const GsvdProblem &pr, const GsvdSettings &settings, int m, double scale_factor,
        const double *start, double *d, double *U, double *V, double *work,
        GsvdStats *stats, StopRequest stop, const GsvdTargets *targets) {
  RunArrays a = lay_out_run(pr, m, scale_factor, work);
  Random random = splitmix_random(kSeed);
  const Extension e = start_basis(pr, a.basis, start, a.coef, random, stats);
  if (e == Extension::kIndefinite) return 0;
  if (e == Extension::kExhausted) return -1;
  int used = m;
  const BasisEnd end = build_basis(pr, settings, a, random, stats, stop, &used);
  if (end == BasisEnd::kNoOutput) return 0;
  if (end == BasisEnd::kExhausted) return a.basis.usable;
  final_triplets(pr, a, used, settings.rank, scale_factor, d, U, V, targets);
  return 0;
}

}  // namespace

void generalized_svd(const GsvdProblem &pr, const GsvdSettings &settings,
                     const double *start, double *d, double *U, double *V,
                     double *work, GsvdStats *stats, StopRequest stop,
                     const GsvdTargets *targets) {
  *stats = GsvdStats();
  int m = settings.basis;
  const double data = pr.scale > 0.0 ? pr.scale : data_matrix_scale(pr.X);
  const double scale_factor = std::isfinite(data) ? data : 1.0;
  for (;;) {
    const int usable =
        run(pr, settings, m, scale_factor, start, d, U, V, work, stats, stop, targets);
    if (usable == 0) return;
    // A singular Q or R of low rank ran out of directions: run again with
    // the basis its ranges allow, which then spans them whole (rank of
    // them are enough: that basis is invariant). The work done so far
    // counts.
    if (usable < settings.rank || usable >= m) {
      stats->exhausted = true;
      return;
    }
    m = usable;
    const int products = stats->products, breakdowns = stats->breakdowns;
    *stats = GsvdStats();
    stats->products = products;
    stats->breakdowns = breakdowns;
  }
}

}  // namespace norvale
