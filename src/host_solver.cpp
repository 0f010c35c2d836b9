// Host entry points of the R layer's solver. Like every host frame, these
// hold no C++ object with a destructor: Rf_error leaves them by longjmp.
#include "host_solver.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "host.h"
#include "solver.h"

using namespace norvale_host;

namespace {

// Why an operator cannot serve as a norm, or nullptr when it can. One
// text for the fit's error and for the facts R reads.
const char *operator_fault(const norvale::OperatorFacts &facts) {
  if (!facts.symmetric) return "is not symmetric";
  if (facts.min_diagonal < 0.0) return "has a negative diagonal element";
  if (norvale::proves_indefinite(facts)) return "has a negative eigenvalue";
  return nullptr;
}

// Raises an R error naming the operator when it cannot define a norm.
void require_norm(const norvale::OperatorFacts &facts, const char *name) {
  const char *fault = operator_fault(facts);
  if (!fault) return;
  if (facts.min_diagonal < 0.0 && facts.symmetric)
    Rf_error("'%s' %s (%g at position %d), so it cannot define a norm", name,
             fault, facts.min_diagonal, facts.min_diagonal_index + 1);
  if (facts.symmetric)
    Rf_error("'%s' %s (a Lanczos estimate gives %g), so it cannot define a "
             "norm",
             name, fault, facts.smallest_ritz);
  Rf_error("'%s' %s, so it cannot define a norm", name, fault);
}

norvale::OperatorFacts facts_of(const norvale::Operator &M) {
  return norvale::operator_facts(
      M, transient_doubles(norvale::operator_facts_workspace(M.order)));
}

// ---- the facts' token -------------------------------------------------------
//
// The facts take some 80 products with the operator, and a fit asks for
// them twice (the R layer's checks, then the solver), a path once per
// penalty. The R layer keeps them with the operator as a token: the facts
// and a fingerprint of the arrays they came from. The solver takes the
// token's facts only for the very arrays it was made from, and otherwise
// computes its own; facts steer only the arithmetic, never an array's size.

// A 64-bit fingerprint of the operator's arrays, a word at a time.
std::uint64_t operator_fingerprint(const norvale::Operator &M) {
  std::uint64_t h = 0x9e3779b97f4a7c15ull ^ std::uint64_t(M.order);
  auto mix = [&h](std::uint64_t word) {
    h ^= word + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdull;
  };
  const std::size_t len = M.order;
  const std::size_t count = M.jc ? std::size_t(M.jc[len]) : len * len;
  mix(M.jc ? 1 : 0);
  for (std::size_t t = 0; t < count; ++t) {
    std::uint64_t bits;
    std::memcpy(&bits, M.values + t, sizeof bits);
    mix(bits);
  }
  if (M.jc) {
    for (std::size_t j = 0; j <= len; ++j) mix(std::uint32_t(M.jc[j]));
    for (std::size_t t = 0; t < count; ++t) mix(std::uint32_t(M.ir[t]));
  }
  return h ^ (h >> 33);
}

const int kTokenLength = 11;

SEXP facts_token(const norvale::Operator &M, const norvale::OperatorFacts &f) {
  const std::uint64_t print = operator_fingerprint(M);
  SEXP token = Rf_allocVector(REALSXP, kTokenLength);
  double *t = REAL(token);
  t[0] = double(print >> 32);
  t[1] = double(print & 0xffffffffull);
  t[2] = f.diagonal;
  t[3] = f.symmetric;
  t[4] = f.min_diagonal;
  t[5] = f.min_diagonal_index;
  t[6] = f.largest_ritz;
  t[7] = f.smallest_ritz;
  t[8] = f.scaled_largest_ritz;
  t[9] = f.step_constant;
  t[10] = f.constant_null;
  return token;
}

// The facts of M: the token's when it was made from M's arrays and holds
// facts the solver could have computed, else computed now.
norvale::OperatorFacts facts_for(const norvale::Operator &M, SEXP token) {
  if (TYPEOF(token) != REALSXP || XLENGTH(token) != kTokenLength) return facts_of(M);
  const double *t = REAL(token);
  const std::uint64_t print = operator_fingerprint(M);
  auto flag = [](double x) { return x == 0.0 || x == 1.0; };
  if (t[0] != double(print >> 32) || t[1] != double(print & 0xffffffffull) ||
      !flag(t[2]) || !flag(t[3]) || !flag(t[10]) || !(t[5] >= 0.0 && t[5] < M.order) ||
      t[5] != std::floor(t[5]) || !(t[9] > 0.0 && t[9] < INFINITY))
    return facts_of(M);
  norvale::OperatorFacts f;
  f.diagonal = t[2] == 1.0;
  f.symmetric = t[3] == 1.0;
  f.min_diagonal = t[4];
  f.min_diagonal_index = int(t[5]);
  f.largest_ritz = t[6];
  f.smallest_ritz = t[7];
  f.scaled_largest_ritz = t[8];
  f.step_constant = t[9];
  f.constant_null = t[10] == 1.0;
  return f;
}

void require_finite_factor(SEXP x, const char *name, int length) {
  require_factor(x, name, length);
  const double *f = REAL(x);
  for (int j = 0; j < length; ++j)
    if (!std::isfinite(f[j])) Rf_error("'%s' must be finite", name);
}

SEXP scalar_names(const char *const *names, int count) {
  SEXP out = Rf_protect(Rf_allocVector(STRSXP, count));
  for (int e = 0; e < count; ++e) SET_STRING_ELT(out, e, Rf_mkChar(names[e]));
  Rf_unprotect(1);
  return out;
}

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

struct GappedData {
  int n = 0, p = 0;
  double *data = nullptr;
  double scale = 1.0;
  norvale::Gaps gaps;
  const double *first_fill = nullptr;
};

// Reads gapped data given as X, with the first fill (finite, one per gap)
// for its gaps and `size` (finite, at least 0), the data size that the
// fill's change is relative to.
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

// Writes the first fill into the copy at the gaps, once every argument has
// been checked; earlier fits' fills there are overwritten.
void write_first_fill(GappedData &gapped) {
  for (int g = 0; g < gapped.gaps.count; ++g)
    gapped.gaps.entry(gapped.n, g) = gapped.first_fill[g];
}

// The solver's scale of the n x p double matrix X (data_scale), or an R
// error when X holds a non-finite element.
double finite_data_scale(SEXP X, int n, int p) {
  const double scale = norvale::data_scale(REAL(X), std::size_t(n) * std::size_t(p));
  if (!std::isfinite(scale)) Rf_error("'X' must not contain NA, NaN or Inf");
  return scale;
}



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
// refit of a fold's pair fits that block, and copying it in R, mapping the
// gaps there and copying it again took a third of the refit's time on the
// cross-validation benchmark. Returns list(data, row, col): the handle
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

