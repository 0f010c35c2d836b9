// Host entry points of the implicit smoother: building S = (I + a L)^-1 as
// an external pointer, and its products. The smoother lives on the C++ heap
// behind the pointer, whose finalizer deletes it; host frames hold no C++
// object with a destructor, since Rf_error leaves them by longjmp.
#include <cmath>
#include <cstring>
#include <new>

#include "core/implicit_smoother.h"
#include "entries.h"
#include "host.h"

using namespace norvale_host;

namespace {

SEXP smoother_tag() { return Rf_install("norvale_smoother"); }

void delete_smoother(SEXP handle) {
  delete static_cast<norvale::ImplicitSmoother *>(R_ExternalPtrAddr(handle));
  R_ClearExternalPtr(handle);
}

// The plan, with the allocation failures of its O(nnz(L)) arrays as a
// status instead of an exception: false when memory ran out.
bool plan_or_fail(const double *values, const int *jc, const int *ir, int order, double strength,
                  norvale::ImplicitSmoother &S, double *entries, double *multiply_adds) {
  try {
    *entries = norvale::plan_smoother(values, jc, ir, order, strength, S, multiply_adds);
    return true;
  } catch (const std::bad_alloc &) {
    S = norvale::ImplicitSmoother();
    return false;
  }
}

// Built, stopped by an interrupt, a pivot that is not positive, or out of
// memory.
enum BuildStatus { kBuilt, kBuildStopped, kBuildPivot, kBuildMemory };

BuildStatus build_or_fail(norvale::ImplicitSmoother &S, norvale::SmootherRoute route) {
  try {
    bool stopped = false;
    if (norvale::build_smoother(S, route, interrupt_pending, &stopped)) return kBuilt;
    return stopped ? kBuildStopped : kBuildPivot;
  } catch (const std::bad_alloc &) {
    return kBuildMemory;
  }
}

norvale::ImplicitSmoother *smoother_of(SEXP handle, const char *name) {
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != smoother_tag())
    Rf_error("'%s' must be a smoother's handle from smoothing_operator()", name);
  auto *S = static_cast<norvale::ImplicitSmoother *>(R_ExternalPtrAddr(handle));
  if (!S)
    Rf_error("'%s' is a smoother's handle that no longer holds it (restored from a file?)",
             name);
  return S;
}

}  // namespace

namespace norvale_host {

norvale::Operator read_smoother_operator(SEXP handle, int order, const char *name) {
  norvale::ImplicitSmoother *S = smoother_of(handle, name);
  if (S->order != order)
    Rf_error("'%s' must be %d x %d to match X, not %d x %d", name, order, order, S->order,
             S->order);
  clear_solve_interrupt();
  S->stop_requested = solve_interrupted;
  S->stopped = false;
  norvale::Operator M{nullptr, nullptr, nullptr, order};
  M.implicit = S;
  return M;
}

}  // namespace norvale_host

