// The inner solve of the computed-step solver (inner_solve.h).
#include "inner_solve.h"

#include <cmath>
#include <utility>

#include "laplacian_correction.h"
#include "vector_ops.h"

namespace norvale {

namespace {

template <bool kNonneg>
inline double shrink(double z, double t) {
  if (kNonneg) {
    const double a = z - t;
    return a > 0.0 ? a : 0.0;
  }
  double a = std::fabs(z) - t;
  a = a > 0.0 ? a : 0.0;
  return std::copysign(a, z);
}

// M x for a shrunk x, mostly zero: a compressed-column M skips the
// columns at x's zero elements. They would add exact zeros, so every bit of
// the product is the full product's.
void apply_to_shrunk(const Operator &M, const double *x, double *out) {
  if (!M.jc) {
    apply_operator(M, x, out);
    return;
  }
  for (int i = 0; i < M.order; ++i) out[i] = 0.0;
  for (int j = 0; j < M.order; ++j) {
    const double xj = x[j];
    if (xj == 0.0) continue;
    for (int t = M.jc[j]; t < M.jc[j + 1]; ++t) out[M.ir[t]] += xj * M.values[t];
  }
}

struct PassSums {
  double step2;    // ||x_next - w||^2_D, w the extrapolated point
  double next2;    // ||x_next||^2_D
  double restart;  // (w - x_next)'D(x_next - x): momentum goes when > 0
};

// One fused pass in the diagonal metric D = L diag(weight): from w = x +
// beta (x - x_prev) (and M w likewise, from the stored products), the
// gradient step and the shrinkage into x_next, with the sums the stopping
// and restart rules need.
template <bool kNonneg>
PassSums gradient_pass(int len, const double *__restrict x,
                       const double *__restrict Mx,
                       const double *__restrict x_prev,
                       const double *__restrict Mx_prev,
                       const double *__restrict My,
                       const double *__restrict weight,
                       const double *__restrict inv_weight, double beta,
                       double inv_L, double lambda,
                       double *__restrict x_next) {
  double step2 = 0.0, next2 = 0.0, restart = 0.0;
  for (int j = 0; j < len; ++j) {
    const double step = inv_L * inv_weight[j];
    const double w = x[j] + beta * (x[j] - x_prev[j]);
    const double Mw = Mx[j] + beta * (Mx[j] - Mx_prev[j]);
    const double next = shrink<kNonneg>(w - step * (Mw - My[j]), lambda * step);
    x_next[j] = next;
    const double moved = next - w;
    step2 += weight[j] * moved * moved;
    next2 += weight[j] * next * next;
    restart += weight[j] * moved * (x[j] - next);
  }
  return {step2, next2, restart};
}

// (x_next - w)'M(x_next - w) from the stored products, and x_next'M x_next.
void curvature(int len, const double *__restrict x,
               const double *__restrict Mx, const double *__restrict x_prev,
               const double *__restrict Mx_prev,
               const double *__restrict x_next,
               const double *__restrict Mx_next, double beta, double *curv,
               double *energy) {
  double c = 0.0, e = 0.0;
  for (int j = 0; j < len; ++j) {
    const double moved = x_next[j] - (x[j] + beta * (x[j] - x_prev[j]));
    const double Mmoved = Mx_next[j] - (Mx[j] + beta * (Mx[j] - Mx_prev[j]));
    c += moved * Mmoved;
    e += x_next[j] * Mx_next[j];
  }
  *curv = c;
  *energy = e;
}

// The warm start: the factor at its best length for this subproblem,
// s = (f'My - lambda |f|_1) / f'Mf, at least 0; a start outside the
// constraint starts from 0. Sets the iterate and its predecessor.
template <bool kNonneg>
void warm_start(const Side &s, const double *f, Iterates &it) {
  const int len = s.len;
  bool feasible = true;
  if (kNonneg)
    for (int j = 0; j < len; ++j) feasible = feasible && f[j] >= 0.0;
  // The infeasible parts, f'Mf, f'My and |f|_1, over every process.
  double sums[4] = {feasible ? 0.0 : 1.0, dot(f, s.Mf, len), 0.0, 0.0};
  if (s.rows || (feasible && sums[1] > 0.0)) {
    sums[2] = dot(f, s.My, len);
    sums[3] = abs_sum(f, len);
  }
  sum_rows(s.rows, sums, 4);
  feasible = sums[0] == 0.0;
  const double fMf = sums[1];
  double length = 0.0;
  if (feasible && fMf > 0.0)
    length = std::fmax((sums[2] - s.lambda * sums[3]) / fMf, 0.0);
  if (!(length < 1e300)) length = 0.0;
  for (int j = 0; j < len; ++j) {
    it.x[j] = it.x_prev[j] = length * f[j];
    it.Mx[j] = it.Mx_prev[j] = length * s.Mf[j];
  }
}

// One accelerated pass with momentum beta into x_next, with backtracking:
// a step that the curvature along it does not allow is redone with twice
// the constant (at most 60 times: a NaN stops it). Counts the passes made
// and sets *energy to x_next'M x_next.
template <bool kNonneg>
PassSums backtracking_pass(Side &s, const Iterates &it, double beta,
                           double *energy, int *passes) {
  PassSums sums;
  double curv = 0.0;
  for (int attempt = 0;; ++attempt) {
    sums = gradient_pass<kNonneg>(s.len, it.x, it.Mx, it.x_prev, it.Mx_prev,
                                  s.My, s.weight, s.inv_weight, beta,
                                  1.0 / s.L, s.lambda, it.x_next);
    apply_to_shrunk(*s.M, it.x_next, it.Mx_next);
    ++*passes;
    curvature(s.len, it.x, it.Mx, it.x_prev, it.Mx_prev, it.x_next,
              it.Mx_next, beta, &curv, energy);
    if (s.rows) {
      double parts[5] = {sums.step2, sums.next2, sums.restart, curv, *energy};
      sum_rows(s.rows, parts, 5);
      sums = {parts[0], parts[1], parts[2]};
      curv = parts[3];
      *energy = parts[4];
    }
    if (!(curv > s.L * sums.step2 * (1.0 + 1e-12)) || attempt >= 60) break;
    s.L *= 2.0;
  }
  return sums;
}

// x_prev <- x <- x_next; x_next takes the freed buffers.
void rotate(Iterates &it) {
  double *spare = it.x_prev, *Mspare = it.Mx_prev;
  it.x_prev = it.x;
  it.Mx_prev = it.Mx;
  it.x = it.x_next;
  it.Mx = it.Mx_next;
  it.x_next = spare;
  it.Mx_next = Mspare;
}

template <bool kNonneg>
InnerOutcome accelerated_solve(Side &s, const double *f, double eta,
                               int max_passes, Poller &poll) {
  const int len = s.len;
  const Operator &M = *s.M;
  Iterates &it = s.iterates;
  apply_operator(*s.objective, s.y, s.My);
  poll.add(product_cost(*s.objective));
  warm_start<kNonneg>(s, f, it);

  double t = 1.0, energy = summed_over_rows(s.rows, dot(it.x, it.Mx, len));
  int passes = 0;
  // Corrections go after kCoarseEvery passes each, until one fails to
  // lower the objective.
  bool correcting = s.coarse != nullptr;
  int since_correction = 0;
  while (passes < max_passes) {
    const double t_next = 0.5 * (1.0 + std::sqrt(1.0 + 4.0 * t * t));
    const double beta = (t - 1.0) / t_next;
    const PassSums sums = backtracking_pass<kNonneg>(s, it, beta, &energy, &passes);
    poll.add(product_cost(M) + 10.0 * len);
    t = sums.restart > 0.0 ? 1.0 : t_next;
    rotate(it);
    // x_next is free until the next pass writes it.
    if (!kNonneg && s.facts->constant_null)
      shift_to_median(s, it.x, it.x_prev, it.x_next);
    if (poll.stopped) break;
    if (!(sums.step2 > eta * eta * sums.next2)) break;
    if (!correcting || ++since_correction < kCoarseEvery || passes >= max_passes)
      continue;
    since_correction = 0;
    correcting = correct_iterate(s, &passes, &energy, poll);
    // The corrected point starts without momentum.
    if (correcting) t = 1.0;
  }
  return {it.x, it.Mx, energy, passes};
}

}  // namespace

Side make_side(const Operator &M, const OperatorFacts &facts, double lambda,
               bool nonneg, double **cursor) {
  Side s;
  s.M = &M;
  s.facts = &facts;
  s.objective = &M;
  s.len = M.order;
  s.lambda = lambda;
  s.nonneg = nonneg;
  s.L = facts.step_constant;
  s.pieces = nullptr;
  s.coarse = nullptr;
  s.coarse_built = false;
  s.rows = nullptr;
  Iterates &it = s.iterates;
  double **fields[kSideArrays] = {
      &s.y,       &s.My,         &s.Mf,      &s.scaled,     &s.diag,
      &s.weight,  &s.inv_weight, &it.x,      &it.Mx,        &it.x_prev,
      &it.Mx_prev, &it.x_next,   &it.Mx_next};
  for (double **field : fields) {
    *field = *cursor;
    *cursor += M.order;
  }
  s.Of = s.Mf;
  // Only the closed-form steps of a diagonal operator read it.
  if (facts.diagonal)
    for (int j = 0; j < M.order; ++j) s.diag[j] = diagonal_element(M, j);
  jacobi_weights(M, s.weight);
  for (int j = 0; j < M.order; ++j) s.inv_weight[j] = 1.0 / s.weight[j];
  return s;
}

void separate_objective(Side &s, const Operator &objective, double **cursor) {
  s.objective = &objective;
  s.Of = *cursor;
  *cursor += s.len;
}

void update_objective_product(Side &s, const double *f) {
  if (s.objective != s.M) apply_operator(*s.objective, f, s.Of);
}

namespace {

// The closed form under a diagonal constraint M with an objective of its
// own: x = shrink(c, lambda) / m with c = objective y; an element of m = 0
// carries no norm and stays 0.
InnerOutcome diagonal_separate_solve(Side &s, Poller &poll) {
  double *x = s.iterates.x, *Mx = s.iterates.Mx;
  apply_operator(*s.objective, s.y, s.My);
  double energy = 0.0;
  for (int j = 0; j < s.len; ++j) {
    const double m = s.diag[j];
    const double shrunk = s.nonneg ? shrink<true>(s.My[j], s.lambda)
                                   : shrink<false>(s.My[j], s.lambda);
    x[j] = m > 0.0 ? shrunk / m : 0.0;
    Mx[j] = m * x[j];
    energy += x[j] * Mx[j];
  }
  poll.add(product_cost(*s.objective) + 5.0 * s.len);
  return {x, Mx, summed_over_rows(s.rows, energy), 0};
}

}  // namespace

InnerOutcome solve_inner(Side &s, const double *f, double eta, int max_passes,
                         Poller &poll) {
  const int len = s.len;
  double *x = s.iterates.x, *Mx = s.iterates.Mx;
  bool zero_target = true;
  for (int j = 0; j < len; ++j) zero_target = zero_target && s.y[j] == 0.0;
  if (s.rows) zero_target = summed_over_rows(s.rows, zero_target ? 0.0 : 1.0) == 0.0;
  if (zero_target) {
    for (int j = 0; j < len; ++j) x[j] = Mx[j] = s.My[j] = 0.0;
    return {x, Mx, 0.0, 0};
  }
  const bool separate = s.objective != s.M;
  if (separate && s.facts->diagonal) return diagonal_separate_solve(s, poll);
  if (s.facts->diagonal) {
    // Closed form, element by element: max(|y| - lambda / m, 0) with the
    // sign of y (or max(y - lambda / m, 0)); an element of m = 0 carries no
    // norm, so a penalty zeroes it.
    double energy = 0.0;
    for (int j = 0; j < len; ++j) {
      const double m = s.diag[j];
      const double threshold = s.lambda == 0.0 ? 0.0 : s.lambda / m;
      x[j] = s.nonneg ? shrink<true>(s.y[j], threshold)
                      : shrink<false>(s.y[j], threshold);
      Mx[j] = m * x[j];
      s.My[j] = m * s.y[j];
      energy += x[j] * Mx[j];
    }
    poll.add(5.0 * len);
    return {x, Mx, summed_over_rows(s.rows, energy), 0};
  }
  // Without a penalty x = y, unless the constraint has its own operator:
  // then x = M^-1 objective y, which the accelerated passes solve.
  if (s.lambda == 0.0 && !s.nonneg && !separate) {
    copy(s.y, x, len);
    apply_operator(*s.M, x, Mx);
    copy(Mx, s.My, len);
    poll.add(product_cost(*s.M));
    return {x, Mx, summed_over_rows(s.rows, dot(x, Mx, len)), 0};
  }
  return s.nonneg ? accelerated_solve<true>(s, f, eta, max_passes, poll)
                  : accelerated_solve<false>(s, f, eta, max_passes, poll);
}

RefitStatus refit_side(Side &s, double eta, int max_passes, double *factor,
                       long long *passes, Poller &poll) {
  const InnerOutcome out = solve_inner(s, factor, eta, max_passes, poll);
  *passes += out.passes;
  bool zero = true;
  for (int j = 0; j < s.len; ++j) zero = zero && out.x[j] == 0.0;
  if (s.rows) zero = summed_over_rows(s.rows, zero ? 0.0 : 1.0) == 0.0;
  if (zero) {
    for (int j = 0; j < s.len; ++j) factor[j] = s.Mf[j] = s.Of[j] = 0.0;
    return kRefitted;
  }
  // A length beyond a double comes from operators whose scales overflow
  // the products, not from one that gives no length.
  if (std::isnan(out.energy) || out.energy == HUGE_VAL) return kRefitOverflow;
  if (!(out.energy > 0.0)) return kRefitNoLength;
  const double inv_length = 1.0 / std::sqrt(out.energy);
  scale_into(out.x, inv_length, s.len, factor);
  scale_into(out.Mx, inv_length, s.len, s.Mf);
  update_objective_product(s, factor);
  return kRefitted;
}

}  // namespace norvale
