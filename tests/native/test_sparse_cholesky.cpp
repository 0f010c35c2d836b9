// The sparse Cholesky factor of the coarse operators: its solves against
// dense elimination, its refusal of an indefinite matrix, and the fill its
// dissection order saves on a grid.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fixtures.h"
#include "core/sparse_cholesky.h"

namespace {

// A weighted grid Laplacian of `rows` x `cols` nodes plus `shift` on the
// diagonal, `copies` times over without edges between the copies, and
// then `lone` nodes with only a diagonal: the coarse operators' shape.
norvale::SymmetricSparse grid_matrix(int rows, int cols, int copies, int lone, double shift) {
  const int block = rows * cols, n = copies * block + lone;
  std::vector<std::vector<std::pair<int, double>>> columns(n);
  std::vector<double> diagonal(n, shift);
  auto edge = [&](int i, int j, double w) {
    columns[i].push_back({j, -w});
    columns[j].push_back({i, -w});
    diagonal[i] += w;
    diagonal[j] += w;
  };
  for (int c = 0; c < copies; ++c)
    for (int x = 0; x < rows; ++x)
      for (int y = 0; y < cols; ++y) {
        const int i = c * block + x + rows * y;
        const double w = 1.0 + 0.5 * std::sin(0.3 * i);
        if (x + 1 < rows) edge(i, i + 1, w);
        if (y + 1 < cols) edge(i, i + rows, 0.5 * w);
      }
  norvale::SymmetricSparse A;
  A.order = n;
  A.start.assign(1, 0);
  for (int j = 0; j < n; ++j) {
    columns[j].push_back({j, diagonal[j]});
    for (const auto &e : columns[j]) {
      A.row.push_back(e.first);
      A.value.push_back(e.second);
    }
    A.start.push_back(int(A.row.size()));
  }
  return A;
}

std::vector<double> dense_solve(const norvale::SymmetricSparse &A, std::vector<double> b) {
  const int n = A.order;
  fixtures::Dense a(std::size_t(n) * n, 0.0);
  for (int j = 0; j < n; ++j)
    for (int t = A.start[j]; t < A.start[j + 1]; ++t) a[A.row[t] + std::size_t(n) * j] += A.value[t];
  return fixtures::solve_dense(a, b, n);
}

TEST(SparseCholesky, SolvesAsDenseEliminationDoes) {
  struct Case {
    const char *name;
    int rows, cols, copies, lone;
  };
  const Case cases[] = {
      {"a 23 x 17 grid", 23, 17, 1, 0},
      {"three 9 x 14 grids and two lone nodes", 9, 14, 3, 2},
      {"a 3 x 5 grid (one leaf, no dissection)", 3, 5, 1, 0},
  };
  for (const Case &cs : cases) {
    const norvale::SymmetricSparse A = grid_matrix(cs.rows, cs.cols, cs.copies, cs.lone, 1e-3);
    const int n = A.order;
    std::vector<int> dissected = norvale::dissection_order(A);
    std::vector<int> seen(n, 0);
    ASSERT_EQ(int(dissected.size()), n) << cs.name;
    for (int k : dissected) {
      ASSERT_GE(k, 0) << cs.name;
      ASSERT_LT(k, n) << cs.name;
      ++seen[k];
    }
    for (int i = 0; i < n; ++i) EXPECT_EQ(seen[i], 1) << cs.name << ", node " << i;
    // The natural order too: its elimination tree is one long path, where
    // a wrong tree loses most of the fill.
    std::vector<int> natural(n);
    for (int k = 0; k < n; ++k) natural[k] = k;

    for (const std::vector<int> *perm : {&dissected, &natural}) {
      const char *order = perm == &natural ? "natural order" : "dissection order";
      norvale::CholeskyFactor F;
      EXPECT_GT(norvale::plan_cholesky(A, *perm, F), 0.0) << cs.name << ", " << order;
      ASSERT_TRUE(norvale::factor_cholesky(A, F)) << cs.name << ", " << order;
      std::vector<double> b(n);
      for (int i = 0; i < n; ++i) b[i] = std::cos(0.7 * i) + 0.1;
      const std::vector<double> expected = dense_solve(A, b);
      norvale::cholesky_solve(F, b.data());
      double size = 0.0;
      for (double e : expected) size = std::fmax(size, std::fabs(e));
      for (int i = 0; i < n; ++i)
        EXPECT_NEAR(b[i], expected[i], 1e-9 * size) << cs.name << ", " << order << ", " << i;
    }
  }
}

TEST(SparseCholesky, RefusesAnIndefiniteMatrix) {
  // A grid Laplacian's smallest eigenvalue is 0: less 0.1 it is indefinite.
  const norvale::SymmetricSparse A = grid_matrix(12, 10, 1, 0, -0.1);
  norvale::CholeskyFactor F;
  norvale::plan_cholesky(A, norvale::dissection_order(A), F);
  EXPECT_FALSE(norvale::factor_cholesky(A, F));
}

TEST(SparseCholesky, DissectionCutsTheFillOfABandedOrder) {
  // On a 60 x 60 grid the natural order is banded (width 60); the
  // dissection order's factor is well under half its size.
  const norvale::SymmetricSparse A = grid_matrix(60, 60, 1, 0, 1e-3);
  std::vector<int> natural(A.order);
  for (int k = 0; k < A.order; ++k) natural[k] = k;
  norvale::CholeskyFactor banded, dissected;
  const double banded_work = norvale::plan_cholesky(A, natural, banded);
  const double dissected_work = norvale::plan_cholesky(A, norvale::dissection_order(A), dissected);
  EXPECT_LT(dissected.start[A.order], 0.5 * banded.start[A.order]);
  EXPECT_LT(dissected_work, 0.25 * banded_work);
}

}  // namespace
