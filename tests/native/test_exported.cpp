// The exported C interface: the module constants, the routines' argument
// positions and flags, and the module settings they read, against the core
// and against the plain reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "interface/exported.h"
#include "interface/fixed_step_solver.h"
#include "reference.h"

using fixtures::Csc;
using fixtures::Dense;
using fixtures::Op;

namespace {

namespace st = norvale_state;

// The comparisons with 1.1 and the other numbers are exact. The two strings are compared by their
// characters, not by address.
TEST(ModuleVariables, ConstantsHoldTheirValues) {
  EXPECT_EQ(st::stride, 1);
  EXPECT_EQ(st::one, 1.0);
  EXPECT_EQ(st::neg_one, -1.0);
  EXPECT_EQ(st::zero, 0.0);
  EXPECT_STREQ(st::chn, "N");
  EXPECT_STREQ(st::cht, "T");
  EXPECT_EQ(st::L, 1.1);
  EXPECT_EQ(st::option, 0);
  EXPECT_EQ(st::inside, 0);
}

// Q comes with a pattern and R without one. The R pointers are set beforehand so that there is a
// known value to survive the call: a dense operator must not reset them to null. These settings
// are global and still point into a and b when the test ends, so a test that needs a pattern has
// to set its own first.
TEST(ModuleVariables, RecordCallKeepsTheDenseOperatorsPattern) {
  const Csc a = fixtures::to_csc(fixtures::identity(3), 3, 3);
  const Csc b = fixtures::to_csc(fixtures::identity(2), 2, 2);
  const norvale::Operator compressed_q{a.x.data(), a.jc.data(), a.ir.data(), 3};
  const norvale::Operator dense_r{b.x.data(), nullptr, nullptr, 2};
  st::jcR = b.jc.data();
  st::irR = b.ir.data();
  norvale_interface::record_call(0.25, 17, compressed_q, dense_r);
  EXPECT_EQ(st::threshold, 0.25);
  EXPECT_EQ(st::max_it, 17);
  EXPECT_EQ(st::jcQ, a.jc.data());
  EXPECT_EQ(st::irQ, a.ir.data());
  EXPECT_EQ(st::jcR, b.jc.data());
  EXPECT_EQ(st::irR, b.ir.data());
  EXPECT_EQ(st::k, 1);
  EXPECT_EQ(st::i, 3);
}

// Each exported routine is run beside its core counterpart on equal inputs. The unequal sizes, 5
// and 4, and the random operators, which are not symmetric, make swapped dimensions or a
// transposed operator show up in the result.
TEST(ExportedKernels, ForwardEveryArgumentToTheCore) {
  // The ignored integers carry values that would break the product if read.
  const int n = 5, p = 4, junk = -7;
  const Dense X = fixtures::random_dense(n, p, 21);
  const Csc Q = fixtures::to_csc(fixtures::random_dense(n, n, 22, 0.5), n, n);
  const Csc R = fixtures::to_csc(fixtures::random_dense(p, p, 23, 0.5), p, p);
  const std::size_t np = std::size_t(n) * p;

  // Both outputs start at one because these products add to what is there. A routine that
  // overwrote its output would end one lower in each entry than the core's sum.
  Dense exported(np, 1.0), core(np, 1.0);
  sparseRMM(junk, junk, junk, junk, exported.data(), R.x.data(), X.data(), junk,
            junk, junk, n, p, R.jc.data(), R.ir.data());
  norvale::add_x_times(R.x.data(), R.jc.data(), R.ir.data(), X.data(), n, p,
                       core.data());
  EXPECT_EQ(exported, core);

  exported.assign(np, 1.0);
  core.assign(np, 1.0);
  sparseQMM(junk, junk, junk, junk, exported.data(), Q.x.data(), X.data(), junk,
            junk, junk, n, p, Q.jc.data(), Q.ir.data());
  norvale::add_xt_times(Q.x.data(), Q.jc.data(), Q.ir.data(), X.data(), n, p,
                        core.data());
  EXPECT_EQ(exported, core);

  exported.assign(np, 1.0);
  core.assign(np, 1.0);
  sparseQX(junk, junk, junk, junk, exported.data(), Q.x.data(), X.data(), junk,
           junk, junk, n, p, Q.jc.data(), Q.ir.data());
  norvale::add_times_x(Q.x.data(), Q.jc.data(), Q.ir.data(), X.data(), n, p,
                       core.data());
  EXPECT_EQ(exported, core);

  // sparseMV takes its output after its input.
  const Dense vec = fixtures::random_dense(p, 1, 24);
  Dense out_exported(p, 1.0), out_core(p, 1.0);
  sparseMV(junk, junk, junk, junk, vec.data(), R.x.data(), out_exported.data(),
           junk, junk, p, R.jc.data(), R.ir.data());
  norvale::add_matrix_vector(R.x.data(), R.jc.data(), R.ir.data(), p,
                             vec.data(), out_core.data());
  EXPECT_EQ(out_exported, out_core);

  EXPECT_EQ(soft_threshold(-3.0, 1.0, 0), -2.0);
  // The flag does not clamp a negative input to zero. It returns the shrunk magnitude: |-3| - 1 =
  // 2, where the call above restores the sign and gives -2.
  EXPECT_EQ(soft_threshold(-3.0, 1.0, 1), 2.0);
}

// ista takes no stopping arguments, so the threshold and the iteration cap must go into the module
// before each call, while the core gets the same pair directly. The settings cover caps of 1, 3
// and 500 under tight or moderate thresholds, and a loose threshold of 1.0.
TEST(ExportedIsta, ReadsTheStoppingSettingsOfTheModule) {
  const Dense M = fixtures::smooth_operator(4);
  const std::vector<double> y{1.0, -0.5, 0.25, 2.0};
  const norvale::Stopping settings[] = {{0.01, 1}, {1e-12, 3}, {1e-12, 500},
                                        {1.0, 10}};
  for (const norvale::Stopping stop : settings) {
    st::threshold = stop.threshold;
    st::max_it = stop.max_it;
    // Both runs start from 0.1, so they should follow the same iterates. They share resid and
    // prev, so the exact match also relies on the leftovers of the first run not affecting the
    // second.
    std::vector<double> exported(4, 0.1), core(4, 0.1), resid(4), prev(4);
    ista(y.data(), M.data(), exported.data(), resid.data(), prev.data(), 0.05,
         4, 0, 1, 0, 0);
    norvale::shrinkage_solve(y.data(), {M.data(), nullptr, nullptr, 4},
                             core.data(), resid.data(), prev.data(), 0.05, 0,
                             stop, nullptr);
    EXPECT_EQ(exported, core) << "threshold " << stop.threshold << " max_it "
                              << stop.max_it;
  }
}

TEST(ExportedIsta, ReadsThePatternOfTheFactorBeingUpdated) {
  // u's update with only R compressed reads Q dense, and the reverse.
  st::threshold = 1e-12;
  st::max_it = 200;
  const Dense M = fixtures::smooth_operator(4);
  const Csc Mc = fixtures::to_csc(M, 4, 4);
  st::jcQ = Mc.jc.data();
  st::irQ = Mc.ir.data();
  // With R's pattern null, only Q can be read as compressed here.
  st::jcR = nullptr;
  st::irR = nullptr;
  const std::vector<double> y{1.0, -0.5, 0.25, 2.0};
  std::vector<double> dense(4, 0.0), sparse(4, 0.0), resid(4), prev(4);
  // Both calls end in the flags 1, 0: Q compressed, R dense. The flag before them picks the
  // factor. With 0 the operator is R, so M is passed as a full matrix; with 1 it is Q, so only the
  // stored values are passed and the pattern comes from jcQ and irQ.
  ista(y.data(), M.data(), dense.data(), resid.data(), prev.data(), 0.05, 4, 0,
       0, 1, 0);
  ista(y.data(), Mc.x.data(), sparse.data(), resid.data(), prev.data(), 0.05,
       4, 0, 1, 1, 0);
  for (int j = 0; j < 4; ++j) EXPECT_NEAR(dense[j], sparse[j], 1e-10);
  // Two all-zero answers would agree without testing anything, so the solution must have a nonzero
  // entry.
  EXPECT_NE(dense, std::vector<double>(4, 0.0));
}

TEST(ExportedSolveuv, VUpdateReadsTheRightOperatorsFlag) {
  // sparse_q set, sparse_r clear: R is read dense, and jcR is never used.
  st::threshold = 1e-10;
  st::max_it = 1000;
  st::jcR = nullptr;
  st::irR = nullptr;
  const Dense M = fixtures::smooth_operator(3);
  const std::vector<double> y{1.0, -1.0, 2.0};
  std::vector<double> factor(3, 0.0), prod(3), prev(3);
  // The first and seventh arguments are null, so this update has to work without them. The factor
  // starts at zero, as does the reference run, which uses the same penalty, threshold and cap.
  EXPECT_EQ(solveuv(nullptr, y.data(), M.data(), factor.data(), prod.data(),
                    prev.data(), nullptr, 0.1, 3, 0, 0, 0, 1, 0),
            0);
  const std::vector<double> expected = reference::update(
      y, M, 0.1, false, std::vector<double>(3, 0.0), 1e-10, 1000);
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(factor[j], expected[j], 1e-9);
}

// ---- the exported driver ----------------------------------------------------

struct GpmfCase {
  // The name is also the test's suffix, so it must be unique and made of letters, digits and
  // underscores, as GoogleTest requires.
  std::string name;
  bool q_compressed, r_compressed;
  double lambda_u, lambda_v;
  int nonneg_u, nonneg_v;
};

void PrintTo(const GpmfCase &c, std::ostream *os) { *os << c.name; }

// Both forms are kept whatever the flag says, because the reference solver always takes the dense
// one.
Op smooth(int order, bool compressed) {
  const Dense d = fixtures::smooth_operator(order);
  return {d, fixtures::to_csc(d, order, order), compressed, order};
}

class ExportedGpmf : public ::testing::TestWithParam<GpmfCase> {};

TEST_P(ExportedGpmf, GivesTheCoreBitsAndTheReferenceResult) {
  const GpmfCase &c = GetParam();
  // m is the larger of n and p, so scratch and ones are long enough for either factor.
  const int n = 8, p = 6, m = 8;
  const double threshold = 1e-9;
  const int max_it = 300;
  const Dense X = fixtures::random_dense(n, p, 31);
  // The final scale comes from X_scale; the loop reads X_iter only.
  Dense X_scale = X;
  // Doubling this copy separates the two roles of the data: u and v must stay as they would be for
  // X, while d must come out doubled.
  for (double &x : X_scale) x *= 2.0;
  const Op Q = smooth(n, c.q_compressed), R = smooth(p, c.r_compressed);
  std::vector<double> u0(n), v0(p);
  for (int j = 0; j < n; ++j) u0[j] = 1.0 + 0.1 * j;
  for (int j = 0; j < p; ++j) v0[j] = std::cos(0.7 * j);

  // gpmf has no arguments for the threshold, the cap or the operators' patterns, so they must be
  // in the module before the call.
  fixtures::set_solver_state(threshold, max_it, Q, R);
  std::vector<double> u = u0, v = v0, scratch(m), ones(m, 1.0);
  // The product buffer starts at 1e300, so reading it before it is written would wreck the result.
  std::vector<double> product(std::size_t(n) * p, 1e300), u_prev(n), v_prev(p),
      u_prod(n), v_prod(p), u_target(n), v_target(p), u_diff(n), v_diff(p);
  double d = 0.0;
  gpmf(scratch.data(), u.data(), v.data(), &d, X_scale.data(), Q.values(),
       R.values(), X.data(), product.data(), u_prev.data(), v_prev.data(),
       u_prod.data(), v_prod.data(), u_target.data(), v_target.data(), n, p,
       c.lambda_u, c.lambda_v, Q.compressed, R.compressed, c.nonneg_u,
       c.nonneg_v, u_diff.data(), v_diff.data(), ones.data());

  // The core solver updates its factors in place too, so it needs fresh copies of the starting
  // vectors. The work structure is built over cu, cv and block, which must therefore outlive the
  // solve.
  std::vector<double> cu = u0, cv = v0;
  std::vector<double> block(norvale::fixed_step_work_doubles(n, p));
  norvale::FixedStepWork w =
      norvale::fixed_step_work(cu.data(), cv.data(), block.data(), n, p);
  const norvale::FixedStepProblem problem{X.data(), X_scale.data(), Q.form(),
                                       R.form(), n,           p,
                                       c.lambda_u, c.lambda_v, c.nonneg_u,
                                       c.nonneg_v, threshold, max_it};
  const double core_d = norvale::solve_fixed_step(problem, w, nullptr);
  EXPECT_EQ(u, cu);
  EXPECT_EQ(v, cv);
  EXPECT_EQ(d, core_d);

  const reference::Result plain =
      reference::factorise(X, Q.dense, R.dense, n, p, u0, v0, c.lambda_u,
                           c.lambda_v, c.nonneg_u != 0, c.nonneg_v != 0,
                           threshold, max_it);
  for (int j = 0; j < n; ++j) EXPECT_NEAR(u[j], plain.u[j], 1e-8);
  for (int j = 0; j < p; ++j) EXPECT_NEAR(v[j], plain.v[j], 1e-8);
  // The reference saw only X, so its d is half the expected one. The added 1 keeps the tolerance
  // from vanishing when d is near zero.
  EXPECT_NEAR(d, 2.0 * plain.d, 1e-8 * (1.0 + std::fabs(plain.d)));
}

// In the two mixed cases only one factor is penalised, and that same factor is the nonnegative
// one, so exchanging the settings of u and v would change the result.
INSTANTIATE_TEST_SUITE_P(
    Flags, ExportedGpmf,
    ::testing::Values(GpmfCase{"dense_both", false, false, 0.05, 0.08, 0, 0},
                      GpmfCase{"compressed_both", true, true, 0.05, 0.08, 0, 0},
                      GpmfCase{"compressed_q_only", true, false, 0.1, 0.0, 1, 0},
                      GpmfCase{"compressed_r_only", false, true, 0.0, 0.1, 0, 1}),
    [](const auto &info) { return info.param.name; });

}  // namespace
