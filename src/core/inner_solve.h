// The inner solve of the computed-step solver: one factor refitted to its
// target,
//
//   min ½ (y - x)'M(y - x) + lambda |x|_1   (x >= 0 when constrained),
//
// in closed form for a diagonal M or a side without penalty, else by an
// accelerated proximal-gradient method in the Jacobi metric, with the step
// constant of the operator's facts (doubled by backtracking when a step
// shows it too small) and, on graph Laplacians, coarse corrections
// (laplacian_correction.h).
#ifndef NORVALE_CORE_INNER_SOLVE_H
#define NORVALE_CORE_INNER_SOLVE_H

#include "coarse_space.h"
#include "operator.h"
#include "operator_facts.h"
#include "poll.h"
#include "row_sums.h"

namespace norvale {

// The iterate of the accelerated passes, its predecessor and the next one,
// each with its product with M; the passes rotate the buffers.
struct Iterates {
  double *x, *Mx;
  double *x_prev, *Mx_prev;
  double *x_next, *Mx_next;
};

// One factor's side of the problem and its buffers (each of length len).
// M is the constraint's operator (the inner quadratic, the factor's unit
// length, the step); `objective` is the operator of the objective u'QXRv
// (the linear term M y becomes objective y, and the other side's target
// reads objective times the factor). They are one operator, and Of is Mf,
// unless a roughness term makes M = objective + alpha Omega.
struct Side {
  const Operator *M;
  const OperatorFacts *facts;
  const Operator *objective;
  double *Of;     // objective times the normalised factor
  int len;
  double lambda;  // on the scale of X / scale
  bool nonneg;
  double L;       // step constant, doubled by backtracking when needed
  double *y;      // target
  double *My;     // objective y: the inner problem's linear term
  double *Mf;     // M times the normalised factor
  double *scaled; // Of / scale: the other side's product input
  double *diag;   // diagonal elements, for a diagonal operator
  double *weight, *inv_weight;  // the metric of the steps (jacobi_weights)
  Iterates iterates;
  // Under a compressed graph Laplacian, without a sign constraint: its
  // graph's pieces (nullptr: one piece) and a coarse space for
  // corrections of the inner solve (nullptr: none).
  const GraphPieces *pieces;
  CoarseSpace *coarse;
  bool coarse_built;
  // The side's elements when they are split over processes (u of
  // row-distributed data): its sums are then taken over all of them.
  // nullptr for a side held whole.
  const RowSums *rows;
};

// Doubles of workspace that make_side takes for an operator of `order`.
const int kSideArrays = 13;

// A side over M, with its arrays carved from *cursor (kSideArrays * order
// doubles), which moves past them.
Side make_side(const Operator &M, const OperatorFacts &facts, double lambda,
               bool nonneg, double **cursor);

// Gives the side an objective operator of its own, with the array of its
// product carved from *cursor (order doubles).
void separate_objective(Side &s, const Operator &objective, double **cursor);

// Of = objective f for the side's factor f, when the two operators differ
// (Of is Mf otherwise, already current).
void update_objective_product(Side &s, const double *f);

struct InnerOutcome {
  const double *x;
  const double *Mx;
  double energy;  // x'M x
  int passes;
};

// The unnormalised solution for the target in s.y, warm started from the
// normalised factor f with M f in s.Mf, to a relative proximal-gradient step
// of eta, in at most max_passes passes. Every branch leaves M y in s.My,
// which the outer proposals read.
InnerOutcome solve_inner(Side &s, const double *f, double eta, int max_passes,
                         Poller &poll);

enum RefitStatus {
  kRefitted = 0,
  kRefitNoLength = 1,  // a nonzero fit with x'M x <= 0
  kRefitOverflow = 2,  // its length overflowed (the operators' scales)
};

// The side's factor refitted against the target in s.y and scaled to unit
// length in M's norm, with M factor in s.Mf (and objective factor in s.Of);
// a zero fit gives a
// zero factor. *passes counts the inner passes.
RefitStatus refit_side(Side &s, double eta, int max_passes, double *factor,
                       long long *passes, Poller &poll);

}  // namespace norvale

#endif
