// The outer loop's proposals: the small dense solvers against independent
// truths, and the proposal itself on spans whose best point is known.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fixtures.h"
#include "core/subspace_proposal.h"

using fixtures::Dense;

namespace {

double norm(const std::vector<double> &x) {
  double s = 0.0;
  for (double e : x) s += e * e;
  return std::sqrt(s);
}

// Works on its own copy, so the caller's vector is untouched. The input must not be all zeros,
// since the division by its length would then give NaN.
std::vector<double> unit(std::vector<double> x) {
  const double length = norm(x);
  for (double &e : x) e /= length;
  return x;
}

// a * x + b * y (+ c * z)
std::vector<double> combine(double a, const std::vector<double> &x, double b,
                            const std::vector<double> &y, double c = 0.0,
                            const std::vector<double> *z = nullptr) {
  std::vector<double> out(x.size());
  // A null z drops the third term whatever c is. y, and z when given, must be at least as long as
  // x.
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = a * x[i] + b * y[i] + (z ? c * (*z)[i] : 0.0);
  return out;
}

}  // namespace

TEST(SmallProblems, SymmetricEigenDiagonalises) {
  const int k = 7;
  Dense a = fixtures::random_dense(k, k, 11);
  // Storage is by column, so this copies each element below the diagonal onto its mirror above it,
  // making the random matrix symmetric.
  for (int j = 0; j < k; ++j)
    for (int i = 0; i < j; ++i) a[i + k * j] = a[j + k * i];
  // The solver gets a writable copy, because the checks below need the original a.
  Dense work = a, E(k * k);
  std::vector<double> w(k);
  norvale::symmetric_eigen(work.data(), k, w.data(), E.data());
  for (int c = 0; c < k; ++c) {
    for (int i = 0; i < k; ++i) {
      double Av = 0.0;
      for (int j = 0; j < k; ++j) Av += a[i + k * j] * E[j + k * c];
      EXPECT_NEAR(Av, w[c] * E[i + k * c], 1e-12);
    }
    // The residual check above would also pass for a zero or repeated column of E; requiring
    // orthonormal columns rules both out.
    for (int d = 0; d < k; ++d) {
      double vv = 0.0;
      for (int i = 0; i < k; ++i) vv += E[i + k * c] * E[i + k * d];
      EXPECT_NEAR(vv, c == d ? 1.0 : 0.0, 1e-12);
    }
  }
}

TEST(SmallProblems, MaximiseOnSphereFindsTheNearbyMaximum) {
  // On the circle (two coordinates) the maximum can be found by search.
  struct Fixture {
    Dense M;  // 2 x 3
    std::vector<double> g, h;
  };
  // With g and h zero, the first fixture's maximum is the largest singular value of M. The other
  // two add the linear term and the offset.
  const std::vector<Fixture> fixtures_ = {
      {{3.0, 0.5, -0.4, 2.0, 1.0, 0.3}, {0.0, 0.0}, {0.0, 0.0, 0.0}},
      {{3.0, 0.5, -0.4, 2.0, 1.0, 0.3}, {0.4, -0.2}, {0.3, 0.1, -0.2}},
      {{1.0, 0.9, 0.9, 1.0, 0.2, 0.1}, {0.05, 0.0}, {0.0, 0.2, 0.1}}};
  for (const Fixture &f : fixtures_) {
    // The objective is |M'a - h| - g'a at the unit vector a with this angle, written out
    // separately from the solver so that it can serve as an independent reference.
    const auto value = [&](double angle) {
      const double a0 = std::cos(angle), a1 = std::sin(angle);
      double length2 = 0.0;
      for (int j = 0; j < 3; ++j) {
        const double r = f.M[0 + 2 * j] * a0 + f.M[1 + 2 * j] * a1 - f.h[j];
        length2 += r * r;
      }
      return std::sqrt(length2) - f.g[0] * a0 - f.g[1] * a1;
    };
    double best_angle = 0.0, best = -HUGE_VAL;
    // Samples lie about 3.1e-6 radians apart. The value is flat to first order at the maximum, so
    // the miss is of the order of 1e-12, far inside the 1e-9 tolerance below.
    const int steps = 2000000;
    for (int s = 0; s < steps; ++s) {
      const double angle = 2.0 * M_PI * s / steps;
      const double v = value(angle);
      if (v > best) {
        best = v;
        best_angle = angle;
      }
    }
    // Starts 0.4 radians away from the best angle, so the solver has to move but begins near the
    // maximum it should reach.
    std::vector<double> alpha = {std::cos(best_angle + 0.4), std::sin(best_angle + 0.4)};
    const double reached =
        norvale::maximise_on_sphere(f.M.data(), 2, 3, f.g.data(), f.h.data(), alpha.data());
    EXPECT_NEAR(reached, best, 1e-9);
    EXPECT_NEAR(norm(alpha), 1.0, 1e-12);
    // Evaluating the objective at the returned point ties the two results together: a correct
    // value returned with a stale alpha would fail here.
    EXPECT_NEAR(value(std::atan2(alpha[1], alpha[0])), reached, 1e-12);
  }
}

