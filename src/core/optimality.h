// The solver-independent optimality check of one penalised pair, and its
// objective.
#ifndef NORVALE_CORE_OPTIMALITY_H
#define NORVALE_CORE_OPTIMALITY_H

#include "row_sums.h"

namespace norvale {

// The check of one factor f with target y: with s = d - lambda |f|_1 and
// g = M (y - s f), g must equal lambda sign(f) on the support (lambda when
// f >= 0 is imposed) and stay within lambda (below lambda) off it. Returns
// the largest violation relative to max(lambda, max |M y|). My = M y and
// Mf = M f; the rule reads no more. With `rows`, f is split over
// processes and the sums and maxima are taken over all of them.
double optimality_residual(const double *My, const double *f,
                           const double *Mf, int len, double d,
                           double lambda, bool nonneg, const RowSums *rows = nullptr);

// The objective u'QXRv - lambda_u |u|_1 - lambda_v |v|_1 for a given d,
// from the factors' sizes |u|_1 and |v|_1.
double pair_objective(double d, double u_size, double v_size, double lambda_u, double lambda_v);

}  // namespace norvale

#endif
