// Products with the data in the computed-step solver (products.h).
#include "products.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "blas.h"
#include "dense_kernels.h"
#include "implicit_products.h"
#include "vector_ops.h"

namespace norvale {

namespace {

using namespace blas;

// Columns of X that a product with w reads: those at its nonzero
// elements (a penalised factor is mostly zero, and so is its product with a
// diagonal or banded operator).
double columns_read(const double *w, int p) {
  int nonzero = 0;
  for (int j = 0; j < p; ++j) nonzero += w[j] != 0.0;
  return double(nonzero);
}

// Columns of X per block of the trace: n of them fit an int.
int trace_block(int n) { return std::max(1, std::min(kTraceBlock, INT_MAX / n)); }

}  // namespace

void form_target(const double *X, int n, int p, bool for_u,
                 const double *other_Mf, double *other_scaled,
                 double inv_scale, double *target, Poller &poll) {
  scale_into(other_Mf, inv_scale, for_u ? p : n, other_scaled);
  if (for_u) {
    matrix_product(X, n, p, other_scaled, 1, target, false);
    poll.add(2.0 * double(n) * columns_read(other_scaled, p));
    return;
  }
  transpose_product(X, n, p, other_scaled, 1, target);
  poll.add(2.0 * double(n) * double(p));
}

void form_data_target(const DataMatrix &X, bool for_u, const double *other_Mf,
                      double *other_scaled, double inv_scale, double *target,
                      Poller &poll) {
  scale_into(other_Mf, inv_scale, for_u ? X.p : X.n, other_scaled);
  if (for_u)
    data_matrix_product(X, other_scaled, 1, target, false);
  else
    data_transpose_product(X, other_scaled, 1, target);
  poll.add(2.0 * double(X.n) * double(X.p));
}

std::size_t trace_workspace(int n) { return 3 * std::size_t(n) * trace_block(n); }

// trace(X'Q X R) / scale^2 = sum_k (Q x_k)'(X r_k) / scale^2, a block of
// columns at a time: for dense operators each block is two matrix
// products, which read an operator once per block instead of once per
// column. work holds trace_workspace(n) doubles.
double scaled_trace(const double *X, int n, int p, const Operator &Q,
                    const Operator &R, double inv_scale, double *work,
                    Poller &poll) {
  if (R.implicit) return implicit_r_trace(X, n, p, Q, R, inv_scale, poll);
  const int columns = trace_block(n);
  double *block = work, *q_block = work + std::size_t(n) * columns,
         *x_r = work + 2 * std::size_t(n) * columns;
  double total = 0.0;
  for (int k0 = 0; k0 < p; k0 += columns) {
    int width = std::min(columns, p - k0);
    scale_into(X + std::size_t(n) * k0, inv_scale, n * width, block);
    apply_operator_columns(Q, block, width, q_block);
    if (R.jc) {
      // Q and R are symmetric: the sum of R_jk (Q x_k)'x_j over j <= k,
      // the pairs off the diagonal counted twice, reads half the columns of
      // X that the full sum would; on an inverse-distance graph they lie
      // scattered over X, and reading them is the cost.
      for (int c = 0; c < width; ++c) {
        const int k = k0 + c;
        const double *qx = q_block + std::size_t(n) * c;
        double sum = 0.0;
        for (int t = R.jc[k]; t < R.jc[k + 1]; ++t) {
          const int j = R.ir[t];
          if (j > k) continue;
          const double weight = j == k ? 1.0 : 2.0;
          sum += weight * R.values[t] * split_dot(qx, X + std::size_t(n) * j, n);
        }
        total += sum * inv_scale;
      }
      poll.add(0.5 * double(n) * (R.jc[k0 + width] - R.jc[k0]) + width * product_cost(Q));
    } else {
      F77_CALL(dgemm)(kNoTranspose, kNoTranspose, &n, &width, &p, &inv_scale, X, &n,
                      R.values + std::size_t(p) * k0, &p, &kZero, x_r, &n FCONE FCONE);
      poll.add(width * (2.0 * double(n) * p + product_cost(Q)));
      total += dot(q_block, x_r, n * width);
    }
    if (poll.stopped) break;
  }
  return total;
}

double data_trace_scaled(const double *X, int n, int p, const Operator &Q,
                         const Operator &R, double scale, double *work,
                         StopRequest stop_requested, bool *stopped) {
  Poller poll = make_poller(stop_requested);
  const double total =
      scaled_trace(X, n, p, Q, R, 1.0 / scale, work, poll);
  *stopped = poll.stopped;
  return total;
}

double data_scale(const double *X, std::size_t count) {
  const DataFacts facts = data_facts(X, count);
  return facts.finite ? facts.unit : NAN;
}

}  // namespace norvale
