// Factorisation benchmark: the entry's driver (products kept in two buffers)
// against the exported gpmf (one buffer, so products formed in every
// half-step), and the floor of the operator products that the algorithm
// cannot avoid.
//
//   bench_factorisation [case...]   cases: a, b (default: both)
#include <R_ext/BLAS.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/builders.h"
#include "fixtures.h"
#include "interface/exported.h"
#include "interface/fixed_step_solver.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

using fixtures::Op;

// Dense, positive definite, eigenvalues in [0.5, 1]: half the identity
// plus half a smooth (exponentially decaying) kernel scaled by its largest
// row sum.
Op dense_kernel(int order) {
  Op op{std::vector<double>(std::size_t(order) * order), {}, false, order};
  double largest_row = 0.0;
  for (int i = 0; i < order; ++i) {
    double row = 0.0;
    for (int j = 0; j < order; ++j) {
      const double v = std::exp(-std::fabs(i - j) / 3.0);
      op.dense[i + std::size_t(order) * j] = v;
      row += v;
    }
    largest_row = std::fmax(largest_row, row);
  }
  for (double &v : op.dense) v *= 0.5 / largest_row;
  for (int j = 0; j < order; ++j) op.dense[j * std::size_t(order + 1)] += 0.5;
  return op;
}

Op compressed_identity(int order) {
  Op op{{}, {}, true, order};
  for (int j = 0; j <= order; ++j) op.csc.jc.push_back(j);
  for (int j = 0; j < order; ++j) {
    op.csc.ir.push_back(j);
    op.csc.x.push_back(1.0);
  }
  return op;
}

// The 2-D grid operator; its row-sorted triplets are the compressed
// columns of the same symmetric matrix.
Op grid_operator(int nx, int ny) {
  const auto length = norvale::grid_entry_count(nx, ny, 1);
  std::vector<double> row(length), col(length), val(length);
  norvale::fill_grid_operator(2, nx, ny, 1, {row.data(), col.data(), val.data()});
  Op op{{}, {}, true, nx * ny};
  op.csc.jc.assign(op.order + 1, 0);
  for (std::int64_t t = 0; t < length; ++t) {
    op.csc.jc[int(row[t]) + 1]++;
    op.csc.ir.push_back(int(col[t]));
    op.csc.x.push_back(val[t]);
  }
  for (int j = 0; j < op.order; ++j) op.csc.jc[j + 1] += op.csc.jc[j];
  return op;
}

struct Case {
  std::string name;
  int n, p;
  Op Q, R;
  double lambda_u, lambda_v, threshold;
  int max_it;
};

struct Run {
  double seconds, d;
  norvale::FixedStepStats stats;
};

void set_state(const Case &c) {
  fixtures::set_solver_state(c.threshold, c.max_it, c.Q, c.R);
}

std::vector<double> starting(int length) {
  std::vector<double> x(length);
  for (int j = 0; j < length; ++j) x[j] = 1.0 + 0.5 * std::sin(0.1 * j);
  return x;
}

// The entry's mode: X R and X'Q formed once, in two buffers.
Run run_cached(const Case &c, const std::vector<double> &X) {
  std::vector<double> u = starting(c.n), v = starting(c.p);
  std::vector<double> block(norvale::fixed_step_work_doubles(c.n, c.p));
  norvale::FixedStepWork w =
      norvale::fixed_step_work(u.data(), v.data(), block.data(), c.n, c.p);
  const norvale::FixedStepProblem pb{X.data(), X.data(), c.Q.form(), c.R.form(),
                                  c.n,      c.p,      c.lambda_u, c.lambda_v,
                                  0,        0,        c.threshold, c.max_it};
  Run run{};
  const auto start = Clock::now();
  run.d = norvale::solve_fixed_step(pb, w, &run.stats);
  run.seconds = seconds_since(start);
  return run;
}

// The exported gpmf, as a caller of the library's symbol sees it.
Run run_gpmf(const Case &c, const std::vector<double> &X) {
  set_state(c);
  const int m = c.n > c.p ? c.n : c.p;
  std::vector<double> u = starting(c.n), v = starting(c.p), scratch(m),
                      ones(m, 1.0), product(std::size_t(c.n) * c.p);
  std::vector<double> un[4], vp[4];
  for (auto &a : un) a.resize(c.n);
  for (auto &a : vp) a.resize(c.p);
  Run run{};
  const auto start = Clock::now();
  gpmf(scratch.data(), u.data(), v.data(), &run.d, X.data(), c.Q.values(),
       c.R.values(), X.data(), product.data(), un[0].data(), vp[0].data(),
       un[1].data(), vp[1].data(), un[2].data(), vp[2].data(), c.n, c.p,
       c.lambda_u, c.lambda_v, c.Q.compressed, c.R.compressed, 0, 0,
       un[3].data(), vp[3].data(), ones.data());
  run.seconds = seconds_since(start);
  return run;
}

void operator_product(const Op &M, const double *w, double *out) {
  norvale::apply_operator(M.form(), w, out);
}

