// Host entry points of the computed-step solver: one pair, the trace a fit
// reports, and the facts of one operator. Like every host frame, these hold
// no C++ object with a destructor: Rf_error leaves them by longjmp.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/computed_step_solver.h"
#include "core/operator_facts.h"
#include "core/products.h"
#include "entries.h"
#include "gapped_data.h"
#include "host.h"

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
// them twice (the R code's checks, then the solver), a path once per
// penalty. The R code keeps them with the operator as a token: the facts
// and a fingerprint of the arrays they came from. The solver takes the
// token's facts only for the very arrays it was made from, and otherwise
// computes its own; facts steer only the arithmetic, never an array's size.

// A 64-bit fingerprint of the operator's arrays, a word at a time.
std::uint64_t operator_fingerprint(const norvale::Operator &M) {
  // A smoother's facts are its bounds, never taken from a token.
  if (M.implicit) return 0;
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
  if (M.implicit || TYPEOF(token) != REALSXP || XLENGTH(token) != kTokenLength) return facts_of(M);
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

// The solver's scale of the n x p double matrix X (data_scale), or an R
// error when X holds a non-finite element.
double finite_data_scale(SEXP X, int n, int p) {
  const double scale = norvale::data_scale(REAL(X), std::size_t(n) * std::size_t(p));
  if (!std::isfinite(scale)) Rf_error("'X' must not contain NA, NaN or Inf");
  return scale;
}

// The gaps of sparse data: their first fill (finite, one per gap), copied
// where the solver renews it beside the product (in place of the data's
// own fills), and the data size at them (finite, at least 0).
void read_sparse_gaps(norvale::DataMatrix *data, SEXP gap_fill, SEXP gap_size,
                      norvale::Gaps *gaps) {
  require_factor(gap_fill, "gap_fill", data->gaps);
  require_finite(REAL(gap_fill), std::size_t(data->gaps), "gap_fill");
  const double size = read_double(gap_size, "gap_size");
  if (!(size >= 0.0 && size <= DBL_MAX)) Rf_error("'gap_size' must be finite and at least 0");
  double *fills = transient_doubles(std::size_t(data->gaps));
  std::memcpy(fills, REAL(gap_fill), sizeof(double) * std::size_t(data->gaps));
  data->gap_fill = fills;
  gaps->count = data->gaps;
  gaps->row = data->gap_row;
  gaps->col = data->gap_col;
  gaps->fills = fills;
  gaps->data_size = size;
}

// The scale of sparse data (of its stored entries and shift: its low-rank
// terms only rescale the products, which stay in range for any power of
// two near the data's size).
double finite_sparse_scale(const norvale::DataMatrix &X) {
  const double scale = norvale::data_matrix_scale(X);
  if (!std::isfinite(scale)) Rf_error("'X' must not contain NA, NaN or Inf");
  return scale;
}

// A constraint's operator of the given order, NULL for none (the side's
// objective operator serves), else list(values, start, rows, flag, token)
// as the R code prepares an operator; it must define a norm.
bool read_constraint(SEXP constraint, int order, const char *name,
                     norvale::Operator *M, norvale::OperatorFacts *facts) {
  if (Rf_isNull(constraint)) return false;
  if (TYPEOF(constraint) != VECSXP || XLENGTH(constraint) != 5)
    Rf_error("'%s' must be NULL or list(values, start, rows, flag, token)", name);
  *M = read_operator(VECTOR_ELT(constraint, 0), VECTOR_ELT(constraint, 1),
                     VECTOR_ELT(constraint, 2),
                     read_int(VECTOR_ELT(constraint, 3), "flag", true) != 0, order,
                     name, "start", "rows");
  require_finite_operator(*M, name);
  *facts = facts_for(*M, VECTOR_ELT(constraint, 4));
  require_norm(*facts, name);
  return true;
}

// The checked arguments of norvale_solve_R: the problem (its X the caller's
// matrix or the gapped data's copy) and the starting factors.
struct SolveCall {
  norvale::PairProblem problem;
  bool has_gaps;
  GappedData gapped;
  const double *u_init;
  const double *v_init;
};

// Reads and checks every argument of norvale_solve_R before any work.
SolveCall read_solve_call(SEXP X, SEXP Q, SEXP jcQ, SEXP irQ, SEXP sparse_q,
                          SEXP R, SEXP jcR, SEXP irR, SEXP sparse_r,
                          SEXP lambda_u, SEXP lambda_v, SEXP nonneg_u,
                          SEXP nonneg_v, SEXP tol, SEXP max_iter, SEXP u_init,
                          SEXP v_init, SEXP accelerate, SEXP summaries,
                          SEXP gap_fill, SEXP gap_size, SEXP q_token,
                          SEXP r_token, SEXP constraint_u, SEXP constraint_v,
                          SEXP rows) {
  SolveCall call;
  norvale::PairProblem &pb = call.problem;
  int n = 0, p = 0;
  call.has_gaps = TYPEOF(X) == EXTPTRSXP;
  if (call.has_gaps) {
    call.gapped = read_gapped(X, gap_fill, gap_size);
    n = call.gapped.n;
    p = call.gapped.p;
  } else {
    // Dense X is read as before; sparse data through their interface,
    // in memory R reclaims when the call returns.
    if (TYPEOF(X) == VECSXP) {
      norvale::DataMatrix *data = static_cast<norvale::DataMatrix *>(
          static_cast<void *>(R_alloc(1, sizeof(norvale::DataMatrix))));
      *data = read_data(X);
      n = data->n;
      p = data->p;
      pb.data = data;
      // Without a first fill the gaps are data, held as they are.
      if (data->gaps > 0 && !Rf_isNull(gap_fill) && Rf_xlength(gap_fill) != 0)
        read_sparse_gaps(data, gap_fill, gap_size, &pb.gaps);
    } else {
      read_data_matrix(X, &n, &p);
    }
    if (pb.gaps.count == 0 && !Rf_isNull(gap_fill) && Rf_xlength(gap_fill) != 0)
      Rf_error("'gap_fill' must be empty when 'X' has no gaps");
  }
  pb.n = n;
  pb.p = p;
  pb.Q = read_q(Q, jcQ, irQ, sparse_q, n);
  pb.R = read_r(R, jcR, irR, sparse_r, p);
  pb.lambda_u = read_penalty(lambda_u, "lambda_u");
  pb.lambda_v = read_penalty(lambda_v, "lambda_v");
  pb.nonneg_u = read_int(nonneg_u, "nonneg_u", true) != 0;
  pb.nonneg_v = read_int(nonneg_v, "nonneg_v", true) != 0;
  pb.tol = read_double(tol, "tol");
  if (!(pb.tol > 0.0)) Rf_error("'tol' must be positive");
  pb.max_iter = read_int(max_iter, "max_iter", true);
  if (pb.max_iter < 1) Rf_error("'max_iter' must be at least 1, not %d", pb.max_iter);
  require_finite_factor(u_init, "u_init", n);
  require_finite_factor(v_init, "v_init", p);
  call.u_init = REAL(u_init);
  call.v_init = REAL(v_init);
  pb.accelerate = read_int(accelerate, "accelerate", true) != 0;
  const int summary_level = read_int(summaries, "summaries", true);
  if (summary_level < 0 || summary_level > 2)
    Rf_error("'summaries' must be 0 (none), 1 (the optimality residuals) or 2 "
             "(the residuals and the trace), not %d", summary_level);
  pb.summaries = summary_level >= 1;
  pb.trace = summary_level == 2;
  pb.scale = call.has_gaps ? call.gapped.scale
             : pb.data   ? finite_sparse_scale(*pb.data)
                         : finite_data_scale(X, n, p);
  pb.Q_facts = facts_for(pb.Q, q_token);
  require_norm(pb.Q_facts, "Q");
  pb.R_facts = facts_for(pb.R, r_token);
  require_norm(pb.R_facts, "R");
  pb.separate_u = read_constraint(constraint_u, n, "constraint_u", &pb.M_u, &pb.M_u_facts);
  pb.separate_v = read_constraint(constraint_v, p, "constraint_v", &pb.M_v, &pb.M_v_facts);
  pb.X = call.has_gaps ? call.gapped.data : pb.data ? nullptr : REAL(X);
  if (call.has_gaps) pb.gaps = call.gapped.gaps;
  if (!Rf_isNull(rows)) {
    if (!pb.data) Rf_error("'rows' needs data read through their interface");
    // The whole data's scale: every process divides by the same power of two.
    bool any_gaps = false;
    pb.rows = read_row_sums(rows, &pb.scale, &any_gaps);
    if (pb.gaps.count > 0 && !any_gaps)
      Rf_error("'rows' must say that some process has gaps when this one has");
    pb.gaps.rows = pb.rows;
    pb.gaps.elsewhere = any_gaps;
    // A process without gaps of its own still measures the fill's change
    // against the whole data's size at the gaps.
    if (any_gaps && pb.gaps.count == 0) {
      const double size = read_double(gap_size, "gap_size");
      if (!(size >= 0.0 && size <= DBL_MAX)) Rf_error("'gap_size' must be finite and at least 0");
      pb.gaps.data_size = size;
    }
  }
  return call;
}

// Raises the R error of a fit that found no valid pair.
void require_solved(int status) {
  if (status == norvale::kPairNoLengthU)
    Rf_error("'Q' gives the fitted left factor no length (u'Qu <= 0 at a "
             "nonzero u): 'Q' must be positive definite on the factors");
  if (status == norvale::kPairNoLengthV)
    Rf_error("'R' gives the fitted right factor no length (v'Rv <= 0 at a "
             "nonzero v): 'R' must be positive definite on the factors");
  if (status == norvale::kPairOverflow)
    Rf_error("the products of the fit overflow a double at these operators' "
             "scales; divide Q or R by a constant");
}

}  // namespace

