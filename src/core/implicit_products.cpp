// The trace with an implicit R (implicit_products.h).
#include "implicit_products.h"

#include <vector>

#include "blas.h"
#include "vector_ops.h"

namespace norvale {

namespace {

// Rows of X per block: each costs a solve with R and one with Q's unit
// vectors, and a block's products with X read it once.
const int kRowBlock = 8;

}  // namespace

double implicit_r_trace(const double *X, int n, int p, const Operator &Q,
                        const Operator &R, double inv_scale, Poller &poll) {
  using namespace blas;
  const int block = n < kRowBlock ? n : kRowBlock;
  std::vector<double> unit(std::size_t(n) * block), q_cols(std::size_t(n) * block),
      qx_rows(std::size_t(p) * block), x_rows(std::size_t(p) * block),
      rx_rows(std::size_t(p) * block);
  double total = 0.0;
  for (int i0 = 0; i0 < n; i0 += block) {
    int width = n - i0 < block ? n - i0 : block;
    clear(unit.data(), unit.size());
    for (int c = 0; c < width; ++c) unit[std::size_t(i0 + c) + std::size_t(n) * c] = 1.0;
    apply_operator_columns(Q, unit.data(), width, q_cols.data());
    F77_CALL(dgemm)(kTranspose, kNoTranspose, &p, &width, &n, &inv_scale, X, &n,
                    q_cols.data(), &n, &kZero, qx_rows.data(), &p FCONE FCONE);
    for (int c = 0; c < width; ++c)
      for (int j = 0; j < p; ++j)
        x_rows[j + std::size_t(p) * c] = X[std::size_t(i0 + c) + std::size_t(n) * j] * inv_scale;
    apply_operator_columns(R, x_rows.data(), width, rx_rows.data());
    total += dot(qx_rows.data(), rx_rows.data(), p * width);
    if (poll.add(width * (2.0 * double(n) * p + product_cost(Q) + product_cost(R)))) break;
  }
  return total;
}

}  // namespace norvale
