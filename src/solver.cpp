// The R layer's solver: operator facts (diagonal, symmetric, Lanczos
// eigenvalue estimates, the step), the inner accelerated proximal-gradient
// solve, the alternating outer loop and the optimality check.
#include "solver.h"

#include "coarse.h"
#include "subspace.h"

#include <R_ext/BLAS.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

namespace norvale {

namespace {

using namespace blas;

// Work units (roughly flops) between two interrupt polls: a few
// milliseconds on one core.
const double kPollWork = 4.0e6;

// Lanczos steps of the eigenvalue estimate; the extreme Ritz values of a
// few dozen steps are within a few per cent of the extreme eigenvalues of
// the operators met here, and backtracking covers the rest.
const int kLanczosSteps = 40;

// The step constant is the largest Ritz value with this margin.
const double kStepMargin = 1.01;

// A smallest Ritz value below -kIndefinite * largest cannot be rounding.
const double kIndefinite = 1e-8;

// Inner accuracy as a fraction of the last outer change. The steps'
// differences, which span the proposals, are a small part of the change on
// slow modes, so a loose solve drowns them: on the grid cases 0.001 takes 10-45 % fewer
// outer iterations than 0.03, at up to twice the passes and no more time;
// tighter solves (to 1e-6) gain no further iterations. The inner accuracy
// never goes below the outer tolerance, though: the stopping test cannot
// see finer detail, and on noisy cases whose accelerated steps keep the
// change large the finer solves only cost passes (case (b) of the fit
// benchmark: about 40 % fewer passes, its paths 15-45 % faster).
const double kInnerFraction = 0.001;

// Outer steps that Anderson acceleration remembers: 10 takes fewer outer
// iterations than 5 on the grid cases, 20 or 30 no fewer than 10.
const int kAndersonDepth = 10;

// Extrapolation along the last step's move: the first factor, and its
// growth after each step from an extrapolated point that raised the
// objective. Doubling reached factors of 16 on the grid cases before a step
// overshot; growing by 1.5 took up to 45 % more outer iterations.
const double kFirstExtrapolation = 1.0;
const double kExtrapolationGrowth = 2.0;

// Passes between two coarse corrections of an inner solve on a graph
// Laplacian: on the distance case of the solver benchmark a single solve
// from the start took 29-35 passes with a correction after every 2 or 4
// passes, 117 without.
const int kCoarseEvery = 4;

// A coarse space is built when its factorisation costs at most this many
// products with the operator: 12 on the 2500-node distance case, 85, 164
// and 217 on graphs of 40000, 90000 and 160000 random points (about 13
// neighbours each). A fit that asks for one has solves that stall.
const double kCoarseBudget = 400.0;

// Relative asymmetry accepted as rounding.
const double kSymmetryTolerance = 1e-8;

// Counts work and asks the host, every so often, whether to stop.
struct Poller {
  StopRequest stop_requested;
  double work;
  bool stopped;
  bool add(double units) {
    work += units;
    if (work >= kPollWork) {
      work = 0.0;
      if (stop_requested && stop_requested()) stopped = true;
    }
    return stopped;
  }
};

double dot(const double *a, const double *b, int len) {
  double s = 0.0;
  for (int j = 0; j < len; ++j) s += a[j] * b[j];
  return s;
}

double abs_sum(const double *x, int len) {
  double s = 0.0;
  for (int j = 0; j < len; ++j) s += std::fabs(x[j]);
  return s;
}

void scale_into(const double *x, double factor, int len, double *out) {
  for (int j = 0; j < len; ++j) out[j] = x[j] * factor;
}

void copy(const double *from, double *to, int len) {
  std::memcpy(to, from, std::size_t(len) * sizeof(double));
}

// A fixed pseudo-random vector in [-1, 1]: a start with weight on every
// eigenvector of the operators met in practice.
void probe_vector(double *x, int len) {
  unsigned long long state = 0x9e3779b97f4a7c15ULL;
  for (int j = 0; j < len; ++j) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    x[j] = double(state >> 11) * (2.0 / 9007199254740992.0) - 1.0;
  }
}

// Work units of one product with the operator.
double product_cost(const Operator &M) {
  return M.jc ? double(M.jc[M.order]) + M.order
              : double(M.order) * double(M.order);
}

// The diagonal metric of the inner steps: the operator's diagonal, with
// elements below 1e-12 of the largest raised to that (all 1 for a zero
// diagonal). Scaled by it, operators whose rows differ widely in weight
// (inverse-distance graphs) are as well conditioned as grids.
void jacobi_weights(const Operator &M, double *weight) {
  double largest = 0.0;
  for (int i = 0; i < M.order; ++i) {
    weight[i] = diagonal_element(M, i);
    largest = std::fmax(largest, weight[i]);
  }
  const double floor = largest > 0.0 ? 1e-12 * largest : 1.0;
  for (int i = 0; i < M.order; ++i) weight[i] = std::fmax(weight[i], floor);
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

// ---- the inner solve ------------------------------------------------------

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

// One factor's side of the problem and its buffers (each of length len).
struct Side {
  const Operator *M;
  const OperatorFacts *facts;
  int len;
  double lambda;  // on the scale of X / scale
  bool nonneg;
  double L;       // step constant, doubled by backtracking when needed
  double *y;      // target
  double *My;     // M y
  double *Mf;     // M times the normalised factor
  double *scaled; // Mf / scale: the other side's product input
  double *diag;   // diagonal elements, for a diagonal operator
  double *weight, *inv_weight;  // the metric of the steps (jacobi_weights)
  double *old;    // the factor before the half-step
  double *buf[6]; // x, M x, x_prev, M x_prev, x_next, M x_next (rotating)
  // Under a compressed graph Laplacian, without a sign constraint: its
  // graph's pieces (nullptr: one piece) and a coarse space for
  // corrections of the inner solve (nullptr: none).
  const GraphPieces *pieces;
  CoarseSpace *coarse;
  bool coarse_built;
};

// Gives an unconstrained side under a compressed graph Laplacian its
// pieces, and the room for a coarse space when it is penalised. Short of
// memory, the side treats the graph as one piece without corrections.
void offer_laplacian(Side &s, GraphPieces &pieces, CoarseSpace &space) {
  if (!s.facts->constant_null || !s.M->jc || s.nonneg) return;
  try {
    pieces = graph_pieces(*s.M);
  } catch (const std::bad_alloc &) {
    return;
  }
  s.pieces = &pieces;
  if (s.lambda > 0.0) s.coarse = &space;
}

struct InnerOutcome {
  const double *x;
  const double *Mx;
  double energy;  // x'M x
  int passes;
};

// Calls piece(ids, size) for each piece of the side's graph: its elements
// are ids[0 .. size - 1], or 0 .. size - 1 when ids is nullptr (a graph
// of one piece, or pieces unknown).
template <typename Piece>
void for_each_piece(const Side &s, Piece piece) {
  if (!s.pieces || s.pieces->count() == 1) {
    piece(static_cast<const int *>(nullptr), s.len);
    return;
  }
  for (int c = 0; c < s.pieces->count(); ++c) {
    const int begin = s.pieces->start[c];
    piece(s.pieces->nodes.data() + begin, s.pieces->start[c + 1] - begin);
  }
}

// Moves x (and x_prev, when given, so that the momentum stays) by the
// constant that minimises |x + c 1|_1, minus its median, on each piece of
// the graph; with M 1 = 0 on each piece neither M x nor the quadratic term
// changes, so the subproblem's objective can only fall. scratch holds len
// doubles.
void shift_to_median(const Side &s, double *x, double *x_prev, double *scratch) {
  for_each_piece(s, [&](const int *ids, int size) {
    for (int k = 0; k < size; ++k) scratch[k] = x[ids ? ids[k] : k];
    std::nth_element(scratch, scratch + size / 2, scratch + size);
    const double shift = -scratch[size / 2];
    if (shift == 0.0) return;
    for (int k = 0; k < size; ++k) {
      const int j = ids ? ids[k] : k;
      x[j] += shift;
      if (x_prev) x_prev[j] += shift;
    }
  });
}

// g minus its mean on each piece of the graph.
void remove_piece_means(const Side &s, double *g) {
  for_each_piece(s, [&](const int *ids, int size) {
    double mean = 0.0;
    for (int k = 0; k < size; ++k) mean += g[ids ? ids[k] : k];
    mean /= size;
    for (int k = 0; k < size; ++k) g[ids ? ids[k] : k] -= mean;
  });
}

// The coarse correction at x (on a graph Laplacian, without a sign
// constraint): the coarse space's Newton step d for the subproblem with
// the signs of x held, taken as far along as lowers the objective most of
// 1, 1/2, ..., 1/32 of it (elements that cross zero make the full step
// too long when many lie near it), then the constants that the medians
// set. The gradient loses its constant parts first, which M 1 = 0 on each
// piece leaves to the penalty alone. Writes the point into xc and M xc
// into Mxc; true when it lowers the objective.
bool coarse_correction(Side &s, const double *x, const double *Mx, double *xc,
                       double *Mxc) {
  const int len = s.len;
  double *g = s.coarse->fine_work.data();
  for (int j = 0; j < len; ++j) {
    const double sign = x[j] > 0.0 ? 1.0 : (x[j] < 0.0 ? -1.0 : 0.0);
    g[j] = Mx[j] - s.My[j] + s.lambda * sign;
  }
  remove_piece_means(s, g);
  double *d = xc, *Md = Mxc;
  coarse_step(*s.coarse, g, d);
  apply_operator(*s.M, d, Md);
  // The objective along x + a d, up to its value at x: the quadratic
  // part from the products, the penalty element by element.
  double dMd = 0.0, dGrad = 0.0;
  for (int j = 0; j < len; ++j) {
    dMd += d[j] * Md[j];
    dGrad += d[j] * (Mx[j] - s.My[j]);
  }
  double best = 0.0, best_change = 0.0;
  for (double a = 1.0; a >= 1.0 / 32.0; a *= 0.5) {
    double penalty = 0.0;
    for (int j = 0; j < len; ++j) penalty += std::fabs(x[j] + a * d[j]) - std::fabs(x[j]);
    const double change = a * dGrad + 0.5 * a * a * dMd + s.lambda * penalty;
    if (change < best_change) {
      best_change = change;
      best = a;
    }
  }
  if (best == 0.0) return false;
  for (int j = 0; j < len; ++j) {
    xc[j] = x[j] + best * d[j];
    Mxc[j] = Mx[j] + best * Md[j];
  }
  shift_to_median(s, xc, nullptr, g);
  return true;
}

// The corrections hold the signs and treat every element as free, which
// zeros of the iterate break. On the distance case of the solver benchmark
// (2500 nodes) they paid at lambda_v = 0.5 and 1 (about 5 zeros: 144 and
// 165 passes became 34 and 51, the fits 5-15 % faster); allowed 1 in 64
// zeros they still saved passes at lambda_v = 5 (32 zeros) but made the
// fits 8-12 % slower there and at 10. One zero on each piece is its
// median's.
bool mostly_nonzero(const Side &s, const double *x) {
  int zeros = 0;
  for (int j = 0; j < s.len; ++j) zeros += x[j] == 0.0;
  return zeros <= s.pieces->count() + s.len / 256;
}

// Whether the side has a coarse space ready, built the first time an inner
// solve asks: fits whose solves all converge in a few passes (along a
// path, say) never pay for it. Where none can be built, or memory runs
// short, the passes stay plain.
bool coarse_ready(Side &s, Poller &poll) {
  if (!s.coarse) return false;
  if (!s.coarse_built) {
    s.coarse_built = true;
    try {
      build_coarse_space(*s.M, *s.pieces, s.facts->step_constant,
                         kCoarseBudget * product_cost(*s.M), *s.coarse);
    } catch (const std::bad_alloc &) {
      *s.coarse = CoarseSpace();
    }
    poll.add((kCoarseBudget + 10.0) * product_cost(*s.M));
  }
  return s.coarse->ready();
}

template <bool kNonneg>
InnerOutcome accelerated_solve(Side &s, const double *f, double eta,
                               int max_passes, Poller &poll) {
  const int len = s.len;
  const Operator &M = *s.M;
  double *x = s.buf[0], *Mx = s.buf[1], *xp = s.buf[2], *Mxp = s.buf[3];
  double *xn = s.buf[4], *Mxn = s.buf[5];
  apply_operator(M, s.y, s.My);
  poll.add(product_cost(M));

  // Warm start: the factor at its best length for this subproblem,
  // s = (f'My - lambda |f|_1) / f'Mf, at least 0; a start outside the
  // constraint starts from 0.
  bool feasible = true;
  if (kNonneg)
    for (int j = 0; j < len; ++j) feasible = feasible && f[j] >= 0.0;
  const double fMf = dot(f, s.Mf, len);
  double length = 0.0;
  if (feasible && fMf > 0.0)
    length = std::fmax((dot(f, s.My, len) - s.lambda * abs_sum(f, len)) / fMf, 0.0);
  if (!(length < 1e300)) length = 0.0;
  for (int j = 0; j < len; ++j) {
    x[j] = xp[j] = length * f[j];
    Mx[j] = Mxp[j] = length * s.Mf[j];
  }

  double t = 1.0, energy = dot(x, Mx, len);
  int passes = 0;
  // Corrections go after kCoarseEvery passes each, until one fails to
  // lower the objective.
  bool correcting = s.coarse != nullptr;
  int since_correction = 0;
  while (passes < max_passes) {
    const double t_next = 0.5 * (1.0 + std::sqrt(1.0 + 4.0 * t * t));
    const double beta = (t - 1.0) / t_next;
    PassSums sums;
    double curv = 0.0;
    // Backtracking: a step that the curvature along it does not allow is
    // redone with twice the constant (at most 60 times: a NaN stops it).
    for (int attempt = 0;; ++attempt) {
      sums = gradient_pass<kNonneg>(len, x, Mx, xp, Mxp, s.My, s.weight,
                                    s.inv_weight, beta, 1.0 / s.L, s.lambda,
                                    xn);
      apply_to_shrunk(M, xn, Mxn);
      ++passes;
      curvature(len, x, Mx, xp, Mxp, xn, Mxn, beta, &curv, &energy);
      if (!(curv > s.L * sums.step2 * (1.0 + 1e-12)) || attempt >= 60) break;
      s.L *= 2.0;
    }
    poll.add(product_cost(M) + 10.0 * len);
    t = sums.restart > 0.0 ? 1.0 : t_next;
    // Rotate: x_prev <- x <- x_next.
    double *spare = xp, *Mspare = Mxp;
    xp = x;
    Mxp = Mx;
    x = xn;
    Mx = Mxn;
    xn = spare;
    Mxn = Mspare;
    // xn is free until the next pass writes it.
    if (!kNonneg && s.facts->constant_null) shift_to_median(s, x, xp, xn);
    if (poll.stopped) break;
    if (!(sums.step2 > eta * eta * sums.next2)) break;
    if (!correcting || ++since_correction < kCoarseEvery || passes >= max_passes)
      continue;
    since_correction = 0;
    if (!mostly_nonzero(s, x) || !coarse_ready(s, poll)) {
      correcting = false;
      continue;
    }
    ++passes;
    poll.add(2.0 * product_cost(M) + 10.0 * len);
    if (!coarse_correction(s, x, Mx, xn, Mxn)) {
      correcting = false;
      continue;
    }
    // The corrected point, with the momentum gone.
    std::swap(x, xn);
    std::swap(Mx, Mxn);
    copy(x, xp, len);
    copy(Mx, Mxp, len);
    t = 1.0;
    energy = dot(x, Mx, len);
  }
  s.buf[0] = x;
  s.buf[1] = Mx;
  s.buf[2] = xp;
  s.buf[3] = Mxp;
  s.buf[4] = xn;
  s.buf[5] = Mxn;
  return {x, Mx, energy, passes};
}

// The unnormalised solution of min ½ (y - x)'M(y - x) + lambda |x|_1 (x >= 0
// when constrained), warm started from the normalised factor f with M f in
// s.Mf, to a relative proximal-gradient step of eta. Every branch leaves
// M y in s.My, which the outer proposals read.
InnerOutcome solve_inner(Side &s, const double *f, double eta, int max_passes,
                         Poller &poll) {
  const int len = s.len;
  double *x = s.buf[0], *Mx = s.buf[1];
  bool zero_target = true;
  for (int j = 0; j < len; ++j) zero_target = zero_target && s.y[j] == 0.0;
  if (zero_target) {
    for (int j = 0; j < len; ++j) x[j] = Mx[j] = s.My[j] = 0.0;
    return {x, Mx, 0.0, 0};
  }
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
    return {x, Mx, energy, 0};
  }
  if (s.lambda == 0.0 && !s.nonneg) {
    copy(s.y, x, len);
    apply_operator(*s.M, x, Mx);
    copy(Mx, s.My, len);
    poll.add(product_cost(*s.M));
    return {x, Mx, dot(x, Mx, len), 0};
  }
  return s.nonneg ? accelerated_solve<true>(s, f, eta, max_passes, poll)
                  : accelerated_solve<false>(s, f, eta, max_passes, poll);
}

// y = X w for the n x p X. A penalised factor is mostly zero, and so is
// its product with a diagonal or banded operator: then only the columns
// at w's runs of nonzero elements are read, each run by one product with
// its block of columns. The columns accumulate in the order the full
// product takes them, so the result is the same but for the sign of an
// exact zero. Returns the columns read.
double product_over_nonzeros(const double *X, int n, int p, const double *w,
                             double *y) {
  int nonzero = 0, runs = 0;
  for (int j = 0; j < p; ++j) {
    if (w[j] == 0.0) continue;
    ++nonzero;
    if (j == 0 || w[j - 1] == 0.0) ++runs;
  }
  // A run costs about a column's work in calls; past that, the plain product.
  if (nonzero + runs >= p) {
    F77_CALL(dgemv)(kNoTranspose, &n, &p, &kOne, X, &n, w, &kStride, &kZero, y,
                    &kStride FCONE);
    return double(p);
  }
  for (int i = 0; i < n; ++i) y[i] = 0.0;
  for (int j = 0; j < p;) {
    if (w[j] == 0.0) {
      ++j;
      continue;
    }
    int end = j + 1;
    while (end < p && w[end] != 0.0) ++end;
    int width = end - j;
    F77_CALL(dgemv)(kNoTranspose, &n, &width, &kOne, X + std::size_t(n) * j, &n,
                    w + j, &kStride, &kOne, y, &kStride FCONE);
    j = end;
  }
  return double(nonzero + runs);
}

// Target of one half-step: X (R v) / scale for u, X'(Q u) / scale for v,
// from the other side's stored product; X itself is the only n x p array.
void form_target(const PairProblem &pb, bool for_u, const Side &other,
                 double inv_scale, double *target, Poller &poll) {
  int n = pb.n, p = pb.p;
  scale_into(other.Mf, inv_scale, other.len, other.scaled);
  if (for_u) {
    poll.add(2.0 * double(n) *
             product_over_nonzeros(pb.X, n, p, other.scaled, target));
    return;
  }
  F77_CALL(dgemv)(kTranspose, &n, &p, &kOne, pb.X, &n, other.scaled, &kStride,
                  &kZero, target, &kStride FCONE);
  poll.add(2.0 * double(n) * double(p));
}

int refit(const PairProblem &pb, Side &s, bool for_u, double eta,
          double *factor, long long *passes, Poller &poll);

// One half-step: the side's factor refitted against its target and scaled
// to unit length in its operator's norm. Returns a PairStatus.
int half_step(const PairProblem &pb, Side &s, const Side &other, bool for_u,
              double inv_scale, double eta, double *factor, long long *passes,
              Poller &poll) {
  form_target(pb, for_u, other, inv_scale, s.y, poll);
  return refit(pb, s, for_u, eta, factor, passes, poll);
}

// The side's factor refitted against the target already in s.y.
int refit(const PairProblem &pb, Side &s, bool for_u, double eta,
          double *factor, long long *passes, Poller &poll) {
  copy(factor, s.old, s.len);
  const InnerOutcome out = solve_inner(s, factor, eta, pb.max_iter, poll);
  *passes += out.passes;
  bool zero = true;
  for (int j = 0; j < s.len; ++j) zero = zero && out.x[j] == 0.0;
  if (zero) {
    for (int j = 0; j < s.len; ++j) factor[j] = s.Mf[j] = 0.0;
    return kPairSolved;
  }
  // A length beyond a double comes from operators whose scales overflow
  // the products, not from one that gives no length.
  if (std::isnan(out.energy) || out.energy == HUGE_VAL) return kPairOverflow;
  if (!(out.energy > 0.0)) return for_u ? kPairNoLengthU : kPairNoLengthV;
  const double inv_length = 1.0 / std::sqrt(out.energy);
  scale_into(out.x, inv_length, s.len, factor);
  scale_into(out.Mx, inv_length, s.len, s.Mf);
  return kPairSolved;
}

double distance(const double *a, const double *b, int len) {
  double s = 0.0;
  for (int j = 0; j < len; ++j) s += (a[j] - b[j]) * (a[j] - b[j]);
  return std::sqrt(s);
}

// |a - b| / max(|a|, |b|), 0 when both are zero. A factor's length is set
// by its operator's scale (u'Qu = 1), so only a relative move means the
// same for Q and for 100 Q.
double relative_distance(const double *a, const double *b, int len) {
  const double size = std::sqrt(std::fmax(dot(a, a, len), dot(b, b, len)));
  return size > 0.0 ? distance(a, b, len) / size : 0.0;
}

// Columns of X per block of the trace: n of them fit an int.
int trace_block(int n) { return std::max(1, std::min(kTraceBlock, INT_MAX / n)); }

// trace(X'Q X R) / scale^2 = sum_k (Q x_k)'(X r_k) / scale^2, a block of
// columns at a time: for dense operators each block is two matrix
// products, which read an operator once per block instead of once per
// column. work holds trace_workspace(n) doubles.
double scaled_trace(const double *X, int n, int p, const Operator &Q,
                    const Operator &R, double inv_scale, double *work,
                    Poller &poll) {
  const int columns = trace_block(n);
  double *block = work, *q_block = work + std::size_t(n) * columns,
         *x_r = work + 2 * std::size_t(n) * columns;
  double total = 0.0;
  for (int k0 = 0; k0 < p; k0 += columns) {
    int width = std::min(columns, p - k0);
    scale_into(X + std::size_t(n) * k0, inv_scale, n * width, block);
    apply_operator_columns(Q, block, width, q_block);
    if (R.jc) {
      // Q and R are symmetric: the sum of R_jk (Q x_k)'x_j over j <= k,
      // the pairs off the diagonal counted twice, reads half the columns of
      // X that the full sum would; on an inverse-distance graph they lie
      // scattered over X, and reading them is the cost.
      for (int c = 0; c < width; ++c) {
        const int k = k0 + c;
        const double *qx = q_block + std::size_t(n) * c;
        double sum = 0.0;
        for (int t = R.jc[k]; t < R.jc[k + 1]; ++t) {
          const int j = R.ir[t];
          if (j > k) continue;
          const double weight = j == k ? 1.0 : 2.0;
          sum += weight * R.values[t] * split_dot(qx, X + std::size_t(n) * j, n);
        }
        total += sum * inv_scale;
      }
      poll.add(0.5 * double(n) * (R.jc[k0 + width] - R.jc[k0]) + width * product_cost(Q));
    } else {
      F77_CALL(dgemm)(kNoTranspose, kNoTranspose, &n, &width, &p, &inv_scale, X, &n,
                      R.values + std::size_t(p) * k0, &p, &kZero, x_r, &n FCONE FCONE);
      poll.add(width * (2.0 * double(n) * p + product_cost(Q)));
      total += dot(q_block, x_r, n * width);
    }
    if (poll.stopped) break;
  }
  return total;
}

Side make_side(const Operator &M, const OperatorFacts &facts, double lambda,
               bool nonneg, double **cursor) {
  Side s;
  s.M = &M;
  s.facts = &facts;
  s.len = M.order;
  s.lambda = lambda;
  s.nonneg = nonneg;
  s.L = facts.step_constant;
  s.pieces = nullptr;
  s.coarse = nullptr;
  s.coarse_built = false;
  double **fields[] = {&s.y,        &s.My,       &s.Mf,       &s.scaled,
                       &s.diag,     &s.weight,   &s.inv_weight, &s.old,
                       &s.buf[0],   &s.buf[1],   &s.buf[2],   &s.buf[3],
                       &s.buf[4],   &s.buf[5]};
  for (double **field : fields) {
    *field = *cursor;
    *cursor += M.order;
  }
  for (int j = 0; j < M.order; ++j) s.diag[j] = diagonal_element(M, j);
  jacobi_weights(M, s.weight);
  for (int j = 0; j < M.order; ++j) s.inv_weight[j] = 1.0 / s.weight[j];
  return s;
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

// ---- operator facts ---------------------------------------------------------

std::size_t operator_facts_workspace(int order) {
  const std::size_t len = order > 0 ? order : 1;
  return lanczos_extremes_workspace(int(len)) + len;
}

OperatorFacts operator_facts(const Operator &M, double *work) {
  OperatorFacts facts;
  const int len = M.order;
  if (len <= 0) return facts;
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

// ---- the optimality check and the objective --------------------------------

double optimality_residual(const double *My, const double *f,
                           const double *Mf, int len, double d,
                           double lambda, bool nonneg) {
  const double s = d - lambda * abs_sum(f, len);
  double worst = 0.0, size = lambda;
  for (int j = 0; j < len; ++j) {
    const double g = My[j] - s * Mf[j];
    double violation;
    if (f[j] != 0.0) {
      violation = std::fabs(g - (f[j] > 0.0 ? lambda : -lambda));
      if (nonneg && f[j] < 0.0) violation = std::fmax(violation, -f[j]);
    } else {
      violation = std::fmax((nonneg ? g : std::fabs(g)) - lambda, 0.0);
    }
    worst = std::fmax(worst, violation);
    size = std::fmax(size, std::fabs(My[j]));
  }
  return size > 0.0 ? worst / size : worst;
}

double pair_objective(double d, const double *u, int n, const double *v,
                      int p, double lambda_u, double lambda_v) {
  return d - lambda_u * abs_sum(u, n) - lambda_v * abs_sum(v, p);
}

// ---- the alternating loop ---------------------------------------------------

double data_trace_scaled(const double *X, int n, int p, const Operator &Q,
                         const Operator &R, double scale, double *work,
                         StopRequest stop_requested, bool *stopped) {
  Poller poll{stop_requested, 0.0, false};
  const double total =
      scaled_trace(X, n, p, Q, R, 1.0 / scale, work, poll);
  *stopped = poll.stopped;
  return total;
}

double data_scale(const double *X, std::size_t count) {
  double largest = 0.0;
  for (std::size_t t = 0; t < count; ++t) {
    const double a = std::fabs(X[t]);
    if (!(a <= HUGE_VAL) || a == HUGE_VAL) return NAN;
    largest = a > largest ? a : largest;
  }
  if (largest == 0.0) return 1.0;
  int exponent = 0;
  std::frexp(largest, &exponent);
  // Both the scale and its inverse must be finite: data below the normal
  // range keep X / scale under 1, data near the largest double under 2.
  exponent = std::min(std::max(exponent, kMinScaleExponent), kMaxScaleExponent);
  return std::ldexp(1.0, exponent);
}

namespace {

// A side with a penalty or a sign constraint: its factor has a support.
bool side_constrained(const PairProblem &pb, bool u_side) {
  return u_side ? pb.lambda_u > 0.0 || pb.nonneg_u : pb.lambda_v > 0.0 || pb.nonneg_v;
}

}  // namespace

bool u_updated_last(const PairProblem &pb) {
  return !side_constrained(pb, false) && side_constrained(pb, true);
}

std::size_t trace_workspace(int n) { return 3 * std::size_t(n) * trace_block(n); }

std::size_t pair_workspace(const PairProblem &pb) {
  // Two sides, the kept pair, the pair each step starts from, the outer
  // acceleration's memory (around gaps Anderson's with the three targets it
  // works with, else the step history), around gaps the v of the last
  // refill, and the trace's blocks.
  const int n = pb.n, p = pb.p;
  const int la = u_updated_last(pb) ? n : p, lb = u_updated_last(pb) ? p : n;
  const bool gaps = pb.gaps.count > 0;
  const std::size_t acceleration =
      gaps ? (2 * std::size_t(kAndersonDepth) + 6) * std::size_t(la)
           : step_history_doubles(la, lb);
  return 14 * (std::size_t(n) + std::size_t(p)) + 2 * (std::size_t(n) + p) +
         (std::size_t(n) + p) + acceleration + (gaps ? std::size_t(p) : 0) +
         (pb.summaries && pb.trace ? trace_workspace(n) : 0);
}

namespace {

// One plain outer step: the other side's factor fb refitted to its target
// from the accelerated side's factor fa, then fa to its target from fb
// (u to X R v then v to X'Q u when v is accelerated). Returns a
// PairStatus; d_scaled becomes u'QXRv / scale.
int outer_step(const PairProblem &pb, Side &sb, Side &sa, bool a_is_u, double *fb,
               double *fa, double inv_scale, double eta, double *d_scaled,
               long long *passes, Poller &poll) {
  int status = half_step(pb, sb, sa, !a_is_u, inv_scale, eta, fb, passes, poll);
  if (status == kPairSolved)
    status = half_step(pb, sa, sb, a_is_u, inv_scale, eta, fa, passes, poll);
  *d_scaled = dot(sa.y, sa.Mf, sa.len);
  return status;
}

// The last plain outer step's pair, which the fit returns and to which a
// rejected acceleration goes back, with its merit (lower is better).
struct PlainPair {
  double *u, *v, *Qu, *Rv;
  double d_scaled, merit;
};

void keep_pair(const Side &su, const Side &sv, const double *u, const double *v,
               double d_scaled, double merit, PlainPair &kept) {
  copy(u, kept.u, su.len);
  copy(v, kept.v, sv.len);
  copy(su.Mf, kept.Qu, su.len);
  copy(sv.Mf, kept.Rv, sv.len);
  kept.d_scaled = d_scaled;
  kept.merit = merit;
}

void restore_pair(const PlainPair &kept, Side &su, Side &sv, double *u, double *v,
                  double *d_scaled) {
  copy(kept.u, u, su.len);
  copy(kept.v, v, sv.len);
  copy(kept.Qu, su.Mf, su.len);
  copy(kept.Rv, sv.Mf, sv.len);
  *d_scaled = kept.d_scaled;
}

// How a step is judged. Without gaps by its objective (the merit is minus
// the objective). With gaps the data change with each fill, so by the
// penalised residual of the data filled as they were for the step,
// 1/2 |fill|^2 - 1/2 s^2 up to a constant, with s the objective (at least
// 0); each plain step and each refill lower it. fill2 is |fill / scale|^2.
double step_merit(const PairProblem &pb, double objective, double fill2) {
  if (pb.gaps.count == 0) return -objective;
  const double s = objective > 0.0 ? objective : 0.0;
  return 0.5 * fill2 - 0.5 * s * s;
}

// Renews the fill from the pair (u, v) and the objective on the scale of
// X / scale; returns the fill's relative change and sets fill2 (as in
// step_merit). filled_v is the v of the last refill (NaN before the
// first), renewed here: a column where both are zero holds a zero fill
// and keeps it, so a sparse v's refill reads only its own columns' gaps.
double refill(const PairProblem &pb, const double *u, const double *v,
              double objective, double *filled_v, double *fill2, Poller &poll) {
  const Gaps &gaps = pb.gaps;
  const double inv_scale = 1.0 / pb.scale;
  const double s = (objective > 0.0 ? objective : 0.0) * pb.scale;
  // The sums of squares are taken on the scale of X / scale, where those
  // of huge or tiny data stay in range.
  double moved = 0.0, old2 = 0.0, new2 = 0.0;
  int renewed = 0;
  for (int g = 0; g < gaps.count; ++g) {
    const int j = gaps.col[g];
    if (v[j] == 0.0 && filled_v[j] == 0.0) continue;
    ++renewed;
    double &entry = gaps.entry(pb.n, g);
    const double value = s * u[gaps.row[g]] * v[j];
    const double step = (value - entry) * inv_scale;
    const double old_scaled = entry * inv_scale, new_scaled = value * inv_scale;
    moved += step * step;
    old2 += old_scaled * old_scaled;
    new2 += new_scaled * new_scaled;
    entry = value;
  }
  copy(v, filled_v, pb.p);
  poll.add(gaps.count + 8.0 * renewed);
  *fill2 = new2;
  // Relative to the data, not to the fill: where the imputation diverges
  // under operators that couple entries, the fill grows without bound and
  // its change relative to itself would fall below any tol.
  const double data = gaps.data_size * inv_scale;
  const double size = data > 0.0 ? data : std::fmax(std::sqrt(new2), std::sqrt(old2));
  return size > 0.0 ? std::sqrt(moved) / size : 0.0;
}

// ---- Anderson acceleration, for fits around gaps ---------------------------
//
// Around gaps the data change with every refill, so the span of past steps
// no longer describes the problem the next step solves; Anderson's secant
// model of the whole map (a step and its refill) still does. On the
// cross-validation benchmark, whose folds are all fits around gaps, the
// span's proposals took 12-30 % longer, and plain steps up to 11 %.
//
// Anderson acceleration of the outer map in side a's target
// (for v, y = X'Q u / scale; y -> the target after one plain step from the
// refit of v to y), rather than in the factor itself: the target moves
// smoothly while the factor's support changes, so its secant differences
// stay informative (on the grid cases 20-30 % fewer outer iterations than
// the same memory on v). It keeps the last kAndersonDepth differences of
// the outputs g and of the residuals f = g - y, in columns of the side's
// length.
struct Acceleration {
  int len, count, next;
  bool has_last;
  double *dg, *df, *g_last, *f_last, *f;
};

Acceleration make_acceleration(int p, double **cursor) {
  Acceleration a{p, 0, 0, false, nullptr, nullptr, nullptr, nullptr, nullptr};
  double **fields[] = {&a.dg, &a.df, &a.g_last, &a.f_last, &a.f};
  const int widths[] = {kAndersonDepth, kAndersonDepth, 1, 1, 1};
  for (int e = 0; e < 5; ++e) {
    *fields[e] = *cursor;
    *cursor += std::size_t(widths[e]) * p;
  }
  return a;
}

void forget(Acceleration &a) {
  a.count = 0;
  a.next = 0;
  a.has_last = false;
}

// Records G's output g for the input v_in and writes the accelerated point
// g - sum gamma_i dg_i into out, gamma minimising |f - sum gamma_i df_i|.
// False (out untouched) while there is no history or the system is
// singular.
bool accelerated_point(Acceleration &a, const double *g, const double *v_in,
                       double *out) {
  const int p = a.len;
  for (int j = 0; j < p; ++j) a.f[j] = g[j] - v_in[j];
  if (a.has_last) {
    double *dg = a.dg + std::size_t(p) * a.next, *df = a.df + std::size_t(p) * a.next;
    for (int j = 0; j < p; ++j) {
      dg[j] = g[j] - a.g_last[j];
      df[j] = a.f[j] - a.f_last[j];
    }
    a.next = (a.next + 1) % kAndersonDepth;
    if (a.count < kAndersonDepth) ++a.count;
  }
  copy(g, a.g_last, p);
  copy(a.f, a.f_last, p);
  a.has_last = true;
  const int k = a.count;
  if (k == 0) return false;
  double gram[kAndersonDepth * kAndersonDepth], gamma[kAndersonDepth];
  double largest = 0.0;
  for (int i = 0; i < k; ++i) {
    const double *di = a.df + std::size_t(p) * i;
    gamma[i] = dot(di, a.f, p);
    for (int j = 0; j <= i; ++j)
      gram[i + k * j] = gram[j + k * i] = dot(di, a.df + std::size_t(p) * j, p);
    largest = std::fmax(largest, gram[i + k * i]);
  }
  // A small ridge keeps nearly dependent differences from blowing up.
  for (int i = 0; i < k; ++i) gram[i + k * i] += 1e-10 * largest;
  if (!(largest > 0.0) || !solve_small_system(gram, gamma, k)) return false;
  copy(g, out, p);
  for (int i = 0; i < k; ++i) {
    const double *dg = a.dg + std::size_t(p) * i;
    for (int j = 0; j < p; ++j) out[j] -= gamma[i] * dg[j];
  }
  return true;
}

// Moves the accelerated side's factor f to the refit against a proposed
// target (its own sign constraint and sparsity, unit length in its norm,
// M f in s.Mf): the memory records the target y_out of the last plain
// step, reached from y_in. The refit needs no product with X. kNoPoint
// leaves f alone; kUnusable (a refit without length, or all zero) may have
// overwritten f and s.Mf.
enum AcceleratedOutcome { kAccelerated, kNoPoint, kUnusable };

AcceleratedOutcome refit_to_proposal(const PairProblem &pb, Side &s, bool is_u,
                                     const double *y_next, double eta,
                                     double *f, long long *passes,
                                     Poller &poll) {
  copy(y_next, s.y, s.len);
  if (refit(pb, s, is_u, eta, f, passes, poll) != kPairSolved) return kUnusable;
  for (int j = 0; j < s.len; ++j)
    if (f[j] != 0.0) return kAccelerated;
  return kUnusable;
}

AcceleratedOutcome accelerate(Acceleration &a, const PairProblem &pb,
                              Side &s, bool is_u, const double *y_out,
                              const double *y_in, double eta, double *y_next,
                              double *f, long long *passes, Poller &poll) {
  if (!accelerated_point(a, y_out, y_in, y_next)) return kNoPoint;
  poll.add(4.0 * kAndersonDepth * s.len);
  return refit_to_proposal(pb, s, is_u, y_next, eta, f, passes, poll);
}

// The refit against the target extrapolated along the last step's move,
// y_out + factor (y_out - y_in), as accelerate() does.
AcceleratedOutcome extrapolate(const PairProblem &pb, Side &s, bool is_u,
                               const double *y_out, const double *y_in,
                               double factor, double eta, double *y_next,
                               double *f, long long *passes, Poller &poll) {
  for (int j = 0; j < s.len; ++j)
    y_next[j] = y_out[j] + factor * (y_out[j] - y_in[j]);
  poll.add(3.0 * s.len);
  return refit_to_proposal(pb, s, is_u, y_next, eta, f, passes, poll);
}


// Anderson's state in the outer loop: its memory, the proposal's target
// (y_next), the target the last step started from (y_in) and that step's
// own (y_kept), and whether the proposals extrapolate instead.
struct AndersonRun {
  Acceleration memory;
  double *y_next, *y_in, *y_kept;
  bool have_target, extrapolating;
  double factor;
};

AndersonRun make_anderson_run(int len, double **cursor) {
  AndersonRun run{make_acceleration(len, cursor), nullptr, nullptr, nullptr, false, false,
                  kFirstExtrapolation};
  run.y_next = *cursor;
  run.y_in = *cursor + len;
  run.y_kept = *cursor + 2 * std::size_t(len);
  *cursor += 3 * std::size_t(len);
  return run;
}

// After a rejected proposal: where Anderson's points lead back against a
// drift, extrapolating along it does better, until that overshoots in
// turn; either way the history goes.
void anderson_rejected(AndersonRun &run) {
  run.extrapolating = !run.extrapolating;
  run.factor = kFirstExtrapolation;
  forget(run.memory);
  copy(run.y_kept, run.y_in, run.memory.len);
}

// After a kept plain step of side a's target sa.y: the next proposal, with
// fa refitted to it (kAccelerated). kUnusable also forgets the history;
// the caller then goes back to the kept pair.
AcceleratedOutcome anderson_proposal(AndersonRun &run, bool from_proposal,
                                     const PairProblem &pb, Side &sa, bool a_is_u,
                                     double eta, double *fa, long long *passes,
                                     Poller &poll) {
  const int len = sa.len;
  copy(sa.y, run.y_kept, len);
  if (from_proposal && run.extrapolating) run.factor *= kExtrapolationGrowth;
  AcceleratedOutcome outcome = kNoPoint;
  if (run.have_target)
    outcome = run.extrapolating
                  ? extrapolate(pb, sa, a_is_u, run.y_kept, run.y_in, run.factor, eta,
                                run.y_next, fa, passes, poll)
                  : accelerate(run.memory, pb, sa, a_is_u, run.y_kept, run.y_in, eta,
                               run.y_next, fa, passes, poll);
  copy(outcome == kAccelerated ? run.y_next : run.y_kept, run.y_in, len);
  if (outcome == kUnusable) forget(run.memory);
  run.have_target = true;
  return outcome;
}

}  // namespace

PairResult solve_pair(const PairProblem &pb, double *u, double *v,
                      double *work, StopRequest stop_requested) {
  PairResult result;
  const int n = pb.n, p = pb.p;
  Poller poll{stop_requested, 0.0, false};
  const double scale = pb.scale;
  const double inv_scale = 1.0 / scale;
  result.scale = scale;

  double *cursor = work;
  Side su = make_side(pb.Q, pb.Q_facts, pb.lambda_u * inv_scale, pb.nonneg_u,
                      &cursor);
  Side sv = make_side(pb.R, pb.R_facts, pb.lambda_v * inv_scale, pb.nonneg_v,
                      &cursor);
  // A graph Laplacian's side may build a coarse space for its inner
  // solves (see coarse_ready).
  GraphPieces pieces_u, pieces_v;
  CoarseSpace coarse_u, coarse_v;
  offer_laplacian(su, pieces_u, coarse_u);
  offer_laplacian(sv, pieces_v, coarse_v);
  PlainPair kept{cursor, cursor + n, cursor + n + p, cursor + 2 * std::size_t(n) + p,
                 0.0, HUGE_VAL};
  cursor += 2 * (std::size_t(n) + p);
  // Side a (u_updated_last) is updated last in each plain step.
  const bool a_is_u = u_updated_last(pb);
  Side &sa = a_is_u ? su : sv;
  Side &sb = a_is_u ? sv : su;
  double *fa = a_is_u ? u : v;
  double *fb = a_is_u ? v : u;
  const int la = sa.len;
  double *u_start = cursor, *v_start = cursor + n;
  cursor += std::size_t(n) + p;
  double *trace_work = cursor;
  if (pb.summaries && pb.trace) cursor += trace_workspace(n);
  // Around gaps, Anderson acceleration of side a's target instead of the
  // step history (see its section).
  const bool anderson = pb.gaps.count > 0;
  StepHistory history;
  AndersonRun run{};
  if (anderson) {
    run = make_anderson_run(la, &cursor);
  } else {
    history = make_step_history(la, sb.len, &cursor);
  }

  // The first target needs side a's factor at unit length in its norm;
  // the other is only a warm start.
  apply_operator(*sa.M, fa, sa.Mf);
  const double aMa = dot(fa, sa.Mf, la);
  if (aMa > 0.0) {
    const double inv = 1.0 / std::sqrt(aMa);
    scale_into(fa, inv, la, fa);
    scale_into(sa.Mf, inv, la, sa.Mf);
  }
  apply_operator(*sb.M, fb, sb.Mf);
  keep_pair(su, sv, u, v, 0.0, HUGE_VAL, kept);
  double *filled_v = nullptr;
  if (pb.gaps.count > 0) {
    filled_v = cursor;
    cursor += p;
    for (int j = 0; j < p; ++j) filled_v[j] = NAN;
  }
  double fill2 = 0.0;
  for (int g = 0; g < pb.gaps.count; ++g) {
    const double entry = pb.gaps.entry(n, g) * inv_scale;
    fill2 += entry * entry;
  }

  double change = HUGE_VAL;
  double d_scaled = 0.0;
  bool from_proposal = false;
  bool a_target_current = false;
  while (result.iterations < pb.max_iter) {
    ++result.iterations;
    // Each inner solve is as accurate as a fraction of the last outer
    // change: less would add outer iterations, more would be lost in the
    // next outer step, or finer than the outer tolerance can tell.
    const double eta =
        std::fmin(1e-2, std::fmax(kInnerFraction * change, pb.tol));
    copy(u, u_start, n);
    copy(v, v_start, p);
    const int status = outer_step(pb, sb, sa, a_is_u, fb, fa, inv_scale, eta, &d_scaled,
                                  &result.inner_passes, poll);
    if (status != kPairSolved) {
      result.status = status;
      return result;
    }
    if (poll.stopped) {
      result.status = kPairInterrupted;
      return result;
    }
    const double objective =
        pair_objective(d_scaled, u, n, v, p, su.lambda, sv.lambda);
    // The safeguard: a step from a proposal must not worsen the merit
    // (raise it above the last plain step's; without gaps, lower the
    // objective); otherwise go back to that pair and forget the history,
    // which no longer describes the steps from it.
    const double merit = step_merit(pb, objective, fill2);
    if (from_proposal && merit > kept.merit) {
      restore_pair(kept, su, sv, u, v, &d_scaled);
      if (anderson) anderson_rejected(run); else forget_steps(history);
      from_proposal = false;
      continue;
    }
    // The step's own move, from the pair it started at: the distance of
    // that pair from a fixed point of the plain map, relative to the
    // factors' lengths.
    change = relative_distance(u, u_start, n) + relative_distance(v, v_start, p);
    result.change = change;
    keep_pair(su, sv, u, v, d_scaled, merit, kept);
    if (pb.gaps.count > 0) {
      result.fill_change = refill(pb, u, v, objective, filled_v, &fill2, poll);
      ++result.refills;
    }
    if (!(change > pb.tol) && !(result.fill_change > pb.tol)) {
      // This step's pair is the one returned, and without gaps (whose
      // refill has just changed X) side a's target is still its own.
      a_target_current = pb.gaps.count == 0;
      break;
    }
    if (!pb.accelerate) continue;
    if (anderson) {
      const AcceleratedOutcome outcome = anderson_proposal(
          run, from_proposal, pb, sa, a_is_u, eta, fa, &result.inner_passes, poll);
      if (outcome == kUnusable) restore_pair(kept, su, sv, u, v, &d_scaled);
      from_proposal = outcome == kAccelerated;
      continue;
    }
    record_step(history, fa, sa.Mf, sa.My, fb, sb.Mf);
    // The proposal starts the next step; without one, this step's pair.
    from_proposal = subspace_proposal(history, *sa.M, sa.lambda, sb.lambda,
                                      side_constrained(pb, a_is_u), fa, sa.Mf, fb,
                                      sb.Mf);
    poll.add(double(kStepMemory + 1) * (kStepMemory + 1) * 2.0 * (la + sb.len));
  }
  // The fit returns a plain step's pair, never an accelerated point.
  restore_pair(kept, su, sv, u, v, &d_scaled);
  result.d = scale * d_scaled;

  if (!pb.summaries) {
    result.residual_u = result.residual_v = result.total_scaled = NAN;
    return result;
  }
  // The check at the returned pair, with both targets formed from it
  // (side a's, and M times it, may still be the last step's own).
  const bool v_target_held = a_target_current && !a_is_u;
  const bool u_target_held = a_target_current && a_is_u;
  if (!v_target_held) {
    form_target(pb, false, su, inv_scale, sv.y, poll);
    apply_operator(pb.R, sv.y, sv.My);
  }
  result.residual_v = optimality_residual(sv.My, v, sv.Mf, p, d_scaled,
                                          sv.lambda, pb.nonneg_v);
  if (!u_target_held) {
    form_target(pb, true, sv, inv_scale, su.y, poll);
    apply_operator(pb.Q, su.y, su.My);
  }
  result.residual_u = optimality_residual(su.My, u, su.Mf, n, d_scaled,
                                          su.lambda, pb.nonneg_u);
  result.total_scaled =
      pb.trace ? scaled_trace(pb.X, n, p, pb.Q, pb.R, inv_scale, trace_work, poll)
               : NAN;
  if (poll.stopped) result.status = kPairInterrupted;
  return result;
}

}  // namespace norvale
