// Host entry points of gapped data (gapped_data.h) and of a pair's values at
// scattered entries. Like every host frame, these hold no C++ object with a
// destructor: Rf_error leaves them by longjmp.
#include <climits>
#include <cmath>
#include <cstring>

#include "core/products.h"
#include "entries.h"
#include "gapped_data.h"
#include "host.h"

using namespace norvale_host;

namespace {

// Reads the gaps of an n x p X, their 1-based linear positions (integer or
// double, strictly increasing, at least one), into 0-based rows and
// columns (count of each).
void read_gap_positions(SEXP index, int n, int p, int *row, int *col) {
  const R_xlen_t count = XLENGTH(index);
  const double entries = double(n) * double(p);
  // The vectors' data once, outside the loop (each accessor call costs more
  // than the element's work).
  const int *as_int = TYPEOF(index) == INTSXP ? INTEGER(index) : nullptr;
  const double *as_double = as_int ? nullptr : REAL(index);
  double previous = 0.0;
  // Positions are whole numbers below 2^53, so row and column follow
  // exactly in 64-bit integers.
  long long at_row = 0, at_col = 0, last = 0;
  for (R_xlen_t g = 0; g < count; ++g) {
    const double at = as_int ? (as_int[g] == NA_INTEGER ? NAN : double(as_int[g])) : as_double[g];
    if (!(at >= 1.0 && at <= entries) || at != std::floor(at) || !(at > previous))
      Rf_error("'gap_index' must hold whole positions in X, from 1 to %.0f, "
               "strictly increasing (element %.0f is %g)",
               entries, double(g + 1), at);
    previous = at;
    // Increasing positions: step the row and column forward from the last.
    const long long zero_based = (long long)(at) - 1;
    at_row += zero_based - last;
    last = zero_based;
    if (at_row >= n) {
      at_col += at_row / n;
      at_row %= n;
    }
    col[g] = int(at_col);
    row[g] = int(at_row);
  }
}

// Gapped data (norvale_gapped_R) is an external pointer to its own copy of
// X, which only the solver reads and writes; what it holds is in the
// pointer's protected list.
const char *const kGappedTag = "norvale_gapped_data";
enum GappedPart { kGappedData = 0, kGappedRow, kGappedCol, kGappedScale, kGappedParts };



// The number of gaps in gap_index, checked against an n x p X before any
// work (its positions are read by read_gap_positions).
R_xlen_t gap_count(SEXP gap_index, int n, int p) {
  if (TYPEOF(gap_index) != INTSXP && TYPEOF(gap_index) != REALSXP)
    Rf_error("'gap_index' must be an integer or double vector");
  const R_xlen_t count = XLENGTH(gap_index);
  if (count == 0) Rf_error("'gap_index' must hold at least one position");
  if (double(count) > double(n) * double(p) || count > R_xlen_t(INT_MAX))
    Rf_error("'gap_index' has more elements (%.0f) than X has entries", double(count));
  return count;
}

// A new gapped-data handle for an n x p copy with `count` gaps: its parts
// are allocated here and filled by the caller (the copy, then the 0-based
// rows and columns of the gaps, then finish_gapped).
SEXP new_gapped(int n, int p, R_xlen_t count) {
  SEXP parts = Rf_protect(Rf_allocVector(VECSXP, kGappedParts));
  SET_VECTOR_ELT(parts, kGappedRow, Rf_allocVector(INTSXP, count));
  SET_VECTOR_ELT(parts, kGappedCol, Rf_allocVector(INTSXP, count));
  SEXP data = Rf_allocMatrix(REALSXP, n, p);
  SET_VECTOR_ELT(parts, kGappedData, data);
  SEXP handle = R_MakeExternalPtr(REAL(data), Rf_install(kGappedTag), parts);
  Rf_unprotect(1);
  return handle;
}

// The handle's copy, and the 0-based rows (kGappedRow) or columns
// (kGappedCol) of its gaps.
double *gapped_copy(SEXP handle) {
  return REAL(VECTOR_ELT(R_ExternalPtrProtected(handle), kGappedData));
}
int *gapped_positions(SEXP handle, GappedPart part) {
  return INTEGER(VECTOR_ELT(R_ExternalPtrProtected(handle), part));
}

// Records the copy's scale, once the copy is in place; an error when it
// holds a non-finite element.
void finish_gapped(SEXP handle, int n, int p) {
  const double scale =
      norvale::data_scale(gapped_copy(handle), std::size_t(n) * std::size_t(p));
  if (!std::isfinite(scale)) Rf_error("'X' must not contain NA, NaN or Inf");
  SET_VECTOR_ELT(R_ExternalPtrProtected(handle), kGappedScale, Rf_ScalarReal(scale));
}

// Reads a support: 1-based positions from 1 to `length`, strictly
// increasing, at least one. Returns how many.
int read_support(SEXP support, int length, const char *name) {
  if (TYPEOF(support) != INTSXP || XLENGTH(support) == 0 || XLENGTH(support) > length)
    Rf_error("'%s' must be an integer vector of 1 to %d positions", name, length);
  const int *at = INTEGER(support);
  const int count = int(XLENGTH(support));
  for (int k = 0; k < count; ++k)
    if (at[k] == NA_INTEGER || at[k] < 1 || at[k] > length || (k > 0 && at[k] <= at[k - 1]))
      Rf_error("'%s' must hold positions from 1 to %d, strictly increasing (element %d is %s)",
               name, length, k + 1, norvale_host::int_text(at[k]));
  return count;
}

// Each position's place in the support, 0-based, or -1 outside it.
int *support_places(SEXP support, int count, int length) {
  int *place = reinterpret_cast<int *>(R_alloc(length, sizeof(int)));
  for (int i = 0; i < length; ++i) place[i] = -1;
  const int *at = INTEGER(support);
  for (int k = 0; k < count; ++k) place[at[k] - 1] = k;
  return place;
}

}  // namespace

