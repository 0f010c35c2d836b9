// The host entry of the compiled interface's factorisation, gpmfSparse: it
// reads and checks its arguments, records them in the module variables,
// runs the fixed-step solver on memory that R owns and packs the unnamed
// list (u, v, d). Everything held in these frames is plain data, because
// Rf_error and an interrupt leave them by longjmp.
#include <cstring>

#include "entries.h"
#include "host.h"
#include "interface/exported.h"
#include "interface/fixed_step_solver.h"

namespace {

using namespace norvale_host;

// The checked arguments of one call.
struct FactorCall {
  norvale::FixedStepProblem problem;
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

}  // namespace

SEXP gpmfSparse(SEXP X, SEXP Q, SEXP R, SEXP jcQ, SEXP irQ, SEXP jcR,
                SEXP irR, SEXP sparse_r, SEXP sparse_q, SEXP lambda_u,
                SEXP lambda_v, SEXP nonneg_u, SEXP nonneg_v, SEXP threshold,
                SEXP max_it, SEXP u_init, SEXP v_init) {
  const FactorCall call =
      read_call(X, Q, R, jcQ, irQ, jcR, irR, sparse_r, sparse_q, lambda_u,
                lambda_v, nonneg_u, nonneg_v, threshold, max_it, u_init, v_init);
  const int n = call.problem.n, p = call.problem.p;
  norvale_interface::record_call(call.problem.threshold, call.problem.max_it,
                                 call.problem.Q, call.problem.R);
  // The driver runs in the result matrices, so the caller's starting
  // factors are never written; it polls for an interrupt between
  // iterations.
  SEXP u = Rf_protect(Rf_allocMatrix(REALSXP, n, 1));
  SEXP v = Rf_protect(Rf_allocMatrix(REALSXP, p, 1));
  std::memcpy(REAL(u), call.u_init, std::size_t(n) * sizeof(double));
  std::memcpy(REAL(v), call.v_init, std::size_t(p) * sizeof(double));
  norvale::FixedStepWork work = norvale::fixed_step_work(
      REAL(u), REAL(v),
      transient_doubles(norvale::fixed_step_work_doubles(n, p)), n, p);
  norvale::FixedStepStats stats;
  const double d = norvale::solve_fixed_step(call.problem, work, &stats,
                                             interrupt_pending);
  if (stats.interrupted) {
    // The run then has no result.
    Rf_unprotect(2);
    raise_interrupt();
  }
  SEXP list = result_list({object_member(nullptr, u), object_member(nullptr, v),
                           real_member(nullptr, d)});
  Rf_unprotect(2);
  return list;
}
