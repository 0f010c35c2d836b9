// Host entry points of the operator builders: each checks its arguments,
// counts the triplets, allocates the list once at that length and lets the
// core fill it (core/builders.h).
#include <cmath>
#include <cstdint>

#include "core/builders.h"
#include "entries.h"
#include "host.h"

namespace {

using norvale_host::read_int;
using norvale_host::require_double_vector;
using norvale_host::object_member;
using norvale_host::require_pattern;
using norvale_host::result_list;

// Zero and negative extents stop here, before grid_operator counts or allocates anything, so the
// counting and filling code only sees extents of 1 or more.
int read_extent(SEXP x, const char *name) {
  const int extent = read_int(x, name, false);
  if (extent < 1) Rf_error("'%s' must be at least 1, not %d", name, extent);
  return extent;
}

// ---- triplet lists ----------------------------------------------------------

struct TripletList {
  SEXP list;
  // Each member stays a separately protected object until finish_triplets puts it in the list;
  // until then the list does not keep it alive.
  SEXP members[3];
  // Raw pointers into the data of members, valid only while those vectors are protected or
  // reachable from a protected list.
  norvale::TripletArrays arrays;
};

// The compiled interface's triplet lists are allocated before they are
// filled, the list first and then its three members at their final length,
// so they do not go through result_list. Leaves four protections for
// finish_triplets to release.
TripletList start_triplets(std::int64_t length, bool as_matrix) {
  TripletList t;
  t.list = Rf_protect(Rf_allocVector(VECSXP, 3));
  double *data[3];
  for (int e = 0; e < 3; ++e) {
    // The grid builders ask for length x 1 matrices and the distance builders for plain vectors.
    // The narrowing to int in the matrix case relies on grid_operator having compared length with
    // kMaxEntries first.
    t.members[e] = Rf_protect(as_matrix
                                  ? Rf_allocMatrix(REALSXP, int(length), 1)
                                  : Rf_allocVector(REALSXP, R_xlen_t(length)));
    data[e] = REAL(t.members[e]);
  }
  t.arrays = {data[0], data[1], data[2]};
  return t;
}

// Once the members are stored, protecting the list alone would cover them, so all four protections
// can go together. They must still be the top four on R's protection stack, so a caller may not
// leave anything protected after start_triplets. The list comes back unprotected, and the callers
// return it at once without allocating again.
SEXP finish_triplets(const TripletList &t) {
  for (int e = 0; e < 3; ++e) SET_VECTOR_ELT(t.list, e, t.members[e]);
  Rf_unprotect(4);
  return t.list;
}

// Counts, checks the limit, allocates and fills, in that order. The count and the fill must get
// the same extents, because the arrays are allocated at exactly the counted length. Lower
// dimensions pass 1 for the extents they lack.
SEXP grid_operator(int dimensions, int nx, int ny, int nz) {
  const std::int64_t length = norvale::grid_entry_count(nx, ny, nz);
  if (length > norvale::kMaxEntries)
    Rf_error("a grid of %d x %d x %d nodes has more than the %.0f entries a "
             "result can hold",
             nx, ny, nz, double(norvale::kMaxEntries));
  TripletList t = start_triplets(length, true);
  norvale::fill_grid_operator(dimensions, nx, ny, nz, t.arrays);
  return finish_triplets(t);
}

// n, the number of points, of the distance builders.
int read_point_count(SEXP n) {
  const int count = read_int(n, "n", false);
  if (count < 0) Rf_error("'n' must not be negative, not %d", count);
  return count;
}

// Checks the type alone: 1L or integer(0) passes, while the double 1 or a logical is an error. The
// contents are not read.
void require_unused_integer(SEXP x, const char *name) {
  if (TYPEOF(x) != INTSXP) Rf_error("'%s' must be an integer vector", name);
}

}  // namespace

// ---- grid operators ---------------------------------------------------------

SEXP onedlap_R(SEXP nx) { return grid_operator(1, read_extent(nx, "nx"), 1, 1); }

SEXP twodlap_R(SEXP nx, SEXP ny) {
  // Reading the extents into locals fixes the order of the checks, so a bad nx is reported before
  // a bad ny; C++ leaves the evaluation order of call arguments unspecified.
  const int x = read_extent(nx, "nx");
  const int y = read_extent(ny, "ny");
  return grid_operator(2, x, y, 1);
}

SEXP threedlap_R(SEXP nx, SEXP ny, SEXP nz) {
  const int x = read_extent(nx, "nx");
  const int y = read_extent(ny, "ny");
  const int z = read_extent(nz, "nz");
  return grid_operator(3, x, y, z);
}

// ---- distance operators -----------------------------------------------------

SEXP distance_lap_R(SEXP dist, SEXP cutoff, SEXP unused, SEXP n) {
  const int points = read_point_count(n);
  // Comes before the length check on dist, which squares the order; the product there is formed in
  // R_xlen_t rather than int.
  if (points > norvale::kMaxDenseOrder)
    Rf_error("'n' must be at most %d for a dense distance matrix, not %d",
             norvale::kMaxDenseOrder, points);
  require_double_vector(dist, "dist", R_xlen_t(points) * points);
  const int cut = read_int(cutoff, "cutoff", false);
  require_unused_integer(unused, "unused");
  const double *d = REAL(dist);
  // The count and the fill below must use the same distances, order and cutoff, or the fill would
  // not match the allocated length.
  const std::int64_t length = norvale::dense_distance_count(d, points, cut);
  TripletList t = start_triplets(length, false);
  norvale::fill_dense_distance(d, points, cut, t.arrays);
  return finish_triplets(t);
}