namespace norvale_host {

GappedData read_gapped(SEXP handle, SEXP fill, SEXP size) {
  SEXP parts = R_ExternalPtrProtected(handle);
  if (R_ExternalPtrTag(handle) != Rf_install(kGappedTag) || TYPEOF(parts) != VECSXP ||
      XLENGTH(parts) != kGappedParts)
    Rf_error("'X' must be a double matrix or gapped data from norvale_gapped_R");
  SEXP data = VECTOR_ELT(parts, kGappedData);
  SEXP dim = Rf_getAttrib(data, R_DimSymbol);
  SEXP rows = VECTOR_ELT(parts, kGappedRow), cols = VECTOR_ELT(parts, kGappedCol);
  SEXP scale = VECTOR_ELT(parts, kGappedScale);
  if (TYPEOF(data) != REALSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 ||
      TYPEOF(rows) != INTSXP || TYPEOF(cols) != INTSXP || XLENGTH(rows) != XLENGTH(cols) ||
      TYPEOF(scale) != REALSXP || XLENGTH(scale) != 1)
    Rf_error("'X' must be a double matrix or gapped data from norvale_gapped_R");
  if (R_ExternalPtrAddr(handle) != static_cast<void *>(REAL(data)))
    Rf_error("'X' is gapped data from another session; make it again");
  GappedData out;
  out.n = INTEGER(dim)[0];
  out.p = INTEGER(dim)[1];
  out.data = REAL(data);
  out.scale = REAL(scale)[0];
  const R_xlen_t count = XLENGTH(rows);
  if (TYPEOF(fill) != REALSXP || XLENGTH(fill) != count)
    Rf_error("'gap_fill' must be a double vector with one element per gap (%.0f)",
             double(count));
  const double data_size = read_double(size, "gap_size");
  if (!(data_size >= 0.0) || !std::isfinite(data_size))
    Rf_error("'gap_size' must be finite and non-negative");
  out.gaps.count = int(count);
  out.gaps.row = INTEGER(rows);
  out.gaps.col = INTEGER(cols);
  out.gaps.data = out.data;
  out.gaps.data_size = data_size;
  out.first_fill = REAL(fill);
  for (R_xlen_t g = 0; g < count; ++g)
    if (!std::isfinite(out.first_fill[g])) Rf_error("'gap_fill' must be finite");
  return out;
}

void write_first_fill(GappedData &gapped) {
  for (int g = 0; g < gapped.gaps.count; ++g)
    gapped.gaps.entry(gapped.n, g) = gapped.first_fill[g];
}

}  // namespace norvale_host

// Makes gapped data: a copy of X (a finite double n x p matrix) and the
// 1-based linear positions of its gaps (integer or double, strictly
// increasing, at least one), for the many fits of one residual around the
// same gaps (a path, a fold): each fit writes its fills into this copy
// instead of copying X. Returns an external pointer that norvale_solve_R
// takes as its X.
SEXP norvale_gapped_R(SEXP X, SEXP gap_index) {
  int n = 0, p = 0;
  read_data_matrix(X, &n, &p);
  const R_xlen_t count = gap_count(gap_index, n, p);
  SEXP handle = Rf_protect(new_gapped(n, p, count));
  read_gap_positions(gap_index, n, p, gapped_positions(handle, kGappedRow),
                     gapped_positions(handle, kGappedCol));
  std::memcpy(gapped_copy(handle), REAL(X),
              std::size_t(n) * std::size_t(p) * sizeof(double));
  finish_gapped(handle, n, p);
  Rf_unprotect(1);
  return handle;
}

