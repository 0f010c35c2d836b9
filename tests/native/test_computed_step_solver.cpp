// The computed-step solver: every fitted pair against the optimality
// conditions of the problem, evaluated here with naive dense algebra that
// shares nothing with the solver.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "core/computed_step_solver.h"
#include "core/products.h"
#include "fixtures.h"
#include "operator_kinds.h"

using fixtures::Dense;
using fixtures::Op;
using namespace fixtures::kinds;

namespace {

// ---- fitted pairs against the optimality conditions --------------------------

struct Case {
  std::string name;
  Kind q;
  bool q_compressed;
  Kind r;
  bool r_compressed;
  double lambda_u, lambda_v;
  bool nonneg_u, nonneg_v;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

struct Fit {
  std::vector<double> u, v;
  norvale::PairResult result;
};

struct PairData {
  int n, p;
  Dense X;
  Op Q, R;
};

PairData make_setup(const Case &c, double data_factor = 1.0) {
  PairData s{12, 9, fixtures::random_dense(12, 9, 3), make_op(c.q, c.q_compressed, 12),
          make_op(c.r, c.r_compressed, 9)};
  // A planted rank-one signal on a few rows and columns.
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 5; ++i) s.X[i + std::size_t(12) * j] += 2.0 - 0.3 * i;
  for (double &x : s.X) x *= data_factor;
  return s;
}

Fit fit(const PairData &s, const Case &c, double lambda_scale = 1.0,
        norvale::StopRequest stop = nullptr, int max_iter = 100000,
        bool accelerate = true) {
  Fit f{std::vector<double>(s.n), std::vector<double>(s.p), {}};
  for (int i = 0; i < s.n; ++i) f.u[i] = 1.0 + 0.1 * i;
  for (int j = 0; j < s.p; ++j) f.v[j] = std::cos(0.7 * j);
  norvale::PairProblem problem;
  problem.X = s.X.data();
  problem.n = s.n;
  problem.p = s.p;
  problem.Q = s.Q.form();
  problem.R = s.R.form();
  problem.Q_facts = facts_of(s.Q);
  problem.R_facts = facts_of(s.R);
  problem.scale = norvale::data_scale(s.X.data(), s.X.size());
  problem.lambda_u = c.lambda_u * lambda_scale;
  problem.lambda_v = c.lambda_v * lambda_scale;
  problem.nonneg_u = c.nonneg_u;
  problem.nonneg_v = c.nonneg_v;
  problem.tol = 1e-12;
  problem.max_iter = max_iter;
  problem.accelerate = accelerate;
  std::vector<double> work(norvale::computed_step_workspace(problem));
  f.result = norvale::solve_computed_step(problem, f.u.data(), f.v.data(), work.data(), stop);
  return f;
}

// The largest violation of one factor's conditions, relative to
// max(lambda, max |M y|): g = M (y - s f), s = d - lambda |f|_1.
double violation(const Dense &M, const std::vector<double> &y,
                 const std::vector<double> &f, double d, double lambda,
                 bool nonneg) {
  const int len = int(f.size());
  double l1 = 0.0;
  for (double e : f) l1 += std::fabs(e);
  std::vector<double> r(len);
  for (int j = 0; j < len; ++j) r[j] = y[j] - (d - lambda * l1) * f[j];
  const Dense g = fixtures::multiply(M, r, len, len, 1);
  const Dense My = fixtures::multiply(M, y, len, len, 1);
  double worst = 0.0, size = lambda;
  for (int j = 0; j < len; ++j) {
    size = std::fmax(size, std::fabs(My[j]));
    if (nonneg) EXPECT_GE(f[j], 0.0);
    if (f[j] != 0.0)
      worst = std::fmax(worst, std::fabs(g[j] - (f[j] > 0 ? lambda : -lambda)));
    else
      worst = std::fmax(worst, (nonneg ? g[j] : std::fabs(g[j])) - lambda);
  }
  return worst / size;
}

class PairOptimality : public ::testing::TestWithParam<Case> {};

TEST_P(PairOptimality, ConditionsHoldAtTheReturnedPair) {
  const Case c = GetParam();
  const PairData s = make_setup(c);
  const Fit f = fit(s, c);
  ASSERT_EQ(f.result.status, norvale::kPairSolved);
  EXPECT_LE(f.result.change, 1e-12);
  const int n = s.n, p = s.p;
  // Independent products: XR v, X'Q u and d.
  const Dense Rv = fixtures::multiply(s.R.dense, f.v, p, p, 1);
  const Dense Qu = fixtures::multiply(s.Q.dense, f.u, n, n, 1);
  const Dense y_u = fixtures::multiply(s.X, Rv, n, p, 1);
  const Dense y_v = fixtures::multiply(fixtures::transpose(s.X, n, p), Qu, p, n, 1);
  double d = 0.0, uQu = 0.0, vRv = 0.0;
  for (int i = 0; i < n; ++i) {
    d += Qu[i] * y_u[i];
    uQu += Qu[i] * f.u[i];
  }
  for (int j = 0; j < p; ++j) vRv += Rv[j] * f.v[j];
  EXPECT_NEAR(f.result.d, d, 1e-10 * std::fabs(d));
  EXPECT_NEAR(uQu, 1.0, 1e-10);
  EXPECT_NEAR(vRv, 1.0, 1e-10);
  const double res_u = violation(s.Q.dense, y_u, f.u, d, c.lambda_u, c.nonneg_u);
  const double res_v = violation(s.R.dense, y_v, f.v, d, c.lambda_v, c.nonneg_v);
  EXPECT_LE(res_u, 1e-6);
  EXPECT_LE(res_v, 1e-6);
  // The solver's own report is the same check.
  EXPECT_NEAR(f.result.residual_u, res_u, 1e-8);
  EXPECT_NEAR(f.result.residual_v, res_v, 1e-8);
  // The penalty must have bitten somewhere, or the case tests nothing.
  int zeros = 0;
  for (double e : f.v) zeros += e == 0.0;
  for (double e : f.u) zeros += e == 0.0;
  if (c.lambda_u + c.lambda_v > 0.0) EXPECT_GT(zeros, 0);
  // Plain alternation reaches the same fixed point as the accelerated one.
  const Fit plain = fit(s, c, 1.0, nullptr, 100000, false);
  ASSERT_EQ(plain.result.status, norvale::kPairSolved);
  EXPECT_NEAR(plain.result.d, f.result.d, 1e-9 * std::fabs(d));
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(plain.u[i] == 0.0, f.u[i] == 0.0);
    EXPECT_NEAR(plain.u[i], f.u[i], 1e-8);
  }
  for (int j = 0; j < p; ++j) {
    EXPECT_EQ(plain.v[j] == 0.0, f.v[j] == 0.0);
    EXPECT_NEAR(plain.v[j], f.v[j], 1e-8);
  }
  EXPECT_LE(violation(s.Q.dense, y_u, plain.u, d, c.lambda_u, c.nonneg_u), 1e-6);
  // trace(X'QXR) from the dense products.
  const Dense QX = fixtures::multiply(s.Q.dense, s.X, n, n, p);
  const Dense XR = fixtures::multiply(s.X, s.R.dense, n, p, p);
  double total = 0.0;
  for (std::size_t t = 0; t < QX.size(); ++t) total += QX[t] * XR[t];
  const double scale = f.result.scale;
  EXPECT_NEAR(f.result.total_scaled * scale * scale, total, 1e-10 * total);
}

