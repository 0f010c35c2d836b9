// The operator facts against independent computations: power iterations
// on the dense form, and operators whose fault is known.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/operator_facts.h"
#include "fixtures.h"
#include "operator_kinds.h"

using fixtures::Dense;
using fixtures::Op;
using namespace fixtures::kinds;

namespace {

// Largest eigenvalue by many plain power iterations on the dense form.
double power_largest(const Dense &M, int order) {
  std::vector<double> x(order);
  for (int j = 0; j < order; ++j) x[j] = 1.0 + 0.01 * j;
  double value = 0.0;
  for (int it = 0; it < 20000; ++it) {
    const Dense y = fixtures::multiply(M, x, order, order, 1);
    double norm = 0.0;
    for (double e : y) norm += e * e;
    norm = std::sqrt(norm);
    value = norm;
    for (int j = 0; j < order; ++j) x[j] = y[j] / norm;
  }
  return value;
}

TEST(OperatorFacts, StepCoversTheLargestEigenvalue) {
  for (Kind kind : {kSmooth, kSteep, kPath}) {
    for (bool compressed : {false, true}) {
      const Op op = make_op(kind, compressed, 30);
      const norvale::OperatorFacts f = facts_of(op);
      const double largest = power_largest(op.dense, 30);
      // The steps' metric is the diagonal W: the step constant must cover
      // the largest eigenvalue of W^-1/2 M W^-1/2.
      Dense scaled = op.dense;
      for (int j = 0; j < 30; ++j)
        for (int i = 0; i < 30; ++i)
          scaled[i + 30 * j] /= std::sqrt(op.dense[i * 31] * op.dense[j * 31]);
      const double scaled_largest = power_largest(scaled, 30);
      EXPECT_FALSE(f.diagonal);
      EXPECT_TRUE(f.symmetric);
      EXPECT_NEAR(f.largest_ritz, largest, 1e-6 * largest);
      EXPECT_NEAR(f.scaled_largest_ritz, scaled_largest, 1e-6 * scaled_largest);
      EXPECT_GE(f.step_constant, scaled_largest);
      EXPECT_FALSE(norvale::proves_indefinite(f));
    }
  }
  const norvale::OperatorFacts d = facts_of(make_op(kDiagonal, true, 8));
  EXPECT_TRUE(d.diagonal);
  EXPECT_DOUBLE_EQ(d.min_diagonal, 0.5);
}

TEST(OperatorFacts, FaultsThatRuleOutANorm) {
  // Positive diagonal, eigenvalues 3 and -1: only the eigenvalue shows it.
  const Dense indefinite{1.0, 2.0, 2.0, 1.0};
  // Row 0 holds 0.3 at column 1, row 1 holds 0.2 at column 0.
  const Dense asymmetric{1.0, 0.2, 0.3, 1.0};
  Dense negative = fixtures::positive_diagonal(4);
  negative[2 * 5] = -0.5;
  for (bool compressed : {false, true}) {
    const auto op = [&](const Dense &a, int order) {
      return Op{a, fixtures::to_csc(a, order, order), compressed, order};
    };
    const norvale::OperatorFacts fi = facts_of(op(indefinite, 2));
    EXPECT_TRUE(fi.symmetric);
    EXPECT_GT(fi.min_diagonal, 0.0);
    EXPECT_TRUE(norvale::proves_indefinite(fi));
    EXPECT_NEAR(fi.smallest_ritz, -1.0, 1e-10);
    EXPECT_FALSE(facts_of(op(asymmetric, 2)).symmetric);
    const norvale::OperatorFacts fn = facts_of(op(negative, 4));
    EXPECT_DOUBLE_EQ(fn.min_diagonal, -0.5);
    EXPECT_EQ(fn.min_diagonal_index, 2);
  }
}

}  // namespace
