// The R layer's solver of the penalised rank-one problem
//
//   maximise u'Q X R v - lambda_u |u|_1 - lambda_v |v|_1
//   subject to u'Qu <= 1, v'Rv <= 1 (and u >= 0, v >= 0 when asked),
//
// by alternating penalised regressions, each solved only as accurately as
// the outer loop needs, with a step taken from the operator's own facts.
// Free of R types: the host supplies the workspace and the interrupt poll.
#ifndef NORVALE_SOLVER_H
#define NORVALE_SOLVER_H

#include <cstddef>

#include "norvale.h"

namespace norvale {

// What a fit needs to know about one square operator, found once.
struct OperatorFacts {
  bool diagonal = false;        // every off-diagonal entry is zero
  bool symmetric = false;       // to a relative 1e-8
  double min_diagonal = 0.0;    // smallest diagonal element
  int min_diagonal_index = 0;   // 0-based index of that element
  double largest_ritz = 0.0;    // a Lanczos estimate, never above lambda_max
  double smallest_ritz = 0.0;   // never below lambda_min: negative proves
                                // an indefinite operator (up to rounding)
  // The inner steps are 1 / (L W_jj) with W the diagonal of the operator
  // (Jacobi scaling): L = step_constant is 1.01 times the largest Ritz
  // value of W^-1/2 M W^-1/2, doubled by backtracking when a step shows it
  // too small.
  double scaled_largest_ritz = 0.0;
  double step_constant = 1.0;
  // M 1 = 0 to rounding (a graph Laplacian): moving a factor by a constant
  // changes its norm by nothing, and only its L1 penalty decides the move.
  bool constant_null = false;
};

// Doubles of workspace that operator_facts needs for an operator of `order`.
std::size_t operator_facts_workspace(int order);
OperatorFacts operator_facts(const Operator &M, double *work);

// True when the smallest Ritz value is clearly negative: the operator has
// a negative eigenvalue and cannot define a norm.
bool proves_indefinite(const OperatorFacts &facts);

// StopRequest (norvale.h) is polled during the work; returning true stops
// the solver cleanly.

// Missing entries of X, fitted around by alternating imputation inside the
// loop: the entries of X there hold a fill that each plain step renews
// from its pair, s u_i v_j with s = d - lambda_u |u|_1 - lambda_v |v|_1
// (at least 0).
struct Gaps {
  int count = 0;
  const int *row = nullptr;  // 0-based
  const int *col = nullptr;
  // The problem's X itself, which the solver writes at the gaps only: a
  // copy that the caller owns, holding the first fill there.
  double *data = nullptr;
  // The fill's change is relative to the largest of this and the fills'
  // norms (the caller's measure of the data at the gaps).
  double data_size = 0.0;
  // Gap g's entry of the n-row data.
  double &entry(int n, int g) const {
    return data[std::size_t(n) * col[g] + row[g]];
  }
};

struct PairProblem {
  // n x p, column-major; never written, except at the gaps (gaps.data)
  const double *X;
  int n, p;
  Operator Q, R;
  OperatorFacts Q_facts, R_facts;  // from operator_facts
  double scale;                    // data_scale(X)
  double lambda_u, lambda_v;
  bool nonneg_u, nonneg_v;
  // On the move of u and v in one plain step (the summed Euclidean
  // distance from the pair it started at, a proposal or the last step's)
  double tol;
  int max_iter;  // outer iterations, and passes of each inner solve
  // Whether each plain step starts from a proposal: the best pair of the
  // span of the last plain steps (subspace.h), or around gaps Anderson
  // acceleration of one factor's target, with the safeguard that a
  // proposal is given up, with the history, when the step from it worsens
  // the merit; the result is always a plain step's pair.
  bool accelerate;
  // Whether to compute, at the returned pair, the optimality residuals
  // and trace(X'QXR) (NaN otherwise): together they cost about three outer
  // iterations, which callers that only predict with the pair do without.
  // Under dense Q and R the trace alone costs two products of X with the
  // operators, so callers that do not report it skip it.
  bool summaries = true;
  bool trace = true;
  Gaps gaps;  // none by default
};

enum PairStatus {
  kPairSolved = 0,
  kPairInterrupted = 1,
  kPairNoLengthU = 2,  // a nonzero u with u'Qu <= 0
  kPairNoLengthV = 3,  // a nonzero v with v'Rv <= 0
  kPairOverflow = 4,   // a factor's length overflowed (operators' scales)
};

struct PairResult {
  int status = kPairSolved;
  double d = 0.0;      // u'Q X R v
  int iterations = 0;  // outer iterations
  double change = 0.0;  // the last plain step's move, relative to |u| and |v|
  long long inner_passes = 0;
  double residual_u = 0.0, residual_v = 0.0;  // relative optimality residuals
  // trace(X'Q X R) = scale^2 * total_scaled; the scale is a power of two
  // near max |X| that keeps every product of the loop in range. The
  // residuals and the trace are NaN when the problem did not ask for them.
  double total_scaled = 0.0;
  double scale = 1.0;
  // With gaps: the fills made (one per plain step) and the relative
  // change of the last one.
  int refills = 0;
  double fill_change = 0.0;
};

// A power of two near max |X| (1 for a zero X), by which the solver
// divides every product so that any magnitude of X stays in range (the
// division is exact): the smallest one at least max |X|, kept between
// 2^kMinScaleExponent and 2^kMaxScaleExponent so that its inverse is
// finite too. NaN when X holds a non-finite element.
const int kMinScaleExponent = -1021;
const int kMaxScaleExponent = 1023;
double data_scale(const double *X, std::size_t count);

// Columns of X that the trace takes at a time.
const int kTraceBlock = 64;
// Doubles of workspace that the trace of an n-row X needs.
std::size_t trace_workspace(int n);

// trace(X'Q X R) / scale^2 of the n x p X, as a fit reports it; work holds
// trace_workspace(n) doubles. Sets stopped when a poll stopped it.
double data_trace_scaled(const double *X, int n, int p, const Operator &Q,
                         const Operator &R, double scale, double *work,
                         StopRequest stop_requested, bool *stopped);

// Which factor each plain step updates last ("side a"): v when it has a
// penalty or a sign constraint, else u when u has one, else v. The outer
// proposals restrict that side's span to its support, so that its linear
// penalty is exact there.
bool u_updated_last(const PairProblem &pb);

// Doubles of workspace that solve_pair needs for the problem.
std::size_t pair_workspace(const PairProblem &pb);

// Fits one pair from the starting factors in u and v (overwritten with the
// result). Q and R must be symmetric with non-negative diagonals, and X
// finite.
PairResult solve_pair(const PairProblem &problem, double *u, double *v,
                      double *work, StopRequest stop_requested);

// The solver-independent optimality check of one factor f with target y:
// with s = d - lambda |f|_1 and g = M (y - s f), g must equal lambda
// sign(f) on the support (lambda when f >= 0 is imposed) and stay within
// lambda (below lambda) off it. Returns the largest violation relative to
// max(lambda, max |M y|). My = M y and Mf = M f; the rule reads no more.
double optimality_residual(const double *My, const double *f,
                           const double *Mf, int len, double d,
                           double lambda, bool nonneg);

// The objective u'QXRv - lambda_u |u|_1 - lambda_v |v|_1 for a given d.
double pair_objective(double d, const double *u, int n, const double *v,
                      int p, double lambda_u, double lambda_v);

}  // namespace norvale

#endif
