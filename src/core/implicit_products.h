// Products with the data where R is an implicit smoother: its product is a
// solve per vector, so the trace takes X by rows instead of by columns.
#ifndef NORVALE_CORE_IMPLICIT_PRODUCTS_H
#define NORVALE_CORE_IMPLICIT_PRODUCTS_H

#include "operator.h"
#include "poll.h"

namespace norvale {

// trace(X'Q X R) * inv_scale^2 of the n x p X for an implicit R, as
// sum_i (Q X)_i. (R x_i.) over the rows x_i. of X, a few rows at a time
// (Q is symmetric, so (Q X)_i. = X'(Q e_i)). Allocates O(n + p) per row of
// a block. Stops early when a poll stops it.
double implicit_r_trace(const double *X, int n, int p, const Operator &Q,
                        const Operator &R, double inv_scale, Poller &poll);

}  // namespace norvale

#endif
