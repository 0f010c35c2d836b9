// The factor update: each path, its result code, and the rule that the
// dense and the compressed-column form of one operator agree.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include "fixtures.h"
#include "interface/fixed_step_solver.h"

using fixtures::Csc;
using fixtures::Dense;

namespace {

// Sends one factor update at a time down its different paths and checks the result code together
// with the factor. Both operator forms end in update, which supplies the start and the scratch
// arrays and reads its limits from the shared stopping variable. Tests may change that variable,
// so the Update fixture resets it before each of its tests, while the parameterised suite sets the
// pass limit itself. Expected factors are worked out by hand as a shrunk or iterated vector
// divided by its length in the operator's norm.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Result {
  int code;
  std::vector<double> factor;
};

// The stopping settings of the updates below.
norvale::Stopping stopping{1e-10, 1000};

// Updates a factor against M, dense or compressed with the given pattern.
Result update(const double *values, const Csc *pattern, int len,
              const std::vector<double> &y, double lambda, int nonneg,
              std::vector<double> start = {}) {
  const norvale::Operator M{values, pattern ? pattern->jc.data() : nullptr,
                            pattern ? pattern->ir.data() : nullptr, len};
  // An empty start stands for a vector of zeros. Tests pass their own start where they need to
  // show that the old factor is used or fully replaced.
  std::vector<double> factor = start.empty() ? std::vector<double>(len, 0.0) : start;
  std::vector<double> prod(len), prev(len);
  // The state begins as unknown on each call, so nothing learned about one matrix can carry over
  // to the next.
  int diagonal = norvale::kDiagonalUnknown;
  const int code =
      norvale::update_factor(y.data(), M, &diagonal, factor.data(), prod.data(),
                             prev.data(), lambda, nonneg, stopping, nullptr);
  // The factor is returned whatever the code is, which lets a test check what an unsuccessful
  // update leaves behind.
  return {code, factor};
}

Result update_dense(const Dense &M, int len, const std::vector<double> &y,
                    double lambda, int nonneg, std::vector<double> start = {}) {
  return update(M.data(), nullptr, len, y, lambda, nonneg, start);
}

Result update_sparse(const Csc &M, int len, const std::vector<double> &y,
                     double lambda, int nonneg, std::vector<double> start = {}) {
  return update(M.x.data(), &M, len, y, lambda, nonneg, start);
}

// Computes x'Mx. Its square root is the length by which an update divides its vector.
double quadratic(const Dense &M, const std::vector<double> &x) {
  const int len = int(x.size());
  const Dense Mx = fixtures::multiply(M, x, len, len, 1);
  double t = 0.0;
  for (int j = 0; j < len; ++j) t += x[j] * Mx[j];
  return t;
}

class Update : public ::testing::Test {
 protected:
  // One test lowers the pass limit to 1 and the form comparison leaves it at 500. Without this
  // reset, later tests in the same process would inherit those limits.
  void SetUp() override { stopping = {1e-10, 1000}; }
};

TEST_F(Update, WorkedExampleInBothForms) {
  const Dense M = fixtures::identity(3);
  const Csc Mc = fixtures::to_csc(M, 3, 3);
  const std::vector<double> y{3.0, -1.0, 0.2};
  // Shrinking (3, -1, 0.2) by 0.5 leaves 2.5, -0.5 and 0, whose squared length is 6.25 + 0.25 =
  // 6.5. The flag only turns -0.5 into 0.5, so the length is the same for both of its values.
  const double s = std::sqrt(6.5);
  for (int nonneg : {0, 1}) {
    const std::vector<double> expected{2.5 / s, (nonneg ? 0.5 : -0.5) / s, 0.0};
    for (const Result &r : {update_dense(M, 3, y, 0.5, nonneg),
                            update_sparse(Mc, 3, y, 0.5, nonneg)}) {
      EXPECT_EQ(r.code, 0);
      for (int j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(r.factor[j], expected[j]);
    }
  }
}

TEST_F(Update, EmptyFactorIsLeftAlone) {
  std::vector<double> factor{42.0};
  const std::vector<double> y{1.0};
  const Dense M{1.0};
  int diagonal = norvale::kDiagonalUnknown;
  // A length of zero has to return before any array is touched: the scratch pointers are null, and
  // the 42 would reveal a write to the factor.
  EXPECT_EQ(norvale::update_factor(y.data(), {M.data(), nullptr, nullptr, 0},
                                   &diagonal, factor.data(), nullptr, nullptr,
                                   0.5, 0, stopping, nullptr),
            0);
  EXPECT_EQ(factor[0], 42.0);
}

// The result must not depend on the penalty, not even on a NaN one, and the nonzero start must be
// overwritten. The -0.0 in the data counts as zero.
TEST_F(Update, ZeroDataGivesZeroFactorForEveryPenalty) {
  const Dense M = fixtures::smooth_operator(3);
  for (double lambda : {0.0, 0.5, kNaN}) {
    const Result r = update_dense(M, 3, {0.0, -0.0, 0.0}, lambda, 0, {1, 2, 3});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.factor, (std::vector<double>{0.0, 0.0, 0.0}));
  }
}

