// Builders of neighbourhood operators as triplet lists: Laplacian-type
// operators of 1-, 2- and 3-D grids, and inverse-distance graph Laplacians
// of the pairs of points closer than a cutoff; and the upper triangle of a
// triplet list as compressed columns.
#ifndef NORVALE_CORE_BUILDERS_H
#define NORVALE_CORE_BUILDERS_H

#include <cstdint>

namespace norvale {

// Triplets are written through three arrays.
struct TripletArrays {
  double *row;
  double *col;
  double *val;
};

// Most entries a result can hold: R indexes them with host integers.
const std::int64_t kMaxEntries = 2147483647;

// Entries of the grid operator with these extents of at least 1 (1 for
// absent ones); any count above kMaxEntries comes back as kMaxEntries + 1,
// so that overlarge grids can be told apart.
std::int64_t grid_entry_count(int nx, int ny, int nz);
// Fills the grid operator of extents of at least 1; `dimensions` (1-3)
// selects the weights.
void fill_grid_operator(int dimensions, int nx, int ny, int nz,
                        TripletArrays out);

std::int64_t dense_distance_count(const double *dist, int n, int cutoff);
void fill_dense_distance(const double *dist, int n, int cutoff,
                         TripletArrays out);
std::int64_t sparse_distance_count(const double *values, const int *start,
                                   int n, int cutoff);
void fill_sparse_distance(const double *values, const int *rows,
                          const int *start, int n, int cutoff,
                          TripletArrays out);

// The upper triangle (row <= column) of `count` triplets whose 0-based
// indices are whole numbers below `order`, as compressed columns: rows
// ascending within each column, repeated pairs summed. `col_start` has
// order + 1 elements, `rows` and `values` room for every upper triplet;
// the workspace is `counts` (order + 1) and the staging arrays (room for
// every upper triplet). Returns the number of entries kept.
struct UpperWork {
  std::int64_t *counts;
  int *stage_row;
  int *stage_col;
  double *stage_val;
};
std::int64_t upper_triangle_columns(const TripletArrays &in, std::int64_t count,
                                    int order, UpperWork work, int *col_start,
                                    int *rows, double *values);
// The number of triplets with row <= column.
std::int64_t upper_triplet_count(const TripletArrays &in, std::int64_t count);

}  // namespace norvale

#endif