// A history of three plain steps (identity operators) of the bilinear form
// x'G y with G = 3 a1 b1' + 2 a2 b2' + a3 b3'; each step mixes the leading
// pair with the others, so the span holds the best pair (a1, b1).
struct PlantedSteps {
  int la = 5, lb = 4;
  std::vector<double> a1, a2, a3, b1, b2, b3;
  Dense G;
  std::vector<double> storage;
  norvale::StepHistory history;

  PlantedSteps() {
    // a1, a2 and a3 are mutually orthogonal, as are b1, b2 and b3, so the weights 3, 2 and 1 are
    // G's singular values and (a1, b1) is its leading pair.
    a1 = unit({1, 1, 0, 0, 1});
    a2 = unit({1, -1, 0, 1, 0});
    a3 = unit({0, 0, 1, 0, 0});
    b1 = unit({1, 0, 1, 0});
    b2 = unit({1, 0, -1, 0});
    b3 = unit({0, 1, 0, 0});
    G.assign(std::size_t(la) * lb, 0.0);
    const double weights[] = {3.0, 2.0, 1.0};
    const std::vector<double> *as[] = {&a1, &a2, &a3}, *bs[] = {&b1, &b2, &b3};
    for (int r = 0; r < 3; ++r)
      for (int j = 0; j < lb; ++j)
        for (int i = 0; i < la; ++i) G[i + std::size_t(la) * j] += weights[r] * (*as[r])[i] * (*bs[r])[j];
    // storage backs the history, which is laid out through the cursor, so it must not be resized
    // once the history is made.
    storage.assign(norvale::step_history_doubles(la, lb), 0.0);
    double *cursor = storage.data();
    history = norvale::make_step_history(la, lb, &cursor);
  }

  void record(const std::vector<double> &fa, const std::vector<double> &fb) {
    std::vector<double> y(la, 0.0);  // a's target G f_b
    for (int j = 0; j < lb; ++j)
      for (int i = 0; i < la; ++i) y[i] += G[i + std::size_t(la) * j] * fb[j];
    // Each factor is passed a second time as its own operator product, which holds only for
    // identity operators; a test with another operator has to record its steps itself.
    norvale::record_step(history, fa.data(), fa.data(), y.data(), fb.data(), fb.data());
  }
};

