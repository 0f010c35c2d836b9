// The implicit smoother (I + a L)^-1: both routes against the dense solve
// of I + a L, the facts known from its bounds, and a stop request that ends
// the factorisation.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/implicit_smoother.h"
#include "core/operator.h"
#include "core/operator_facts.h"

namespace {

// The 4-neighbour Laplacian of a rows x cols grid, weights varying by
// edge, in compressed columns with both triangles.
struct Csc {
  int order;
  std::vector<int> jc, ir;
  std::vector<double> values;
};

Csc grid_laplacian(int rows, int cols) {
  const int n = rows * cols;
  std::vector<std::vector<std::pair<int, double>>> columns(n);
  std::vector<double> diagonal(n, 0.0);
  auto edge = [&](int i, int j, double w) {
    columns[i].push_back({j, -w});
    columns[j].push_back({i, -w});
    diagonal[i] += w;
    diagonal[j] += w;
  };
  for (int x = 0; x < rows; ++x)
    for (int y = 0; y < cols; ++y) {
      const int i = x + rows * y;
      if (x + 1 < rows) edge(i, i + 1, 1.0 + 0.5 * std::sin(0.7 * i));
      if (y + 1 < cols) edge(i, i + rows, 0.5);
    }
  Csc L{n, {0}, {}, {}};
  for (int j = 0; j < n; ++j) {
    columns[j].push_back({j, diagonal[j]});
    for (const auto &e : columns[j]) {
      L.ir.push_back(e.first);
      L.values.push_back(e.second);
    }
    L.jc.push_back(int(L.ir.size()));
  }
  return L;
}

// (I + a L) x, for the residual of a solve.
std::vector<double> shifted_times(const Csc &L, double a, const std::vector<double> &x) {
  std::vector<double> out(x);
  for (int j = 0; j < L.order; ++j)
    for (int t = L.jc[j]; t < L.jc[j + 1]; ++t) out[L.ir[t]] += a * L.values[t] * x[j];
  return out;
}

class SmootherRoutes : public testing::TestWithParam<norvale::SmootherRoute> {};

TEST_P(SmootherRoutes, SolvesIPlusStrengthLThroughTheOperator) {
  const Csc L = grid_laplacian(13, 11);
  const double a = 7.0;
  norvale::ImplicitSmoother S;
  double multiply_adds = 0.0;
  const double entries = norvale::plan_smoother(L.values.data(), L.jc.data(), L.ir.data(),
                                                L.order, a, S, &multiply_adds);
  EXPECT_GT(entries, L.order);
  bool stopped = true;
  ASSERT_TRUE(norvale::build_smoother(S, GetParam(), nullptr, &stopped));
  EXPECT_FALSE(stopped);
  norvale::Operator M{nullptr, nullptr, nullptr, L.order};
  M.implicit = &S;
  std::vector<double> b(L.order), y(L.order);
  for (int i = 0; i < L.order; ++i) b[i] = std::cos(1.3 * i) + (i % 7 == 0 ? 2.0 : 0.0);
  norvale::apply_operator(M, b.data(), y.data());
  const std::vector<double> back = shifted_times(L, a, y);
  for (int i = 0; i < L.order; ++i) EXPECT_NEAR(back[i], b[i], 1e-10) << i;
  // S's diagonal element is e_i'S e_i, within (0, 1].
  const double s00 = norvale::diagonal_element(M, 0);
  EXPECT_GT(s00, 0.0);
  EXPECT_LE(s00, 1.0);
  // The facts are the bounds: symmetric positive definite, eigenvalues in
  // [1 / (1 + a b), 1] with b the largest absolute column sum of L.
  std::vector<double> work(norvale::operator_facts_workspace(L.order));
  const norvale::OperatorFacts facts = norvale::operator_facts(M, work.data());
  EXPECT_TRUE(facts.symmetric);
  EXPECT_FALSE(facts.diagonal);
  EXPECT_FALSE(facts.constant_null);
  EXPECT_DOUBLE_EQ(facts.largest_ritz, 1.0);
  EXPECT_NEAR(facts.smallest_ritz, 1.0 / (1.0 + a * S.roughness_bound), 1e-15);
  EXPECT_FALSE(norvale::proves_indefinite(facts));
}

INSTANTIATE_TEST_SUITE_P(Routes, SmootherRoutes,
                         testing::Values(norvale::kCholeskyRoute,
                                         norvale::kConjugateGradientRoute),
                         [](const testing::TestParamInfo<norvale::SmootherRoute> &info) {
                           return info.param == norvale::kCholeskyRoute ? "Cholesky"
                                                                        : "ConjugateGradients";
                         });

bool always_stop() { return true; }

TEST(ImplicitSmoother, AStopRequestEndsTheFactorisation) {
  const Csc L = grid_laplacian(150, 150);
  norvale::ImplicitSmoother S;
  double multiply_adds = 0.0;
  norvale::plan_smoother(L.values.data(), L.jc.data(), L.ir.data(), L.order, 3.0, S,
                         &multiply_adds);
  ASSERT_GT(multiply_adds, 1e7);  // more than a few polls' worth of work
  bool stopped = false;
  EXPECT_FALSE(norvale::build_smoother(S, norvale::kCholeskyRoute, always_stop, &stopped));
  EXPECT_TRUE(stopped);
}

}  // namespace
