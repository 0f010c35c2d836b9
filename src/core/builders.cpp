// Neighbourhood operators as triplet lists (builders.h). Every builder
// knows its length before it writes, so the host allocates the result once
// and the fill goes front to back.
#include "builders.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace norvale {

namespace {

// Off-diagonal weights are six-digit decimals, not the exact fractions;
// the diagonal is the neighbour count over the divisor.
struct GridWeights {
  double off_diagonal;
  double divisor;
};

GridWeights grid_weights(int dimensions) {
  switch (dimensions) {
    case 1: return {-0.25, 4.0};
    case 2: return {-0.083333, 12.0};
    default: return {-0.027777, 36.0};
  }
}

inline void put(TripletArrays out, std::int64_t slot, double row, double col,
                double value) {
  out.row[slot] = row;
  out.col[slot] = col;
  out.val[slot] = value;
}

// The cutoff is compared as a double; NaN and +Inf are never near.
inline bool is_near(double distance, int cutoff) {
  return static_cast<double>(cutoff) > distance;
}

}  // namespace

std::int64_t grid_entry_count(int nx, int ny, int nz) {
  // Saturates past kMaxEntries: three extents near 2^31 would overflow
  // even 64 bits.
  std::int64_t count = 1;
  for (const int extent : {nx, ny, nz}) {
    count *= 3 * std::int64_t{extent} - 2;
    if (count > kMaxEntries) return kMaxEntries + 1;
  }
  return count;
}

void fill_grid_operator(int dimensions, int nx, int ny, int nz,
                        TripletArrays out) {
  const GridWeights w = grid_weights(dimensions);
  const std::int64_t plane = std::int64_t{nx} * ny;
  std::int64_t t = 0;
  for (int z = 0; z < nz; ++z) {
    for (int y = 0; y < ny; ++y) {
      for (int x = 0; x < nx; ++x) {
        const std::int64_t node = x + nx * std::int64_t{y} + plane * z;
        const double node_d = static_cast<double>(node);
        std::int64_t diagonal_slot = t;
        double neighbours = 0.0;
        // Offsets restricted to the grid visit the same nodes, in the same
        // order, as the full 3 x 3 x 3 block with bounds tests.
        for (int dz = (z > 0 ? -1 : 0); dz <= (z + 1 < nz ? 1 : 0); ++dz) {
          for (int dy = (y > 0 ? -1 : 0); dy <= (y + 1 < ny ? 1 : 0); ++dy) {
            for (int dx = (x > 0 ? -1 : 0); dx <= (x + 1 < nx ? 1 : 0);
                 ++dx) {
              const std::int64_t other = node + dx + nx * std::int64_t{dy} +
                                         plane * dz;
              if (dx == 0 && dy == 0 && dz == 0) {
                diagonal_slot = t;
                put(out, t, node_d, node_d, 0.0);
              } else {
                put(out, t, node_d, static_cast<double>(other),
                    w.off_diagonal);
                neighbours += 1.0;
              }
              ++t;
            }
          }
        }
        // The diagonal slot sits at its sorted place; its value is known
        // only once the row's neighbours are counted.
        out.val[diagonal_slot] += neighbours / w.divisor;
      }
    }
  }
}

std::int64_t dense_distance_count(const double *dist, int n, int cutoff) {
  std::int64_t m = 0;
  for (int k = 0; k < n; ++k) {
    const double *column = dist + std::size_t(k) * std::size_t(n);
    for (int l = 0; l < n; ++l) {
      const double d = column[l];
      if (is_near(d, cutoff) && (l == k || d != 0.0)) ++m;
    }
  }
  return m;
}

void fill_dense_distance(const double *dist, int n, int cutoff,
                         TripletArrays out) {
  std::int64_t j = 0;
  for (int k = 0; k < n; ++k) {
    const double *column = dist + std::size_t(k) * std::size_t(n);
    const double kd = static_cast<double>(k);
    double column_sum = 0.0;
    std::int64_t diagonal_slot = -1;
    for (int l = 0; l < n; ++l) {
      const double d = column[l];
      if (!is_near(d, cutoff)) continue;
      if (l == k) {
        diagonal_slot = j;
        put(out, j++, kd, kd, 0.0);
      } else if (d != 0.0) {
        const double weight = 1.0 / d;
        put(out, j++, kd, static_cast<double>(l), -weight);
        column_sum += weight;
      }
    }
    // A column whose own distance is not near has no diagonal entry, and
    // its sum is dropped.
    if (diagonal_slot >= 0) out.val[diagonal_slot] = column_sum;
  }
}