// Reads X (a finite double n x p matrix, sparse data as read_data reads
// them, whose trace is not taken (NaN), or gapped data from
// norvale_gapped_R with gap_fill and gap_size as read_gapped takes them;
// empty otherwise), Q and R (dense when their flag is 0, compressed-column
// with 0-based rows otherwise), the penalties, the sign constraints,
// tol > 0, max_iter >= 1, finite starting factors and whether to
// accelerate the outer steps, which summaries to compute (0: none, 1: the
// optimality residuals, 2: those and the trace), and the facts' tokens of
// Q and R from norvale_operator_R (anything else, NULL say, has the facts
// computed here), and the constraints' operators (NULL: Q and R; else
// list(values, start, rows, flag, token) of Q + alpha_u Omega_u and R +
// alpha_v Omega_v); checks that all of them can be norms. Allocates the result
// and O(n + p) transient workspace. Returns list(u, v, d, iterations,
// change, inner_passes, residual_u, residual_v, total_scaled, scale,
// interrupted, refills, fill_change): trace(X'QXR) is scale^2 *
// total_scaled (the residuals and the trace are NaN when not computed). An
// interrupt returns at once with interrupted = TRUE and the other members
// unset. rows (NULL: X whole) is list(function(values, op), scale, any_gaps) for
// row-distributed data (read_row_sums): X is then this process's rows, read
// through the data interface.
SEXP norvale_solve_R(SEXP X, SEXP Q, SEXP jcQ, SEXP irQ, SEXP sparse_q,
                     SEXP R, SEXP jcR, SEXP irR, SEXP sparse_r,
                     SEXP lambda_u, SEXP lambda_v, SEXP nonneg_u,
                     SEXP nonneg_v, SEXP tol, SEXP max_iter, SEXP u_init,
                     SEXP v_init, SEXP accelerate, SEXP summaries,
                     SEXP gap_fill, SEXP gap_size, SEXP q_token, SEXP r_token,
                     SEXP constraint_u, SEXP constraint_v, SEXP rows) {
  SolveCall call = read_solve_call(X, Q, jcQ, irQ, sparse_q, R, jcR, irR, sparse_r,
                                   lambda_u, lambda_v, nonneg_u, nonneg_v, tol,
                                   max_iter, u_init, v_init, accelerate, summaries,
                                   gap_fill, gap_size, q_token, r_token, constraint_u,
                                   constraint_v, rows);
  const norvale::PairProblem &problem = call.problem;
  const int n = problem.n, p = problem.p;
  SEXP u = Rf_protect(Rf_allocVector(REALSXP, n));
  SEXP v = Rf_protect(Rf_allocVector(REALSXP, p));
  std::memcpy(REAL(u), call.u_init, std::size_t(n) * sizeof(double));
  std::memcpy(REAL(v), call.v_init, std::size_t(p) * sizeof(double));
  if (call.has_gaps) write_first_fill(call.gapped);
  const norvale::PairResult res = norvale::solve_computed_step(
      problem, REAL(u), REAL(v),
      transient_doubles(norvale::computed_step_workspace(problem)),
      problem.rows ? interrupt_or_row_failure : interrupt_pending);
  if (problem.rows) require_row_sums();
  require_solved(res.status);
  SEXP list = result_list(
      {object_member("u", u), object_member("v", v), real_member("d", res.d),
       integer_member("iterations", res.iterations),
       real_member("change", res.change),
       real_member("inner_passes", double(res.inner_passes)),
       real_member("residual_u", res.residual_u),
       real_member("residual_v", res.residual_v),
       real_member("total_scaled", res.total_scaled),
       real_member("scale", res.scale),
       logical_member("interrupted", res.status == norvale::kPairInterrupted),
       integer_member("refills", res.refills),
       real_member("fill_change", res.fill_change)});
  Rf_unprotect(2);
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
  return result_list({real_member("total_scaled", total), real_member("scale", scale),
                      logical_member("interrupted", stopped)});
}

