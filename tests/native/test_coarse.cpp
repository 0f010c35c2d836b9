// The coarse space of the inner solves on graph Laplacians: its step
// against naive dense algebra on the prolongation it reports, and the
// graphs it declines.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "coarse.h"
#include "fixtures.h"

using fixtures::Dense;

namespace {

// The Laplacian of a ring of `order` nodes with chords to the nodes three
// along, weights varying; `cut` drops the ring's edges at 0 and order/2
// and the chords across them, which splits it in two.
Dense ring_laplacian(int order, bool cut) {
  Dense a(std::size_t(order) * order, 0.0);
  auto edge = [&](int i, int j, double w) {
    a[i + std::size_t(order) * j] -= w;
    a[j + std::size_t(order) * i] -= w;
    a[i + std::size_t(order) * i] += w;
    a[j + std::size_t(order) * j] += w;
  };
  const int half = order / 2;
  auto side = [&](int i) { return i < half ? 0 : 1; };
  for (int i = 0; i < order; ++i) {
    for (int step : {1, 3}) {
      const int j = (i + step) % order;
      if (cut && side(i) != side(j)) continue;
      edge(i, j, 1.0 + 0.5 * std::sin(0.7 * i + step));
    }
  }
  return a;
}

// Solves the dense symmetric positive definite system a x = b (Gaussian
// elimination without pivoting).
std::vector<double> dense_solve(Dense a, std::vector<double> b, int n) {
  for (int k = 0; k < n; ++k)
    for (int i = k + 1; i < n; ++i) {
      const double f = a[i + std::size_t(n) * k] / a[k + std::size_t(n) * k];
      for (int j = k; j < n; ++j) a[i + std::size_t(n) * j] -= f * a[k + std::size_t(n) * j];
      b[i] -= f * b[k];
    }
  for (int i = n - 1; i >= 0; --i) {
    double s = b[i];
    for (int j = i + 1; j < n; ++j) s -= a[i + std::size_t(n) * j] * b[j];
    b[i] = s / a[i + std::size_t(n) * i];
  }
  return b;
}

// The largest eigenvalue of D^-1 M, to well within the few per cent the
// smoothing needs, by power iterations.
double jacobi_largest(const Dense &a, int n) {
  std::vector<double> x(n, 1.0), y(n);
  for (int i = 0; i < n; i += 2) x[i] = -1.0;
  double value = 0.0;
  for (int it = 0; it < 500; ++it) {
    double norm = 0.0;
    for (int i = 0; i < n; ++i) {
      double s = 0.0;
      for (int j = 0; j < n; ++j) s += a[i + std::size_t(n) * j] * x[j];
      y[i] = s / a[i * std::size_t(n + 1)];
      norm += y[i] * y[i];
    }
    norm = std::sqrt(norm);
    double xx = 0.0, xy = 0.0;
    for (int i = 0; i < n; ++i) {
      xy += x[i] * y[i];
      xx += x[i] * x[i];
    }
    value = xy / xx;
    for (int i = 0; i < n; ++i) x[i] = y[i] / norm;
  }
  return 1.01 * value;
}

TEST(CoarseSpace, StepIsTheGalerkinSolveOfItsProlongation) {
  const int n = 60;
  const Dense a = ring_laplacian(n, false);
  const fixtures::Csc csc = fixtures::to_csc(a, n, n);
  const norvale::Operator M{csc.x.data(), csc.jc.data(), csc.ir.data(), n};
  norvale::CoarseSpace space;
  norvale::build_coarse_space(M, jacobi_largest(a, n), 1e12, space);
  ASSERT_TRUE(space.ready());
  const int m = space.coarse;
  EXPECT_GT(m, 1);

  // S densely; every node in exactly one aggregate makes S 1 = 1 (M 1 = 0).
  Dense S(std::size_t(n) * m, 0.0);
  for (int c = 0; c < m; ++c)
    for (int t = space.prolong_start[c]; t < space.prolong_start[c + 1]; ++t)
      S[space.prolong_row[t] + std::size_t(n) * c] = space.prolong_value[t];
  for (int i = 0; i < n; ++i) {
    double row = 0.0;
    for (int c = 0; c < m; ++c) row += S[i + std::size_t(n) * c];
    EXPECT_NEAR(row, 1.0, 1e-12) << "row " << i;
  }

  // A gradient without a constant part, as the solver passes it: then
  // S'g is orthogonal to the coarse constant, and the ridge moves the step
  // by no more than rounding.
  std::vector<double> g(n);
  double mean = 0.0;
  for (int i = 0; i < n; ++i) mean += g[i] = std::cos(0.3 * i) + 0.01 * i;
  for (double &x : g) x -= mean / n;
  std::vector<double> step(n);
  norvale::coarse_step(space, g.data(), step.data());

  // The same step densely, from the pseudo-inverse: S'MS grounded at its
  // last coarse node, then the constant removed from both steps.
  const Dense MS = fixtures::multiply(a, S, n, n, m);
  const Dense A = fixtures::multiply(fixtures::transpose(S, n, m), MS, m, n, m);
  Dense grounded(std::size_t(m - 1) * (m - 1));
  for (int j = 0; j + 1 < m; ++j)
    for (int i = 0; i + 1 < m; ++i)
      grounded[i + std::size_t(m - 1) * j] = A[i + std::size_t(m) * j];
  std::vector<double> rhs(m - 1);
  for (int c = 0; c + 1 < m; ++c) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) s += S[i + std::size_t(n) * c] * g[i];
    rhs[c] = s;
  }
  const std::vector<double> z = dense_solve(grounded, rhs, m - 1);
  std::vector<double> expected(n, 0.0);
  for (int c = 0; c + 1 < m; ++c)
    for (int i = 0; i < n; ++i) expected[i] -= S[i + std::size_t(n) * c] * z[c];
  double shift_step = 0.0, shift_expected = 0.0, size = 0.0;
  for (int i = 0; i < n; ++i) {
    shift_step += step[i] / n;
    shift_expected += expected[i] / n;
  }
  for (int i = 0; i < n; ++i) size = std::fmax(size, std::fabs(expected[i] - shift_expected));
  ASSERT_GT(size, 0.0);
  for (int i = 0; i < n; ++i)
    EXPECT_NEAR(step[i] - shift_step, expected[i] - shift_expected, 1e-6 * size) << "node " << i;
}

TEST(CoarseSpace, DeclinesWhatItCannotServe) {
  const int n = 60;
  struct Case {
    const char *name;
    bool cut, dense;
    double budget;
  };
  const Case cases[] = {
      {"two components", true, false, 1e12},
      {"a dense operator", false, true, 1e12},
      {"a factorisation over budget", false, false, 1.0},
  };
  for (const Case &cs : cases) {
    const Dense a = ring_laplacian(n, cs.cut);
    const fixtures::Csc csc = fixtures::to_csc(a, n, n);
    const norvale::Operator M =
        cs.dense ? norvale::Operator{a.data(), nullptr, nullptr, n}
                 : norvale::Operator{csc.x.data(), csc.jc.data(), csc.ir.data(), n};
    norvale::CoarseSpace space;
    norvale::build_coarse_space(M, jacobi_largest(a, n), cs.budget, space);
    EXPECT_FALSE(space.ready()) << cs.name;
  }
}

}  // namespace