// Gapped data of the block X[rows, cols] (supports as read_support takes
// them) around the gaps of X that fall inside it, in one pass: the relaxed
// refit of a fold's pair fits that block, and building it in R takes
// several copies of it. Returns list(data, row, col): the handle
// (NULL when no gap falls inside) and the 1-based rows and columns of the
// gaps inside, in the block.
SEXP norvale_gapped_block_R(SEXP X, SEXP gap_index, SEXP rows, SEXP cols) {
  int n = 0, p = 0;
  const double *x = read_data_matrix(X, &n, &p);
  const R_xlen_t count = gap_count(gap_index, n, p);
  const int nb = read_support(rows, n, "rows"), pb = read_support(cols, p, "cols");
  int *gap_row = reinterpret_cast<int *>(R_alloc(count, sizeof(int)));
  int *gap_col = reinterpret_cast<int *>(R_alloc(count, sizeof(int)));
  read_gap_positions(gap_index, n, p, gap_row, gap_col);
  const int *row_place = support_places(rows, nb, n);
  const int *col_place = support_places(cols, pb, p);
  R_xlen_t inside = 0;
  for (R_xlen_t g = 0; g < count; ++g)
    if (row_place[gap_row[g]] >= 0 && col_place[gap_col[g]] >= 0) ++inside;

  SEXP block_row = Rf_protect(Rf_allocVector(INTSXP, inside));
  SEXP block_col = Rf_protect(Rf_allocVector(INTSXP, inside));
  int *out_row = INTEGER(block_row), *out_col = INTEGER(block_col);
  // In column order, as the gaps of X are, so the block's stay increasing.
  R_xlen_t at = 0;
  for (R_xlen_t g = 0; g < count; ++g) {
    const int i = row_place[gap_row[g]], j = col_place[gap_col[g]];
    if (i < 0 || j < 0) continue;
    out_row[at] = i + 1;
    out_col[at] = j + 1;
    ++at;
  }
  SEXP handle = R_NilValue;
  if (inside > 0) {
    handle = Rf_protect(new_gapped(nb, pb, inside));
    int *handle_row = gapped_positions(handle, kGappedRow);
    int *handle_col = gapped_positions(handle, kGappedCol);
    for (R_xlen_t g = 0; g < inside; ++g) {
      handle_row[g] = out_row[g] - 1;
      handle_col[g] = out_col[g] - 1;
    }
    double *block = gapped_copy(handle);
    const int *row_at = INTEGER(rows), *col_at = INTEGER(cols);
    for (int j = 0; j < pb; ++j) {
      const double *column = x + std::size_t(n) * (col_at[j] - 1);
      double *target = block + std::size_t(nb) * j;
      for (int i = 0; i < nb; ++i) target[i] = column[row_at[i] - 1];
    }
    finish_gapped(handle, nb, pb);
  }
  SEXP out = result_list({object_member("data", handle),
                          object_member("row", block_row),
                          object_member("col", block_col)});
  Rf_unprotect(inside > 0 ? 3 : 2);
  return out;
}

// The values s u_i v_j of a pair at scattered entries, given by their
// 1-based rows and columns: a fit's fill at its gaps and its prediction of
// held-out entries, several hundred thousand per call in cross-validation,
// where indexing in R is much slower.
SEXP norvale_pair_values_R(SEXP scale, SEXP u, SEXP v, SEXP row, SEXP col) {
  const double s = read_double(scale, "scale");
  if (!std::isfinite(s)) Rf_error("'scale' must be finite");
  if (TYPEOF(u) != REALSXP) Rf_error("'u' must be a double vector");
  if (TYPEOF(v) != REALSXP) Rf_error("'v' must be a double vector");
  if (TYPEOF(row) != INTSXP || TYPEOF(col) != INTSXP || XLENGTH(row) != XLENGTH(col))
    Rf_error("'row' and 'col' must be integer vectors of one length");
  const R_xlen_t count = XLENGTH(row), n = XLENGTH(u), p = XLENGTH(v);
  const int *at_row = INTEGER(row), *at_col = INTEGER(col);
  for (R_xlen_t g = 0; g < count; ++g) {
    if (at_row[g] == NA_INTEGER || at_row[g] < 1 || at_row[g] > n)
      Rf_error("'row' must hold positions from 1 to %.0f (element %.0f is %s)", double(n),
               double(g + 1), norvale_host::int_text(at_row[g]));
    if (at_col[g] == NA_INTEGER || at_col[g] < 1 || at_col[g] > p)
      Rf_error("'col' must hold positions from 1 to %.0f (element %.0f is %s)", double(p),
               double(g + 1), norvale_host::int_text(at_col[g]));
  }
  SEXP out = Rf_allocVector(REALSXP, count);
  double *value = REAL(out);
  const double *uu = REAL(u), *vv = REAL(v);
  for (R_xlen_t g = 0; g < count; ++g) value[g] = s * uu[at_row[g] - 1] * vv[at_col[g] - 1];
  return out;
}
