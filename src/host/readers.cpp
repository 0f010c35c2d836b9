// Argument readers, transient memory and interrupt polling shared by every
// host entry point (host.h). No C++ object with a destructor lives in these
// frames, because Rf_error leaves them by longjmp.
#include <R_ext/Utils.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>

#include "host.h"

// R's own handling of a user interrupt: it signals the "interrupt"
// condition to the handlers in force and, when none takes over, returns to
// the top level. R_CheckUserInterrupt calls it when an interrupt is pending.
extern "C" void Rf_onintr(void);

namespace norvale_host {

const char *int_text(int x) {
  static char text[16];
  if (x == NA_INTEGER) return "NA";
  std::snprintf(text, sizeof text, "%d", x);
  return text;
}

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

// Starts from 0, never decreasing, within the row and value vectors, and
// row indices in [0, order): every kernel may then index without checks.
void require_pattern(SEXP start, SEXP rows, SEXP values, int order,
                     const char *start_name, const char *rows_name,
                     const char *values_name) {
  if (TYPEOF(start) != INTSXP || XLENGTH(start) != R_xlen_t(order) + 1)
    Rf_error("'%s' must be an integer vector of %.0f column starts", start_name,
             double(order) + 1.0);
  if (TYPEOF(rows) != INTSXP)
    Rf_error("'%s' must be an integer vector", rows_name);
  if (TYPEOF(values) != REALSXP)
    Rf_error("'%s' must be a double vector", values_name);
  const int *s = INTEGER(start);
  if (s[0] != 0) Rf_error("'%s' must start at 0, not %s", start_name, int_text(s[0]));
  for (int j = 0; j < order; ++j)
    if (s[j + 1] < s[j])
      // s[j] has passed: only s[j + 1] can be NA (the smallest integer).
      Rf_error("'%s' must never decrease (element %.0f is %d, element %.0f is %s)",
               start_name, double(j) + 1.0, s[j], double(j) + 2.0, int_text(s[j + 1]));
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
      Rf_error("'%s' must lie in [0, %d): element %.0f is %s", rows_name, order,
               double(t) + 1.0, int_text(ir[t]));
}

norvale::Operator read_operator(SEXP values, SEXP start, SEXP rows,
                                bool compressed, int order, const char *name,
                                const char *start_name,
                                const char *rows_name) {
  if (TYPEOF(values) == EXTPTRSXP) return read_smoother_operator(values, order, name);
  if (compressed) {
    require_pattern(start, rows, values, order, start_name, rows_name, name);
    return {REAL(values), INTEGER(start), INTEGER(rows), order};
  }
  if (order > norvale::kMaxDenseOrder)
    Rf_error("'%s' of order %d is too large to pass dense; pass it in "
             "compressed-column form",
             name, order);
  require_double_vector(values, name, R_xlen_t(order) * order);
  return {REAL(values), nullptr, nullptr, order};
}

void require_finite(const double *values, std::size_t count, const char *name) {
  for (std::size_t t = 0; t < count; ++t)
    if (!std::isfinite(values[t]))
      Rf_error("'%s' must not contain NA, NaN or Inf (element %.0f)", name,
               double(t) + 1.0);
}

void require_finite_operator(const norvale::Operator &M, const char *name) {
  // A smoother's L was checked when it was built.
  if (M.implicit) return;
  const std::size_t stored = M.jc ? std::size_t(M.jc[M.order])
                                  : std::size_t(M.order) * std::size_t(M.order);
  require_finite(M.values, stored, name);
}

// Q (order n) and R (order p) as the package's own entries take them
// (finite): dense when their flag is 0, compressed-column with 0-based rows
// otherwise.
norvale::Operator read_q(SEXP Q, SEXP jcQ, SEXP irQ, SEXP sparse_q, int n) {
  const norvale::Operator M = read_operator(
      Q, jcQ, irQ, read_int(sparse_q, "sparse_q", true) != 0, n, "Q", "jcQ", "irQ");
  require_finite_operator(M, "Q");
  return M;
}
norvale::Operator read_r(SEXP R, SEXP jcR, SEXP irR, SEXP sparse_r, int p) {
  const norvale::Operator M = read_operator(
      R, jcR, irR, read_int(sparse_r, "sparse_r", true) != 0, p, "R", "jcR", "irR");
  require_finite_operator(M, "R");
  return M;
}

void require_factor(SEXP x, const char *name, int length) {
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != length)
    Rf_error("'%s' must be a double vector of length %d", name, length);
}