// Without a penalty the factor is y divided by the square root of y'My. The sign flag is on but
// must have no effect, and the start of nines must not show in the result.
TEST_F(Update, NoPenaltyScalesTheTargetAndKeepsItsSigns) {
  const Dense M = fixtures::smooth_operator(4);
  const std::vector<double> y{1.0, -2.0, 0.5, -0.25};
  const double s = std::sqrt(quadratic(M, y));
  const Result r = update_dense(M, 4, y, 0.0, 1, {9, 9, 9, 9});
  EXPECT_EQ(r.code, 0);
  for (int j = 0; j < 4; ++j) EXPECT_NEAR(r.factor[j], y[j] / s, 1e-14);
}

TEST_F(Update, ZeroDiagonalEntryZeroesItsElementWithSign) {
  Dense M = fixtures::identity(3);
  M[4] = 0.0;  // element (1, 1)
  const Result r = update_dense(M, 3, {2.0, -5.0, 3.0}, 0.5, 0);
  EXPECT_EQ(r.factor[1], 0.0);
  // The threshold lambda / 0 is infinite, so -5 shrinks to a zero that keeps its minus sign. The
  // equality above cannot see that sign.
  EXPECT_TRUE(std::signbit(r.factor[1]));
  const double s = std::sqrt(1.5 * 1.5 + 2.5 * 2.5);
  EXPECT_DOUBLE_EQ(r.factor[0], 1.5 / s);
  EXPECT_DOUBLE_EQ(r.factor[2], 2.5 / s);
}

TEST_F(Update, UnstoredDiagonalGivesAnInfiniteThresholdNotACarriedOne) {
  // diag(2, 0, 3) with column 1 empty: element 1 is zeroed, as in the dense
  // form, rather than shrunk by the threshold of element 0.
  const Csc Mc{{0, 1, 1, 2}, {0, 2}, {2.0, 3.0}};
  const std::vector<double> y{3.0, 2.0, 4.0};
  const Result r = update_sparse(Mc, 3, y, 1.0, 0);
  // The thresholds are lambda divided by the diagonal, 1/2 and 1/3, and the same diagonal entries
  // weight the squares in the length below.
  const double a = 3.0 - 0.5, b = 4.0 - 1.0 / 3.0;
  const double s = std::sqrt(2 * a * a + 3 * b * b);
  EXPECT_EQ(r.code, 0);
  EXPECT_DOUBLE_EQ(r.factor[0], a / s);
  EXPECT_EQ(r.factor[1], 0.0);
  EXPECT_DOUBLE_EQ(r.factor[2], b / s);
}

// The length of the shrunk vector is zero, so dividing by it would give 0 / 0, which is NaN. The
// code is still 0, unlike in the next test.
TEST_F(Update, EverythingShrunkGivesZeroWithoutDivision) {
  const Dense M = fixtures::identity(3);
  const Result r = update_dense(M, 3, {0.1, -0.2, 0.3}, 10.0, 0);
  EXPECT_EQ(r.code, 0);
  for (double x : r.factor) {
    EXPECT_EQ(x, 0.0);
    EXPECT_FALSE(std::isnan(x));
  }
}

TEST_F(Update, NonDiagonalOperatorThatAnnihilatesTheTargetReturnsOne) {
  // Each row gives 1 - 1 = 0 for this target. The factor must become zero despite its start of
  // fives, and code 1 sets this case apart from the zero results that return 0.
  const Dense M{1.0, 1.0, 1.0, 1.0};
  const Result r = update_dense(M, 2, {1.0, -1.0}, 0.2, 0, {5.0, 5.0});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.factor, (std::vector<double>{0.0, 0.0}));
}

