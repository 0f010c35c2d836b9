// Host entry points of the factorisation: gpmfSparse and the R layer's
// norvale_fit_R. Each reads and checks its arguments, runs the core driver
// on memory that R owns and packs the result list. Everything held in these
// frames is plain data, because Rf_error and an interrupt leave them by
// longjmp.
#include <cfloat>
#include <cstring>

#include "host.h"
#include "interface.h"
#include "norvale.h"

namespace {

using namespace norvale_host;

// The checked arguments of one call.
struct FactorCall {
  norvale::FactorProblem problem;
  const double *u_init;
  const double *v_init;
};

// Checks every argument before anything is written or allocated.
FactorCall read_call(SEXP X, SEXP Q, SEXP R, SEXP jcQ, SEXP irQ, SEXP jcR,
                     SEXP irR, SEXP sparse_r, SEXP sparse_q, SEXP lambda_u,
                     SEXP lambda_v, SEXP nonneg_u, SEXP nonneg_v,
                     SEXP threshold, SEXP max_it, SEXP u_init, SEXP v_init) {
  int n = 0, p = 0;
  read_data_matrix(X, &n, &p);
  const bool q_compressed = read_int(sparse_q, "sparse_q", true) != 0;
  const bool r_compressed = read_int(sparse_r, "sparse_r", true) != 0;
  FactorCall call;
  call.problem.X = REAL(X);
  call.problem.X_final = REAL(X);
  call.problem.Q = read_operator(Q, jcQ, irQ, q_compressed, n, "Q", "jcQ", "irQ");
  call.problem.R = read_operator(R, jcR, irR, r_compressed, p, "R", "jcR", "irR");
  call.problem.n = n;
  call.problem.p = p;
  call.problem.lambda_u = read_double(lambda_u, "lambda_u");
  call.problem.lambda_v = read_double(lambda_v, "lambda_v");
  call.problem.nonneg_u = read_int(nonneg_u, "nonneg_u", true);
  call.problem.nonneg_v = read_int(nonneg_v, "nonneg_v", true);
  call.problem.threshold = read_double(threshold, "threshold");
  call.problem.max_it = read_int(max_it, "max_it", true);
  require_factor(u_init, "u_init", n);
  require_factor(v_init, "v_init", p);
  call.u_init = REAL(u_init);
  call.v_init = REAL(v_init);
  return call;
}

// gpmfSparse gives a NaN or negative penalty and a limit below 1 a defined
// meaning; the R layer's entry takes only what a fit means. Its tolerance
// may be anything, as gpmfSparse's: one below zero asks for max_it passes.
void require_fit_settings(const norvale::FactorProblem &problem) {
  if (!(problem.lambda_u >= 0 && problem.lambda_u <= DBL_MAX))
    Rf_error("'lambda_u' must be finite and non-negative");
  if (!(problem.lambda_v >= 0 && problem.lambda_v <= DBL_MAX))
    Rf_error("'lambda_v' must be finite and non-negative");
  if (problem.max_it < 1)
    Rf_error("'max_it' must be at least 1, not %d", problem.max_it);
}

struct FactorRun {
  SEXP u, v;  // n x 1 and p x 1 result matrices, protected
  double d;
  norvale::FactorWork work;
  norvale::DriverStats stats;
};

// Allocates the result matrices (leaving two protections) and runs the
// driver in them, so the caller's starting factors are never written. The
// driver polls for an interrupt between iterations.
FactorRun run(const FactorCall &call) {
  const int n = call.problem.n, p = call.problem.p;
  FactorRun out;
  out.u = Rf_protect(Rf_allocMatrix(REALSXP, n, 1));
  out.v = Rf_protect(Rf_allocMatrix(REALSXP, p, 1));
  std::memcpy(REAL(out.u), call.u_init, std::size_t(n) * sizeof(double));
  std::memcpy(REAL(out.v), call.v_init, std::size_t(p) * sizeof(double));
  out.work = norvale::factor_work(
      REAL(out.u), REAL(out.v),
      transient_doubles(norvale::factor_work_doubles(n, p)), n, p);
  out.d = norvale::run_factorisation(call.problem, out.work, &out.stats,
                                     interrupt_pending);
  return out;
}

// Releases the two protections of run and raises the interrupt that
// stopped the driver, if one did: the run then has no result.
void raise_if_interrupted(const FactorRun &result) {
  if (!result.stats.interrupted) return;
  Rf_unprotect(2);
  raise_interrupt();
}

// The list (u, v, d), and for the R layer also the iterations, the final
// change and trace(X'Q X R). Releases the protections of run.
SEXP pack(const FactorRun &result, int n, int p, bool for_r_layer) {
  SEXP list = Rf_protect(Rf_allocVector(VECSXP, for_r_layer ? 6 : 3));
  SET_VECTOR_ELT(list, 0, result.u);
  SET_VECTOR_ELT(list, 1, result.v);
  SET_VECTOR_ELT(list, 2, Rf_ScalarReal(result.d));
  if (for_r_layer) {
    SET_VECTOR_ELT(list, 3, Rf_ScalarInteger(result.stats.iterations));
    SET_VECTOR_ELT(list, 4, Rf_ScalarReal(result.stats.change));
    // trace(X'Q X R) from the two products the driver kept (NA when no
    // iteration ran and X'Q was never formed), for the variance explained.
    SET_VECTOR_ELT(list, 5,
                   Rf_ScalarReal(result.stats.iterations > 0
                                     ? norvale::product_trace(result.work.xtq,
                                                              result.work.xr,
                                                              n, p)
                                     : NA_REAL));
  }
  Rf_unprotect(3);
  return list;
}

}  // namespace

SEXP gpmfSparse(SEXP X, SEXP Q, SEXP R, SEXP jcQ, SEXP irQ, SEXP jcR,
                SEXP irR, SEXP sparse_r, SEXP sparse_q, SEXP lambda_u,
                SEXP lambda_v, SEXP nonneg_u, SEXP nonneg_v, SEXP threshold,
                SEXP max_it, SEXP u_init, SEXP v_init) {
  const FactorCall call =
      read_call(X, Q, R, jcQ, irQ, jcR, irR, sparse_r, sparse_q, lambda_u,
                lambda_v, nonneg_u, nonneg_v, threshold, max_it, u_init, v_init);
  norvale_interface::record_call(call.problem.threshold, call.problem.max_it,
                                 call.problem.Q, call.problem.R);
  const FactorRun result = run(call);
  raise_if_interrupted(result);
  return pack(result, call.problem.n, call.problem.p, false);
}

SEXP norvale_fit_R(SEXP X, SEXP Q, SEXP R, SEXP jcQ, SEXP irQ, SEXP jcR,
                   SEXP irR, SEXP sparse_r, SEXP sparse_q, SEXP lambda_u,
                   SEXP lambda_v, SEXP nonneg_u, SEXP nonneg_v,
                   SEXP threshold, SEXP max_it, SEXP u_init, SEXP v_init) {
  const FactorCall call =
      read_call(X, Q, R, jcQ, irQ, jcR, irR, sparse_r, sparse_q, lambda_u,
                lambda_v, nonneg_u, nonneg_v, threshold, max_it, u_init, v_init);
  require_fit_settings(call.problem);
  const FactorRun result = run(call);
  raise_if_interrupted(result);
  return pack(result, call.problem.n, call.problem.p, true);
}