SEXP kern_sparse_R(SEXP values, SEXP rows, SEXP start, SEXP cutoff,
                   SEXP unused, SEXP n) {
  const int points = read_point_count(n);
  // The pattern has to be checked before the count, which already walks values through the column
  // starts.
  require_pattern(start, rows, values, points, "start", "rows", "values");
  const int cut = read_int(cutoff, "cutoff", false);
  require_unused_integer(unused, "unused");
  const double *v = REAL(values);
  const int *s = INTEGER(start);
  const std::int64_t length =
      norvale::sparse_distance_count(v, s, points, cut);
  if (length > norvale::kMaxEntries)
    Rf_error("the operator would have %.0f entries, more than the %.0f a "
             "result can hold",
             double(length), double(norvale::kMaxEntries));
  TripletList t = start_triplets(length, false);
  norvale::fill_sparse_distance(v, INTEGER(rows), s, points, cut, t.arrays);
  return finish_triplets(t);
}

// ---- triplets to compressed columns -----------------------------------------

SEXP norvale_upper_columns_R(SEXP row, SEXP col, SEXP val, SEXP order) {
  const int n = read_int(order, "order", false);
  // An order of 0 is accepted, but then no index is in range, so only an empty triplet list gets
  // through.
  if (n < 0) Rf_error("'order' must not be negative, not %d", n);
  require_double_vector(row, "row", 0);
  const R_xlen_t count = XLENGTH(row);
  require_double_vector(col, "col", count);
  require_double_vector(val, "val", count);
  // One index t walks all three arrays below, so their lengths must agree exactly.
  if (XLENGTH(col) != count || XLENGTH(val) != count)
    Rf_error("'row', 'col' and 'val' must have the same length");
  if (count > norvale::kMaxEntries)
    Rf_error("'row' has %.0f triplets, more than the %.0f a result can hold",
             double(count), double(norvale::kMaxEntries));
  const double *r = REAL(row), *c = REAL(col);
  for (R_xlen_t t = 0; t < count; ++t) {
    // The comparisons are written so that NaN fails them, which rejects NA as well. With order 3,
    // an index of 2 passes, 3 is out of range, and 1.5 fails because its floor is 1.
    const bool whole = r[t] >= 0 && r[t] < n && c[t] >= 0 && c[t] < n &&
                       r[t] == std::floor(r[t]) && c[t] == std::floor(c[t]);
    if (!whole)
      Rf_error("triplet %.0f has indices (%g, %g); they must be whole numbers "
               "from 0 to order - 1 = %d",
               double(t) + 1, r[t], c[t], n - 1);
  }
  norvale::TripletArrays in{REAL(row), REAL(col), REAL(val)};
  // Sizes both the workspace and the first allocation of the result; repeated pairs are still
  // counted separately here.
  const std::int64_t upper = norvale::upper_triplet_count(in, count);
  // R reclaims R_alloc memory when the call ends, even through an R error, so nothing is freed
  // here. Without upper-triangle triplets, one element is still requested for each array.
  norvale::UpperWork work{
      reinterpret_cast<std::int64_t *>(R_alloc(std::size_t(n) + 1, sizeof(std::int64_t))),
      reinterpret_cast<int *>(R_alloc(upper ? upper : 1, sizeof(int))),
      reinterpret_cast<int *>(R_alloc(upper ? upper : 1, sizeof(int))),
      reinterpret_cast<double *>(R_alloc(upper ? upper : 1, sizeof(double)))};
  SEXP start = Rf_protect(Rf_allocVector(INTSXP, R_xlen_t(n) + 1));
  SEXP rows = Rf_protect(Rf_allocVector(INTSXP, R_xlen_t(upper)));
  SEXP values = Rf_protect(Rf_allocVector(REALSXP, R_xlen_t(upper)));
  const std::int64_t kept = norvale::upper_triangle_columns(
      in, count, n, work, INTEGER(start), INTEGER(rows), REAL(values));
  int protections = 3;
  // Repeated pairs leave the arrays longer than the entries kept.
  if (kept < upper) {
    // Rf_lengthgets returns a new vector, which needs its own protection while the old one stays
    // on the stack. With pairs (0,1), (0,1) and (1,1), upper is 3 and kept is 2, so both arrays
    // shrink to 2 and five protections are released at the end.
    rows = Rf_protect(Rf_lengthgets(rows, R_xlen_t(kept)));
    values = Rf_protect(Rf_lengthgets(values, R_xlen_t(kept)));
    protections += 2;
  }
  // Unnamed: R reads its members by position.
  SEXP list = result_list({object_member(nullptr, start), object_member(nullptr, rows),
                           object_member(nullptr, values)});
  Rf_unprotect(protections);
  return list;
}
