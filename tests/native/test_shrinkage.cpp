// soft_threshold and the shrinkage solver ista.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

#include "fixtures.h"
#include "norvale.h"

namespace {

// Ordered comparisons with NaN are false, so the cases built on it pin down which way the
// threshold and stopping tests fall when an input cannot be ordered.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The tuple holds, in order, the value, the shrinkage amount, the nonneg flag and the expected
// result.
class SoftThreshold
    : public ::testing::TestWithParam<std::tuple<double, double, int, double>> {};

TEST_P(SoftThreshold, ShrinksByTheAmount) {
  const auto [value, amount, nonneg, expected] = GetParam();
  const double got = soft_threshold(value, amount, nonneg);
  EXPECT_EQ(got, expected);
  // EXPECT_EQ treats 0.0 and -0.0 as equal, so the sign bit is compared separately; without this
  // the -0.5 case, which expects -0.0, could not fail on a lost sign.
  EXPECT_EQ(std::signbit(got), std::signbit(expected));
}

// With nonneg set, -3 shrunk by 1 gives 2, not 0: the flag drops the sign after shrinking and does
// not clip negatives. A NaN in either the value or the amount gives plain 0.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, SoftThreshold,
    ::testing::Values(std::make_tuple(-3.0, 1.0, 0, -2.0),
                      std::make_tuple(-3.0, 1.0, 1, 2.0),
                      std::make_tuple(0.5, 1.0, 0, 0.0),
                      std::make_tuple(-0.5, 1.0, 0, -0.0),
                      std::make_tuple(kNaN, 1.0, 0, 0.0),
                      std::make_tuple(4.0, kNaN, 0, 0.0),
                      std::make_tuple(2.5, 0.0, 1, 2.5)));

// Sets the stopping settings that ista reads from the solver state.
void set_stopping(double threshold, int max_it) {
  // These settings are shared by the whole process and outlast a test, so each Ista test sets them
  // before its first solve.
  norvale_state::threshold = threshold;
  norvale_state::max_it = max_it;
}

struct IstaRun {
  std::vector<double> factor;
};

// Solves with M the identity, lambda 0.11 and a zero start. The step is 1/1.1 and the shrinkage
// 0.11/1.1 = 0.1, so the first pass takes y[0] = 1 to 1/1.1 - 0.1 = 0.80909.
IstaRun run_worked_example(int max_it, bool compressed) {
  set_stopping(0.01, max_it);
  const fixtures::Dense M = fixtures::identity(2);
  const fixtures::Csc Mc = fixtures::to_csc(M, 2, 2);
  // The pattern pointers borrow Mc's arrays, so they are good only until this function returns; a
  // later compressed solve has to set them again.
  norvale_state::jcR = Mc.jc.data();
  norvale_state::irR = Mc.ir.data();
  const std::vector<double> y{1.0, -2.0};
  std::vector<double> factor{0.0, 0.0}, resid(2), prev(2);
  ista(y.data(), compressed ? Mc.x.data() : M.data(), factor.data(),
       resid.data(), prev.data(), 0.11, 2, 0, 0, 0, compressed ? 1 : 0);
  return {factor};
}

// The 0.0075 is the size of the third change relative to the factor, about 0.0157 / 2.087. The
// tolerance of 5e-6 is half a unit in the fifth printed decimal.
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
      EXPECT_NEAR(run.factor[0], c.x0, 5e-6) << "max_it " << c.max_it;
      EXPECT_NEAR(run.factor[1], c.x1, 5e-6) << "max_it " << c.max_it;
    }
  }
}

TEST(Ista, GuardsReturnTheFactorUnchanged) {
  const fixtures::Dense M = fixtures::identity(2);
  const std::vector<double> y{1.0, -2.0};
  // A threshold of 1 or more, a NaN threshold, and a zero or negative pass limit should each stop
  // ista before its first pass.
  const std::tuple<double, int> guards[] = {
      {1.0, 10}, {5.0, 10}, {kNaN, 10}, {0.01, 0}, {0.01, -3}};
  for (const auto &[threshold, max_it] : guards) {
    set_stopping(threshold, max_it);
    // A nonzero start makes a skipped solve visible: a single pass would move 0.3 to 0.3 + 0.7/1.1
    // - 0.1 = 0.836.
    std::vector<double> factor{0.3, 0.7}, resid(2), prev(2);
    ista(y.data(), M.data(), factor.data(), resid.data(), prev.data(), 0.11,
         2, 0, 1, 0, 0);
    EXPECT_EQ(factor, (std::vector<double>{0.3, 0.7}))
        << "threshold " << threshold << " max_it " << max_it;
  }
}

TEST(Ista, SignFlagKeepsMagnitudes) {
  // One pass from zero with M = 1.1 I: the gradient step gives y exactly,
  // then shrinkage by lambda / L = 1.
  set_stopping(0.001, 1);
  const std::vector<double> M{1.1};
  const std::vector<double> y{-3.0};
  for (const auto &[nonneg, expected] :
       {std::make_tuple(1, 2.0), std::make_tuple(0, -2.0)}) {
    std::vector<double> factor{0.0}, resid(1), prev(1);
    ista(y.data(), M.data(), factor.data(), resid.data(), prev.data(), 1.1, 1,
         nonneg, 1, 0, 0);
    EXPECT_DOUBLE_EQ(factor[0], expected) << "nonneg " << nonneg;
  }
}

TEST(Ista, ReadsThePatternOfTheFactorBeingUpdated) {
  // u's update with only R compressed reads Q dense, and the reverse.
  set_stopping(1e-12, 200);
  const fixtures::Dense M = fixtures::smooth_operator(4);
  const fixtures::Csc Mc = fixtures::to_csc(M, 4, 4);
  norvale_state::jcQ = Mc.jc.data();
  norvale_state::irQ = Mc.ir.data();
  norvale_state::jcR = nullptr;
  norvale_state::irR = nullptr;
  const std::vector<double> y{1.0, -0.5, 0.25, 2.0};
  std::vector<double> dense(4, 0.0), sparse(4, 0.0), resid(4), prev(4);
  // The argument after nonneg picks the factor, and the last two say whether Q and R are
  // compressed. Here the choice is 0, which goes with R, so M is passed dense although Q's flag is
  // set.
  ista(y.data(), M.data(), dense.data(), resid.data(), prev.data(), 0.05, 4, 0,
       0, 1, 0);
  // Choice 1 goes with Q, so the values passed are the compressed ones and are read through jcQ
  // and irQ. R's pointers are null, leaving no other pattern to fall back on.
  ista(y.data(), Mc.x.data(), sparse.data(), resid.data(), prev.data(), 0.05,
       4, 0, 1, 1, 0);
  for (int j = 0; j < 4; ++j) EXPECT_NEAR(dense[j], sparse[j], 1e-10);
  // At convergence x is a fixed point of the proximal-gradient map, the
  // optimality condition of the penalised fit.
  const fixtures::Dense grad =
      fixtures::multiply(M, {y[0] - dense[0], y[1] - dense[1],
                             y[2] - dense[2], y[3] - dense[3]}, 4, 4, 1);
  for (int j = 0; j < 4; ++j)
    EXPECT_NEAR(dense[j],
                soft_threshold(dense[j] + grad[j] / 1.1, 0.05 / 1.1, 0), 1e-9);
}

}  // namespace
