// The host layer: argument checks, result allocation and the thin entry
// points that R calls. No C++ object with a destructor lives in these
// frames, because Rf_error leaves them by longjmp.
#include <cfloat>
#include <cstdint>
#include <cstring>

#include <R_ext/Utils.h>

#include "host.h"
#include "norvale.h"

namespace norvale_host {

// ---- argument checks -------------------------------------------------------

// Element 0 of an integer (or, where allowed, logical) vector, never NA.
int read_int(SEXP x, const char *name, bool logical_ok) {
  const bool is_int = TYPEOF(x) == INTSXP;
  const bool is_lgl = logical_ok && TYPEOF(x) == LGLSXP;
  if ((!is_int && !is_lgl) || XLENGTH(x) < 1)
    Rf_error("'%s' must be an integer%s vector of length at least 1", name,
             logical_ok ? " or logical" : "");
  const int value = is_int ? INTEGER(x)[0] : LOGICAL(x)[0];
  if (value == NA_INTEGER) Rf_error("'%s' must not be NA", name);
  return value;
}

// Element 0 of a double vector; NaN is a legal value.
double read_double(SEXP x, const char *name) {
  if (TYPEOF(x) != REALSXP || XLENGTH(x) < 1)
    Rf_error("'%s' must be a double vector of length at least 1", name);
  return REAL(x)[0];
}

void require_double_vector(SEXP x, const char *name, R_xlen_t min_length) {
  if (TYPEOF(x) != REALSXP)
    Rf_error("'%s' must be a double vector", name);
  if (XLENGTH(x) < min_length)
    Rf_error("'%s' must have at least %.0f elements, not %.0f", name,
             double(min_length), double(XLENGTH(x)));
}

int read_extent(SEXP x, const char *name) {
  const int extent = read_int(x, name, false);
  if (extent < 1) Rf_error("'%s' must be at least 1, not %d", name, extent);
  return extent;
}

// A compressed-column pattern of `order` columns over `values`: starts
// from 0, never decreasing, within the row and value vectors, and row
// indices in [0, order).
void require_pattern(SEXP start, SEXP rows, SEXP values, int order,
                     const char *start_name, const char *rows_name,
                     const char *values_name) {
  if (TYPEOF(start) != INTSXP || XLENGTH(start) != R_xlen_t(order) + 1)
    Rf_error("'%s' must be an integer vector of %d column starts", start_name,
             order + 1);
  if (TYPEOF(rows) != INTSXP)
    Rf_error("'%s' must be an integer vector", rows_name);
  if (TYPEOF(values) != REALSXP)
    Rf_error("'%s' must be a double vector", values_name);
  const int *s = INTEGER(start);
  if (s[0] != 0) Rf_error("'%s' must start at 0, not %d", start_name, s[0]);
  for (int j = 0; j < order; ++j)
    if (s[j + 1] < s[j])
      Rf_error("'%s' must never decrease (element %d is %d, element %d is %d)",
               start_name, j + 1, s[j], j + 2, s[j + 1]);
  const int stored = s[order];
  if (stored > XLENGTH(rows))
    Rf_error("'%s' holds %.0f row indices but '%s' ends at %d", rows_name,
             double(XLENGTH(rows)), start_name, stored);
  if (stored > XLENGTH(values))
    Rf_error("'%s' holds %.0f values but '%s' ends at %d", values_name,
             double(XLENGTH(values)), start_name, stored);
  const int *ir = INTEGER(rows);
  for (int t = 0; t < stored; ++t)
    if (ir[t] < 0 || ir[t] >= order)
      Rf_error("'%s' must lie in [0, %d): element %d is %d", rows_name, order,
               t + 1, ir[t]);
}

}  // namespace norvale_host

using namespace norvale_host;

namespace {

// ---- triplet lists ----------------------------------------------------------

struct TripletList {
  SEXP list;
  SEXP members[3];
  norvale::TripletArrays arrays;
};

// Allocates the list and its three members at their final length; leaves
// four protections for finish_triplets to release.
TripletList start_triplets(std::int64_t length, bool as_matrix) {
  TripletList t;
  t.list = Rf_protect(Rf_allocVector(VECSXP, 3));
  double *data[3];
  for (int e = 0; e < 3; ++e) {
    t.members[e] = Rf_protect(as_matrix
                                  ? Rf_allocMatrix(REALSXP, int(length), 1)
                                  : Rf_allocVector(REALSXP, R_xlen_t(length)));
    data[e] = REAL(t.members[e]);
  }
  t.arrays = {data[0], data[1], data[2]};
  return t;
}

SEXP finish_triplets(const TripletList &t) {
  for (int e = 0; e < 3; ++e) SET_VECTOR_ELT(t.list, e, t.members[e]);
  Rf_unprotect(4);
  return t.list;
}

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

void require_unused_integer(SEXP x, const char *name) {
  if (TYPEOF(x) != INTSXP) Rf_error("'%s' must be an integer vector", name);
}

}  // namespace

