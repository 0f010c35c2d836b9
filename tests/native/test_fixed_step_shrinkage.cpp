// The shrinkage rule and the shrinkage solver.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

#include "fixtures.h"
#include "interface/fixed_step_solver.h"

namespace {

// Checks the scalar shrinkage rule on a table of values, then the iterative solver that applies
// the rule after each gradient step. The solver tests go through solve, which wraps a dense or
// compressed matrix as an operator, supplies the scratch arrays and returns the number of passes.
// The factor argument is both the start value and the result, so each test chooses its start and
// reads the answer from the same vector.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

class SoftThreshold
    : public ::testing::TestWithParam<std::tuple<double, double, int, double>> {};

TEST_P(SoftThreshold, ShrinksByTheAmount) {
  const auto [value, amount, nonneg, expected] = GetParam();
  const double got = norvale::soft_threshold(value, amount, nonneg);
  EXPECT_EQ(got, expected);
  // Equality treats 0.0 and -0.0 as the same, so the sign of a zero needs this separate check.
  EXPECT_EQ(std::signbit(got), std::signbit(expected));
}

// Each row holds value, amount, sign flag and expected result. For -3 and 1 the magnitude becomes
// 3 - 1 = 2, which keeps its minus sign only when the flag is 0. A value inside the amount becomes
// a zero with the value's sign, and a NaN in either input gives plain 0.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, SoftThreshold,
    ::testing::Values(std::make_tuple(-3.0, 1.0, 0, -2.0),
                      std::make_tuple(-3.0, 1.0, 1, 2.0),
                      std::make_tuple(0.5, 1.0, 0, 0.0),
                      std::make_tuple(-0.5, 1.0, 0, -0.0),
                      std::make_tuple(kNaN, 1.0, 0, 0.0),
                      std::make_tuple(4.0, kNaN, 0, 0.0),
                      std::make_tuple(2.5, 0.0, 1, 2.5)));

// One run of the shrinkage solver from `factor`; returns the passes run.
long long solve(const fixtures::Dense &values, const fixtures::Csc *pattern,
                int len, const std::vector<double> &y, double lambda,
                int nonneg, norvale::Stopping stop,
                std::vector<double> &factor) {
  // Null pattern pointers select the dense form. The values must match that choice: all len * len
  // elements without a pattern, only the stored ones with it.
  const norvale::Operator M{values.data(), pattern ? pattern->jc.data() : nullptr,
                            pattern ? pattern->ir.data() : nullptr, len};
  std::vector<double> resid(len), prev(len);
  long long passes = 0;
  norvale::shrinkage_solve(y.data(), M, factor.data(), resid.data(),
                           prev.data(), lambda, nonneg, stop, &passes);
  return passes;
}

struct IstaRun {
  std::vector<double> factor;
  long long passes;
};

// The expected digits follow from a step constant of 1.1, which makes the shrinkage 0.11 / 1.1 =
// 0.1. Element 0 goes from 0 to 1 / 1.1 - 0.1 = 0.80909, then to 0.80909 + 0.19091 / 1.1 - 0.1 =
// 0.88264.
IstaRun run_worked_example(int max_it, bool compressed) {
  const fixtures::Dense M = fixtures::identity(2);
  const fixtures::Csc Mc = fixtures::to_csc(M, 2, 2);
  std::vector<double> factor{0.0, 0.0};
  const long long passes =
      solve(compressed ? Mc.x : M, compressed ? &Mc : nullptr, 2, {1.0, -2.0},
            0.11, 0, {0.01, max_it}, factor);
  return {factor, passes};
}

TEST(Ista, WorkedExampleIteratesToPrintedDigits) {
  struct Case {
    int max_it;
    double x0, x1;
  };
  // Three passes end the loop (delta 0.0075 < 0.01) whatever the limit above.
  const Case cases[] = {{1, 0.80909, -1.71818},
                        {2, 0.88264, -1.87438},
                        {3, 0.88933, -1.88858},
                        {50, 0.88933, -1.88858}};
  for (const bool compressed : {false, true}) {
    for (const Case &c : cases) {
      const IstaRun run = run_worked_example(c.max_it, compressed);
      EXPECT_EQ(run.passes, c.max_it < 3 ? c.max_it : 3);
      // The tolerance is half a unit in the fifth decimal, the last one printed in the table.
      EXPECT_NEAR(run.factor[0], c.x0, 5e-6) << "max_it " << c.max_it;
      EXPECT_NEAR(run.factor[1], c.x1, 5e-6) << "max_it " << c.max_it;
    }
  }
}

// A threshold of 1 or more, a NaN threshold or a limit of zero or less means no pass at all. This
// differs from the driver, which still runs one iteration at such a limit. The start is nonzero so
// that an untouched factor can be told from a cleared one.
TEST(Ista, GuardsReturnTheFactorUnchanged) {
  const fixtures::Dense M = fixtures::identity(2);
  const std::tuple<double, int> guards[] = {
      {1.0, 10}, {5.0, 10}, {kNaN, 10}, {0.01, 0}, {0.01, -3}};
  for (const auto &[threshold, max_it] : guards) {
    std::vector<double> factor{0.3, 0.7};
    EXPECT_EQ(solve(M, nullptr, 2, {1.0, -2.0}, 0.11, 0, {threshold, max_it},
                    factor),
              0);
    EXPECT_EQ(factor, (std::vector<double>{0.3, 0.7}))
        << "threshold " << threshold << " max_it " << max_it;
  }
}

TEST(Ista, SignFlagKeepsMagnitudes) {
  // One pass from zero with M = L I: the gradient step gives y exactly,
  // then shrinkage by lambda / L = 1.
  const double L = norvale::kStepConstant;
  const fixtures::Dense M{L};
  for (const auto &[nonneg, expected] :
       {std::make_tuple(1, 2.0), std::make_tuple(0, -2.0)}) {
    std::vector<double> factor{0.0};
    solve(M, nullptr, 1, {-3.0}, L, nonneg, {0.001, 1}, factor);
    EXPECT_DOUBLE_EQ(factor[0], expected) << "nonneg " << nonneg;
  }
}

TEST(Ista, ConvergesToTheFixedPointInBothForms) {
  const fixtures::Dense M = fixtures::smooth_operator(4);
  const fixtures::Csc Mc = fixtures::to_csc(M, 4, 4);
  const std::vector<double> y{1.0, -0.5, 0.25, 2.0};
  std::vector<double> dense(4, 0.0), sparse(4, 0.0);
  solve(M, nullptr, 4, y, 0.05, 0, {1e-12, 200}, dense);
  solve(Mc.x, &Mc, 4, y, 0.05, 0, {1e-12, 200}, sparse);
  for (int j = 0; j < 4; ++j) EXPECT_NEAR(dense[j], sparse[j], 1e-10);
  // At convergence x is a fixed point of the proximal-gradient map, the
  // optimality condition of the penalised fit.
  const double L = norvale::kStepConstant;
  // This is M (y - x), the direction in which a pass moves before it shrinks. It is built from the
  // dense result alone, because the comparison above already ties the compressed result to it.
  const fixtures::Dense grad =
      fixtures::multiply(M, {y[0] - dense[0], y[1] - dense[1],
                             y[2] - dense[2], y[3] - dense[3]}, 4, 4, 1);
  for (int j = 0; j < 4; ++j)
    EXPECT_NEAR(dense[j],
                norvale::soft_threshold(dense[j] + grad[j] / L, 0.05 / L, 0),
                1e-9);
}

}  // namespace
