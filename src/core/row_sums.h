// Sums over the rows of X when the rows live in several processes: each
// holds some rows of X and the same rows of u (v, the penalties and every
// small quantity are replicated). A sum over rows is then every process's
// part added up, which the host supplies; every process must get the very
// same result, so that all of them take the same branches. A null pointer
// means one process: the values are the whole sums already.
#ifndef NORVALE_CORE_ROW_SUMS_H
#define NORVALE_CORE_ROW_SUMS_H

#include <cmath>

namespace norvale {

struct RowSums {
  // Replaces values[0 .. count) with their sums (or, for `largest`, their
  // maxima) over the processes.
  void (*sum)(double *values, int count, void *context);
  void (*largest)(double *values, int count, void *context);
  void *context;
};

inline void sum_rows(const RowSums *rows, double *values, int count) {
  if (rows) rows->sum(values, count, rows->context);
}

inline void largest_over_rows(const RowSums *rows, double *values, int count) {
  if (rows) rows->largest(values, count, rows->context);
}

inline double summed_over_rows(const RowSums *rows, double value) {
  sum_rows(rows, &value, 1);
  return value;
}

// |a - b| / max(|a|, |b|), 0 when both are zero, with the sums over every
// process when a and b are split over them (`rows`; nullptr: held whole).
// A factor's length is set by its operator's scale (u'Qu = 1), so only a
// relative move means the same for Q and for 100 Q.
inline double relative_distance(const RowSums *rows, const double *a, const double *b, int len) {
  double sums[3] = {0.0, 0.0, 0.0};
  for (int j = 0; j < len; ++j) {
    sums[0] += a[j] * a[j];
    sums[1] += b[j] * b[j];
    sums[2] += (a[j] - b[j]) * (a[j] - b[j]);
  }
  sum_rows(rows, sums, 3);
  const double size = std::sqrt(std::fmax(sums[0], sums[1]));
  return size > 0.0 ? std::sqrt(sums[2]) / size : 0.0;
}

}  // namespace norvale

#endif
