// The fixed-step solver of the penalised rank-one factorisation
//
//   maximise u'Q X R v - lambda_u |u|_1 - lambda_v |v|_1
//   subject to u'Qu <= 1, v'Rv <= 1,
//
// by alternating factor updates whose shrinkage solver steps by the
// constant 1/kStepConstant, whatever the operator: the arithmetic of the
// compiled interface (exported.h), which is a layer over it. The
// computed-step solver (core/computed_step_solver.h) solves the same
// problem with a step taken from each operator's own facts.
#ifndef NORVALE_INTERFACE_FIXED_STEP_SOLVER_H
#define NORVALE_INTERFACE_FIXED_STEP_SOLVER_H

#include <cstddef>

#include "core/operator.h"
#include "core/poll.h"

namespace norvale {

// The shrinkage solver steps by 1/kStepConstant. It does not depend on the
// operator, so it suits operators whose largest eigenvalue is at most this.
const double kStepConstant = 1.1;

// The compiled interface's diagonal test: the signed diagonal sum equals
// the sum of all absolute values.
bool operator_is_diagonal(const Operator &M);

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

// What one run of the alternating driver did.
struct FixedStepStats {
  int iterations = 0;
  double change = 0.0;
  long long shrinkage_passes = 0;
  bool interrupted = false;
};

// One factorisation problem. X (n x p, column-major) enters every product
// of the loop and X_final the final scale d; the operators carry their own
// pattern.
struct FixedStepProblem {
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
struct FixedStepWork {
  double *u, *v;  // in: starting factors; out: final factors
  double *xr, *xtq;
  double *u_prev, *v_prev, *u_prod, *v_prod;
  double *u_target, *v_target, *u_diff, *v_diff;
};

// Doubles that fixed_step_work lays out for (n, p): two product buffers and
// the vectors, u and v excepted.
std::size_t fixed_step_work_doubles(int n, int p);

// The FixedStepWork of (n, p) over the caller's u, v and a block of
// fixed_step_work_doubles(n, p) doubles.
FixedStepWork fixed_step_work(double *u, double *v, double *block, int n,
                              int p);

// Runs the alternating driver and returns d = u'Q X R v. The driver asks
// stop_requested between iterations; a true answer stops it at once, the
// factors then holding the last complete iteration.
double solve_fixed_step(const FixedStepProblem &problem, FixedStepWork &work,
                        FixedStepStats *stats,
                        StopRequest stop_requested = nullptr);

}  // namespace norvale

#endif