std::int64_t sparse_distance_count(const double *values, const int *start,
                                   int n, int cutoff) {
  std::int64_t m = n;  // one diagonal triplet per column
  for (int p = 0; p < start[n]; ++p)
    if (is_near(values[p], cutoff)) ++m;
  return m;
}

void fill_sparse_distance(const double *values, const int *rows,
                          const int *start, int n, int cutoff,
                          TripletArrays out) {
  std::int64_t j = 0;
  for (int k = 0; k < n; ++k) {
    const double kd = static_cast<double>(k);
    double column_sum = 0.0;
    std::int64_t diagonal_slot = -1;
    for (int p = start[k]; p < start[k + 1]; ++p) {
      const int v = rows[p];
      // The diagonal goes in front of the first stored row below the
      // diagonal, whether or not that entry is near.
      if (diagonal_slot < 0 && v > k) {
        diagonal_slot = j;
        put(out, j++, kd, kd, 0.0);
      }
      const double w = values[p];
      if (is_near(w, cutoff)) {
        // A near stored zero gives an infinite weight: stored entries are
        // pairs, and the caller chose to store it.
        const double weight = 1.0 / w;
        put(out, j++, kd, static_cast<double>(v), -weight);
        column_sum += weight;
      }
    }
    if (diagonal_slot < 0) {
      diagonal_slot = j;
      put(out, j++, kd, kd, 0.0);
    }
    out.val[diagonal_slot] = column_sum;
  }
}

std::int64_t upper_triplet_count(const TripletArrays &in, std::int64_t count) {
  std::int64_t upper = 0;
  for (std::int64_t t = 0; t < count; ++t) upper += in.row[t] <= in.col[t];
  return upper;
}

// Two stable counting sorts, by row and then by column, leave each
// column's rows ascending in time linear in the triplets; repeated pairs
// are then neighbours, and are summed in the order given.
std::int64_t upper_triangle_columns(const TripletArrays &in, std::int64_t count,
                                    int order, UpperWork work, int *col_start,
                                    int *rows, double *values) {
  std::int64_t *next = work.counts;
  for (int k = 0; k <= order; ++k) next[k] = 0;
  for (std::int64_t t = 0; t < count; ++t)
    if (in.row[t] <= in.col[t]) ++next[std::size_t(in.row[t]) + 1];
  for (int k = 0; k < order; ++k) next[k + 1] += next[k];
  for (std::int64_t t = 0; t < count; ++t) {
    if (in.row[t] > in.col[t]) continue;
    const std::int64_t slot = next[std::size_t(in.row[t])]++;
    work.stage_row[slot] = int(in.row[t]);
    work.stage_col[slot] = int(in.col[t]);
    work.stage_val[slot] = in.val[t];
  }
  const std::int64_t upper = next[order > 0 ? order - 1 : 0];

  for (int k = 0; k <= order; ++k) next[k] = 0;
  for (std::int64_t e = 0; e < upper; ++e) ++next[std::size_t(work.stage_col[e]) + 1];
  for (int k = 0; k < order; ++k) next[k + 1] += next[k];
  for (std::int64_t e = 0; e < upper; ++e) {
    const std::int64_t slot = next[std::size_t(work.stage_col[e])]++;
    rows[slot] = work.stage_row[e];
    values[slot] = work.stage_val[e];
  }

  // next[j] is now the end of column j; merge in place, front to back.
  std::int64_t kept = 0, begin = 0;
  col_start[0] = 0;
  for (int j = 0; j < order; ++j) {
    const std::int64_t end = next[j];
    for (std::int64_t e = begin; e < end; ++e) {
      if (kept > col_start[j] && rows[kept - 1] == rows[e]) {
        values[kept - 1] += values[e];
        continue;
      }
      rows[kept] = rows[e];
      values[kept] = values[e];
      ++kept;
    }
    begin = end;
    col_start[j + 1] = int(kept);
  }
  return kept;
}

}  // namespace norvale