// Reads one operator of the given order (dense when flag is 0). Returns
// list(diagonal, symmetric, min_diagonal, largest_ritz, smallest_ritz,
// step, constant_null, fault, token): the extreme Ritz values are Lanczos
// estimates of the extreme eigenvalues, constant_null whether the constant
// vector is in its null space (as a graph Laplacian's), fault is why the
// operator cannot define a norm, or NA; token is the facts' token for
// norvale_solve_R.
SEXP norvale_operator_R(SEXP values, SEXP start, SEXP rows, SEXP flag,
                        SEXP order) {
  const int len = read_int(order, "order", false);
  if (len < 1) Rf_error("'order' must be at least 1, not %d", len);
  const norvale::Operator M = read_operator(
      values, start, rows, read_int(flag, "flag", true) != 0, len, "values",
      "start", "rows");
  require_finite_operator(M, "values");
  const norvale::OperatorFacts facts = facts_of(M);
  SEXP token = Rf_protect(facts_token(M, facts));
  SEXP list = result_list({logical_member("diagonal", facts.diagonal),
                           logical_member("symmetric", facts.symmetric),
                           real_member("min_diagonal", facts.min_diagonal),
                           real_member("largest_ritz", facts.largest_ritz),
                           real_member("smallest_ritz", facts.smallest_ritz),
                           real_member("step", facts.step_constant),
                           logical_member("constant_null", facts.constant_null),
                           string_member("fault", operator_fault(facts)),
                           object_member("token", token)});
  Rf_unprotect(1);
  return list;
}
