// The optimality check and the objective of one penalised pair
// (optimality.h).
#include "optimality.h"

#include <cmath>

#include "vector_ops.h"

namespace norvale {

double optimality_residual(const double *My, const double *f,
                           const double *Mf, int len, double d,
                           double lambda, bool nonneg, const RowSums *rows) {
  // The L1 norm is totalled over the processes before s is formed, so every process tests its rows
  // with the same s.
  const double s = d - lambda * summed_over_rows(rows, abs_sum(f, len));
  double worst = 0.0, size = lambda;
  for (int j = 0; j < len; ++j) {
    const double g = My[j] - s * Mf[j];
    double violation;
    if (f[j] != 0.0) {
      violation = std::fabs(g - (f[j] > 0.0 ? lambda : -lambda));
      if (nonneg && f[j] < 0.0) violation = std::fmax(violation, -f[j]);
    } else {
      // With lambda 0.5, g = -0.8 violates by 0.3, but by 0 under nonneg, where only a positive g
      // could make f[j] grow.
      violation = std::fmax((nonneg ? g : std::fabs(g)) - lambda, 0.0);
    }
    worst = std::fmax(worst, violation);
    size = std::fmax(size, std::fabs(My[j]));
  }
  if (rows) {
    double maxima[2] = {worst, size};
    largest_over_rows(rows, maxima, 2);
    worst = maxima[0];
    size = maxima[1];
  }
  // A zero size means lambda and My are both zero; skipping the division avoids 0 / 0.
  return size > 0.0 ? worst / size : worst;
}

// Nothing is summed over processes here, so a split factor's size must arrive already totalled.
double pair_objective(double d, double u_size, double v_size, double lambda_u, double lambda_v) {
  return d - lambda_u * u_size - lambda_v * v_size;
}

}  // namespace norvale
