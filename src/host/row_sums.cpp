// Sums over processes for row-distributed data. The solver asks for them
// from inside its loop; the host answers by calling the R function the fit
// was given (which holds the communicator), so the package itself never
// links a message-passing library. A failed call cannot leave by longjmp
// through the solver's frames: it is caught, marked, and stops the solver
// at its next poll; the entry then raises it.
#include <cstdio>
#include <cstring>

#include "host.h"

namespace norvale_host {

namespace {

SEXP row_function = R_NilValue;
bool row_sums_failed = false;
char row_sums_error[512] = "";

void call_row_function(double *values, int count, const char *op) {
  if (row_sums_failed) {
    for (int i = 0; i < count; ++i) values[i] = NAN;
    return;
  }
  SEXP x = Rf_protect(Rf_allocVector(REALSXP, count));
  if (count) std::memcpy(REAL(x), values, sizeof(double) * std::size_t(count));
  SEXP call = Rf_protect(Rf_lang3(row_function, x, Rf_mkString(op)));
  int error = 0;
  SEXP out = R_tryEvalSilent(call, R_GlobalEnv, &error);
  if (error || TYPEOF(out) != REALSXP || XLENGTH(out) != count) {
    row_sums_failed = true;
    std::snprintf(row_sums_error, sizeof row_sums_error, "%s",
                  error ? R_curErrorBuf() : "it returned no double vector of the length given\n");
    for (int i = 0; i < count; ++i) values[i] = NAN;
  } else if (count) {
    std::memcpy(values, REAL(out), sizeof(double) * std::size_t(count));
  }
  Rf_unprotect(2);
}

void sum_over_processes(double *values, int count, void *) {
  call_row_function(values, count, "sum");
}

void largest_over_processes(double *values, int count, void *) {
  call_row_function(values, count, "max");
}

}  // namespace

const norvale::RowSums *read_row_sums(SEXP rows, double *scale, bool *any_gaps) {
  if (Rf_isNull(rows)) return nullptr;
  if (TYPEOF(rows) != VECSXP || XLENGTH(rows) != 3 ||
      !Rf_isFunction(VECTOR_ELT(rows, 0)))
    Rf_error("'rows' must be NULL or list(function(values, op), scale, any_gaps)");
  const double s = read_double(VECTOR_ELT(rows, 1), "rows' scale");
  if (!(s > 0.0 && s < INFINITY)) Rf_error("'rows' must carry a positive finite scale");
  *scale = s;
  *any_gaps = read_int(VECTOR_ELT(rows, 2), "rows' any_gaps", true) != 0;
  // The function stays reachable from the caller's argument list for the
  // whole call.
  row_function = VECTOR_ELT(rows, 0);
  row_sums_failed = false;
  norvale::RowSums *sums = static_cast<norvale::RowSums *>(
      static_cast<void *>(R_alloc(1, sizeof(norvale::RowSums))));
  sums->sum = sum_over_processes;
  sums->largest = largest_over_processes;
  sums->context = nullptr;
  return sums;
}

bool interrupt_or_row_failure() { return row_sums_failed || interrupt_pending(); }

void require_row_sums() {
  const bool failed = row_sums_failed;
  row_sums_failed = false;
  row_function = R_NilValue;
  if (failed)
    Rf_error("the sum over processes failed: %severy process must run the same fit",
             row_sums_error);
}

}  // namespace norvale_host