TEST(SubspaceProposal, RecoversTheBestPairInTheSpan) {
  PlantedSteps s;
  // The three recorded a's are independent combinations of a1, a2 and a3, and likewise the b's, so
  // the exact best pair lies in the span although no step equals it.
  s.record(unit(combine(0.5, s.a1, 1.0, s.a2)), unit(combine(0.5, s.b1, 1.0, s.b2)));
  s.record(unit(combine(1.0, s.a1, 0.4, s.a2, 0.2, &s.a3)),
           unit(combine(1.0, s.b1, 0.3, s.b2, 0.2, &s.b3)));
  s.record(unit(combine(1.0, s.a1, 0.1, s.a2)), unit(combine(1.0, s.b1, 0.1, s.b3)));
  const Dense I5 = fixtures::identity(s.la);
  const norvale::Operator Ma{I5.data(), nullptr, nullptr, s.la};
  std::vector<double> fa(s.la), Mfa(s.la), fb(s.lb), Mfb(s.lb);
  ASSERT_TRUE(norvale::subspace_proposal(s.history, Ma, 0.0, 0.0, false, fa.data(), Mfa.data(),
                                         fb.data(), Mfb.data()));
  // The pair (-a1, -b1) gives the same x'G y, so comparing elements also checks that the proposal
  // keeps the sign the recorded steps lean towards.
  for (int i = 0; i < s.la; ++i) {
    EXPECT_NEAR(fa[i], s.a1[i], 1e-10);
    EXPECT_NEAR(Mfa[i], s.a1[i], 1e-10);
  }
  for (int j = 0; j < s.lb; ++j) EXPECT_NEAR(fb[j], s.b1[j], 1e-10);
  // Without a second step there is no span to search.
  PlantedSteps one;
  one.record(s.a1, s.b1);
  EXPECT_FALSE(norvale::subspace_proposal(one.history, Ma, 0.0, 0.0, false, fa.data(),
                                          Mfa.data(), fb.data(), Mfb.data()));
}

TEST(SubspaceProposal, RestrictedToTheSupportWithItsProducts) {
  // A dense operator couples every element, so the products of the
  // restricted differences need the column corrections.
  PlantedSteps s;
  const Dense M = fixtures::smooth_operator(s.la);
  const norvale::Operator Ma{M.data(), nullptr, nullptr, s.la};
  const auto times_M = [&](const std::vector<double> &x) {
    std::vector<double> out(s.la, 0.0);
    for (int j = 0; j < s.la; ++j)
      for (int i = 0; i < s.la; ++i) out[i] += M[i + std::size_t(s.la) * j] * x[j];
    return out;
  };
  // Replaces PlantedSteps::record, passing M times the factor and M times the target G f_b where
  // the identity version could pass the vectors themselves.
  const auto record = [&](const std::vector<double> &fa, const std::vector<double> &fb) {
    std::vector<double> y(s.la, 0.0);
    for (int j = 0; j < s.lb; ++j)
      for (int i = 0; i < s.la; ++i) y[i] += s.G[i + std::size_t(s.la) * j] * fb[j];
    norvale::record_step(s.history, fa.data(), times_M(fa).data(), times_M(y).data(), fb.data(),
                         fb.data());
  };
  // The last step has no element 3; the earlier ones do.
  record({0.5, 0.4, 0.2, 0.3, 0.6}, s.b2);
  record({0.6, 0.5, 0.1, -0.2, 0.5}, unit(combine(1.0, s.b1, 0.5, s.b2)));
  // Element 3 goes 0.3, -0.2, 0.0 over the steps. The differences between steps are nonzero there,
  // so an unrestricted combination could bring it back.
  record({0.7, 0.5, 0.05, 0.0, 0.45}, unit(combine(1.0, s.b1, 0.2, s.b2)));
  std::vector<double> fa(s.la), Mfa(s.la), fb(s.lb), Mfb(s.lb);
  ASSERT_TRUE(norvale::subspace_proposal(s.history, Ma, 0.01, 0.0, true, fa.data(), Mfa.data(),
                                         fb.data(), Mfb.data()));
  // The comparison is exact: an element outside the last step's support must be a true zero, not a
  // small remainder of cancelling terms.
  EXPECT_EQ(fa[3], 0.0);
  // The product is recomputed from the returned fa, so an Mfa still carrying the contribution of
  // the removed element would show up as a mismatch.
  const std::vector<double> expected = times_M(fa);
  double fMf = 0.0;
  for (int i = 0; i < s.la; ++i) {
    EXPECT_NEAR(Mfa[i], expected[i], 1e-12);
    fMf += fa[i] * expected[i];
  }
  // fa is scaled to fa'M fa = 1, not to unit length. fb was recorded with itself as its product,
  // so its scale is the plain Euclidean norm.
  EXPECT_NEAR(fMf, 1.0, 1e-10);
  EXPECT_NEAR(norm(fb), 1.0, 1e-10);
}
