// Products with S = (I + a L)^-1 by a sparse Cholesky factor or by
// preconditioned conjugate gradients (see implicit_smoother.h).
#include "implicit_smoother.h"

#include <cmath>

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
  return 2.0 * double(S.A.start[S.order]) + 12.0 * S.order;
}

// y = A^-1 b by conjugate gradients from y = 0, preconditioned by the
// inverse diagonal; stops at the relative residual kSmootherTolerance.
void conjugate_gradient_solve(ImplicitSmoother &S, const double *b, double *y) {
  const int n = S.order;
  double *r = S.work.data(), *z = r + n, *p = z + n, *q = p + n;
  Poller poll = make_poller(S.stop_requested);
  const double b2 = dot(b, b, n);
  for (int i = 0; i < n; ++i) {
    y[i] = 0.0;
    r[i] = b[i];
    z[i] = S.inv_diagonal[i] * r[i];
    p[i] = z[i];
  }
  if (!(b2 > 0.0)) return;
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
    for (int i = 0; i < n; ++i) z[i] = S.inv_diagonal[i] * r[i];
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
  S.inv_diagonal.assign(order, 1.0);
  for (int j = 0; j < order; ++j) {
    // The identity's element first; L's own diagonal entries add to it.
    A.row.push_back(j);
    A.value.push_back(1.0);
    double column_sum = 0.0;
    for (int t = jc[j]; t < jc[j + 1]; ++t) {
      A.row.push_back(ir[t]);
      A.value.push_back(strength * values[t]);
      column_sum += std::fabs(values[t]);
      if (ir[t] == j) S.inv_diagonal[j] += strength * values[t];
    }
    S.roughness_bound = std::fmax(S.roughness_bound, column_sum);
    A.start[j + 1] = int(A.row.size());
  }
  for (int j = 0; j < order; ++j) S.inv_diagonal[j] = 1.0 / S.inv_diagonal[j];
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
