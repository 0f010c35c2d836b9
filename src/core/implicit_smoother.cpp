// Products with S = (I + a L)^-1 by a sparse Cholesky factor or by
// preconditioned conjugate gradients (see implicit_smoother.h).
#include "implicit_smoother.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "operator.h"
#include "vector_ops.h"

namespace norvale {

namespace {

// CG's iteration bound for condition number kappa: the textbook
// sqrt(kappa) / 2 ln(2 / tol), doubled against rounding, plus a margin.
int cg_iteration_bound(double kappa, int order) {
  const double textbook = 0.5 * std::sqrt(kappa) * std::log(2.0 / kSmootherTolerance);
  const double bound = 2.0 * textbook + 50.0;
  const double cap = 2.0 * double(order) + 50.0;
  return int(bound < cap ? bound : cap);
}

double cg_iteration_work(const ImplicitSmoother &S) {
  return 4.0 * double(S.preconditioner.start[S.order]) + 16.0 * S.order;
}

// F's E from A, its duplicates added and its rows sorted, and A's
// diagonal as F's D (which build_preconditioner then chooses).
void lower_part(const SymmetricSparse &A, SplitPreconditioner &F) {
  const int n = A.order;
  F.start.assign(n + 1, 0);
  F.row.clear();
  F.value.clear();
  F.diagonal.assign(n, 0.0);
  std::vector<std::pair<int, double>> column;
  for (int j = 0; j < n; ++j) {
    column.clear();
    for (int t = A.start[j]; t < A.start[j + 1]; ++t) {
      if (A.row[t] == j) F.diagonal[j] += A.value[t];
      if (A.row[t] > j) column.push_back({A.row[t], A.value[t]});
    }
    std::sort(column.begin(), column.end(),
              [](const std::pair<int, double> &a, const std::pair<int, double> &b) {
                return a.first < b.first;
              });
    for (const auto &entry : column) {
      if (int(F.row.size()) > F.start[j] && F.row.back() == entry.first) {
        F.value.back() += entry.second;
      } else {
        F.row.push_back(entry.first);
        F.value.push_back(entry.second);
      }
    }
    F.start[j + 1] = int(F.row.size());
  }
}

// D with diag((D + E) D^-1 (D + E)') = diag(A), where E's pattern has
// room for it: d_i = a_ii - sum over j < i of e_ij^2 / d_j. False at a
// d_i that is not positive.
bool incomplete_cholesky_diagonal(SplitPreconditioner &F, int n) {
  for (int j = 0; j < n; ++j) {
    if (!(F.diagonal[j] > 0.0)) return false;
    for (int t = F.start[j]; t < F.start[j + 1]; ++t)
      F.diagonal[F.row[t]] -= F.value[t] * F.value[t] / F.diagonal[j];
  }
  return true;
}

// The preconditioner of S.A: the diagonal incomplete Cholesky D, or,
// where that meets an element that is not positive (possible when L is
// not an M-matrix), symmetric Gauss-Seidel's D = diag(A). False when A's
// own diagonal is not positive.
bool build_preconditioner(ImplicitSmoother &S) {
  const int n = S.order;
  SplitPreconditioner &F = S.preconditioner;
  lower_part(S.A, F);
  const std::vector<double> a_diagonal = F.diagonal;
  S.preconditioner_kind = kDiagonalIncompleteCholesky;
  if (!incomplete_cholesky_diagonal(F, n)) {
    S.preconditioner_kind = kSymmetricGaussSeidel;
    F.diagonal = a_diagonal;
    for (int j = 0; j < n; ++j)
      if (!(F.diagonal[j] > 0.0)) return false;
  }
  F.correction.resize(n);
  F.inverse_diagonal.resize(n);
  for (int j = 0; j < n; ++j) {
    F.correction[j] = 2.0 * F.diagonal[j] - a_diagonal[j];
    F.inverse_diagonal[j] = 1.0 / F.diagonal[j];
  }
  return true;
}

// t = (D + E)'^-1 w, by columns of E from the last (t may be w). Each
// column is summed from its last row, so that t[j + 1], just found, comes
// in last and the sums of neighbouring columns overlap.
void backward_solve(const SplitPreconditioner &F, int n, const double *w, double *t) {
  for (int j = n - 1; j >= 0; --j) {
    double s = w[j];
    for (int k = F.start[j + 1] - 1; k >= F.start[j]; --k) s -= F.value[k] * t[F.row[k]];
    t[j] = s * F.inverse_diagonal[j];
  }
}

// u = (D + E)^-1 u, by columns of E from the first.
void forward_solve(const SplitPreconditioner &F, int n, double *u) {
  for (int j = 0; j < n; ++j) {
    const double u_j = u[j] * F.inverse_diagonal[j];
    u[j] = u_j;
    for (int k = F.start[j]; k < F.start[j + 1]; ++k) u[F.row[k]] -= F.value[k] * u_j;
  }
}

// out = (D + E) v.
void lower_times(const SplitPreconditioner &F, int n, const double *v, double *out) {
  for (int j = 0; j < n; ++j) out[j] = F.diagonal[j] * v[j];
  for (int j = 0; j < n; ++j)
    for (int k = F.start[j]; k < F.start[j + 1]; ++k) out[F.row[k]] += F.value[k] * v[j];
}

// q = (D + E)^-1 A (D + E)'^-1 p by the splitting A = (D + E) + (D + E)' - C,
// C = 2 D - diag(A): with t = (D + E)'^-1 p, q = t + (D + E)^-1 (p - C t).
// Two triangular sweeps, and no product with A. u is workspace.
void split_product(const SplitPreconditioner &F, int n, const double *p, double *q, double *u) {
  backward_solve(F, n, p, q);
  for (int i = 0; i < n; ++i) u[i] = p[i] - F.correction[i] * q[i];
  forward_solve(F, n, u);
  for (int i = 0; i < n; ++i) q[i] += u[i];
}

// y = A^-1 b by conjugate gradients from y = 0 on the split system
// (D + E)^-1 A (D + E)'^-1 x = (D + E)^-1 b, y = (D + E)'^-1 x,
// preconditioned by D: the same iterates as conjugate gradients on A
// preconditioned by M, at the cost of one product with A per iteration.
// Here r is (D + E)^-1 times A's residual, which is measured when the
// last measured ratio of the two says it is below kSmootherTolerance |b|;
// the solve stops when it is.
void conjugate_gradient_solve(ImplicitSmoother &S, const double *b, double *y) {
  const int n = S.order;
  const SplitPreconditioner &F = S.preconditioner;
  double *r = S.work.data(), *z = r + n, *p = z + n, *q = p + n, *u = q + n;
  Poller poll = make_poller(S.stop_requested);
  const double b2 = dot(b, b, n);
  clear(y, std::size_t(n));
  S.solve_work = 0.0;
  if (!(b2 > 0.0)) return;
  copy(b, r, std::size_t(n));
  forward_solve(F, n, r);
  double ratio2 = b2 / dot(r, r, n);  // |A's residual|^2 / |r|^2
  for (int i = 0; i < n; ++i) z[i] = F.diagonal[i] * r[i];
  copy(z, p, std::size_t(n));
  const double stop2 = kSmootherTolerance * kSmootherTolerance * b2;
  double rz = dot(r, z, n);
  int it = 0;
  while (it < S.cg_max_iterations) {
    ++it;
    split_product(F, n, p, q, u);
    const double alpha = rz / dot(p, q, n);
    double r2 = 0.0;
    for (int i = 0; i < n; ++i) {
      y[i] += alpha * p[i];
      r[i] -= alpha * q[i];
      r2 += r[i] * r[i];
    }
    if (ratio2 * r2 <= stop2) {
      lower_times(F, n, r, z);
      const double residual2 = dot(z, z, n);
      if (residual2 <= stop2) break;
      ratio2 = residual2 / r2;
    }
    if (poll.add(cg_iteration_work(S))) {
      S.stopped = true;
      break;
    }
    for (int i = 0; i < n; ++i) z[i] = F.diagonal[i] * r[i];
    const double rz_next = dot(r, z, n);
    const double beta = rz_next / rz;
    rz = rz_next;
    for (int i = 0; i < n; ++i) p[i] = z[i] + beta * p[i];
  }
  backward_solve(F, n, y, y);
  S.cg_iterations += it;
  S.solve_work = it * cg_iteration_work(S);
}

}  // namespace

double plan_smoother(const double *values, const int *jc, const int *ir, int order,
                     double strength, ImplicitSmoother &S, double *multiply_adds) {
  S = ImplicitSmoother();
  S.order = order;
  S.strength = strength;
  SymmetricSparse &A = S.A;
  A.order = order;
  A.start.assign(order + 1, 0);
  A.row.reserve(std::size_t(jc[order]) + order);
  A.value.reserve(std::size_t(jc[order]) + order);
  for (int j = 0; j < order; ++j) {
    // The identity's element first; L's own diagonal entries add to it.
    A.row.push_back(j);
    A.value.push_back(1.0);
    double column_sum = 0.0;
    for (int t = jc[j]; t < jc[j + 1]; ++t) {
      A.row.push_back(ir[t]);
      A.value.push_back(strength * values[t]);
      column_sum += std::fabs(values[t]);
    }
    S.roughness_bound = std::fmax(S.roughness_bound, column_sum);
    A.start[j + 1] = int(A.row.size());
  }
  *multiply_adds = plan_cholesky(A, dissection_order(A), S.factor);
  return double(S.factor.start[order]);
}

bool build_smoother(ImplicitSmoother &S, SmootherRoute route, StopRequest stop_requested,
                    bool *stopped) {
  const int n = S.order;
  S.route = route;
  S.work.assign(6 * std::size_t(n), 0.0);
  *stopped = false;
  if (route == kConjugateGradientRoute) {
    // The factor's plan is not needed on this route.
    S.factor = CholeskyFactor();
    if (!build_preconditioner(S)) return false;
    S.cg_max_iterations = cg_iteration_bound(1.0 + S.strength * S.roughness_bound, n);
    S.solve_work = 0.1 * S.cg_max_iterations * cg_iteration_work(S);
    return true;
  }
  Poller poll = make_poller(stop_requested);
  if (!factor_cholesky(S.A, S.factor, &poll)) {
    *stopped = poll.stopped;
    return false;
  }
  S.solve_work = 4.0 * double(S.factor.start[n]) + 2.0 * n;
  return true;
}

void apply_smoother(ImplicitSmoother &S, const double *x, double *out) {
  if (S.route == kCholeskyRoute) {
    copy(x, out, S.order);
    cholesky_solve(S.factor, out);
    return;
  }
  conjugate_gradient_solve(S, x, out);
}

double smoother_diagonal_element(ImplicitSmoother &S, int i) {
  double *unit = S.work.data() + 5 * std::size_t(S.order);
  std::vector<double> column(S.order);
  clear(unit, std::size_t(S.order));
  unit[i] = 1.0;
  apply_smoother(S, unit, column.data());
  return column[i];
}

}  // namespace norvale
