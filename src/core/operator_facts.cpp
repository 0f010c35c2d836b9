// The facts of an operator that the computed-step solver steps by
// (operator_facts.h): the diagonal and symmetry tests, extreme Ritz values
// by Lanczos, the step constant and the constant null space.
#include "operator_facts.h"

#include <cmath>

#include "random.h"
#include "vector_ops.h"

namespace norvale {

namespace {

// Lanczos steps of the eigenvalue estimate; the extreme Ritz values of a
// few dozen steps are within a few per cent of the extreme eigenvalues of
// the operators met here, and backtracking covers the rest.
const int kLanczosSteps = 40;

// The step constant is the largest Ritz value with this margin.
const double kStepMargin = 1.01;

// A smallest Ritz value below -kIndefinite * largest cannot be rounding.
const double kIndefinite = 1e-8;

// Relative asymmetry accepted as rounding.
const double kSymmetryTolerance = 1e-8;

// The fixed probe vector: a start with weight on every eigenvector of the
// operators met in practice.
void probe_vector(double *x, int len) {
  Random random = probe_random();
  fill_uniform(random, x, len);
}

// Diagonal when every entry off the diagonal is zero, tested entry by
// entry: the compiled interface's sum test rounds away off-diagonal entries
// beside a huge diagonal one, and closed-form steps would then ignore them.
bool has_zero_off_diagonal(const Operator &M) {
  const int len = M.order;
  if (M.jc) {
    for (int j = 0; j < len; ++j)
      for (int t = M.jc[j]; t < M.jc[j + 1]; ++t)
        if (M.ir[t] != j && M.values[t] != 0.0) return false;
    return true;
  }
  for (int j = 0; j < len; ++j)
    for (int i = 0; i < len; ++i)
      if (i != j && M.values[i + std::size_t(len) * j] != 0.0) return false;
  return true;
}

bool is_symmetric(const Operator &M, double *work) {
  const int len = M.order;
  if (!M.jc) {
    double largest = 0.0;
    const std::size_t count = std::size_t(len) * len;
    for (std::size_t t = 0; t < count; ++t)
      largest = std::fmax(largest, std::fabs(M.values[t]));
    const double allowed = kSymmetryTolerance * largest;
    for (int j = 0; j < len; ++j)
      for (int i = j + 1; i < len; ++i) {
        const double a = M.values[i + std::size_t(len) * j];
        const double b = M.values[j + std::size_t(len) * i];
        if (!(std::fabs(a - b) <= allowed)) return false;
      }
    return true;
  }
  // Row by row: M x and M'x agree for a generic x exactly when the
  // operator is symmetric, up to the rounding of |M| |x|.
  double *x = work, *mx = work + len, *mtx = work + 2 * std::size_t(len);
  double *size = work + 3 * std::size_t(len);
  probe_vector(x, len);
  for (int i = 0; i < len; ++i) mx[i] = mtx[i] = size[i] = 0.0;
  for (int j = 0; j < len; ++j)
    for (int t = M.jc[j]; t < M.jc[j + 1]; ++t) {
      const int i = M.ir[t];
      mx[i] += M.values[t] * x[j];
      mtx[j] += M.values[t] * x[i];
      size[i] += std::fabs(M.values[t] * x[j]);
      size[j] += std::fabs(M.values[t] * x[i]);
    }
  for (int i = 0; i < len; ++i)
    if (!(std::fabs(mx[i] - mtx[i]) <= kSymmetryTolerance * size[i]))
      return false;
  return true;
}

// Eigenvalues of the symmetric tridiagonal matrix (alpha, beta) below x:
// the Sturm count.
int count_below(const double *alpha, const double *beta, int k, double x) {
  int count = 0;
  double q = 1.0;
  for (int i = 0; i < k; ++i) {
    const double off = i ? beta[i] * beta[i] : 0.0;
    q = alpha[i] - x - (i ? off / q : 0.0);
    if (q == 0.0) q = -1e-300;
    if (q < 0.0) ++count;
  }
  return count;
}

// The index-th smallest eigenvalue (0-based) by bisection on Gershgorin's
// bracket.
double tridiagonal_eigenvalue(const double *alpha, const double *beta, int k,
                              int index) {
  double lo = alpha[0], hi = alpha[0];
  for (int i = 0; i < k; ++i) {
    const double radius =
        (i ? std::fabs(beta[i]) : 0.0) + (i + 1 < k ? std::fabs(beta[i + 1]) : 0.0);
    lo = std::fmin(lo, alpha[i] - radius);
    hi = std::fmax(hi, alpha[i] + radius);
  }
  for (int it = 0; it < 200 && hi - lo > 1e-15 * std::fmax(std::fabs(lo), std::fabs(hi)); ++it) {
    const double mid = 0.5 * (lo + hi);
    if (count_below(alpha, beta, k, mid) > index) hi = mid; else lo = mid;
  }
  return 0.5 * (lo + hi);
}

// Extreme Ritz values of a few Lanczos steps from the probe vector, for
// two operators at once: M itself (`plain`) and diag(scaling) M
// diag(scaling) (`scaled`). The three-term recurrence without
// reorthogonalisation keeps the extreme Ritz values inside the spectrum
// (up to rounding), which is all the step and the indefiniteness proof
// need. The two recurrences step together so that each step reads a dense
// M once, for both vectors.
struct Extremes {
  double smallest = 0.0, largest = 0.0;
};

struct LanczosRun {
  double *q, *q_prev;
  double alpha[kLanczosSteps], beta[kLanczosSteps + 1];
  int k = 0;
  bool done = false;
};

std::size_t lanczos_extremes_workspace(int order) { return 8 * std::size_t(order); }

void lanczos_extremes(const Operator &M, const double *scaling, double *work,
                      Extremes *plain, Extremes *scaled) {
  const int len = M.order;
  LanczosRun runs[2];
  double *in = work, *out = work + 2 * std::size_t(len);  // two columns each
  for (int r = 0; r < 2; ++r) {
    runs[r].q = work + (4 + 2 * r) * std::size_t(len);
    runs[r].q_prev = runs[r].q + len;
    probe_vector(runs[r].q, len);
    const double norm = std::sqrt(dot(runs[r].q, runs[r].q, len));
    for (int j = 0; j < len; ++j) {
      runs[r].q[j] /= norm;
      runs[r].q_prev[j] = 0.0;
    }
    runs[r].beta[0] = 0.0;
  }
  const int steps = len < kLanczosSteps ? len : kLanczosSteps;
  for (int step = 0; step < steps && !(runs[0].done && runs[1].done); ++step) {
    for (int j = 0; j < len; ++j) {
      in[j] = runs[0].q[j];
      in[len + j] = scaling[j] * runs[1].q[j];
    }
    apply_operator_columns(M, in, 2, out);
    for (int j = 0; j < len; ++j) out[len + j] *= scaling[j];
    for (int r = 0; r < 2; ++r) {
      LanczosRun &run = runs[r];
      if (run.done) continue;
      double *w = out + std::size_t(r) * len;
      const int k = run.k;
      run.alpha[k] = dot(run.q, w, len);
      for (int j = 0; j < len; ++j) w[j] -= run.alpha[k] * run.q[j] + run.beta[k] * run.q_prev[j];
      const double b = std::sqrt(dot(w, w, len));
      run.k = k + 1;
      // An invariant subspace: its Ritz values are eigenvalues.
      if (!(b > 1e-12 * (std::fabs(run.alpha[k]) + run.beta[k])) || run.k == steps) {
        run.done = true;
        continue;
      }
      run.beta[k + 1] = b;
      for (int j = 0; j < len; ++j) {
        run.q_prev[j] = run.q[j];
        run.q[j] = w[j] / b;
      }
    }
  }
  Extremes *results[2] = {plain, scaled};
  for (int r = 0; r < 2; ++r) {
    results[r]->smallest = tridiagonal_eigenvalue(runs[r].alpha, runs[r].beta, runs[r].k, 0);
    results[r]->largest =
        tridiagonal_eigenvalue(runs[r].alpha, runs[r].beta, runs[r].k, runs[r].k - 1);
  }
}
// Whether M 1 = 0 to rounding: every row sum within 1e-10 of the largest
// diagonal element (a graph Laplacian's diagonal holds its rows' weights).
// work holds 2 order doubles.
bool has_constant_null(const Operator &M, double max_diagonal, double *work) {
  const int len = M.order;
  double *ones = work, *sums = work + len;
  for (int i = 0; i < len; ++i) ones[i] = 1.0;
  apply_operator(M, ones, sums);
  for (int i = 0; i < len; ++i)
    if (!(std::fabs(sums[i]) <= 1e-10 * max_diagonal)) return false;
  return max_diagonal > 0.0;
}

}  // namespace

// The diagonal metric of the inner steps: the operator's diagonal, with
// elements below 1e-12 of the largest raised to that (all 1 for a zero
// diagonal). Scaled by it, operators whose rows differ widely in weight
// (inverse-distance graphs) are as well conditioned as grids.
void jacobi_weights(const Operator &M, double *weight) {
  if (M.implicit) {
    // S's diagonal is not stored and costs a solve per element; it lies
    // within [lambda_min(S), 1], and on grids and graphs of even degree
    // it is nearly uniform, so the identity scales it almost as well.
    for (int i = 0; i < M.order; ++i) weight[i] = 1.0;
    return;
  }
  double largest = 0.0;
  for (int i = 0; i < M.order; ++i) {
    weight[i] = diagonal_element(M, i);
    largest = std::fmax(largest, weight[i]);
  }
  const double floor = largest > 0.0 ? 1e-12 * largest : 1.0;
  for (int i = 0; i < M.order; ++i) weight[i] = std::fmax(weight[i], floor);
}

std::size_t operator_facts_workspace(int order) {
  const std::size_t len = order > 0 ? order : 1;
  return lanczos_extremes_workspace(int(len)) + len;
}

// The facts of S = (I + a L)^-1 for a positive semi-definite L, known
// without a product: symmetric positive definite, its eigenvalues within
// [1 / (1 + a b), 1] for b Gershgorin's bound on lambda_max(L), and so its
// diagonal too. The Ritz values are those bounds (the step constant needs
// an upper bound, which 1 is); S 1 = 0 never holds.
OperatorFacts smoother_facts(const ImplicitSmoother &S) {
  OperatorFacts facts;
  const double smallest = 1.0 / (1.0 + S.strength * S.roughness_bound);
  facts.symmetric = true;
  facts.min_diagonal = smallest;
  facts.largest_ritz = 1.0;
  facts.smallest_ritz = smallest;
  facts.scaled_largest_ritz = 1.0;
  facts.step_constant = kStepMargin;
  return facts;
}

OperatorFacts operator_facts(const Operator &M, double *work) {
  OperatorFacts facts;
  const int len = M.order;
  if (len <= 0) return facts;
  if (M.implicit) return smoother_facts(*M.implicit);
  facts.min_diagonal = diagonal_element(M, 0);
  double max_diagonal = facts.min_diagonal;
  for (int i = 1; i < len; ++i) {
    const double m = diagonal_element(M, i);
    if (m < facts.min_diagonal) {
      facts.min_diagonal = m;
      facts.min_diagonal_index = i;
    }
    max_diagonal = std::fmax(max_diagonal, m);
  }
  // The step's metric is diag(weight): its constant is the largest
  // eigenvalue of W^-1/2 M W^-1/2 (at most 1 for a diagonal operator).
  double *scaling = work + lanczos_extremes_workspace(len);
  jacobi_weights(M, scaling);
  for (int i = 0; i < len; ++i) scaling[i] = 1.0 / std::sqrt(scaling[i]);
  double scaled_largest = 0.0;
  facts.diagonal = has_zero_off_diagonal(M);
  if (facts.diagonal) {
    facts.symmetric = true;
    for (int i = 0; i < len; ++i)
      scaled_largest =
          std::fmax(scaled_largest, diagonal_element(M, i) * scaling[i] * scaling[i]);
    facts.largest_ritz = max_diagonal;
    facts.smallest_ritz = facts.min_diagonal;
  } else {
    facts.symmetric = is_symmetric(M, work);
    Extremes plain, scaled;
    lanczos_extremes(M, scaling, work, &plain, &scaled);
    facts.smallest_ritz = plain.smallest;
    facts.largest_ritz = plain.largest;
    scaled_largest = scaled.largest;
    facts.constant_null = has_constant_null(M, max_diagonal, work);
  }
  facts.scaled_largest_ritz = scaled_largest;
  facts.step_constant = scaled_largest > 0.0 ? kStepMargin * scaled_largest : 1.0;
  return facts;
}

bool proves_indefinite(const OperatorFacts &facts) {
  return facts.smallest_ritz <
         -kIndefinite * std::fmax(std::fabs(facts.largest_ritz), 1e-300);
}

}  // namespace norvale
