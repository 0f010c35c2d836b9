// Anderson acceleration of the computed-step solver's outer loop, for fits
// around gaps.
//
// Around gaps the data change with every refill, so the span of past steps
// (subspace_proposal.h) no longer describes the problem the next step
// solves; Anderson's secant model of the whole map (a step and its refill)
// still does. It accelerates the outer map in side a's target (for v,
// y = X'Q u / scale; y -> the target after one plain step from the refit of
// v to y), rather than the factor itself: the target moves smoothly while
// the factor's support changes, so its secant differences stay
// informative. Where Anderson's points lead back against a drift, the
// proposals extrapolate along it instead.
#ifndef NORVALE_CORE_ANDERSON_H
#define NORVALE_CORE_ANDERSON_H

#include <cstddef>

#include "row_sums.h"

#include "inner_solve.h"
#include "poll.h"

namespace norvale {

// Outer steps that Anderson acceleration remembers.
const int kAndersonDepth = 10;

// The last kAndersonDepth differences of the outputs g and of the
// residuals f = g - y, in columns of the side's length.
struct AndersonMemory {
  int len, count, next;
  bool has_last;
  double *dg, *df, *g_last, *f_last, *f;
  // Set when the side's elements are split over processes (row_sums.h):
  // the least-squares sums then go over all of them.
  const RowSums *rows = nullptr;
};

// Anderson's state in the outer loop: its memory, the proposal's target
// (y_next), the target the last step started from (y_in) and that step's
// own (y_kept), and whether the proposals extrapolate instead, by `factor`.
struct AndersonRun {
  AndersonMemory memory;
  double *y_next, *y_in, *y_kept;
  bool have_target, extrapolating;
  double factor;
};

// Doubles of workspace of an AndersonRun for a side of length len.
std::size_t anderson_doubles(int len);
// A run carved from *cursor, which moves past it.
AndersonRun make_anderson_run(int len, double **cursor);

// A proposal moves the accelerated side's factor f to the refit against a
// proposed target (its own sign constraint and sparsity, unit length in its
// norm, M f in s.Mf); the refit needs no product with X. kNoPoint leaves f
// alone; kUnusable (a refit without length, or all zero) may have
// overwritten f and s.Mf.
enum AcceleratedOutcome { kAccelerated, kNoPoint, kUnusable };

// After a rejected proposal: where Anderson's points lead back against a
// drift, extrapolating along it does better, until that overshoots in
// turn; either way the history goes.
void anderson_rejected(AndersonRun &run);

// After a kept plain step of side a's target sa.y: the next proposal, with
// fa refitted to it (kAccelerated). kUnusable also forgets the history;
// the caller then goes back to the kept pair.
AcceleratedOutcome anderson_proposal(AndersonRun &run, bool from_proposal,
                                     Side &sa, double eta, int max_passes,
                                     double *fa, long long *passes,
                                     Poller &poll);

}  // namespace norvale

#endif