// Reads L (compressed columns with 0-based rows, both triangles, finite),
// strength > 0, the route (-1: by the predicted factor size, 0: the
// Cholesky factor, 1: conjugate gradients) and max_factor_bytes, the
// largest factor the automatic route takes. Plans the factor (O(nnz(L))
// memory) and raises an error naming the argument when the forced route
// cannot fit; then builds the factor, polling for interrupts. Returns
// list(handle, route, factor_entries, multiply_adds, interrupted).
SEXP norvale_smoother_R(SEXP values, SEXP start, SEXP rows, SEXP order, SEXP strength,
                        SEXP route, SEXP max_factor_bytes) {
  const int len = read_int(order, "order", false);
  if (len < 1) Rf_error("'order' must be at least 1, not %d", len);
  require_pattern(start, rows, values, len, "start", "rows", "values");
  require_finite(REAL(values), std::size_t(INTEGER(start)[len]), "values");
  const double a = read_double(strength, "strength");
  if (!(a > 0.0 && std::isfinite(a))) Rf_error("'strength' must be positive and finite");
  const int chosen = read_int(route, "route", false);
  if (chosen < -1 || chosen > 1)
    Rf_error("'route' must be -1 (by size), 0 (Cholesky) or 1 (conjugate gradients), not %d",
             chosen);
  const double budget = read_double(max_factor_bytes, "max_factor_bytes");
  if (!(budget >= 0.0)) Rf_error("'max_factor_bytes' must be a non-negative number");

  auto *S = new (std::nothrow) norvale::ImplicitSmoother();
  if (!S) Rf_error("out of memory for the smoother of order %d", len);
  SEXP handle = Rf_protect(R_MakeExternalPtr(S, smoother_tag(), R_NilValue));
  R_RegisterCFinalizerEx(handle, delete_smoother, TRUE);
  double entries = 0.0, multiply_adds = 0.0;
  if (!plan_or_fail(REAL(values), INTEGER(start), INTEGER(rows), len, a, *S, &entries,
                    &multiply_adds))
    Rf_error("out of memory while planning the smoother of order %d from 'L'", len);
  const double bytes = norvale::factor_bytes(entries);
  norvale::SmootherRoute path = norvale::kConjugateGradientRoute;
  if (chosen == 0 || (chosen == -1 && bytes <= budget)) path = norvale::kCholeskyRoute;
  if (chosen == 0 && bytes > budget)
    Rf_error("the Cholesky factor of I + strength L would take %.3g GB, beyond "
             "'max_factor_bytes' (%.3g GB); use route = \"cg\" or raise it",
             bytes / 1e9, budget / 1e9);
  const BuildStatus status = build_or_fail(*S, path);
  if (status == kBuildMemory)
    Rf_error("out of memory while factoring I + strength L (%.3g GB predicted); lower "
             "'max_factor_bytes' so that conjugate gradients are used",
             bytes / 1e9);
  if (status == kBuildPivot)
    Rf_error("I + strength L is not positive definite: 'L' must be positive semi-definite");
  SEXP list = result_list({object_member("handle", handle),
                           integer_member("route", int(path)),
                           real_member("factor_entries", entries),
                           real_member("multiply_adds", multiply_adds),
                           logical_member("interrupted", status == kBuildStopped)});
  Rf_unprotect(1);
  return list;
}

// Reads a smoother's handle and a double matrix A of its order's rows.
// Returns list(product = S A, interrupted): the columns are solved one at
// a time, with a poll between them and inside conjugate gradients; an
// interrupt returns at once with interrupted = TRUE.
SEXP norvale_smoother_times_R(SEXP handle, SEXP A) {
  norvale::ImplicitSmoother *S = smoother_of(handle, "handle");
  if (TYPEOF(A) != REALSXP) Rf_error("'A' must be a double matrix");
  const R_xlen_t count = XLENGTH(A);
  if (count % S->order != 0)
    Rf_error("'A' must have %d rows (its length %.0f is not a multiple)", S->order,
             double(count));
  const norvale::Operator M = read_smoother_operator(handle, S->order, "handle");
  const R_xlen_t columns = count / S->order;
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, count));
  bool stopped = false;
  for (R_xlen_t c = 0; c < columns && !stopped; ++c) {
    const std::size_t at = std::size_t(c) * std::size_t(S->order);
    norvale::apply_smoother(*M.implicit, REAL(A) + at, REAL(out) + at);
    stopped = S->stopped || interrupt_pending();
  }
  clear_solve_interrupt();
  SEXP dim = Rf_getAttrib(A, R_DimSymbol);
  if (!Rf_isNull(dim)) Rf_setAttrib(out, R_DimSymbol, Rf_duplicate(dim));
  SEXP list = result_list({object_member("product", out), logical_member("interrupted", stopped)});
  Rf_unprotect(1);
  return list;
}

// Reads a smoother's handle. Returns list(order, strength, route,
// factor_entries, cg_iterations, preconditioner): what print() shows
// (preconditioner: 0 diagonal incomplete Cholesky, 1 symmetric
// Gauss-Seidel).
SEXP norvale_smoother_info_R(SEXP handle) {
  const norvale::ImplicitSmoother *S = smoother_of(handle, "handle");
  const double entries =
      S->route == norvale::kCholeskyRoute ? double(S->factor.start[S->order]) : 0.0;
  return result_list({integer_member("order", S->order), real_member("strength", S->strength),
                      integer_member("route", int(S->route)),
                      real_member("factor_entries", entries),
                      real_member("cg_iterations", double(S->cg_iterations)),
                      integer_member("preconditioner", int(S->preconditioner_kind))});
}