INSTANTIATE_TEST_SUITE_P(
    Operators, PairOptimality,
    ::testing::Values(
        Case{"identity_plain", kIdentity, true, kIdentity, true, 0, 0, false, false},
        Case{"identity_penalised", kIdentity, true, kIdentity, true, 0.5, 1.5, false, false},
        Case{"diagonal_dense", kDiagonal, false, kDiagonal, false, 0.4, 1.0, false, false},
        Case{"smooth_dense", kSmooth, false, kSmooth, false, 0.05, 0.1, false, false},
        Case{"smooth_compressed", kSmooth, true, kSmooth, true, 0.05, 0.1, false, false},
        Case{"steep_dense", kSteep, false, kSteep, false, 0.5, 1.5, false, false},
        Case{"steep_compressed", kIdentity, true, kSteep, true, 0.2, 2.0, false, false},
        Case{"path_laplacian", kIdentity, true, kPath, true, 0.0, 1.0, false, false},
        Case{"nonneg_v_steep", kSmooth, false, kSteep, true, 0.3, 1.0, false, true},
        Case{"nonneg_both", kDiagonal, true, kSmooth, false, 0.1, 0.1, true, true}),
    [](const ::testing::TestParamInfo<Case> &info) { return info.param.name; });

TEST(PairSolver, AnyMagnitudeOfTheDataGivesTheSameFactors) {
  const Case c{"steep", kSmooth, true, kSteep, true, 0.3, 1.0, false, false};
  const Fit base = fit(make_setup(c), c);
  // A power of two scales every product exactly; 1e-200 and 1e200 only
  // up to rounding.
  for (double factor : {std::ldexp(1.0, -700), 1e-200, 1e200}) {
    const Fit scaled = fit(make_setup(c, factor), c, factor);
    ASSERT_EQ(scaled.result.status, norvale::kPairSolved);
    const double tol = factor == std::ldexp(1.0, -700) ? 0.0 : 1e-9;
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(scaled.u[i], base.u[i], tol);
    for (int j = 0; j < 9; ++j) EXPECT_NEAR(scaled.v[j], base.v[j], tol);
    EXPECT_NEAR(scaled.result.d / factor, base.result.d, 1e-9 * base.result.d);
  }
}

