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
  const double factor_entries = double(S.preconditioner.start[S.order]);
  return 2.0 * double(S.A.start[S.order]) + 4.0 * factor_entries + 14.0 * S.order;
}

// F's pattern and values from A: A's strict lower part, its duplicates
// added and its rows sorted, and A's diagonal.
void lower_part(const SymmetricSparse &A, IncompleteFactor &F) {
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

// IC(0) in place on F = lower_part(A): right-looking, each column's
// updates kept to the pattern. False at a pivot that is not positive
// (F is then unusable) or when the poll stops it.
bool factor_incomplete_cholesky(IncompleteFactor &F, int n, Poller &poll) {
  std::vector<int> slot(n, -1);  // row -> its entry in the column updated
  for (int k = 0; k < n; ++k) {
    if (!(F.diagonal[k] > 0.0)) return false;
    const double pivot = std::sqrt(F.diagonal[k]);
    F.diagonal[k] = pivot;
    const int end = F.start[k + 1];
    for (int t = F.start[k]; t < end; ++t) F.value[t] /= pivot;
    double work = 0.0;
    for (int t = F.start[k]; t < end; ++t) {
      const int j = F.row[t];
      const double f_jk = F.value[t];
      F.diagonal[j] -= f_jk * f_jk;
      for (int s = F.start[j]; s < F.start[j + 1]; ++s) slot[F.row[s]] = s;
      for (int u = t + 1; u < end; ++u) {
        const int at = slot[F.row[u]];
        if (at >= 0) F.value[at] -= F.value[u] * f_jk;
      }
      for (int s = F.start[j]; s < F.start[j + 1]; ++s) slot[F.row[s]] = -1;
      work += 2.0 * (F.start[j + 1] - F.start[j]) + (end - t);
    }
    if (poll.add(work)) return false;
  }
  return true;
}

// Symmetric Gauss-Seidel, (D + E) D^-1 (D + E)' with E = A's strict lower
// part, written as F F' on F = lower_part(A): F = (D + E) D^-1/2. False
// at a diagonal element that is not positive.
bool gauss_seidel_factor(IncompleteFactor &F, int n) {
  for (int j = 0; j < n; ++j) {
    if (!(F.diagonal[j] > 0.0)) return false;
    const double root = std::sqrt(F.diagonal[j]);
    F.diagonal[j] = root;
    for (int t = F.start[j]; t < F.start[j + 1]; ++t) F.value[t] /= root;
  }
  return true;
}

// z = (F F')^-1 r by a forward and a backward triangular solve.
void apply_incomplete_factor(const IncompleteFactor &F, int n, const double *r, double *z) {
  copy(r, z, std::size_t(n));
  for (int j = 0; j < n; ++j) {
    const double z_j = z[j] / F.diagonal[j];
    z[j] = z_j;
    for (int t = F.start[j]; t < F.start[j + 1]; ++t) z[F.row[t]] -= F.value[t] * z_j;
  }
  for (int j = n - 1; j >= 0; --j) {
    double s = z[j];
    for (int t = F.start[j]; t < F.start[j + 1]; ++t) s -= F.value[t] * z[F.row[t]];
    z[j] = s / F.diagonal[j];
  }
}

// The preconditioner of S.A: IC(0), or, where IC(0) meets a pivot that is
// not positive (possible when L is not an M-matrix), symmetric
// Gauss-Seidel, which needs only a positive diagonal. False when stopped
// (*stopped) or when A's diagonal is not positive.
bool build_preconditioner(ImplicitSmoother &S, StopRequest stop_requested, bool *stopped) {
  Poller poll = make_poller(stop_requested);
  lower_part(S.A, S.preconditioner);
  if (factor_incomplete_cholesky(S.preconditioner, S.order, poll)) {
    S.preconditioner_kind = kIncompleteCholesky;
    return true;
  }
  if (poll.stopped) {
    *stopped = true;
    return false;
  }
  lower_part(S.A, S.preconditioner);
  S.preconditioner_kind = kSymmetricGaussSeidel;
  return gauss_seidel_factor(S.preconditioner, S.order);
}

// y = A^-1 b by conjugate gradients from y = 0, preconditioned by F F';
// stops at the relative residual kSmootherTolerance.
void conjugate_gradient_solve(ImplicitSmoother &S, const double *b, double *y) {
  const int n = S.order;
  double *r = S.work.data(), *z = r + n, *p = z + n, *q = p + n;
  Poller poll = make_poller(S.stop_requested);
  const double b2 = dot(b, b, n);
  clear(y, std::size_t(n));
  copy(b, r, std::size_t(n));
  if (!(b2 > 0.0)) {
    S.solve_work = 0.0;
    return;
  }
  apply_incomplete_factor(S.preconditioner, n, r, z);
  copy(z, p, std::size_t(n));
  const double stop2 = kSmootherTolerance * kSmootherTolerance * b2;
  double rz = dot(r, z, n);
  int it = 0;
  while (it < S.cg_max_iterations) {
    ++it;
    clear(q, std::size_t(n));
    add_matrix_vector(S.A.value.data(), S.A.start.data(), S.A.row.data(), n, p, q);
    const double alpha = rz / dot(p, q, n);
    double r2 = 0.0;
    for (int i = 0; i < n; ++i) {
      y[i] += alpha * p[i];
      r[i] -= alpha * q[i];
      r2 += r[i] * r[i];
    }
    if (r2 <= stop2) break;
    if (poll.add(cg_iteration_work(S))) {
      S.stopped = true;
      break;
    }
    apply_incomplete_factor(S.preconditioner, n, r, z);
    const double rz_next = dot(r, z, n);
    const double beta = rz_next / rz;
    rz = rz_next;
    for (int i = 0; i < n; ++i) p[i] = z[i] + beta * p[i];
  }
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
  S.work.assign(5 * std::size_t(n), 0.0);
  *stopped = false;
  if (route == kConjugateGradientRoute) {
    // The factor's plan is not needed on this route.
    S.factor = CholeskyFactor();
    if (!build_preconditioner(S, stop_requested, stopped)) return false;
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
  double *unit = S.work.data() + 4 * std::size_t(S.order);
  std::vector<double> column(S.order);
  clear(unit, std::size_t(S.order));
  unit[i] = 1.0;
  apply_smoother(S, unit, column.data());
  return column[i];
}

}  // namespace norvale
