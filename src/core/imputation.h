// Missing entries of X, fitted around by alternating imputation inside the
// computed-step solver's loop: the entries of X there hold a fill that each
// plain step renews from its pair, s u_i v_j with
// s = d - lambda_u |u|_1 - lambda_v |v|_1 (at least 0).
#ifndef NORVALE_CORE_IMPUTATION_H
#define NORVALE_CORE_IMPUTATION_H

#include <cstddef>

#include "poll.h"
#include "row_sums.h"

namespace norvale {

struct Gaps {
  int count = 0;
  const int *row = nullptr;  // 0-based
  const int *col = nullptr;
  // The problem's X itself, which the solver writes at the gaps only: a
  // copy that the caller owns, holding the first fill there. Sparse data
  // keep their fills beside the product instead, in `fills` (one per gap).
  double *data = nullptr;
  double *fills = nullptr;
  // The fill's change is relative to the largest of this and the fills'
  // norms (the caller's measure of the data at the gaps).
  double data_size = 0.0;
  // Gap g's entry of the n-row data.
  double &entry(int n, int g) const {
    return data ? data[std::size_t(n) * col[g] + row[g]] : fills[g];
  }
  // Row-distributed data: these are this process's gaps, `rows` sums the
  // fill's norms over every process, and `elsewhere` says that some
  // process has gaps (this one may have none, yet takes every step).
  const RowSums *rows = nullptr;
  bool elsewhere = false;
};

// Whether the data have gaps on this process or on another.
inline bool has_gaps(const Gaps &gaps) { return gaps.count > 0 || gaps.elsewhere; }

// |fill / scale|^2 of the fill now at the gaps of the n-row data.
double fill_norm2(const Gaps &gaps, int n, double scale);

// Renews the fill of the n x p data from the pair (u, v) and the objective
// on the scale of X / scale; returns the fill's relative change and sets
// fill2 to |fill / scale|^2. filled_v is the v of the last refill (NaN
// before the first), renewed here: a column where both are zero holds a
// zero fill and keeps it, so a sparse v's refill reads only its own
// columns' gaps.
double refill(const Gaps &gaps, int n, int p, double scale, const double *u,
              const double *v, double objective, double *filled_v,
              double *fill2, Poller &poll);

}  // namespace norvale

#endif
