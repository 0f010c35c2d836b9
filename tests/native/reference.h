// A plain reference of the factorisation for the native tests: naive
// products over dense operators and the update's rules written out as
// loops, with none of the core's kernels, BLAS calls or caching. It agrees
// with the core to rounding, not bit for bit.
#ifndef NORVALE_TEST_REFERENCE_H
#define NORVALE_TEST_REFERENCE_H

#include <cmath>
#include <cstddef>
#include <vector>

#include "fixtures.h"
#include "interface/fixed_step_solver.h"

namespace reference {

using Vector = std::vector<double>;

inline double shrink(double z, double amount, bool nonneg) {
  double m = std::fabs(z) - amount;
  if (!(m > 0.0)) m = 0.0;
  return (!nonneg && z < 0.0) ? -m : m;
}

inline double norm(const Vector &x) {
  double s = 0.0;
  for (double e : x) s += e * e;
  return std::sqrt(s);
}

inline Vector times(const fixtures::Dense &M, const Vector &x) {
  const int len = int(x.size());
  return fixtures::multiply(M, x, len, len, 1);
}

inline double dot(const Vector &a, const Vector &b) {
  double s = 0.0;
  for (std::size_t j = 0; j < a.size(); ++j) s += a[j] * b[j];
  return s;
}

// The penalised fit of one factor to y in the M-norm, M dense.
inline Vector update(const Vector &y, const fixtures::Dense &M, double lambda,
                     bool nonneg, Vector x, double threshold, int max_it) {
  const int len = int(y.size());
  const Vector zeros(len, 0.0);
  double data = 0.0;
  for (double e : y) data += std::fabs(e);
  if (data == 0.0) return zeros;
  if (lambda == 0.0) {
    x = y;
  } else {
    bool diagonal = true;
    for (int j = 0; j < len; ++j)
      for (int i = 0; i < len; ++i) {
        const double e = M[i + std::size_t(len) * j];
        if (i != j ? e != 0.0 : e < 0.0) diagonal = false;
      }
    if (diagonal) {
      for (int j = 0; j < len; ++j)
        x[j] = shrink(y[j], lambda / M[j * std::size_t(len + 1)], nonneg);
    } else {
      if (norm(times(M, y)) == 0.0) return zeros;
      // Proximal gradient steps of 1/L from the current factor.
      const double L = norvale::kStepConstant;
      for (int pass = 0; 1.0 > threshold && pass < max_it; ++pass) {
        Vector gap(len);
        for (int j = 0; j < len; ++j) gap[j] = y[j] - x[j];
        const Vector step = times(M, gap);
        Vector next(len), change(len);
        for (int j = 0; j < len; ++j) {
          next[j] = shrink(x[j] + step[j] / L, lambda / L, nonneg);
          change[j] = x[j] - next[j];
        }
        x = next;
        if (!(norm(change) / norm(x) > threshold)) break;
      }
    }
    if (norm(x) == 0.0) return zeros;
  }
  const double scale = 1.0 / std::sqrt(dot(x, times(M, x)));
  for (double &e : x) e *= scale;
  return x;
}

struct Result {
  Vector u, v;
  double d;
  int iterations;
};

// The alternating loop: the tolerance is tested before each iteration and
// the limit after it.
inline Result factorise(const fixtures::Dense &X, const fixtures::Dense &Q,
                        const fixtures::Dense &R, int n, int p, Vector u,
                        Vector v, double lambda_u, double lambda_v,
                        bool nonneg_u, bool nonneg_v, double threshold,
                        int max_it) {
  const fixtures::Dense XR = fixtures::multiply(X, R, n, p, p);
  const fixtures::Dense XtQ =
      fixtures::multiply(fixtures::transpose(X, n, p), Q, p, n, n);
  int iterations = 0;
  double change = 1.0;
  while (change > threshold) {
    ++iterations;
    const Vector u_old = u, v_old = v;
    u = update(fixtures::multiply(XR, v, n, p, 1), Q, lambda_u, nonneg_u, u,
               threshold, max_it);
    v = update(fixtures::multiply(XtQ, u, p, n, 1), R, lambda_v, nonneg_v, v,
               threshold, max_it);
    Vector du(n), dv(p);
    for (int j = 0; j < n; ++j) du[j] = u_old[j] - u[j];
    for (int j = 0; j < p; ++j) dv[j] = v_old[j] - v[j];
    change = norm(du) + norm(dv);
    if (iterations >= max_it) break;
  }
  const double d = dot(u, times(Q, fixtures::multiply(XR, v, n, p, 1)));
  return {u, v, d, iterations};
}

}  // namespace reference

#endif
