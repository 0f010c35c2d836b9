// Small dense and compressed-column fixtures for the native tests.
#ifndef NORVALE_TEST_FIXTURES_H
#define NORVALE_TEST_FIXTURES_H

#include <cstddef>
#include <random>
#include <vector>

#include "interface/exported.h"
#include "core/operator.h"

namespace fixtures {

using Dense = std::vector<double>;  // column-major

struct Csc {
  std::vector<int> jc, ir;
  std::vector<double> x;
};

// Stores the nonzeros of a dense rows x cols matrix, rows ascending.
inline Csc to_csc(const Dense &a, int rows, int cols, bool keep_zeros = false) {
  Csc m;
  m.jc.push_back(0);
  for (int j = 0; j < cols; ++j) {
    for (int i = 0; i < rows; ++i) {
      const double v = a[i + std::size_t(rows) * j];
      if (keep_zeros || v != 0.0) {
        m.ir.push_back(i);
        m.x.push_back(v);
      }
    }
    m.jc.push_back(int(m.ir.size()));
  }
  return m;
}

// An operator in either form, as the driver and the exported routines
// take it.
struct Op {
  Dense dense;
  Csc csc;
  bool compressed;
  int order;
  const double *values() const {
    return compressed ? csc.x.data() : dense.data();
  }
  norvale::Operator form() const {
    if (compressed) return {csc.x.data(), csc.jc.data(), csc.ir.data(), order};
    return {dense.data(), nullptr, nullptr, order};
  }
};

// The module variables that the exported routines read.
inline void set_solver_state(double threshold, int max_it, const Op &Q,
                             const Op &R) {
  norvale_state::threshold = threshold;
  norvale_state::max_it = max_it;
  norvale_state::jcQ = Q.compressed ? Q.csc.jc.data() : nullptr;
  norvale_state::irQ = Q.compressed ? Q.csc.ir.data() : nullptr;
  norvale_state::jcR = R.compressed ? R.csc.jc.data() : nullptr;
  norvale_state::irR = R.compressed ? R.csc.ir.data() : nullptr;
}

inline Dense random_dense(int rows, int cols, unsigned seed,
                          double density = 1.0) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::uniform_real_distribution<double> keep(0.0, 1.0);
  Dense a(std::size_t(rows) * cols, 0.0);
  for (double &x : a)
    if (keep(gen) < density) x = value(gen);
  return a;
}

inline Dense identity(int order) {
  Dense a(std::size_t(order) * order, 0.0);
  for (int j = 0; j < order; ++j) a[j * std::size_t(order + 1)] = 1.0;
  return a;
}

// Positive definite, tridiagonal, eigenvalues in [0.1, 1]: 0.1 I plus 0.9
// times the path Laplacian with edge weight 1/4.
inline Dense smooth_operator(int order) {
  Dense a(std::size_t(order) * order, 0.0);
  for (int j = 0; j < order; ++j) {
    const int degree = (j > 0) + (j + 1 < order);
    a[j * std::size_t(order + 1)] = 0.1 + 0.9 * 0.25 * degree;
    if (j > 0) a[j + std::size_t(order) * (j - 1)] = -0.9 * 0.25;
    if (j + 1 < order) a[j + std::size_t(order) * (j + 1)] = -0.9 * 0.25;
  }
  return a;
}

inline Dense positive_diagonal(int order) {
  Dense a(std::size_t(order) * order, 0.0);
  for (int j = 0; j < order; ++j)
    a[j * std::size_t(order + 1)] = 0.5 + double(j) / order;
  return a;
}

// Naive column-major product a (r x m) times b (m x c).
inline Dense multiply(const Dense &a, const Dense &b, int r, int m, int c) {
  Dense out(std::size_t(r) * c, 0.0);
  for (int j = 0; j < c; ++j)
    for (int l = 0; l < m; ++l)
      for (int i = 0; i < r; ++i)
        out[i + std::size_t(r) * j] +=
            a[i + std::size_t(r) * l] * b[l + std::size_t(m) * j];
  return out;
}

inline Dense transpose(const Dense &a, int rows, int cols) {
  Dense t(a.size());
  for (int j = 0; j < cols; ++j)
    for (int i = 0; i < rows; ++i)
      t[j + std::size_t(cols) * i] = a[i + std::size_t(rows) * j];
  return t;
}

// Solves the dense symmetric positive definite system a x = b (order n,
// Gaussian elimination without pivoting).
inline std::vector<double> solve_dense(Dense a, std::vector<double> b, int n) {
  for (int k = 0; k < n; ++k)
    for (int i = k + 1; i < n; ++i) {
      const double f = a[i + std::size_t(n) * k] / a[k + std::size_t(n) * k];
      for (int j = k; j < n; ++j) a[i + std::size_t(n) * j] -= f * a[k + std::size_t(n) * j];
      b[i] -= f * b[k];
    }
  for (int i = n - 1; i >= 0; --i) {
    double s = b[i];
    for (int j = i + 1; j < n; ++j) s -= a[i + std::size_t(n) * j] * b[j];
    b[i] = s / a[i + std::size_t(n) * i];
  }
  return b;
}

}  // namespace fixtures

#endif