// What no implementation of the algorithm avoids: X R and X'Q once, two
// matrix-vector products per iteration, one operator product per
// shrinkage pass (each pass charged to the operator it used).
double floor_seconds(const Case &c, const std::vector<double> &X,
                     const norvale::FixedStepStats &stats, long long passes_u) {
  const int n = c.n, p = c.p, inc = 1;
  const double one = 1.0, zero = 0.0;
  const std::size_t np = std::size_t(n) * p;
  std::vector<double> xr(np, 0.0), xtq(np, 0.0), u = starting(n),
      v = starting(p), tu(n), tv(p);
  const auto start = Clock::now();
  if (c.R.compressed)
    norvale::add_x_times(c.R.csc.x.data(), c.R.csc.jc.data(),
                         c.R.csc.ir.data(), X.data(), n, p, xr.data());
  else
    F77_CALL(dgemm)("N", "N", &n, &p, &p, &one, X.data(), &n,
                    c.R.dense.data(), &p, &zero, xr.data(), &n FCONE FCONE);
  if (c.Q.compressed)
    norvale::add_xt_times(c.Q.csc.x.data(), c.Q.csc.jc.data(),
                          c.Q.csc.ir.data(), X.data(), n, p, xtq.data());
  else
    F77_CALL(dgemm)("T", "N", &p, &n, &n, &one, X.data(), &n,
                    c.Q.dense.data(), &n, &zero, xtq.data(), &p FCONE FCONE);
  for (int it = 0; it < stats.iterations; ++it) {
    F77_CALL(dgemv)("N", &n, &p, &one, xr.data(), &n, v.data(), &inc, &zero,
                    tu.data(), &inc FCONE);
    F77_CALL(dgemv)("N", &p, &n, &one, xtq.data(), &p, u.data(), &inc, &zero,
                    tv.data(), &inc FCONE);
  }
  for (long long k = 0; k < passes_u; ++k)
    operator_product(c.Q, tu.data(), u.data());
  for (long long k = 0; k < stats.shrinkage_passes - passes_u; ++k)
    operator_product(c.R, tv.data(), v.data());
  return seconds_since(start);
}

std::vector<double> random_matrix(int n, int p, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> z;
  std::vector<double> X(std::size_t(n) * p);
  for (double &x : X) x = z(gen);
  return X;
}

// Timings on a shared machine vary from run to run: the entry and the floor
// take the best of three runs; gpmf, far slower, runs once.
void report(const Case &c) {
  const std::vector<double> X = random_matrix(c.n, c.p, 1);
  Run cached = run_cached(c, X);
  for (int rep = 1; rep < 3; ++rep) {
    const Run again = run_cached(c, X);
    if (again.seconds < cached.seconds) cached = again;
  }
  const Run exported = run_gpmf(c, X);
  // Passes of the u update alone, to charge each pass to its operator.
  Case u_only = c;
  u_only.lambda_v = 0.0;
  long long passes_u =
      c.lambda_u == 0.0 ? 0 : run_cached(u_only, X).stats.shrinkage_passes;
  if (passes_u > cached.stats.shrinkage_passes)
    passes_u = cached.stats.shrinkage_passes;
  double floor = floor_seconds(c, X, cached.stats, passes_u);
  for (int rep = 1; rep < 3; ++rep)
    floor = std::fmin(floor, floor_seconds(c, X, cached.stats, passes_u));
  std::printf("%-4s %6d %6d %6d %8lld %10.3f %10.3f %8.1fx %10.3f %7.2fx %s\n",
              c.name.c_str(), c.n, c.p, cached.stats.iterations,
              cached.stats.shrinkage_passes, cached.seconds, exported.seconds,
              exported.seconds / cached.seconds, floor, cached.seconds / floor,
              cached.d == exported.d ? "same d" : "d DIFFERS");
  std::printf("     scratch of the entry: 2 n p doubles = %.1f MB, plus 8 "
              "vectors of n or p\n",
              2.0 * c.n * c.p * 8 / 1e6);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> wanted(argv + 1, argv + argc);
  if (wanted.empty()) wanted = {"a", "b"};
  std::printf("%-4s %6s %6s %6s %8s %10s %10s %9s %10s %8s\n", "case", "n",
              "p", "iters", "passes", "entry s", "gpmf s", "speed-up",
              "floor s", "vs floor");
  std::fflush(stdout);
  for (const std::string &name : wanted) {
    if (name == "a") {
      // Dense 1000 x 1000 with dense non-diagonal operators and penalties
      // on both sides, run for 50 iterations.
      report({"a", 1000, 1000, dense_kernel(1000), dense_kernel(1000), 0.5,
              0.5, 1e-8, 50});
    } else if (name == "b") {
      // 200 time points by a 100 x 100 image: identity Q, grid-operator R,
      // penalty on v.
      report({"b", 200, 10000, compressed_identity(200), grid_operator(100, 100),
              0.0, 0.02, 1e-4, 50});
    } else {
      std::fprintf(stderr, "unknown case '%s' (cases: a, b)\n", name.c_str());
      return 2;
    }
  }
  return 0;
}