// ---- grid operators ---------------------------------------------------------

SEXP onedlap_R(SEXP nx) { return grid_operator(1, read_extent(nx, "nx"), 1, 1); }

SEXP twodlap_R(SEXP nx, SEXP ny) {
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
  // n * n must be countable in a host integer.
  if (points > 46340)
    Rf_error("'n' must be at most 46340 for a dense distance matrix, not %d",
             points);
  require_double_vector(dist, "dist", R_xlen_t(points) * points);
  const int cut = read_int(cutoff, "cutoff", false);
  require_unused_integer(unused, "unused");
  const double *d = REAL(dist);
  const std::int64_t length = norvale::dense_distance_count(d, points, cut);
  TripletList t = start_triplets(length, false);
  norvale::fill_dense_distance(d, points, cut, t.arrays);
  return finish_triplets(t);
}

SEXP kern_sparse_R(SEXP values, SEXP rows, SEXP start, SEXP cutoff,
                   SEXP unused, SEXP n) {
  const int points = read_point_count(n);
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

// ---- factorisation ----------------------------------------------------------

namespace norvale_host {

// Largest order of a dense operator whose order^2 entries the BLAS can count.
const int kMaxDenseOrder = 46340;

// One operator of the entry, dense or compressed-column as its flag says.
norvale::Operator read_operator(SEXP values, SEXP start, SEXP rows,
                                bool compressed, int order, const char *name,
                                const char *start_name,
                                const char *rows_name) {
  if (compressed) {
    require_pattern(start, rows, values, order, start_name, rows_name, name);
    return {REAL(values), INTEGER(start), INTEGER(rows), order};
  }
  if (order > kMaxDenseOrder)
    Rf_error("'%s' of order %d is too large to pass dense; pass it in "
             "compressed-column form",
             name, order);
  require_double_vector(values, name, R_xlen_t(order) * order);
  return {REAL(values), nullptr, nullptr, order};
}

void require_factor(SEXP x, const char *name, int length) {
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != length)
    Rf_error("'%s' must be a double vector of length %d", name, length);
}

double *transient_doubles(std::size_t count) {
  return reinterpret_cast<double *>(R_alloc(count ? count : 1, sizeof(double)));
}

// R_CheckUserInterrupt leaves by longjmp; inside R_ToplevelExec the jump
// ends at this boundary and never crosses the driver's frames.
static void check_interrupt(void *) { R_CheckUserInterrupt(); }
bool interrupt_pending() {
  return R_ToplevelExec(check_interrupt, nullptr) == FALSE;
}

}  // namespace norvale_host