const double *read_data_matrix(SEXP X, int *n, int *p) {
  SEXP dim = Rf_getAttrib(X, R_DimSymbol);
  if (TYPEOF(X) != REALSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2)
    Rf_error("'X' must be a double matrix");
  *n = INTEGER(dim)[0];
  *p = INTEGER(dim)[1];
  if (*n < 1 || *p < 1)
    Rf_error("'X' must have at least one row and one column, not %d x %d", *n,
             *p);
  return REAL(X);
}

namespace {

// The compressed columns of sparse data, checked so that every product
// stays inside the arrays.
void check_sparse_columns(const norvale::DataMatrix &X, R_xlen_t stored) {
  if (X.col_start[0] != 0 || X.col_start[X.p] != stored)
    Rf_error("'X' (sparse) must have col_start[1] = 0 and col_start[p + 1] = %.0f",
             double(stored));
  for (int j = 0; j < X.p; ++j) {
    const int first = X.col_start[j], last = X.col_start[j + 1];
    if (last < first || last > stored)
      Rf_error("'X' (sparse) must have non-decreasing col_start (column %d)", j + 1);
    for (int t = first; t < last; ++t) {
      const int row = X.row_index[t];
      if (row < 0 || row >= X.n || (t > first && row <= X.row_index[t - 1]))
        Rf_error("'X' (sparse) must have rows in [0, %d), increasing in each column "
                 "(column %d)", X.n, j + 1);
    }
  }
}

// The low-rank terms of sparse data: left (n x k), right (p x k) and k
// finite weights.
void read_terms(SEXP X, norvale::DataMatrix *data) {
  SEXP weights = VECTOR_ELT(X, 7);
  if (TYPEOF(weights) != REALSXP || XLENGTH(weights) > INT_MAX)
    Rf_error("'X' (sparse) must have double weights");
  const int k = int(XLENGTH(weights));
  SEXP left = VECTOR_ELT(X, 5), right = VECTOR_ELT(X, 6);
  if (TYPEOF(left) != REALSXP || XLENGTH(left) != R_xlen_t(data->n) * k)
    Rf_error("'X' (sparse) must have left terms of n x %d doubles", k);
  if (TYPEOF(right) != REALSXP || XLENGTH(right) != R_xlen_t(data->p) * k)
    Rf_error("'X' (sparse) must have right terms of p x %d doubles", k);
  require_finite(REAL(weights), std::size_t(k), "weights");
  require_finite(REAL(left), std::size_t(XLENGTH(left)), "left");
  require_finite(REAL(right), std::size_t(XLENGTH(right)), "right");
  data->terms = k;
  data->left = REAL(left);
  data->right = REAL(right);
  data->weights = REAL(weights);
}

}  // namespace

// The gaps of sparse data: 0-based rows and columns of equal length, in
// range, and their fills (finite); their base values come from the rest of
// the data.
void read_gap_positions(SEXP X, norvale::DataMatrix *data) {
  SEXP rows = VECTOR_ELT(X, 8), cols = VECTOR_ELT(X, 9), fills = VECTOR_ELT(X, 10);
  if (TYPEOF(rows) != INTSXP || TYPEOF(cols) != INTSXP || XLENGTH(rows) != XLENGTH(cols) ||
      XLENGTH(rows) > INT_MAX)
    Rf_error("'X' (sparse) must have integer gap rows and columns of one length");
  const int count = int(XLENGTH(rows));
  for (int g = 0; g < count; ++g) {
    if (INTEGER(rows)[g] < 0 || INTEGER(rows)[g] >= data->n || INTEGER(cols)[g] < 0 ||
        INTEGER(cols)[g] >= data->p)
      Rf_error("'X' (sparse) must have gaps inside the matrix (gap %d is not)", g + 1);
  }
  require_factor(fills, "gap fills", count);
  require_finite(REAL(fills), std::size_t(count), "gap fills");
  double *base = transient_doubles(std::size_t(count));
  for (int g = 0; g < count; ++g)
    base[g] = norvale::data_entry(*data, INTEGER(rows)[g], INTEGER(cols)[g]);
  data->gaps = count;
  data->gap_row = INTEGER(rows);
  data->gap_col = INTEGER(cols);
  data->gap_base = base;
  data->gap_fill = REAL(fills);
}