// Missing entries: the fit is the fit of its own fill. At the returned
// pair the gaps of the data copy hold s u_i v_j (s = the objective), the
// observed entries are untouched, and the pair satisfies the optimality
// conditions of the filled data, whatever the first fill was. (With a
// roughness operator on both sides, a fifth of the entries missing makes
// the fill run away instead, as it does by whole refits too.)
TEST(PairSolver, AFitAroundGapsIsTheFitOfItsOwnFill) {
  const Case c{"gaps", kDiagonal, true, kSmooth, false, 0.05, 0.3, false, false};
  const PairData s = make_setup(c);
  const int n = s.n, p = s.p;
  std::vector<int> row, col;
  for (int j = 0; j < p; ++j)
    for (int i = 0; i < n; ++i)
      if ((i * 7 + j * 3) % 5 == 0) {
        row.push_back(i);
        col.push_back(j);
      }
  std::vector<Fit> fits;
  for (double first_fill : {0.0, 3.0}) {
    Dense data = s.X;
    for (std::size_t g = 0; g < row.size(); ++g) data[row[g] + std::size_t(n) * col[g]] = first_fill;
    norvale::Gaps gaps;
    gaps.count = int(row.size());
    gaps.row = row.data();
    gaps.col = col.data();
    gaps.data = data.data();
    gaps.data_size = 1.0;
    norvale::PairProblem problem;
    problem.X = data.data();
    problem.n = n;
    problem.p = p;
    problem.Q = s.Q.form();
    problem.R = s.R.form();
    problem.Q_facts = facts_of(s.Q);
    problem.R_facts = facts_of(s.R);
    problem.scale = norvale::data_scale(s.X.data(), s.X.size());
    problem.lambda_u = c.lambda_u;
    problem.lambda_v = c.lambda_v;
    problem.nonneg_u = false;
    problem.nonneg_v = false;
    problem.tol = 1e-12;
    problem.max_iter = 100000;
    problem.accelerate = true;
    problem.summaries = true;
    problem.trace = true;
    problem.gaps = gaps;
    Fit f{std::vector<double>(n, 1.0), std::vector<double>(p, 1.0), {}};
    std::vector<double> work(norvale::computed_step_workspace(problem));
    f.result = norvale::solve_computed_step(problem, f.u.data(), f.v.data(), work.data(), nullptr);
    ASSERT_EQ(f.result.status, norvale::kPairSolved);
    EXPECT_LE(f.result.fill_change, 1e-12);
    EXPECT_GT(f.result.refills, 1);
    double l1u = 0.0, l1v = 0.0;
    for (double e : f.u) l1u += std::fabs(e);
    for (double e : f.v) l1v += std::fabs(e);
    const double fill_scale = f.result.d - c.lambda_u * l1u - c.lambda_v * l1v;
    ASSERT_GT(fill_scale, 0.0);
    Dense filled = s.X;
    for (std::size_t g = 0; g < row.size(); ++g) {
      const double expected = fill_scale * f.u[row[g]] * f.v[col[g]];
      filled[row[g] + std::size_t(n) * col[g]] = expected;
    }
    for (std::size_t t = 0; t < data.size(); ++t)
      EXPECT_NEAR(data[t], filled[t], 1e-9 * (1.0 + std::fabs(filled[t])));
    const Dense Rv = fixtures::multiply(s.R.dense, f.v, p, p, 1);
    const Dense Qu = fixtures::multiply(s.Q.dense, f.u, n, n, 1);
    const Dense y_u = fixtures::multiply(filled, Rv, n, p, 1);
    const Dense y_v = fixtures::multiply(fixtures::transpose(filled, n, p), Qu, p, n, 1);
    double d = 0.0;
    for (int i = 0; i < n; ++i) d += Qu[i] * y_u[i];
    EXPECT_NEAR(f.result.d, d, 1e-9 * std::fabs(d));
    EXPECT_LE(violation(s.Q.dense, y_u, f.u, d, c.lambda_u, false), 1e-6);
    EXPECT_LE(violation(s.R.dense, y_v, f.v, d, c.lambda_v, false), 1e-6);
    fits.push_back(f);
  }
  for (int j = 0; j < p; ++j) EXPECT_NEAR(fits[0].v[j], fits[1].v[j], 1e-8);
}

int polls = 0;
bool stop_at_third_poll() { return ++polls >= 3; }

TEST(PairSolver, AStopRequestEndsTheFitCleanly) {
  const Case c{"steep", kSmooth, true, kSteep, true, 0.3, 1.0, false, false};
  // A large problem, so that the poll comes within the fit.
  PairData s{300, 400, fixtures::random_dense(300, 400, 5), make_op(kSmooth, true, 300),
          make_op(kSteep, true, 400)};
  polls = 0;
  const Fit f = fit(s, c, 1.0, stop_at_third_poll, 1000000);
  EXPECT_EQ(f.result.status, norvale::kPairInterrupted);
  EXPECT_EQ(polls, 3);
  EXPECT_LT(f.result.iterations, 1000000);
}

}  // namespace