TEST_F(Update, NegativeDiagonalTakesTheIterativePathFromTheStart) {
  // One pass from the start value, then normalisation: the closed form
  // would not depend on the start.
  stopping.max_it = 1;
  // The entry -0.1 rules out the closed form, whose threshold would be 0.22 / -0.1 = -2.2, a
  // negative amount of shrinkage.
  const Dense M{1.0, 0.0, 0.0, -0.1};
  const std::vector<double> y{2.0, 1.0}, start{0.5, 0.1};
  const double lambda = 0.22, L = norvale::kStepConstant;
  std::vector<double> x(2);
  // One pass is written out per element, which works because M is diagonal: the gradient is the
  // residual times that diagonal entry.
  x[0] = norvale::soft_threshold(start[0] + (y[0] - start[0]) * 1.0 / L,
                                 lambda / L, 0);
  x[1] = norvale::soft_threshold(start[1] + (y[1] - start[1]) * -0.1 / L,
                                 lambda / L, 0);
  const double s = std::sqrt(quadratic(M, x));
  const Result r = update_dense(M, 2, y, lambda, 0, start);
  EXPECT_EQ(r.code, 0);
  EXPECT_NEAR(r.factor[0], x[0] / s, 1e-14);
  EXPECT_NEAR(r.factor[1], x[1] / s, 1e-14);
}

struct FormCase {
  std::string name;
  Dense M;
  int len;
};

void PrintTo(const FormCase &c, std::ostream *os) { *os << c.name; }

class DenseAndCompressedAgree : public ::testing::TestWithParam<FormCase> {};

// Each operator runs through eight combinations of limit, penalty and flag. The limit of 1
// compares the forms after a single pass, where a difference could not yet be hidden by both
// converging to the same point.
TEST_P(DenseAndCompressedAgree, OnEveryPath) {
  const FormCase &c = GetParam();
  const Csc Mc = fixtures::to_csc(c.M, c.len, c.len);
  std::vector<double> y(c.len), start(c.len);
  for (int j = 0; j < c.len; ++j) {
    y[j] = std::sin(1.0 + 2.0 * j);
    start[j] = 0.1 * j;
  }
  for (int max_it : {1, 500}) {
    stopping.max_it = max_it;
    for (double lambda : {0.0, 0.3}) {
      for (int nonneg : {0, 1}) {
        const Result d = update_dense(c.M, c.len, y, lambda, nonneg, start);
        const Result s = update_sparse(Mc, c.len, y, lambda, nonneg, start);
        EXPECT_EQ(d.code, s.code);
        for (int j = 0; j < c.len; ++j) {
          // EXPECT_NEAR fails when both sides are NaN, so a NaN in one form is matched by
          // requiring a NaN at the same place in the other.
          if (std::isnan(d.factor[j])) {
            EXPECT_TRUE(std::isnan(s.factor[j]));
          } else {
            EXPECT_NEAR(d.factor[j], s.factor[j], 1e-12)
                << "lambda " << lambda << " nonneg " << nonneg << " max_it "
                << max_it << " element " << j;
          }
        }
      }
    }
  }
}

// The matrix is taken by value, so the caller's copy stays as it was and calls can be nested to
// change several entries.
Dense with_entry(Dense M, int len, int i, int j, double value) {
  M[i + std::size_t(len) * j] = value;
  return M;
}

// In "cancelling_pair" column 1 is (0.5, 1, -0.5). Its off-diagonal entries add up to zero, so a
// test for diagonality that summed them without absolute values would be misled.
INSTANTIATE_TEST_SUITE_P(
    Operators, DenseAndCompressedAgree,
    ::testing::Values(
        FormCase{"identity", fixtures::identity(4), 4},
        FormCase{"diagonal", fixtures::positive_diagonal(5), 5},
        FormCase{"zero_diagonal",
                 with_entry(fixtures::positive_diagonal(4), 4, 2, 2, 0.0), 4},
        FormCase{"negative_diagonal",
                 with_entry(fixtures::positive_diagonal(4), 4, 1, 1, -0.2), 4},
        FormCase{"cancelling_pair",
                 with_entry(with_entry(fixtures::identity(3), 3, 0, 1, 0.5), 3,
                            2, 1, -0.5),
                 3},
        FormCase{"smooth", fixtures::smooth_operator(6), 6}),
    [](const auto &info) { return info.param.name; });

}  // namespace
