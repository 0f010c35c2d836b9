// What the computed-step solver needs to know about one square operator,
// found once per operator: whether it is diagonal and symmetric, its
// smallest diagonal element, Lanczos (Ritz) estimates of its extreme
// eigenvalues, the step constant of the inner solves, and whether it is a
// graph Laplacian (M 1 = 0).
#ifndef NORVALE_CORE_OPERATOR_FACTS_H
#define NORVALE_CORE_OPERATOR_FACTS_H

#include <cstddef>

#include "operator.h"

namespace norvale {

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
// An implicit smoother's facts come from its bounds, without products.
OperatorFacts operator_facts(const Operator &M, double *work);

// True when the smallest Ritz value is clearly negative: the operator has
// a negative eigenvalue and cannot define a norm.
bool proves_indefinite(const OperatorFacts &facts);

// The diagonal metric of the inner steps: the operator's diagonal, with
// elements below 1e-12 of the largest raised to that (all 1 for a zero
// diagonal). Scaled by it, operators whose rows differ widely in weight
// (inverse-distance graphs) are as well conditioned as grids.
void jacobi_weights(const Operator &M, double *weight);

}  // namespace norvale

#endif
