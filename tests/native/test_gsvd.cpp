// The generalized SVD against matrices built with known generalized
// singular values: X = Dq^(-1/2) H1 S H2 Dr^(-1/2) with H1, H2 Householder
// reflections and diagonal operators Dq, Dr, so that the triplets of X
// under Q = Dq and R = Dr have the values S exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <ostream>
#include <vector>

#include "fixtures.h"
#include "core/gsvd.h"

namespace {

using fixtures::Dense;

// I - 2 w w' / w'w for a fixed w: orthogonal and symmetric.
Dense reflection(int order, unsigned seed) {
  const Dense w = fixtures::random_dense(order, 1, seed);
  double ww = 0.0;
  for (double x : w) ww += x * x;
  Dense h = fixtures::identity(order);
  for (int j = 0; j < order; ++j)
    for (int i = 0; i < order; ++i)
      h[i + std::size_t(order) * j] -= 2.0 * w[i] * w[j] / ww;
  return h;
}

Dense diagonal(const std::vector<double> &values) {
  const int order = int(values.size());
  Dense a(std::size_t(order) * order, 0.0);
  for (int j = 0; j < order; ++j) a[j * std::size_t(order + 1)] = values[j];
  return a;
}

struct Case {
  const char *name;
  int n, p, rank;
  bool q_identity, r_identity;  // otherwise a positive diagonal
  bool q_compressed, r_compressed;
  std::vector<double> values;  // leading generalized singular values
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

struct Built {
  Dense X;
  fixtures::Op Q, R;
  std::vector<double> values;  // all min(n, p) of them, decreasing
};

fixtures::Op make_op(const Dense &dense, int order, bool compressed) {
  fixtures::Op op{dense, fixtures::to_csc(dense, order, order), compressed,
                  order};
  return op;
}

Built build(const Case &c) {
  const int s = std::min(c.n, c.p);
  std::vector<double> values(s);
  for (int i = 0; i < s; ++i)
    values[i] = i < int(c.values.size()) ? c.values[i] : 0.5 * std::pow(0.97, i);
  Dense S(std::size_t(c.n) * c.p, 0.0);
  for (int i = 0; i < s; ++i) S[i + std::size_t(c.n) * i] = values[i];
  std::vector<double> dq(c.n), dr(c.p);
  for (int i = 0; i < c.n; ++i) dq[i] = c.q_identity ? 1.0 : 0.5 + double(i) / c.n;
  for (int j = 0; j < c.p; ++j) dr[j] = c.r_identity ? 1.0 : 0.3 + double(j) / c.p;
  std::vector<double> iq(c.n), ir(c.p);
  for (int i = 0; i < c.n; ++i) iq[i] = 1.0 / std::sqrt(dq[i]);
  for (int j = 0; j < c.p; ++j) ir[j] = 1.0 / std::sqrt(dr[j]);
  Dense X = fixtures::multiply(
      fixtures::multiply(diagonal(iq), reflection(c.n, 11), c.n, c.n, c.n), S,
      c.n, c.n, c.p);
  X = fixtures::multiply(
      X, fixtures::multiply(reflection(c.p, 12), diagonal(ir), c.p, c.p, c.p),
      c.n, c.p, c.p);
  return {X, make_op(diagonal(dq), c.n, c.q_compressed),
          make_op(diagonal(dr), c.p, c.r_compressed), values};
}

struct Output {
  std::vector<double> d, U, V;
  norvale::GsvdStats stats;
};

Output run(const Built &b, int n, int p, int rank, double tol,
           int max_products, norvale::StopRequest stop = nullptr) {
  const int basis = std::min({std::max(2 * rank + 10, 20), n, p});
  std::vector<double> work(norvale::gsvd_workspace_size(n, p, basis));
  Output out{std::vector<double>(rank), std::vector<double>(std::size_t(n) * rank),
             std::vector<double>(std::size_t(p) * rank), {}};
  norvale::generalized_svd({{b.X.data(), n, p}, b.Q.form(), b.R.form()},
                           {rank, basis, tol, max_products}, nullptr,
                           out.d.data(), out.U.data(), out.V.data(),
                           work.data(), &out.stats, stop);
  return out;
}

// a' M b for columns of length len.
double inner(const fixtures::Op &M, const double *a, const double *b) {
  std::vector<double> Mb(M.order);
  norvale::apply_operator(M.form(), b, Mb.data());
  double s = 0.0;
  for (int i = 0; i < M.order; ++i) s += a[i] * Mb[i];
  return s;
}

class KnownValues : public ::testing::TestWithParam<Case> {};

TEST_P(KnownValues, FindsTheValuesWithOrthonormalFactorsAndSmallResiduals) {
  const Case c = GetParam();
  const Built b = build(c);
  const Output out = run(b, c.n, c.p, c.rank, 1e-11, 5000);
  ASSERT_TRUE(out.stats.converged);
  for (int i = 0; i < c.rank; ++i) {
    EXPECT_NEAR(out.d[i], b.values[i], 1e-9 * b.values[0]) << "triplet " << i;
    const double *u = out.U.data() + std::size_t(c.n) * i;
    const double *v = out.V.data() + std::size_t(c.p) * i;
    for (int j = 0; j <= i; ++j) {
      const double *uj = out.U.data() + std::size_t(c.n) * j;
      const double *vj = out.V.data() + std::size_t(c.p) * j;
      EXPECT_NEAR(inner(b.Q, u, uj), i == j, 1e-9) << i << "," << j;
      EXPECT_NEAR(inner(b.R, v, vj), i == j, 1e-8) << i << "," << j;
    }
    // u'Q X R v = d.
    std::vector<double> Rv(c.p), XRv(c.n, 0.0);
    norvale::apply_operator(b.R.form(), v, Rv.data());
    for (int j = 0; j < c.p; ++j)
      for (int r = 0; r < c.n; ++r) XRv[r] += b.X[r + std::size_t(c.n) * j] * Rv[j];
    EXPECT_NEAR(inner(b.Q, u, XRv.data()), out.d[i], 1e-9 * b.values[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Gsvd, KnownValues,
    ::testing::Values(
        Case{"identity_square_rank1", 40, 40, 1, true, true, true, true, {3, 2, 1.5}},
        Case{"identity_wide_rank3", 25, 90, 3, true, true, true, true, {4, 3.9, 3.8, 1}},
        Case{"diagonal_dense_tall_rank2", 80, 30, 2, false, false, false, false, {2, 1.2}},
        Case{"diagonal_compressed_rank5", 50, 60, 5, false, false, true, true,
             {5, 4, 3, 2, 1.5, 1}},
        Case{"mixed_forms_rank4", 45, 35, 4, true, false, true, false, {1, 0.9, 0.8, 0.7}},
        // Values far above the rest: met in a few steps, before the
        // basis of 20 is full (StopsAtTheFirstStepThatMeetsTol).
        Case{"strong_values_early_stop", 150, 200, 2, false, false, true, false, {50, 40}},
        // rank = min(n, p): the basis spans everything in one pass.
        Case{"full_rank_small", 6, 9, 6, false, true, false, true,
             {6, 5, 4, 3, 2, 1}}),
    [](const ::testing::TestParamInfo<Case> &info) { return info.param.name; });

TEST(Gsvd, StopsAtTheFirstStepThatMeetsTol) {
  const Case c{"strong", 150, 200, 2, false, false, true, false, {50, 40}};
  const Built b = build(c);
  const Output out = run(b, c.n, c.p, c.rank, 1e-11, 5000);
  ASSERT_TRUE(out.stats.converged);
  EXPECT_EQ(out.stats.restarts, 0);
  EXPECT_LT(out.stats.products, 20);
  EXPECT_LE(out.stats.residual, 1e-11);
}

TEST(Gsvd, ZeroValuesOfARankDeficientMatrixConverge) {
  Case c{"rank_two", 30, 20, 4, true, true, true, true, {2, 1}};
  Built b = build(c);
  // Keep only the two leading values: X = X restricted to rank 2.
  c.values = {2, 1, 0, 0, 0};
  for (int i = 2; i < 20; ++i) c.values.push_back(0.0);
  b = build(c);
  const Output out = run(b, c.n, c.p, c.rank, 1e-10, 2000);
  ASSERT_TRUE(out.stats.converged);
  EXPECT_NEAR(out.d[0], 2.0, 1e-9);
  EXPECT_NEAR(out.d[1], 1.0, 1e-9);
  EXPECT_NEAR(out.d[2], 0.0, 1e-9);
  EXPECT_NEAR(out.d[3], 0.0, 1e-9);
  EXPECT_GT(out.stats.breakdowns, 0);
}

TEST(Gsvd, ClusteredValuesConvergeOrSayTheyDidNot) {
  // sigma_2 / sigma_1 = 0.9995, and the rest packed just below.
  Case c{"clustered", 60, 200, 1, true, true, true, true, {}};
  for (int i = 0; i < 60; ++i) c.values.push_back(1.0 - 0.0005 * i);
  const Built b = build(c);
  const Output few = run(b, c.n, c.p, 1, 1e-12, 20);
  EXPECT_FALSE(few.stats.converged);
  EXPECT_GT(few.stats.residual, 1e-12);
  const Output enough = run(b, c.n, c.p, 1, 1e-12, 5000);
  ASSERT_TRUE(enough.stats.converged);
  EXPECT_NEAR(enough.d[0], 1.0, 1e-11);
}

int polls = 0;
bool stop_at_third() { return ++polls >= 3; }

TEST(Gsvd, StopsWhenAskedAndSaysSo) {
  const Case c{"interrupt", 40, 40, 1, true, true, true, true, {1, 0.99}};
  const Built b = build(c);
  polls = 0;
  const Output out = run(b, c.n, c.p, 1, 1e-14, 5000, stop_at_third);
  EXPECT_TRUE(out.stats.interrupted);
  EXPECT_EQ(out.stats.products, 3);
  EXPECT_EQ(polls, 3);
}

// A path Laplacian R (constants in its null space): the triplets satisfy
// T v = d u and T* u = d v in the semi-norms, and v carries no constant
// part beyond what X'Q u has.
TEST(Gsvd, SingularRGivesStationaryTriplets) {
  const int n = 20, p = 30, rank = 3;
  Dense X = fixtures::random_dense(n, p, 5);
  Dense L(std::size_t(p) * p, 0.0);
  for (int j = 0; j + 1 < p; ++j) {
    L[j + std::size_t(p) * (j + 1)] = L[(j + 1) + std::size_t(p) * j] = -0.25;
    L[j * std::size_t(p + 1)] += 0.25;
    L[(j + 1) * std::size_t(p + 1)] += 0.25;
  }
  Built b{X, make_op(fixtures::identity(n), n, true), make_op(L, p, true), {}};
  const Output out = run(b, n, p, rank, 1e-11, 5000);
  ASSERT_TRUE(out.stats.converged);
  for (int i = 0; i < rank; ++i) {
    const double *u = out.U.data() + std::size_t(n) * i;
    const double *v = out.V.data() + std::size_t(p) * i;
    std::vector<double> Rv(p), XRv(n, 0.0), Xtu(p, 0.0);
    norvale::apply_operator(b.R.form(), v, Rv.data());
    for (int j = 0; j < p; ++j)
      for (int r = 0; r < n; ++r) {
        XRv[r] += X[r + std::size_t(n) * j] * Rv[j];
        Xtu[j] += X[r + std::size_t(n) * j] * u[r];
      }
    double left = 0.0, right = 0.0;
    for (int r = 0; r < n; ++r) left = std::max(left, std::fabs(XRv[r] - out.d[i] * u[r]));
    for (int j = 0; j < p; ++j) right = std::max(right, std::fabs(Xtu[j] - out.d[i] * v[j]));
    EXPECT_LT(left, 1e-8 * out.d[0]) << "triplet " << i;
    EXPECT_LT(right, 1e-8 * out.d[0]) << "triplet " << i;
    if (i > 0) EXPECT_LE(out.d[i], out.d[i - 1] * (1 + 1e-12));
  }
}

}  // namespace

namespace {

// One row: a basis of one vector, so every restart keeps nothing and
// starts again from the residual direction; from a start outside the
// range of T* that must still converge (and not spin).
TEST(Gsvd, BasisOfOneFromAStartOutsideTheRange) {
  const int n = 1, p = 6;
  Dense X = {3, -1, 2, 0.5, 1, -2};
  double norm = 0.0;
  for (double x : X) norm += x * x;
  norm = std::sqrt(norm);
  const fixtures::Op I1 = make_op(fixtures::identity(n), n, true);
  const fixtures::Op Ip = make_op(fixtures::identity(p), p, false);
  std::vector<double> start = {1, 1, 1, 1, 1, 1};
  std::vector<double> work(norvale::gsvd_workspace_size(n, p, 1));
  std::vector<double> d(1), U(n), V(p);
  norvale::GsvdStats stats;
  norvale::generalized_svd({{X.data(), n, p}, I1.form(), Ip.form()}, {1, 1, 1e-12, 100},
                           start.data(), d.data(), U.data(), V.data(), work.data(),
                           &stats);
  ASSERT_TRUE(stats.converged);
  EXPECT_LE(stats.products, 100);
  EXPECT_NEAR(d[0], norm, 1e-12 * norm);
  for (int j = 0; j < p; ++j) EXPECT_NEAR(V[j] * U[0], X[j] / norm, 1e-12);
}

}  // namespace

namespace {

// Squared norms of data near 1e-200 underflow and near 1e200 overflow; the
// run must not notice the magnitude at all.
TEST(Gsvd, AnyMagnitudeOfXGivesTheSameTriplets) {
  const Case c{"magnitude", 30, 40, 2, false, true, true, true, {2, 1.5, 1}};
  const Built base = build(c);
  const Output reference = run(base, c.n, c.p, c.rank, 1e-11, 5000);
  ASSERT_TRUE(reference.stats.converged);
  // Below the normal range, where 1 / max |X| overflows, and near the
  // largest double, where the products' sums would overflow.
  double largest = 0.0;
  for (double x : base.X) largest = std::max(largest, std::fabs(x));
  for (double factor : {1e-310, 1e-200, 1e200, 1e307 / largest}) {
    Built scaled = base;
    for (double &x : scaled.X) x *= factor;
    const Output out = run(scaled, c.n, c.p, c.rank, 1e-11, 5000);
    ASSERT_TRUE(out.stats.converged) << factor;
    for (int i = 0; i < c.rank; ++i)
      EXPECT_NEAR(out.d[i] / factor, reference.d[i], 1e-10 * reference.d[0]) << factor;
    for (std::size_t t = 0; t < out.U.size(); ++t)
      EXPECT_NEAR(out.U[t], reference.U[t], 1e-8) << factor;
    // V = X'Q U / d: the same after the division.
    for (std::size_t t = 0; t < out.V.size(); ++t)
      EXPECT_NEAR(out.V[t], reference.V[t], 1e-8) << factor;
  }
}

}  // namespace
