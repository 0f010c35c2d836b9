// The pair solver over rows held by two processes, played here by two
// threads whose sums over rows meet at a barrier: each must return the
// whole problem's pair (its rows of u), and both must make the same number
// of sums (a sum one process skips would leave the other waiting: the
// barrier times out and the test fails instead of hanging).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/computed_step_solver.h"
#include "core/products.h"
#include "fixtures.h"
#include "operator_kinds.h"

using fixtures::Dense;
using fixtures::Op;
using namespace fixtures::kinds;

namespace {

// Two parts that meet at each sum: the sum (or maximum) in part order, the
// same bits for both.
struct Exchange {
  std::mutex mutex;
  std::condition_variable arrived_all;
  int arrived = 0;
  long generation = 0;
  std::vector<double> part[2], result;
  int counts[2] = {0, 0};
  long calls[2] = {0, 0};
  bool failed = false;
};

struct Part {
  Exchange *exchange;
  int id;
};

void combine(double *values, int count, void *context, bool largest) {
  Part &me = *static_cast<Part *>(context);
  Exchange &e = *me.exchange;
  std::unique_lock<std::mutex> lock(e.mutex);
  ++e.calls[me.id];
  if (e.failed) {
    for (int i = 0; i < count; ++i) values[i] = NAN;
    return;
  }
  const long generation = e.generation;
  e.part[me.id].assign(values, values + count);
  e.counts[me.id] = count;
  if (++e.arrived == 2) {
    if (e.counts[0] != e.counts[1]) e.failed = true;
    e.result.assign(count, 0.0);
    for (int i = 0; i < count && !e.failed; ++i)
      e.result[i] = largest ? std::fmax(e.part[0][i], e.part[1][i]) : e.part[0][i] + e.part[1][i];
    e.arrived = 0;
    ++e.generation;
    e.arrived_all.notify_all();
  } else if (!e.arrived_all.wait_for(lock, std::chrono::seconds(20),
                                     [&] { return e.generation != generation; })) {
    e.failed = true;
    e.arrived_all.notify_all();
  }
  for (int i = 0; i < count; ++i) values[i] = e.failed ? NAN : e.result[i];
}

void sum_parts(double *values, int count, void *context) { combine(values, count, context, false); }
void largest_part(double *values, int count, void *context) { combine(values, count, context, true); }

struct Case {
  std::string name;
  Kind q;  // each part's own block of Q
  Kind r;
  double lambda_u, lambda_v;
  bool nonneg_v;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

struct Fit {
  std::vector<double> u, v;
  norvale::PairResult result;
};

const int kN = 30, kP = 12, kSplit = 13;

Dense planted_data() {
  Dense X = fixtures::random_dense(kN, kP, 11);
  for (int j = 0; j < 5; ++j)
    for (int i = 0; i < kN; ++i) X[i + std::size_t(kN) * j] += 1.5 * std::cos(0.3 * i);
  return X;
}

// Rows first..first + rows - 1 of the column-major X.
Dense row_block(const Dense &X, int first, int rows) {
  Dense block(std::size_t(rows) * kP);
  for (int j = 0; j < kP; ++j)
    for (int i = 0; i < rows; ++i) block[i + std::size_t(rows) * j] = X[first + i + std::size_t(kN) * j];
  return block;
}

// The pair of the block of `rows` rows of X starting at row `first`, under
// its own block of Q, summing over the parts through `sums` (nullptr: the
// block is the whole X).
Fit fit_rows(const Case &c, const Dense &block, int rows, int first, double scale, const Op &Q,
             const norvale::RowSums *sums) {
  const Op R = make_op(c.r, true, kP);
  norvale::DataMatrix data;
  data.dense = block.data();
  data.n = rows;
  data.p = kP;
  norvale::PairProblem problem;
  problem.X = nullptr;
  problem.data = &data;
  problem.n = rows;
  problem.p = kP;
  problem.Q = Q.form();
  problem.R = R.form();
  problem.Q_facts = facts_of(Q);
  problem.R_facts = facts_of(R);
  problem.scale = scale;
  problem.lambda_u = c.lambda_u;
  problem.lambda_v = c.lambda_v;
  problem.nonneg_u = false;
  problem.nonneg_v = c.nonneg_v;
  problem.tol = 1e-12;
  problem.max_iter = 100000;
  problem.accelerate = true;
  problem.rows = sums;
  Fit f{std::vector<double>(rows), std::vector<double>(kP), {}};
  // The same start on either split: a function of the whole data's row.
  for (int i = 0; i < rows; ++i) f.u[i] = 1.0 + 0.05 * (first + i);
  for (int j = 0; j < kP; ++j) f.v[j] = 1.0 + 0.1 * j;
  std::vector<double> work(norvale::computed_step_workspace(problem));
  f.result = norvale::solve_computed_step(problem, f.u.data(), f.v.data(), work.data(), nullptr);
  return f;
}

class RowSumsTest : public ::testing::TestWithParam<Case> {};

TEST_P(RowSumsTest, TwoPartsGiveTheWholePair) {
  const Case &c = GetParam();
  const Dense X = planted_data();
  // Q's blocks: the whole problem's Q is block-diagonal with them.
  const Op Q0 = make_op(c.q, false, kSplit), Q1 = make_op(c.q, false, kN - kSplit);
  Dense whole_q(std::size_t(kN) * kN, 0.0);
  for (int j = 0; j < kSplit; ++j)
    for (int i = 0; i < kSplit; ++i) whole_q[i + std::size_t(kN) * j] = Q0.dense[i + std::size_t(kSplit) * j];
  const int m = kN - kSplit;
  for (int j = 0; j < m; ++j)
    for (int i = 0; i < m; ++i)
      whole_q[kSplit + i + std::size_t(kN) * (kSplit + j)] = Q1.dense[i + std::size_t(m) * j];
  const double scale = norvale::data_scale(X.data(), X.size());

  // The whole problem, with the same start and the same Q.
  const Op Q{whole_q, {}, false, kN};
  const Fit whole = fit_rows(c, X, kN, 0, scale, Q, nullptr);
  ASSERT_EQ(whole.result.status, norvale::kPairSolved);

  Exchange exchange;
  Part parts[2] = {{&exchange, 0}, {&exchange, 1}};
  const norvale::RowSums sums[2] = {{sum_parts, largest_part, &parts[0]},
                                    {sum_parts, largest_part, &parts[1]}};
  const Dense top = row_block(X, 0, kSplit), bottom = row_block(X, kSplit, kN - kSplit);
  Fit split[2];
  std::thread other([&] { split[1] = fit_rows(c, bottom, m, kSplit, scale, Q1, &sums[1]); });
  split[0] = fit_rows(c, top, kSplit, 0, scale, Q0, &sums[0]);
  other.join();

  ASSERT_FALSE(exchange.failed) << "the parts made different sums";
  EXPECT_EQ(exchange.calls[0], exchange.calls[1]);
  EXPECT_GT(exchange.calls[0], 0);
  for (const Fit &f : split) {
    ASSERT_EQ(f.result.status, norvale::kPairSolved);
    EXPECT_NEAR(f.result.d, whole.result.d, 1e-10 * whole.result.d);
    for (int j = 0; j < kP; ++j) EXPECT_NEAR(f.v[j], whole.v[j], 1e-9) << "v " << j;
    // Every diagnostic is the whole problem's, on both parts alike.
    EXPECT_EQ(f.result.iterations, split[0].result.iterations);
    EXPECT_EQ(f.result.residual_u, split[0].result.residual_u);
    EXPECT_NEAR(f.result.residual_u, whole.result.residual_u, 1e-6);
  }
  for (int i = 0; i < kSplit; ++i) EXPECT_NEAR(split[0].u[i], whole.u[i], 1e-9) << "u " << i;
  for (int i = 0; i < kN - kSplit; ++i)
    EXPECT_NEAR(split[1].u[i], whole.u[kSplit + i], 1e-9) << "u " << kSplit + i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RowSumsTest,
    ::testing::Values(Case{"v_penalised", kIdentity, kSmooth, 0.0, 0.4, false},
                      Case{"u_penalised_u_updated_last", kIdentity, kIdentity, 0.3, 0.0, false},
                      Case{"both_penalised_diagonal_q", kDiagonal, kSmooth, 0.1, 0.3, false},
                      Case{"dense_q_blocks", kSmooth, kIdentity, 0.2, 0.2, false},
                      Case{"nonneg_v", kIdentity, kSmooth, 0.0, 0.3, true},
                      Case{"unpenalised", kSmooth, kSmooth, 0.0, 0.0, false}),
    [](const ::testing::TestParamInfo<Case> &info) { return info.param.name; });

}  // namespace
