// Operators of a few kinds, dense or compressed, and their facts, for the
// tests of the operator facts and of the computed-step solver.
#ifndef NORVALE_TEST_OPERATOR_KINDS_H
#define NORVALE_TEST_OPERATOR_KINDS_H

#include <vector>

#include "core/operator_facts.h"
#include "fixtures.h"

namespace fixtures {
namespace kinds {

enum Kind { kIdentity, kDiagonal, kSmooth, kSteep, kPath };

// kSteep is 3 times the smooth operator (largest eigenvalue about 2.9, past
// any fixed step of 1/1.1); kPath is a singular path Laplacian with unit
// weights (largest eigenvalue near 4).
inline Dense dense_of(Kind kind, int order) {
  if (kind == kIdentity) return fixtures::identity(order);
  if (kind == kDiagonal) return fixtures::positive_diagonal(order);
  Dense a = fixtures::smooth_operator(order);
  if (kind == kSteep)
    for (double &x : a) x *= 3.0;
  if (kind == kPath) {
    a.assign(std::size_t(order) * order, 0.0);
    for (int j = 0; j + 1 < order; ++j) {
      a[j + std::size_t(order) * (j + 1)] = a[j + 1 + std::size_t(order) * j] = -1.0;
      a[j * std::size_t(order + 1)] += 1.0;
      a[(j + 1) * std::size_t(order + 1)] += 1.0;
    }
  }
  return a;
}

inline Op make_op(Kind kind, bool compressed, int order) {
  Dense d = dense_of(kind, order);
  return {d, fixtures::to_csc(d, order, order), compressed, order};
}

inline norvale::OperatorFacts facts_of(const Op &op) {
  std::vector<double> work(norvale::operator_facts_workspace(op.order));
  return norvale::operator_facts(op.form(), work.data());
}

}  // namespace kinds
}  // namespace fixtures

#endif