  SEXP out = Rf_protect(Rf_allocVector(VECSXP, 3));
  SEXP names = Rf_allocVector(STRSXP, 3);
  Rf_setAttrib(out, R_NamesSymbol, names);
  const char *const labels[] = {"data", "row", "col"};
  for (int e = 0; e < 3; ++e) SET_STRING_ELT(names, e, Rf_mkChar(labels[e]));
  SEXP block_row = Rf_allocVector(INTSXP, inside);
  SET_VECTOR_ELT(out, 1, block_row);
  SEXP block_col = Rf_allocVector(INTSXP, inside);
  SET_VECTOR_ELT(out, 2, block_col);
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
  if (inside > 0) {
    SEXP handle = new_gapped(nb, pb, inside);
    SET_VECTOR_ELT(out, 0, handle);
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
  Rf_unprotect(1);
  return out;
}

// The values s u_i v_j of a pair at scattered entries, given by their
// 1-based rows and columns: a fit's fill at its gaps and its prediction of
// held-out entries, several hundred thousand per call in cross-validation,
// where indexing in R took six times as long.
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

// Reads X (a finite double n x p matrix, or gapped data from
// norvale_gapped_R with gap_fill and gap_size as read_gapped takes them;
// empty otherwise), Q and R (dense when their flag is 0, compressed-column
// with 0-based rows otherwise), the penalties, the sign constraints,
// tol > 0, max_iter >= 1, finite starting factors and whether to
// accelerate the outer steps, which summaries to compute (0: none, 1: the
// optimality residuals, 2: those and the trace), and the facts' tokens of
// Q and R from norvale_operator_R (anything else, NULL say, has the facts
// computed here); checks that Q and R can be norms. Allocates the result and O(n + p) transient workspace.
// Returns list(u, v, d, iterations, change, inner_passes, residual_u,
// residual_v, total_scaled, scale, interrupted, refills, fill_change):
// trace(X'QXR) is scale^2 * total_scaled (the residuals and the trace are
// NaN when not computed). An interrupt returns at once with
// interrupted = TRUE and the other members unset.
SEXP norvale_solve_R(SEXP X, SEXP Q, SEXP jcQ, SEXP irQ, SEXP sparse_q,
                     SEXP R, SEXP jcR, SEXP irR, SEXP sparse_r,
                     SEXP lambda_u, SEXP lambda_v, SEXP nonneg_u,
                     SEXP nonneg_v, SEXP tol, SEXP max_iter, SEXP u_init,
                     SEXP v_init, SEXP accelerate, SEXP summaries,
                     SEXP gap_fill, SEXP gap_size, SEXP q_token, SEXP r_token) {
  int n = 0, p = 0;
  const bool has_gaps = TYPEOF(X) == EXTPTRSXP;
  GappedData gapped;
  if (has_gaps) {
    gapped = read_gapped(X, gap_fill, gap_size);
    n = gapped.n;
    p = gapped.p;
  } else {
    read_data_matrix(X, &n, &p);
    if (!Rf_isNull(gap_fill) && Rf_xlength(gap_fill) != 0)
      Rf_error("'gap_fill' must be empty when 'X' has no gaps");
  }
  const norvale::Operator Qop = read_q(Q, jcQ, irQ, sparse_q, n);
  const norvale::Operator Rop = read_r(R, jcR, irR, sparse_r, p);
  const double lu = read_penalty(lambda_u, "lambda_u");
  const double lv = read_penalty(lambda_v, "lambda_v");
  const bool nu = read_int(nonneg_u, "nonneg_u", true) != 0;
  const bool nv = read_int(nonneg_v, "nonneg_v", true) != 0;
  const double tolerance = read_double(tol, "tol");
  if (!(tolerance > 0.0)) Rf_error("'tol' must be positive");
  const int limit = read_int(max_iter, "max_iter", true);
  if (limit < 1) Rf_error("'max_iter' must be at least 1, not %d", limit);
  require_finite_factor(u_init, "u_init", n);
  require_finite_factor(v_init, "v_init", p);
  const bool anderson = read_int(accelerate, "accelerate", true) != 0;
  const int summary_level = read_int(summaries, "summaries", true);
  if (summary_level < 0 || summary_level > 2)
    Rf_error("'summaries' must be 0 (none), 1 (the optimality residuals) or 2 "
             "(the residuals and the trace), not %d", summary_level);
  const double scale = has_gaps ? gapped.scale : finite_data_scale(X, n, p);
  const norvale::OperatorFacts q_facts = facts_for(Qop, q_token);
  require_norm(q_facts, "Q");
  const norvale::OperatorFacts r_facts = facts_for(Rop, r_token);
  require_norm(r_facts, "R");

  SEXP u = Rf_protect(Rf_allocVector(REALSXP, n));
  SEXP v = Rf_protect(Rf_allocVector(REALSXP, p));
  std::memcpy(REAL(u), REAL(u_init), std::size_t(n) * sizeof(double));
  std::memcpy(REAL(v), REAL(v_init), std::size_t(p) * sizeof(double));
  if (has_gaps) write_first_fill(gapped);
  const double *data = has_gaps ? gapped.data : REAL(X);
  const norvale::PairProblem problem{data, n,     p,  Qop, Rop, q_facts,
                                     r_facts, scale, lu, lv,  nu,  nv,
                                     tolerance, limit, anderson, summary_level >= 1,
                                     summary_level == 2, gapped.gaps};
  const norvale::PairResult res = norvale::solve_pair(
      problem, REAL(u), REAL(v),
      transient_doubles(norvale::pair_workspace(problem)), interrupt_pending);
  if (res.status == norvale::kPairNoLengthU)
    Rf_error("'Q' gives the fitted left factor no length (u'Qu <= 0 at a "
             "nonzero u): 'Q' must be positive definite on the factors");
  if (res.status == norvale::kPairNoLengthV)
    Rf_error("'R' gives the fitted right factor no length (v'Rv <= 0 at a "
             "nonzero v): 'R' must be positive definite on the factors");
  if (res.status == norvale::kPairOverflow)
    Rf_error("the products of the fit overflow a double at these operators' "
             "scales; divide Q or R by a constant");

  static const char *const names[] = {
      "u",          "v",          "d",            "iterations",
      "change",     "inner_passes", "residual_u", "residual_v",
      "total_scaled", "scale",    "interrupted", "refills",
      "fill_change"};
  SEXP list = Rf_protect(Rf_allocVector(VECSXP, 13));
  Rf_setAttrib(list, R_NamesSymbol, Rf_protect(scalar_names(names, 13)));
  SET_VECTOR_ELT(list, 0, u);
  SET_VECTOR_ELT(list, 1, v);
  SET_VECTOR_ELT(list, 2, Rf_ScalarReal(res.d));
  SET_VECTOR_ELT(list, 3, Rf_ScalarInteger(res.iterations));
  SET_VECTOR_ELT(list, 4, Rf_ScalarReal(res.change));
  SET_VECTOR_ELT(list, 5, Rf_ScalarReal(double(res.inner_passes)));
  SET_VECTOR_ELT(list, 6, Rf_ScalarReal(res.residual_u));
  SET_VECTOR_ELT(list, 7, Rf_ScalarReal(res.residual_v));
  SET_VECTOR_ELT(list, 8, Rf_ScalarReal(res.total_scaled));
  SET_VECTOR_ELT(list, 9, Rf_ScalarReal(res.scale));
  SET_VECTOR_ELT(list, 10,
                 Rf_ScalarLogical(res.status == norvale::kPairInterrupted));
  SET_VECTOR_ELT(list, 11, Rf_ScalarInteger(res.refills));
  SET_VECTOR_ELT(list, 12, Rf_ScalarReal(res.fill_change));
  Rf_unprotect(4);
  return list;
}

// Reads X (a finite double n x p matrix) and Q and R as norvale_solve_R
// does. Returns list(total_scaled, scale, interrupted): trace(X'QXR) is
// scale^2 * total_scaled, by the rule a fit reports it with; an interrupt
// returns at once with interrupted = TRUE.
SEXP norvale_trace_R(SEXP X, SEXP Q, SEXP jcQ, SEXP irQ, SEXP sparse_q,
                     SEXP R, SEXP jcR, SEXP irR, SEXP sparse_r) {
  int n = 0, p = 0;
  read_data_matrix(X, &n, &p);
  const norvale::Operator Qop = read_q(Q, jcQ, irQ, sparse_q, n);
  const norvale::Operator Rop = read_r(R, jcR, irR, sparse_r, p);
  const double scale = finite_data_scale(X, n, p);
  bool stopped = false;
  const double total = norvale::data_trace_scaled(
      REAL(X), n, p, Qop, Rop, scale, transient_doubles(norvale::trace_workspace(n)),
      interrupt_pending, &stopped);
  static const char *const names[] = {"total_scaled", "scale", "interrupted"};
  SEXP list = Rf_protect(Rf_allocVector(VECSXP, 3));
  Rf_setAttrib(list, R_NamesSymbol, Rf_protect(scalar_names(names, 3)));
  SET_VECTOR_ELT(list, 0, Rf_ScalarReal(total));
  SET_VECTOR_ELT(list, 1, Rf_ScalarReal(scale));
  SET_VECTOR_ELT(list, 2, Rf_ScalarLogical(stopped));
  Rf_unprotect(2);
  return list;
}

// Reads one operator of the given order (dense when flag is 0). Returns
// list(diagonal, symmetric, min_diagonal, largest_eigenvalue,
// smallest_ritz, step, fault, token): fault is why it cannot define a
// norm, or NA; token is the facts' token for norvale_solve_R.
SEXP norvale_operator_R(SEXP values, SEXP start, SEXP rows, SEXP flag,
                        SEXP order) {
  const int len = read_int(order, "order", false);
  if (len < 1) Rf_error("'order' must be at least 1, not %d", len);
  const norvale::Operator M = read_operator(
      values, start, rows, read_int(flag, "flag", true) != 0, len, "values",
      "start", "rows");
  require_finite_operator(M, "values");
  const norvale::OperatorFacts facts = facts_of(M);
  const char *fault = operator_fault(facts);

  static const char *const names[] = {
      "diagonal",      "symmetric", "min_diagonal", "largest_eigenvalue",
      "smallest_ritz", "step",      "fault",        "token"};
  SEXP list = Rf_protect(Rf_allocVector(VECSXP, 8));
  Rf_setAttrib(list, R_NamesSymbol, Rf_protect(scalar_names(names, 8)));
  SET_VECTOR_ELT(list, 0, Rf_ScalarLogical(facts.diagonal));
  SET_VECTOR_ELT(list, 1, Rf_ScalarLogical(facts.symmetric));
  SET_VECTOR_ELT(list, 2, Rf_ScalarReal(facts.min_diagonal));
  SET_VECTOR_ELT(list, 3, Rf_ScalarReal(facts.largest_ritz));
  SET_VECTOR_ELT(list, 4, Rf_ScalarReal(facts.smallest_ritz));
  SET_VECTOR_ELT(list, 5, Rf_ScalarReal(facts.step_constant));
  SET_VECTOR_ELT(list, 6, fault ? Rf_mkString(fault) : Rf_ScalarString(NA_STRING));
  SET_VECTOR_ELT(list, 7, facts_token(M, facts));
  Rf_unprotect(2);
  return list;
}