namespace {

// The factorisation entry. The R layer's variant also reports the
// iterations, the final change and trace(X'Q X R), and can be interrupted
// between iterations.
SEXP factorise(SEXP X, SEXP Q, SEXP R, SEXP jcQ, SEXP irQ, SEXP jcR, SEXP irR,
               SEXP sparse_r, SEXP sparse_q, SEXP lambda_u, SEXP lambda_v,
               SEXP nonneg_u, SEXP nonneg_v, SEXP threshold, SEXP max_it,
               SEXP u_init, SEXP v_init, bool for_r_layer) {
  // Every check comes before the solver state is touched.
  SEXP dim = Rf_getAttrib(X, R_DimSymbol);
  if (TYPEOF(X) != REALSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2)
    Rf_error("'X' must be a double matrix");
  const int n = INTEGER(dim)[0], p = INTEGER(dim)[1];
  if (n < 1 || p < 1)
    Rf_error("'X' must have at least one row and one column, not %d x %d", n,
             p);
  const bool q_compressed = read_int(sparse_q, "sparse_q", true) != 0;
  const bool r_compressed = read_int(sparse_r, "sparse_r", true) != 0;
  const norvale::Operator Qop =
      read_operator(Q, jcQ, irQ, q_compressed, n, "Q", "jcQ", "irQ");
  const norvale::Operator Rop =
      read_operator(R, jcR, irR, r_compressed, p, "R", "jcR", "irR");
  const double lu = read_double(lambda_u, "lambda_u");
  const double lv = read_double(lambda_v, "lambda_v");
  const int nu = read_int(nonneg_u, "nonneg_u", true);
  const int nv = read_int(nonneg_v, "nonneg_v", true);
  const double tol = read_double(threshold, "threshold");
  const int limit = read_int(max_it, "max_it", true);
  require_factor(u_init, "u_init", n);
  require_factor(v_init, "v_init", p);
  // gpmfSparse gives NaN and negative penalties, any tolerance and any
  // limit a defined meaning; the R layer's entry takes only what a fit
  // means: finite non-negative penalties, a positive tolerance, a limit >= 1.
  if (for_r_layer) {
    if (!(lu >= 0 && lu <= DBL_MAX)) Rf_error("'lambda_u' must be finite and non-negative");
    if (!(lv >= 0 && lv <= DBL_MAX)) Rf_error("'lambda_v' must be finite and non-negative");
    if (!(tol > 0)) Rf_error("'threshold' must be positive");
    if (limit < 1) Rf_error("'max_it' must be at least 1, not %d", limit);
  }

  norvale_state::threshold = tol;
  norvale_state::max_it = limit;
  if (q_compressed) {
    norvale_state::jcQ = Qop.jc;
    norvale_state::irQ = Qop.ir;
  }
  if (r_compressed) {
    norvale_state::jcR = Rop.jc;
    norvale_state::irR = Rop.ir;
  }
  norvale_state::k = 1;

  SEXP list = Rf_protect(Rf_allocVector(VECSXP, for_r_layer ? 6 : 3));
  SEXP u = Rf_protect(Rf_allocMatrix(REALSXP, n, norvale_state::k));
  SEXP v = Rf_protect(Rf_allocMatrix(REALSXP, p, norvale_state::k));
  SEXP d = Rf_protect(Rf_allocVector(REALSXP, norvale_state::k));

  // The driver works on the result matrices, so the caller's starting
  // factors are never written.
  std::memcpy(REAL(u), REAL(u_init), std::size_t(n) * sizeof(double));
  std::memcpy(REAL(v), REAL(v_init), std::size_t(p) * sizeof(double));
  const std::size_t np = std::size_t(n) * std::size_t(p);
  norvale::FactorWork work{REAL(u),
                           REAL(v),
                           transient_doubles(np),
                           transient_doubles(np),
                           transient_doubles(n),
                           transient_doubles(p),
                           transient_doubles(n),
                           transient_doubles(p),
                           transient_doubles(n),
                           transient_doubles(p),
                           transient_doubles(n),
                           transient_doubles(p)};
  norvale_state::i = n > p ? n : p;
  const norvale::FactorProblem problem{REAL(X), REAL(X), Qop, Rop, n,
                                       p,       lu,      lv,  nu,  nv,
                                       tol,     limit};
  norvale::DriverStats stats;
  REAL(d)[0] = norvale::run_factorisation(
      problem, work, true, &stats, for_r_layer ? interrupt_pending : nullptr);
  if (stats.interrupted) Rf_error("the fit was interrupted; no result");

  SET_VECTOR_ELT(list, 0, u);
  SET_VECTOR_ELT(list, 1, v);
  SET_VECTOR_ELT(list, 2, d);
  if (for_r_layer) {
    SET_VECTOR_ELT(list, 3, Rf_ScalarInteger(stats.iterations));
    SET_VECTOR_ELT(list, 4, Rf_ScalarReal(stats.change));
    // trace(X'Q X R) from the two products the driver formed (NA when no
    // iteration ran and X'Q was never needed), for the variance explained.
    SET_VECTOR_ELT(list, 5,
                   Rf_ScalarReal(stats.iterations > 0
                                     ? norvale::product_trace(work.xtq, work.xr, n, p)
                                     : NA_REAL));
  }
  Rf_unprotect(4);
  return list;
}

}  // namespace

SEXP gpmfSparse(SEXP X, SEXP Q, SEXP R, SEXP jcQ, SEXP irQ, SEXP jcR,
                SEXP irR, SEXP sparse_r, SEXP sparse_q, SEXP lambda_u,
                SEXP lambda_v, SEXP nonneg_u, SEXP nonneg_v, SEXP threshold,
                SEXP max_it, SEXP u_init, SEXP v_init) {
  return factorise(X, Q, R, jcQ, irQ, jcR, irR, sparse_r, sparse_q, lambda_u,
                   lambda_v, nonneg_u, nonneg_v, threshold, max_it, u_init,
                   v_init, false);
}

SEXP norvale_fit_R(SEXP X, SEXP Q, SEXP R, SEXP jcQ, SEXP irQ, SEXP jcR,
                   SEXP irR, SEXP sparse_r, SEXP sparse_q, SEXP lambda_u,
                   SEXP lambda_v, SEXP nonneg_u, SEXP nonneg_v,
                   SEXP threshold, SEXP max_it, SEXP u_init, SEXP v_init) {
  return factorise(X, Q, R, jcQ, irQ, jcR, irR, sparse_r, sparse_q, lambda_u,
                   lambda_v, nonneg_u, nonneg_v, threshold, max_it, u_init,
                   v_init, true);
}
