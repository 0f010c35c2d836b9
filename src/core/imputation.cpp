// Alternating imputation at the gaps of the data (imputation.h).
#include "imputation.h"

#include <cmath>

#include "vector_ops.h"

namespace norvale {

double fill_norm2(const Gaps &gaps, int n, double scale) {
  const double inv_scale = 1.0 / scale;
  double fill2 = 0.0;
  for (int g = 0; g < gaps.count; ++g) {
    const double entry = gaps.entry(n, g) * inv_scale;
    fill2 += entry * entry;
  }
  return summed_over_rows(gaps.rows, fill2);
}

double refill(const Gaps &gaps, int n, int p, double scale, const double *u,
              const double *v, double objective, double *filled_v,
              double *fill2, Poller &poll) {
  const double inv_scale = 1.0 / scale;
  const double s = (objective > 0.0 ? objective : 0.0) * scale;
  // The sums of squares are taken on the scale of X / scale, where those
  // of huge or tiny data stay in range.
  double moved = 0.0, old2 = 0.0, new2 = 0.0;
  int renewed = 0;
  for (int g = 0; g < gaps.count; ++g) {
    const int j = gaps.col[g];
    if (v[j] == 0.0 && filled_v[j] == 0.0) continue;
    ++renewed;
    double &entry = gaps.entry(n, g);
    const double value = s * u[gaps.row[g]] * v[j];
    const double step = (value - entry) * inv_scale;
    const double old_scaled = entry * inv_scale, new_scaled = value * inv_scale;
    moved += step * step;
    old2 += old_scaled * old_scaled;
    new2 += new_scaled * new_scaled;
    entry = value;
  }
  copy(v, filled_v, p);
  poll.add(gaps.count + 8.0 * renewed);
  if (gaps.rows) {
    double sums[3] = {moved, old2, new2};
    sum_rows(gaps.rows, sums, 3);
    moved = sums[0];
    old2 = sums[1];
    new2 = sums[2];
  }
  *fill2 = new2;
  // Relative to the data, not to the fill: where the imputation diverges
  // under operators that couple entries, the fill grows without bound and
  // its change relative to itself would fall below any tol.
  const double data = gaps.data_size * inv_scale;
  const double size = data > 0.0 ? data : std::fmax(std::sqrt(new2), std::sqrt(old2));
  return size > 0.0 ? std::sqrt(moved) / size : 0.0;
}

}  // namespace norvale
