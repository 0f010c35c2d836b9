// The implicit smoother (I + a L)^-1: both routes against the dense solve
// of I + a L, the facts known from its bounds, the preconditioned
// conjugate gradients against the factor's solve, and stop requests that
// end the factorisation and a solve.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <utility>
#include <vector>

#include "core/implicit_smoother.h"
#include "core/operator.h"
#include "core/operator_facts.h"

namespace {

// A Laplacian in compressed columns with both triangles.
struct Csc {
  int order;
  std::vector<int> jc, ir;
  std::vector<double> values;
};

using Columns = std::vector<std::vector<std::pair<int, double>>>;

// The Csc of the off-diagonal `columns` and the `diagonal`, which goes
// last in each column.
Csc laplacian_of(Columns &columns, const std::vector<double> &diagonal) {
  const int n = int(columns.size());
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

// The 4-neighbour Laplacian of a rows x cols grid, weights varying by
// edge.
Csc grid_laplacian(int rows, int cols) {
  const int n = rows * cols;
  Columns columns(n);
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
  return laplacian_of(columns, diagonal);
}

// The 26-neighbour Laplacian of an nx x ny x nz grid, a weight per pair
// that falls with its distance, in the same form.
Csc volume_laplacian(int nx, int ny, int nz) {
  const int n = nx * ny * nz;
  Columns columns(n);
  std::vector<double> diagonal(n, 0.0);
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x)
        for (int dz = -1; dz <= 1; ++dz)
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
              const int X = x + dx, Y = y + dy, Z = z + dz;
              if ((dx == 0 && dy == 0 && dz == 0) || X < 0 || Y < 0 || Z < 0 || X >= nx ||
                  Y >= ny || Z >= nz)
                continue;
              const double w = 1.0 / (dx * dx + dy * dy + dz * dz);
              columns[x + nx * (y + ny * z)].push_back({X + nx * (Y + ny * Z), -w});
              diagonal[x + nx * (y + ny * z)] += w;
            }
  return laplacian_of(columns, diagonal);
}

// S of L and a on `route`, ready for products.
void build(const Csc &L, double a, norvale::SmootherRoute route, norvale::ImplicitSmoother &S) {
  double multiply_adds = 0.0;
  norvale::plan_smoother(L.values.data(), L.jc.data(), L.ir.data(), L.order, a, S,
                         &multiply_adds);
  bool stopped = true;
  ASSERT_TRUE(norvale::build_smoother(S, route, nullptr, &stopped));
  ASSERT_FALSE(stopped);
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

struct PreconditionedCase {
  const char *name;
  Csc L;
  double strength;
  norvale::Preconditioner expected;
};

const norvale::Preconditioner kIncomplete = norvale::kDiagonalIncompleteCholesky;

// L = 1 1' of order n: positive semi-definite, positive off the diagonal.
Csc all_ones(int n) {
  Csc L{n, {0}, {}, {}};
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      L.ir.push_back(i);
      L.values.push_back(1.0);
    }
    L.jc.push_back(int(L.ir.size()));
  }
  return L;
}

void PrintTo(const PreconditionedCase &c, std::ostream *os) { *os << c.name; }

class PreconditionedSolve : public testing::TestWithParam<PreconditionedCase> {};

// Conjugate gradients stop at a relative residual of 1e-12; with cond(A)
// of a few hundred at most here, their solution is the factor's to 1e-9.
TEST_P(PreconditionedSolve, MatchesTheCholeskySolve) {
  const PreconditionedCase &c = GetParam();
  norvale::ImplicitSmoother exact, iterative;
  build(c.L, c.strength, norvale::kCholeskyRoute, exact);
  build(c.L, c.strength, norvale::kConjugateGradientRoute, iterative);
  EXPECT_EQ(iterative.preconditioner_kind, c.expected);
  std::vector<double> b(c.L.order), y_exact(c.L.order), y_cg(c.L.order);
  for (int i = 0; i < c.L.order; ++i) b[i] = std::sin(0.37 * i) + (i % 11 == 0 ? 1.5 : 0.0);
  norvale::apply_smoother(exact, b.data(), y_exact.data());
  norvale::apply_smoother(iterative, b.data(), y_cg.data());
  EXPECT_FALSE(iterative.stopped);
  double scale = 0.0;
  for (double v : y_exact) scale = std::fmax(scale, std::fabs(v));
  for (int i = 0; i < c.L.order; ++i) EXPECT_NEAR(y_cg[i], y_exact[i], 1e-9 * scale) << i;
  const std::vector<double> back = shifted_times(c.L, c.strength, y_cg);
  double r2 = 0.0, b2 = 0.0;
  for (int i = 0; i < c.L.order; ++i) {
    r2 += (back[i] - b[i]) * (back[i] - b[i]);
    b2 += b[i] * b[i];
  }
  EXPECT_LE(std::sqrt(r2 / b2), norvale::kSmootherTolerance);
  // A zero right-hand side is solved by zero, without iterating.
  const long long before = iterative.cg_iterations;
  std::vector<double> zero(c.L.order, 0.0);
  norvale::apply_smoother(iterative, zero.data(), y_cg.data());
  for (double v : y_cg) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(iterative.cg_iterations, before);
}

INSTANTIATE_TEST_SUITE_P(
    Operators, PreconditionedSolve,
    // Grid Laplacians make A an M-matrix, which has the incomplete factor;
    // the all-ones L does not (its third element of D is negative).
    testing::Values(
        PreconditionedCase{"Grid13x11", grid_laplacian(13, 11), 7.0, kIncomplete},
        PreconditionedCase{"Grid40x30Stiff", grid_laplacian(40, 30), 200.0, kIncomplete},
        PreconditionedCase{"Volume7x6x5", volume_laplacian(7, 6, 5), 10.0, kIncomplete},
        PreconditionedCase{"Volume9x9x9Stiff", volume_laplacian(9, 9, 9), 50.0, kIncomplete},
        PreconditionedCase{"AllOnes", all_ones(8), 10.0, norvale::kSymmetricGaussSeidel}),
    [](const testing::TestParamInfo<PreconditionedCase> &info) { return info.param.name; });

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

TEST(ImplicitSmoother, AStopRequestEndsAConjugateGradientSolve) {
  const Csc L = volume_laplacian(30, 30, 30);
  const double a = 200.0;
  norvale::ImplicitSmoother S;
  build(L, a, norvale::kConjugateGradientRoute, S);
  std::vector<double> b(L.order, 0.0), y(L.order);
  b[L.order / 2] = 1.0;
  norvale::apply_smoother(S, b.data(), y.data());
  ASSERT_FALSE(S.stopped);
  const long long full = S.cg_iterations;
  S.stop_requested = always_stop;
  norvale::apply_smoother(S, b.data(), y.data());
  EXPECT_TRUE(S.stopped);
  EXPECT_LT(S.cg_iterations - full, full);
}

}  // namespace
