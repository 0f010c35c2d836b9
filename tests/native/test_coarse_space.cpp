// The coarse space of the inner solves on graph Laplacians: the graph's
// pieces, the step against naive dense algebra on the prolongation it
// reports, and the operators it declines.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/coarse_space.h"
#include "fixtures.h"

using fixtures::Dense;

namespace {

// The Laplacian of a ring of `order` nodes with chords to the nodes three
// along, weights varying; `cut` drops the ring's edges at 0 and order/2
// and the chords across them, which splits it in two. `isolated` more
// nodes follow without edges (zero rows and columns).
Dense ring_laplacian(int order, bool cut, int isolated = 0) {
  const int size = order + isolated;
  Dense a(std::size_t(size) * size, 0.0);
  auto edge = [&](int i, int j, double w) {
    a[i + std::size_t(size) * j] -= w;
    a[j + std::size_t(size) * i] -= w;
    a[i + std::size_t(size) * i] += w;
    a[j + std::size_t(size) * j] += w;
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
      const double d = a[i * std::size_t(n + 1)];
      y[i] = d > 0.0 ? s / d : 0.0;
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

// The piece of each node, from graph_pieces; checks that every node is in
// exactly one piece.
std::vector<int> piece_of(const norvale::GraphPieces &pieces, int n) {
  std::vector<int> piece(n, -1);
  for (int c = 0; c < pieces.count(); ++c)
    for (int k = pieces.start[c]; k < pieces.start[c + 1]; ++k) {
      EXPECT_EQ(piece[pieces.nodes[k]], -1) << "node " << pieces.nodes[k] << " twice";
      piece[pieces.nodes[k]] = c;
    }
  for (int i = 0; i < n; ++i) EXPECT_GE(piece[i], 0) << "node " << i << " in no piece";
  return piece;
}

TEST(CoarseSpace, PiecesAreTheGraphsComponents) {
  const int n = 60;
  for (bool cut : {false, true}) {
    const fixtures::Csc csc = fixtures::to_csc(ring_laplacian(n, cut), n, n);
    const norvale::Operator M{csc.x.data(), csc.jc.data(), csc.ir.data(), n};
    const norvale::GraphPieces pieces = norvale::graph_pieces(M);
    ASSERT_EQ(pieces.count(), cut ? 2 : 1);
    const std::vector<int> piece = piece_of(pieces, n);
    if (cut)
      for (int i = 0; i < n; ++i) EXPECT_EQ(piece[i], piece[0] == 0 ? i >= n / 2 : i < n / 2);
  }
}

// The coarse step against the pseudo-inverse route: S'MS grounded at one
// coarse node of each piece, and both steps compared up to a constant on
// each piece (which the solver's median shift sets). An isolated node
// keeps its stored zero diagonal, as the distance builders store it.
TEST(CoarseSpace, StepIsTheGalerkinSolveOfItsProlongation) {
  const int ring = 60;
  struct Case {
    bool cut;
    int isolated;
  };
  for (const Case &cs : {Case{false, 0}, Case{true, 0}, Case{true, 2}}) {
    const int n = ring + cs.isolated;
    const bool cut = cs.cut;
    const Dense a = ring_laplacian(ring, cut, cs.isolated);
    fixtures::Csc csc = fixtures::to_csc(a, n, n);
    for (int j = ring; j < n; ++j) {
      csc.ir.insert(csc.ir.begin() + csc.jc[j], j);
      csc.x.insert(csc.x.begin() + csc.jc[j], 0.0);
      for (int k = j + 1; k <= n; ++k) ++csc.jc[k];
    }
    const norvale::Operator M{csc.x.data(), csc.jc.data(), csc.ir.data(), n};
    const norvale::GraphPieces pieces = norvale::graph_pieces(M);
    ASSERT_EQ(pieces.count(), (cut ? 2 : 1) + cs.isolated);
    const std::vector<int> piece = piece_of(pieces, n);
    norvale::CoarseSpace space;
    norvale::build_coarse_space(M, pieces, jacobi_largest(a, n), 1e12, space);
    ASSERT_TRUE(space.ready()) << "cut " << cut << ", isolated " << cs.isolated;
    const int m = space.coarse;
    ASSERT_GT(m, pieces.count() - cs.isolated);

    // S densely; every node with an edge in exactly one aggregate makes
    // S 1 = 1 there (M 1 = 0), and an isolated node is in none.
    Dense S(std::size_t(n) * m, 0.0);
    std::vector<int> coarse_piece(m, -1);
    for (int c = 0; c < m; ++c)
      for (int t = space.prolong_start[c]; t < space.prolong_start[c + 1]; ++t) {
        const int i = space.prolong_row[t];
        S[i + std::size_t(n) * c] = space.prolong_value[t];
        if (coarse_piece[c] < 0) coarse_piece[c] = piece[i];
        EXPECT_EQ(coarse_piece[c], piece[i]) << "aggregate " << c << " spans pieces";
      }
    for (int i = 0; i < n; ++i) {
      double row = 0.0;
      for (int c = 0; c < m; ++c) row += S[i + std::size_t(n) * c];
      EXPECT_NEAR(row, i < ring ? 1.0 : 0.0, 1e-12) << "row " << i;
    }

    // A gradient without a constant part on any piece, as the solver
    // passes it: then S'g is orthogonal to the coarse constants, and the
    // ridge moves the step by no more than rounding.
    std::vector<double> g(n), sums(pieces.count(), 0.0);
    for (int i = 0; i < n; ++i) sums[piece[i]] += g[i] = std::cos(0.3 * i) + 0.01 * i;
    for (int i = 0; i < n; ++i)
      g[i] -= sums[piece[i]] / (pieces.start[piece[i] + 1] - pieces.start[piece[i]]);
    std::vector<double> step(n);
    norvale::coarse_step(space, g.data(), step.data());
    for (int i = ring; i < n; ++i) EXPECT_EQ(step[i], 0.0) << "isolated node " << i;

    std::vector<char> grounded(m, 0);
    for (int c = 0; c < m; ++c) {
      bool last = true;
      for (int d = c + 1; d < m; ++d) last = last && coarse_piece[d] != coarse_piece[c];
      grounded[c] = last;
    }
    std::vector<int> kept;
    for (int c = 0; c < m; ++c)
      if (!grounded[c]) kept.push_back(c);
    const int k = int(kept.size());
    const Dense MS = fixtures::multiply(a, S, n, n, m);
    const Dense A = fixtures::multiply(fixtures::transpose(S, n, m), MS, m, n, m);
    Dense reduced(std::size_t(k) * k);
    std::vector<double> rhs(k);
    for (int j = 0; j < k; ++j) {
      for (int i = 0; i < k; ++i) reduced[i + std::size_t(k) * j] = A[kept[i] + std::size_t(m) * kept[j]];
      double s = 0.0;
      for (int i = 0; i < n; ++i) s += S[i + std::size_t(n) * kept[j]] * g[i];
      rhs[j] = s;
    }
    const std::vector<double> z = fixtures::solve_dense(reduced, rhs, k);
    std::vector<double> expected(n, 0.0);
    for (int j = 0; j < k; ++j)
      for (int i = 0; i < n; ++i) expected[i] -= S[i + std::size_t(n) * kept[j]] * z[j];
    // Each step up to its mean on each piece.
    for (std::vector<double> *v : {&step, &expected}) {
      std::vector<double> mean(pieces.count(), 0.0);
      for (int i = 0; i < n; ++i) mean[piece[i]] += (*v)[i];
      for (int i = 0; i < n; ++i)
        (*v)[i] -= mean[piece[i]] / (pieces.start[piece[i] + 1] - pieces.start[piece[i]]);
    }
    double size = 0.0;
    for (int i = 0; i < n; ++i) size = std::fmax(size, std::fabs(expected[i]));
    ASSERT_GT(size, 0.0);
    for (int i = 0; i < n; ++i)
      EXPECT_NEAR(step[i], expected[i], 1e-6 * size) << "cut " << cut << ", node " << i;
  }
}

TEST(CoarseSpace, DeclinesWhatItCannotServe) {
  const int n = 60;
  struct Case {
    const char *name;
    bool dense;
    double budget;
  };
  const Case cases[] = {
      {"a dense operator", true, 1e12},
      {"a factorisation over budget", false, 1.0},
  };
  for (const Case &cs : cases) {
    const Dense a = ring_laplacian(n, false);
    const fixtures::Csc csc = fixtures::to_csc(a, n, n);
    const norvale::Operator sparse{csc.x.data(), csc.jc.data(), csc.ir.data(), n};
    const norvale::Operator M =
        cs.dense ? norvale::Operator{a.data(), nullptr, nullptr, n} : sparse;
    norvale::CoarseSpace space;
    norvale::build_coarse_space(M, norvale::graph_pieces(sparse), jacobi_largest(a, n),
                                cs.budget, space);
    EXPECT_FALSE(space.ready()) << cs.name;
  }
}

}  // namespace