namespace {

// The shift, low-rank terms and gaps that data of `parts` elements carry
// beside their matrix.
void read_data_extras(SEXP X, SEXP shift, R_xlen_t parts, norvale::DataMatrix *data) {
  if (shift != R_NilValue) {
    require_factor(shift, "shift", data->p);
    data->column_shift = REAL(shift);
  }
  if (parts >= 8) read_terms(X, data);
  if (parts == 11) read_gap_positions(X, data);
}

}  // namespace

norvale::DataMatrix read_data(SEXP X) {
  norvale::DataMatrix data;
  if (TYPEOF(X) != VECSXP) {
    data.dense = read_data_matrix(X, &data.n, &data.p);
    return data;
  }
  const R_xlen_t parts = XLENGTH(X);
  if (parts != 5 && parts != 8 && parts != 11)
    Rf_error("'X' must be a double matrix or sparse data list(values, col_start, "
             "row_index, dim, shift[, left, right, weights[, gap_row, gap_col, gap_fill]])");
  SEXP values = VECTOR_ELT(X, 0), col_start = VECTOR_ELT(X, 1),
       row_index = VECTOR_ELT(X, 2), dim = VECTOR_ELT(X, 3), shift = VECTOR_ELT(X, 4);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 || INTEGER(dim)[0] < 1 ||
      INTEGER(dim)[1] < 1 || INTEGER(dim)[0] == NA_INTEGER || INTEGER(dim)[1] == NA_INTEGER)
    Rf_error("'X' (sparse) must have dim: two positive integers");
  data.n = INTEGER(dim)[0];
  data.p = INTEGER(dim)[1];
  if (Rf_isNull(col_start) && Rf_isNull(row_index)) {
    // A dense matrix with the same shift, terms and gaps beside it.
    int n = 0, p = 0;
    data.dense = read_data_matrix(values, &n, &p);
    if (n != data.n || p != data.p) Rf_error("'X' must have dim matching its dense values");
    read_data_extras(X, shift, parts, &data);
    return data;
  }
  if (TYPEOF(values) != REALSXP) Rf_error("'X' (sparse) must have double values");
  if (TYPEOF(row_index) != INTSXP || XLENGTH(row_index) != XLENGTH(values))
    Rf_error("'X' (sparse) must have integer row_index as long as its values");
  if (TYPEOF(col_start) != INTSXP || XLENGTH(col_start) != R_xlen_t(data.p) + 1)
    Rf_error("'X' (sparse) must have integer col_start of length p + 1 = %d", data.p + 1);
  data.values = REAL(values);
  data.col_start = INTEGER(col_start);
  data.row_index = INTEGER(row_index);
  check_sparse_columns(data, XLENGTH(values));
  read_data_extras(X, shift, parts, &data);
  return data;
}

double read_penalty(SEXP x, const char *name) {
  const double value = read_double(x, name);
  if (!(value >= 0.0 && value <= DBL_MAX))
    Rf_error("'%s' must be finite and non-negative", name);
  return value;
}

double *transient_doubles(std::size_t count) {
  return reinterpret_cast<double *>(R_alloc(count ? count : 1, sizeof(double)));
}

// R_CheckUserInterrupt leaves by longjmp; inside R_ToplevelExec the jump
// ends at this boundary and never crosses the caller's C++ frames. It takes
// the pending interrupt with it, so the caller raises it again with
// raise_interrupt once out of those frames.
static void check_interrupt(void *) { R_CheckUserInterrupt(); }

// An interrupt that stopped a smoother's solve inside a product: the
// entry's own next poll must still see it, so it stays taken until then.
// Reading a smoother at the start of a call clears it.
static bool interrupt_taken_by_solve = false;

bool interrupt_pending() {
  if (interrupt_taken_by_solve) {
    interrupt_taken_by_solve = false;
    return true;
  }
  return R_ToplevelExec(check_interrupt, nullptr) == FALSE;
}

bool solve_interrupted() {
  if (!interrupt_taken_by_solve)
    interrupt_taken_by_solve = R_ToplevelExec(check_interrupt, nullptr) == FALSE;
  return interrupt_taken_by_solve;
}

void clear_solve_interrupt() { interrupt_taken_by_solve = false; }

void raise_interrupt() { Rf_onintr(); }

}  // namespace norvale_host
