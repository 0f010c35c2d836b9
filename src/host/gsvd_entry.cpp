// The host entry of the generalized SVD (gsvd.h). It reads and checks
// every argument, allocates the workspace with R_alloc, runs the core and
// packs the result. No object with a destructor lives in this frame.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/dense_kernels.h"
#include "core/gsvd.h"
#include "entries.h"
#include "host.h"

using namespace norvale_host;

// norvale_gsvd_R(X, Q, jcQ, irQ, sparse_q, R, jcR, irR, sparse_r, rank,
//                basis, tol, max_products, start)
//   X            double n x p matrix or sparse data (read_data)
//   Q, R         operators of order n and p, dense or compressed-column as
//                sparse_q and sparse_r say (jc/ir 0-based)
//   rank, basis  1 <= rank <= basis <= min(n, p)
//   tol          positive: the relative residual of a converged triplet
//   max_products positive: Lanczos steps allowed, checked at restarts
//                (convergence is also checked between them, where cheap)
//   start        NULL or a double vector of length p
// Allocates 2 p (basis + 1) + (2 n + max(n, p)) basis doubles and a few
// basis^2, with malloc, freed before it returns. Returns list(d, u, v,
// products, restarts, converged, residual, breakdowns, exhausted,
// u_targets, v_targets, largest, squares, unit), named; `exhausted` is TRUE
// (and d, u, v are zero) when a singular Q or R leaves fewer than rank
// directions. u_targets and v_targets are X R v and X'Q u of each triplet;
// largest, squares and unit are max |X|, sum (X / unit)^2 and unit, the
// power of two the run scales X by. Raises an R error naming a wrong
// argument or an operator that is not positive semi-definite, and R's
// interrupt condition when interrupted.
SEXP norvale_gsvd_R(
    SEXP X, SEXP Q, SEXP jcQ, SEXP irQ, SEXP sparse_q, SEXP R, SEXP jcR,
    SEXP irR, SEXP sparse_r, SEXP rank, SEXP basis, SEXP tol,
    SEXP max_products, SEXP start) {
  const norvale::DataMatrix data = read_data(X);
  const int n = data.n, p = data.p;
  const norvale::DataFacts facts = norvale::data_matrix_facts(data);
  if (!facts.finite) {
    if (data.dense) require_finite(data.dense, std::size_t(n) * std::size_t(p), "X");
    Rf_error("'X' must be finite (its sparse values or shift are not)");
  }
  const norvale::Operator Qop = read_q(Q, jcQ, irQ, sparse_q, n);
  const norvale::Operator Rop = read_r(R, jcR, irR, sparse_r, p);
  const int smaller = n < p ? n : p;
  const int k = read_int(rank, "rank", false);
  if (k < 1 || k > smaller)
    Rf_error("'rank' must lie in [1, %d], not %d", smaller, k);
  const int m = read_int(basis, "basis", false);
  if (m < k || m > smaller)
    Rf_error("'basis' must lie in [rank, min(n, p)] = [%d, %d], not %d", k,
             smaller, m);
  const double tolerance = read_double(tol, "tol");
  if (!(tolerance > 0.0)) Rf_error("'tol' must be positive");
  const int limit = read_int(max_products, "max_products", false);
  if (limit < 1) Rf_error("'max_products' must be positive, not %d", limit);
  const double *start_values = nullptr;
  if (start != R_NilValue) {
    require_factor(start, "start", p);
    start_values = REAL(start);
    for (int j = 0; j < p; ++j)
      if (!std::isfinite(start_values[j]))
        Rf_error("'start' must be finite (element %d is not)", j + 1);
  }

  SEXP d = Rf_protect(Rf_allocVector(REALSXP, k));
  SEXP u = Rf_protect(Rf_allocMatrix(REALSXP, n, k));
  SEXP v = Rf_protect(Rf_allocMatrix(REALSXP, p, k));
  SEXP u_targets = Rf_protect(Rf_allocMatrix(REALSXP, n, k));
  SEXP v_targets = Rf_protect(Rf_allocMatrix(REALSXP, p, k));
  norvale::GsvdProblem problem;
  problem.X = data;
  problem.Q = Qop;
  problem.R = Rop;
  problem.scale = facts.unit;
  norvale::GsvdTargets targets{REAL(v_targets), REAL(u_targets)};
  norvale::GsvdSettings settings;
  settings.rank = k;
  settings.basis = m;
  settings.tol = tolerance;
  settings.max_products = limit;
  norvale::GsvdStats stats;
  // The basis is freed as soon as the run ends, not at R's next garbage
  // collection: the fit that follows a start's run then reuses its memory
  // instead of adding to it. Nothing between malloc and free can leave
  // this frame by an R error.
  const std::size_t work_size = norvale::gsvd_workspace_size(n, p, m);
  double *work = static_cast<double *>(std::malloc(sizeof(double) * work_size));
  if (!work) {
    Rf_unprotect(5);
    Rf_error("cannot allocate the Lanczos basis (%.0f doubles)", double(work_size));
  }
  norvale::generalized_svd(problem, settings, start_values, REAL(d), REAL(u),
                           REAL(v), work, &stats, interrupt_pending, &targets);
  std::free(work);
  if (stats.interrupted) {
    // Out of the core's frames: the poll took the interrupt, so raise it
    // again here, where nothing needs unwinding.
    Rf_unprotect(5);
    raise_interrupt();
  }
  if (stats.indefinite_q)
    Rf_error("'Q' is not positive semi-definite: u'Qu < 0 for a Lanczos "
             "vector u");
  if (stats.indefinite_r)
    Rf_error("'R' is not positive semi-definite: v'Rv < 0 for a Lanczos "
             "vector v");
  if (stats.failed)
    Rf_error("the SVD of the small bidiagonal matrix failed (LAPACK dgesvd)");
  if (stats.exhausted) {
    std::memset(REAL(d), 0, sizeof(double) * std::size_t(k));
    std::memset(REAL(u), 0, sizeof(double) * std::size_t(n) * k);
    std::memset(REAL(v), 0, sizeof(double) * std::size_t(p) * k);
    std::memset(REAL(u_targets), 0, sizeof(double) * std::size_t(n) * k);
    std::memset(REAL(v_targets), 0, sizeof(double) * std::size_t(p) * k);
  }

  SEXP list = result_list({object_member("d", d), object_member("u", u),
                           object_member("v", v),
                           integer_member("products", stats.products),
                           integer_member("restarts", stats.restarts),
                           logical_member("converged", stats.converged),
                           real_member("residual", stats.residual),
                           integer_member("breakdowns", stats.breakdowns),
                           logical_member("exhausted", stats.exhausted),
                           object_member("u_targets", u_targets),
                           object_member("v_targets", v_targets),
                           real_member("largest", facts.largest),
                           real_member("squares", facts.squares),
                           real_member("unit", facts.unit)});
  Rf_unprotect(5);
  return list;
}
