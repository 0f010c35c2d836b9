// The alternating driver: its results against a plain reference loop, its
// loop rules, and the same bits whether it keeps its products in two
// buffers or forms them anew in one.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <utility>

#include "fixtures.h"
#include "interface/fixed_step_solver.h"
#include "reference.h"

using fixtures::Csc;
using fixtures::Dense;

namespace {

// Runs the alternating driver on small generated problems and checks its factors, scale and
// iteration count. A case is turned by make_setup into a matrix, two operators and two start
// vectors; run_core then solves a copy of the starts, so one problem can be run several times
// under different limits, thresholds or buffer layouts. The parameterised tests compare those runs
// with the reference loop and with each other. The single tests mostly start from base_case,
// change a setting or two, and check one loop rule or a result worked out by hand.
enum Kind { kIdentity, kDiagonal, kSmooth };

using fixtures::Op;

// Both forms are built whatever the flag says, because the reference loop and scale_of read the
// dense matrix even when the driver is given the compressed one.
Op make_op(Kind kind, bool compressed, int order) {
  Dense d = kind == kIdentity   ? fixtures::identity(order)
            : kind == kDiagonal ? fixtures::positive_diagonal(order)
                                : fixtures::smooth_operator(order);
  Csc c = fixtures::to_csc(d, order, order);
  return {d, c, compressed, order};
}

struct Case {
  std::string name;
  int n, p;
  Kind q;
  bool q_sparse;
  Kind r;
  bool r_sparse;
  double lambda_u, lambda_v;
  int nonneg_u, nonneg_v;
  double threshold;
  int max_it;
  int iterations;  // expected count, or 0 for "meets the tolerance first"
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

struct Outcome {
  std::vector<double> u, v;
  double d;
  norvale::FixedStepStats stats;
};

struct Problem {
  Dense X;
  Op Q, R;
  std::vector<double> u0, v0;
};

Problem make_setup(const Case &c) {
  // The seed is fixed, so two cases of the same size get the same X.
  // CompressedRightOperatorIgnoresWhatScratchHeld depends on this when it builds its dense and
  // compressed problems separately.
  Problem s{fixtures::random_dense(c.n, c.p, 7), make_op(c.q, c.q_sparse, c.n),
          make_op(c.r, c.r_sparse, c.p), {}, {}};
  // The u start is all positive (1.0, 1.1, 1.2, ...), while the v start changes sign (1, 0.76,
  // 0.17, -0.50, ...), so both signs enter the first products.
  for (int j = 0; j < c.n; ++j) s.u0.push_back(1.0 + 0.1 * j);
  for (int j = 0; j < c.p; ++j) s.v0.push_back(std::cos(0.7 * j));
  return s;
}

enum Buffers { kOneBuffer, kTwoBuffers };

// The core driver with its statistics. Its work arrays start as garbage,
// and with one buffer X R and X'Q share it.
Outcome run_core(const Case &c, const Problem &s, Buffers buffers) {
  const int n = c.n, p = c.p;
  // The driver overwrites its factors in place. Working on copies keeps the starts in the problem
  // intact for the next run.
  std::vector<double> u = s.u0, v = s.v0;
  // The work pointers lead into this block, so it has to outlive the solve. At 1e300, an element
  // read before it is written would push the result far outside the tolerances.
  std::vector<double> block(norvale::fixed_step_work_doubles(n, p), 1e300);
  norvale::FixedStepWork w = norvale::fixed_step_work(u.data(), v.data(), block.data(), n, p);
  // Both arrays hold n * p doubles, so the alias stays within range. Whichever product is formed
  // last overwrites the other, and neither can be kept across a half step.
  if (buffers == kOneBuffer) w.xtq = w.xr;
  // The members are filled by position, so a change of their order in the struct must be repeated
  // here. X is passed for both of the leading pointers.
  const norvale::FixedStepProblem pb{s.X.data(), s.X.data(), s.Q.form(),
                                  s.R.form(), n,          p,
                                  c.lambda_u, c.lambda_v, c.nonneg_u,
                                  c.nonneg_v, c.threshold, c.max_it};
  norvale::FixedStepStats stats;
  const double d = norvale::solve_fixed_step(pb, w, &stats);
  return {u, v, d, stats};
}

reference::Result run_reference(const Case &c, const Problem &s) {
  return reference::factorise(s.X, s.Q.dense, s.R.dense, c.n, c.p, s.u0, s.v0,
                              c.lambda_u, c.lambda_v, c.nonneg_u != 0,
                              c.nonneg_v != 0, c.threshold, c.max_it);
}

void expect_close(const std::vector<double> &actual,
                  const std::vector<double> &expected, double tolerance) {
  // A failed ASSERT returns from this helper only, which is enough to keep the loop below from
  // indexing past the shorter vector.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t j = 0; j < actual.size(); ++j)
    EXPECT_NEAR(actual[j], expected[j], tolerance) << "element " << j;
}

// d = u'Q X R v, computed naively.
double scale_of(const Problem &s, const std::vector<double> &u,
                const std::vector<double> &v, int n, int p) {
  // Working from right to left keeps each product a matrix times a vector. The three sizes are the
  // rows of the left matrix, the shared dimension and the columns of the right one.
  const Dense Rv = fixtures::multiply(s.R.dense, v, p, p, 1);
  const Dense XRv = fixtures::multiply(s.X, Rv, n, p, 1);
  const Dense QXRv = fixtures::multiply(s.Q.dense, XRv, n, n, 1);
  double d = 0.0;
  for (int j = 0; j < n; ++j) d += u[j] * QXRv[j];
  return d;
}

class DriverProblems : public ::testing::TestWithParam<Case> {};

TEST_P(DriverProblems, AgreesWithThePlainReference) {
  const Case &c = GetParam();
  const Problem s = make_setup(c);
  const Outcome core = run_core(c, s, kTwoBuffers);
  const reference::Result plain = run_reference(c, s);
  EXPECT_EQ(core.stats.iterations, plain.iterations);
  expect_close(core.u, plain.u, 1e-9);
  expect_close(core.v, plain.v, 1e-9);
  // The tolerance has an absolute and a relative part: for a scale of 99 it allows a difference of
  // 1e-7.
  EXPECT_NEAR(core.d, plain.d, 1e-9 * (1.0 + std::fabs(plain.d)));
  if (c.iterations > 0) {
    EXPECT_EQ(core.stats.iterations, c.iterations);
  } else {
    // A count strictly below the limit shows that the tolerance ended the loop. A NaN change would
    // fail the second check, since it compares false with everything.
    EXPECT_LT(core.stats.iterations, c.max_it);
    EXPECT_LE(core.stats.change, c.threshold);
  }
}

// The comparisons have no tolerance, so even a different order of summation between the two
// layouts would show up as a failure.
TEST_P(DriverProblems, OneSharedProductBufferGivesTheSameBits) {
  const Case &c = GetParam();
  const Problem s = make_setup(c);
  const Outcome two = run_core(c, s, kTwoBuffers);
  const Outcome one = run_core(c, s, kOneBuffer);
  EXPECT_EQ(one.u, two.u);
  EXPECT_EQ(one.v, two.v);
  EXPECT_EQ(one.d, two.d);
  EXPECT_EQ(one.stats.iterations, two.stats.iterations);
  EXPECT_EQ(one.stats.shrinkage_passes, two.stats.shrinkage_passes);
}

// The last three fields decide which branch of the reference test runs. In "limit_reached" the
// threshold of 1e-15 cannot be met in 3 iterations, so exactly 3 are expected. In
// "single_iteration_limit" a limit of 0 still gives 1. The names become test names and must stay
// unique.
INSTANTIATE_TEST_SUITE_P(
    Problems, DriverProblems,
    ::testing::Values(
        Case{"dense_plain", 9, 6, kIdentity, false, kIdentity, false, 0, 0, 0,
             0, 1e-9, 500, 0},
        Case{"compressed_plain", 9, 6, kIdentity, true, kIdentity, true, 0, 0,
             0, 0, 1e-9, 500, 0},
        Case{"dense_smooth_penalised", 8, 10, kSmooth, false, kSmooth, false,
             0.05, 0.08, 0, 0, 1e-8, 300, 0},
        Case{"compressed_smooth_penalised", 8, 10, kSmooth, true, kSmooth, true,
             0.05, 0.08, 0, 0, 1e-8, 300, 0},
        Case{"mixed_signs_flagged", 12, 7, kSmooth, true, kDiagonal, false, 0.1,
             0.2, 1, 1, 1e-8, 300, 0},
        Case{"mixed_other_way", 7, 12, kDiagonal, true, kSmooth, false, 0.2,
             0.05, 0, 1, 1e-8, 300, 0},
        Case{"diagonal_closed_form", 10, 10, kDiagonal, false, kDiagonal, true,
             0.3, 0.3, 0, 0, 1e-10, 300, 0},
        // Magnitudes from the sign flag can leave the pair alternating.
        Case{"diagonal_sign_flag", 10, 10, kDiagonal, false, kDiagonal, true,
             0.3, 0.3, 1, 0, 1e-10, 40, 40},
        Case{"limit_reached", 15, 11, kSmooth, false, kSmooth, true, 0.02, 0.02,
             0, 0, 1e-15, 3, 3},
        Case{"single_iteration_limit", 6, 5, kSmooth, true, kIdentity, false,
             0.1, 0.0, 0, 0, 1e-12, 0, 1}),
    [](const auto &info) { return info.param.name; });

TEST(FixedStepWork, LaysOutDisjointArraysThatFillTheBlock) {
  // Each array marks its elements; every element of the block must carry
  // exactly one mark, and no array may reach past the block.
  for (const auto &[n, p] : {std::make_pair(1, 1), std::make_pair(3, 7),
                             std::make_pair(40, 2)}) {
    const std::size_t size = norvale::fixed_step_work_doubles(n, p);
    // The extra element is a guard. It starts at zero and must still be zero after the marking.
    std::vector<double> block(size + 1, 0.0), u(n), v(p);
    const norvale::FixedStepWork w =
        norvale::fixed_step_work(u.data(), v.data(), block.data(), n, p);
    EXPECT_EQ(w.u, u.data());
    EXPECT_EQ(w.v, v.data());
    // The cast comes before the product, so the multiplication is done in std::size_t and not in
    // int.
    const std::size_t np = std::size_t(n) * p;
    // Together the arrays take 2np + 4n + 4p doubles, and the block must have exactly that size:
    // for 3 by 7 this is 42 + 40 = 82.
    const std::pair<double *, std::size_t> arrays[] = {
        {w.xr, np},       {w.xtq, np},     {w.u_prev, n},   {w.v_prev, p},
        {w.u_prod, n},    {w.v_prod, p},   {w.u_target, n}, {w.v_target, p},
        {w.u_diff, n},    {w.v_diff, p}};
    // An overlap leaves a 2 in the block, a gap leaves a 0, and an array that runs one element too
    // far turns the guard into a 1.
    for (const auto &[start, length] : arrays)
      for (std::size_t t = 0; t < length; ++t) start[t] += 1.0;
    EXPECT_EQ(block, [&] {
      std::vector<double> once(size, 1.0);
      once.push_back(0.0);
      return once;
    }()) << n << " x " << p;
  }
}

Case base_case() {
  return {"base", 9, 7, kSmooth, false, kSmooth, true, 0.0, 0.0, 0, 0, 1e-8, 200, 0};
}

// With no iteration the starts must come back unscaled, yet d is still computed from them. The NaN
// threshold belongs here because no change can compare greater than it.
TEST(Driver, ThresholdOfOneRunsNoIteration) {
  for (const double threshold : {1.0, 3.0, std::nan("")}) {
    Case c = base_case();
    c.threshold = threshold;
    const Problem s = make_setup(c);
    const Outcome o = run_core(c, s, kOneBuffer);
    EXPECT_EQ(o.u, s.u0);
    EXPECT_EQ(o.v, s.v0);
    EXPECT_NEAR(o.d, scale_of(s, s.u0, s.v0, c.n, c.p), 1e-10 * std::fabs(o.d));
    EXPECT_EQ(run_core(c, s, kTwoBuffers).stats.iterations, 0);
  }
}

TEST(Driver, LimitOfZeroOrLessStillRunsOneIteration) {
  Case c = base_case();
  c.max_it = 1;
  const Problem s = make_setup(c);
  const Outcome once = run_core(c, s, kOneBuffer);
  for (const int limit : {0, -2}) {
    c.max_it = limit;
    const Outcome o = run_core(c, s, kOneBuffer);
    EXPECT_EQ(o.stats.iterations, 1);
    EXPECT_EQ(o.u, once.u);
  }
}

TEST(Driver, ChangeEqualToTheToleranceEndsTheLoop) {
  // Start near the solution so that the first change is below 1.
  Case c = base_case();
  c.max_it = 3;
  Problem s = make_setup(c);
  const Outcome warm = run_core(c, s, kOneBuffer);
  // Restarting from these factors and allowing one iteration isolates the first change. The later
  // runs use the same start, so they meet exactly this value again.
  s.u0 = warm.u;
  s.v0 = warm.v;
  c.max_it = 1;
  const double first_change = run_core(c, s, kOneBuffer).stats.change;
  c.max_it = 100;
  // A threshold of 1 or more would run no iteration at all, and the count of 1 below could not be
  // reached.
  ASSERT_LT(first_change, 1.0);
  c.threshold = first_change;
  EXPECT_EQ(run_core(c, s, kOneBuffer).stats.iterations, 1);
  // This is the next double below the change, so the same first iteration now misses the tolerance
  // by the smallest possible step and a second one must follow.
  c.threshold = std::nextafter(first_change, 0.0);
  EXPECT_GE(run_core(c, s, kOneBuffer).stats.iterations, 2);
}

TEST(Driver, NaNChangeStopsAfterTheIterationThatMadeIt) {
  Case c = base_case();
  Problem s = make_setup(c);
  // Storage is by columns, so this is row 3 of column 0. The NaN enters the first product, and the
  // change computed from it must end the loop instead of running to the limit of 200.
  s.X[3] = std::nan("");
  EXPECT_EQ(run_core(c, s, kOneBuffer).stats.iterations, 1);
  EXPECT_EQ(run_core(c, s, kTwoBuffers).stats.iterations, 1);
}

TEST(Driver, CompressedRightOperatorIgnoresWhatScratchHeld) {
  // run_core starts the product buffer at 1e300; the dense form of the same
  // operator must give the same factors.
  for (const double threshold : {1e-8, 2.0}) {
    Case sparse = base_case();
    sparse.threshold = threshold;
    Case dense = sparse;
    dense.r_sparse = false;
    const Outcome a = run_core(sparse, make_setup(sparse), kOneBuffer);
    const Outcome b = run_core(dense, make_setup(dense), kOneBuffer);
    for (int j = 0; j < sparse.p; ++j) EXPECT_NEAR(a.v[j], b.v[j], 1e-12);
    EXPECT_NEAR(a.d, b.d, 1e-10 * std::fabs(b.d));
  }
}

TEST(Driver, VHalfStepUsesTheNewU) {
  Case c = base_case();
  c.q = c.r = kIdentity;
  c.max_it = 1;
  const Problem s = make_setup(c);
  const Outcome o = run_core(c, s, kOneBuffer);
  // With identity operators and no penalty, each half step is a product followed by scaling to
  // unit length. The v step is built from u1 here, so a driver that used the old u would give a
  // different direction.
  Dense u1 = fixtures::multiply(s.X, s.v0, c.n, c.p, 1);
  double nu = 0.0;
  for (double x : u1) nu += x * x;
  for (double &x : u1) x /= std::sqrt(nu);
  Dense v1 = fixtures::multiply(fixtures::transpose(s.X, c.n, c.p), u1, c.p,
                                c.n, 1);
  double nv = 0.0;
  for (double x : v1) nv += x * x;
  for (int j = 0; j < c.n; ++j) EXPECT_NEAR(o.u[j], u1[j], 1e-13);
  for (int j = 0; j < c.p; ++j) EXPECT_NEAR(o.v[j], v1[j] / std::sqrt(nv), 1e-13);
}

TEST(Driver, ConvergesToTheLeadingSingularPairWithoutPenalty) {
  // Rank-one X = a b' plus small noise: the factors align with a and b.
  Case c = base_case();
  c.q = c.r = kIdentity;
  c.threshold = 1e-12;
  c.max_it = 1000;
  Problem s = make_setup(c);
  std::vector<double> a(c.n), b(c.p);
  for (int i = 0; i < c.n; ++i) a[i] = std::sin(1.0 + i);
  for (int j = 0; j < c.p; ++j) b[j] = std::cos(2.0 + j);
  for (int j = 0; j < c.p; ++j)
    for (int i = 0; i < c.n; ++i) s.X[i + std::size_t(c.n) * j] = 5 * a[i] * b[j] + 0.01 * s.X[i + std::size_t(c.n) * j];
  const Outcome o = run_core(c, s, kTwoBuffers);
  double na = 0, dot = 0;
  for (int i = 0; i < c.n; ++i) {
    na += a[i] * a[i];
    dot += a[i] * o.u[i];
  }
  // The sign of a singular vector is arbitrary, hence the absolute value. Since u has unit length
  // under the identity, the quotient is the cosine of its angle to a.
  EXPECT_NEAR(std::fabs(dot) / std::sqrt(na), 1.0, 1e-4);
  EXPECT_LT(o.stats.iterations, 1000);
}

}  // namespace
