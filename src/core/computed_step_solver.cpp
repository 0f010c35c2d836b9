// The computed-step solver's outer loop (computed_step_solver.h): plain
// alternating steps, a proposal after each kept one, and the summaries at
// the returned pair.
#include "computed_step_solver.h"

#include <cmath>

#include "anderson.h"
#include "inner_solve.h"
#include "laplacian_correction.h"
#include "optimality.h"
#include "products.h"
#include "subspace_proposal.h"
#include "vector_ops.h"

namespace norvale {

namespace {

// Inner accuracy as a fraction of the last outer change: the steps'
// differences, which span the proposals, are a small part of the change on
// slow modes, so a loose solve drowns them.
const double kInnerFraction = 0.001;

// A side with a penalty or a sign constraint: its factor has a support.
bool side_constrained(const PairProblem &pb, bool u_side) {
  return u_side ? pb.lambda_u > 0.0 || pb.nonneg_u : pb.lambda_v > 0.0 || pb.nonneg_v;
}

// Each inner solve is as accurate as a fraction of the last outer change:
// less would add outer iterations, more would be lost in the next outer
// step. Never finer than the outer tolerance, which cannot see finer
// detail.
double inner_accuracy(double change, double tol) {
  return std::fmin(1e-2, std::fmax(kInnerFraction * change, tol));
}

// Whether a run takes trace(X'QXR): data read through their interface
// (sparse, or with low-rank terms) leave it to the caller.
bool takes_trace(const PairProblem &pb) { return pb.summaries && pb.trace && !pb.data; }

// A side's target from the other side's stored product, from X or its
// data interface.
void side_target(const PairProblem &pb, bool for_u, const Side &other, double inv_scale,
                 double *target, Poller &poll) {
  if (pb.data)
    form_data_target(*pb.data, for_u, other.Of, other.scaled, inv_scale, target, poll);
  else
    form_target(pb.X, pb.n, pb.p, for_u, other.Of, other.scaled, inv_scale, target, poll);
  // X'Q u is a sum over rows: every process's rows add their part.
  if (!for_u) sum_rows(pb.rows, target, pb.p);
}

// One half-step: the side's factor refitted against its target and scaled
// to unit length in its operator's norm. Returns a PairStatus.
int half_step(const PairProblem &pb, Side &s, const Side &other, bool for_u,
              double inv_scale, double eta, double *factor, long long *passes,
              Poller &poll) {
  side_target(pb, for_u, other, inv_scale, s.y, poll);
  const RefitStatus status = refit_side(s, eta, pb.max_iter, factor, passes, poll);
  if (status == kRefitNoLength) return for_u ? kPairNoLengthU : kPairNoLengthV;
  if (status == kRefitOverflow) return kPairOverflow;
  return kPairSolved;
}

// The last plain outer step's pair, which the fit returns and to which a
// rejected acceleration goes back, with its merit (lower is better).
struct PlainPair {
  double *u, *v, *Qu, *Rv;
  double d_scaled, merit;
};

void keep_pair(const Side &su, const Side &sv, const double *u, const double *v,
               double d_scaled, double merit, PlainPair &kept) {
  copy(u, kept.u, su.len);
  copy(v, kept.v, sv.len);
  copy(su.Mf, kept.Qu, su.len);
  copy(sv.Mf, kept.Rv, sv.len);
  kept.d_scaled = d_scaled;
  kept.merit = merit;
}

void restore_pair(const PlainPair &kept, Side &su, Side &sv, double *u, double *v,
                  double *d_scaled) {
  copy(kept.u, u, su.len);
  copy(kept.v, v, sv.len);
  copy(kept.Qu, su.Mf, su.len);
  copy(kept.Rv, sv.Mf, sv.len);
  update_objective_product(su, u);
  update_objective_product(sv, v);
  *d_scaled = kept.d_scaled;
}

// How a step is judged. Without gaps by its objective (the merit is minus
// the objective). With gaps the data change with each fill, so by the
// penalised residual of the data filled as they were for the step,
// 1/2 |fill|^2 - 1/2 s^2 up to a constant, with s the objective (at least
// 0); each plain step and each refill lower it. fill2 is |fill / scale|^2.
double step_merit(const PairProblem &pb, double objective, double fill2) {
  if (!has_gaps(pb.gaps)) return -objective;
  const double s = objective > 0.0 ? objective : 0.0;
  return 0.5 * fill2 - 0.5 * s * s;
}

// One run of the outer loop over the caller's factors u and v. Side a
// (u_updated_last) is updated last in each plain step, side b first.
// Around gaps the proposals come from Anderson acceleration of side a's
// target, else from the span of the last plain steps.
struct OuterRun {
  const PairProblem *pb;
  Side *su, *sv, *sa, *sb;
  bool a_is_u;
  double *u, *v, *fa, *fb;
  double inv_scale;
  PlainPair kept;
  double *u_start, *v_start;  // the pair each step starts from
  double *trace_work;
  bool anderson;
  StepHistory history;
  AndersonRun anderson_run;
  double *filled_v;  // around gaps: the v of the last refill
  double fill2;
  double d_scaled;  // u'Q X R v / scale
  // Whether side a's target is still the returned pair's own.
  bool a_target_current;
};

// Carves the run's arrays from *cursor, after the two sides.
OuterRun lay_out_run(const PairProblem &pb, Side &su, Side &sv, double *u,
                     double *v, double **cursor) {
  const int n = pb.n, p = pb.p;
  OuterRun run;
  run.pb = &pb;
  run.su = &su;
  run.sv = &sv;
  run.a_is_u = u_updated_last(pb);
  run.sa = run.a_is_u ? &su : &sv;
  run.sb = run.a_is_u ? &sv : &su;
  run.u = u;
  run.v = v;
  run.fa = run.a_is_u ? u : v;
  run.fb = run.a_is_u ? v : u;
  run.inv_scale = 1.0 / pb.scale;
  run.kept.u = *cursor;
  run.kept.v = *cursor + n;
  run.kept.Qu = *cursor + n + p;
  run.kept.Rv = *cursor + 2 * std::size_t(n) + p;
  run.kept.d_scaled = 0.0;
  run.kept.merit = HUGE_VAL;
  *cursor += 2 * (std::size_t(n) + p);
  run.u_start = *cursor;
  run.v_start = *cursor + n;
  *cursor += std::size_t(n) + p;
  run.trace_work = *cursor;
  if (takes_trace(pb)) *cursor += trace_workspace(n);
  run.anderson = has_gaps(pb.gaps);
  if (run.anderson) {
    run.anderson_run = make_anderson_run(run.sa->len, cursor);
    run.anderson_run.memory.rows = run.sa->rows;
  } else {
    run.history = make_step_history(run.sa->len, run.sb->len, cursor);
  }
  run.filled_v = nullptr;
  if (has_gaps(pb.gaps)) {
    run.filled_v = *cursor;
    *cursor += p;
  }
  run.fill2 = 0.0;
  run.d_scaled = 0.0;
  run.a_target_current = false;
  return run;
}

// The first target needs side a's factor at unit length in its norm; the
// other is only a warm start.
void start_run(OuterRun &run) {
  Side &sa = *run.sa, &sb = *run.sb;
  const int la = sa.len;
  apply_operator(*sa.M, run.fa, sa.Mf);
  const double aMa = summed_over_rows(sa.rows, dot(run.fa, sa.Mf, la));
  if (aMa > 0.0) {
    const double inv = 1.0 / std::sqrt(aMa);
    scale_into(run.fa, inv, la, run.fa);
    scale_into(sa.Mf, inv, la, sa.Mf);
  }
  apply_operator(*sb.M, run.fb, sb.Mf);
  update_objective_product(sa, run.fa);
  update_objective_product(sb, run.fb);
  keep_pair(*run.su, *run.sv, run.u, run.v, 0.0, HUGE_VAL, run.kept);
  const PairProblem &pb = *run.pb;
  if (run.filled_v)
    for (int j = 0; j < pb.p; ++j) run.filled_v[j] = NAN;
  run.fill2 = fill_norm2(pb.gaps, pb.n, pb.scale);
}

// One plain outer step: the other side's factor fb refitted to its target
// from the accelerated side's factor fa, then fa to its target from fb
// (u to X R v then v to X'Q u when v is accelerated). Returns a
// PairStatus; run.d_scaled becomes u'QXRv / scale.
int outer_step(OuterRun &run, double eta, long long *passes, Poller &poll) {
  const PairProblem &pb = *run.pb;
  Side &sa = *run.sa, &sb = *run.sb;
  int status = half_step(pb, sb, sa, !run.a_is_u, run.inv_scale, eta, run.fb,
                         passes, poll);
  if (status == kPairSolved)
    status = half_step(pb, sa, sb, run.a_is_u, run.inv_scale, eta, run.fa,
                       passes, poll);
  run.d_scaled = summed_over_rows(sa.rows, dot(sa.y, sa.Of, sa.len));
  return status;
}

// The objective of the run's pair, u'QXRv - lambda_u |u|_1 - lambda_v
// |v|_1 on the scale of X / scale, with |u|_1 over every process.
double run_objective(const OuterRun &run) {
  const PairProblem &pb = *run.pb;
  return pair_objective(run.d_scaled, summed_over_rows(pb.rows, abs_sum(run.u, pb.n)),
                        abs_sum(run.v, pb.p), run.su->lambda, run.sv->lambda);
}

// The safeguard: a step from a proposal that worsens the merit goes back
// to the last plain step's pair and forgets the history, which no longer
// describes the steps from it.
void reject_proposal(OuterRun &run) {
  restore_pair(run.kept, *run.su, *run.sv, run.u, run.v, &run.d_scaled);
  if (run.anderson)
    anderson_rejected(run.anderson_run);
  else
    forget_steps(run.history);
}

// The proposal that starts the next step, with side a's factor (and for a
// span's proposal side b's) moved to it; false when there is none, and the
// next step starts from this step's pair.
bool propose(OuterRun &run, bool from_proposal, double eta, long long *passes,
             Poller &poll) {
  Side &sa = *run.sa, &sb = *run.sb;
  if (run.anderson) {
    const AcceleratedOutcome outcome =
        anderson_proposal(run.anderson_run, from_proposal, sa, eta,
                          run.pb->max_iter, run.fa, passes, poll);
    if (outcome == kUnusable)
      restore_pair(run.kept, *run.su, *run.sv, run.u, run.v, &run.d_scaled);
    return outcome == kAccelerated;
  }
  record_step(run.history, run.fa, sa.Mf, sa.My, run.fb, sb.Mf);
  const bool proposed = subspace_proposal(
      run.history, *sa.M, sa.lambda, sb.lambda,
      side_constrained(*run.pb, run.a_is_u), run.fa, sa.Mf, run.fb, sb.Mf, sa.rows, sb.rows);
  if (proposed) {
    update_objective_product(sa, run.fa);
    update_objective_product(sb, run.fb);
  }
  poll.add(double(kStepMemory + 1) * (kStepMemory + 1) * 2.0 * (sa.len + sb.len));
  return proposed;
}

// The outer loop, to convergence or the iteration limit. False when it
// stopped early: a step failed, or a poll stopped it (result.status says
// which).
bool run_outer_loop(OuterRun &run, PairResult &result, Poller &poll) {
  const PairProblem &pb = *run.pb;
  const int n = pb.n, p = pb.p;
  double change = HUGE_VAL;
  bool from_proposal = false;
  while (result.iterations < pb.max_iter) {
    ++result.iterations;
    const double eta = inner_accuracy(change, pb.tol);
    copy(run.u, run.u_start, n);
    copy(run.v, run.v_start, p);
    const int status = outer_step(run, eta, &result.inner_passes, poll);
    if (status != kPairSolved) {
      result.status = status;
      return false;
    }
    if (poll.stopped) {
      result.status = kPairInterrupted;
      return false;
    }
    const double objective = run_objective(run);
    const double merit = step_merit(pb, objective, run.fill2);
    if (from_proposal && merit > run.kept.merit) {
      reject_proposal(run);
      from_proposal = false;
      continue;
    }
    // The step's own move, from the pair it started at: the distance of
    // that pair from a fixed point of the plain map, relative to the
    // factors' lengths.
    change = relative_distance(pb.rows, run.u, run.u_start, n) +
             relative_distance(nullptr, run.v, run.v_start, p);
    result.change = change;
    keep_pair(*run.su, *run.sv, run.u, run.v, run.d_scaled, merit, run.kept);
    if (has_gaps(pb.gaps)) {
      result.fill_change = refill(pb.gaps, n, p, pb.scale, run.u, run.v,
                                  objective, run.filled_v, &run.fill2, poll);
      ++result.refills;
    }
    if (!(change > pb.tol) && !(result.fill_change > pb.tol)) {
      // This step's pair is the one returned, and without gaps (whose
      // refill has just changed X) side a's target is still its own.
      run.a_target_current = !has_gaps(pb.gaps);
      return true;
    }
    if (!pb.accelerate) continue;
    from_proposal = propose(run, from_proposal, eta, &result.inner_passes, poll);
  }
  return true;
}

// The relative optimality residual of one side at the returned pair, with
// its target formed from that pair unless it is still held.
double side_residual(OuterRun &run, bool for_u, bool target_held, Poller &poll) {
  const PairProblem &pb = *run.pb;
  Side &s = for_u ? *run.su : *run.sv;
  const Side &other = for_u ? *run.sv : *run.su;
  if (!target_held) {
    side_target(pb, for_u, other, run.inv_scale, s.y, poll);
    apply_operator(*s.objective, s.y, s.My);
  }
  return optimality_residual(s.My, for_u ? run.u : run.v, s.Mf, s.len,
                             run.d_scaled, s.lambda,
                             for_u ? pb.nonneg_u : pb.nonneg_v, s.rows);
}

// The optimality residuals and the trace at the returned pair, with both
// targets formed from it (side a's, and M times it, may still be the last
// step's own).
void add_summaries(OuterRun &run, PairResult &result, Poller &poll) {
  const PairProblem &pb = *run.pb;
  if (!pb.summaries) {
    result.residual_u = result.residual_v = result.total_scaled = NAN;
    return;
  }
  const bool a_held = run.a_target_current;
  result.residual_v = side_residual(run, false, a_held && !run.a_is_u, poll);
  result.residual_u = side_residual(run, true, a_held && run.a_is_u, poll);
  result.total_scaled = takes_trace(pb) ? scaled_trace(pb.X, pb.n, pb.p, pb.Q, pb.R,
                                                run.inv_scale, run.trace_work, poll)
                                 : NAN;
  if (poll.stopped) result.status = kPairInterrupted;
}

// Makes u's side one over every process: its sums go over all of them,
// and the facts that pick its branches, and its step constant, are the
// same on each (diagonal only where every block is; the largest step
// constant, which bounds every block's curvature). The median shift along
// a constant null vector needs the whole factor, so no block takes it.
void share_side(const RowSums *rows, Side &s, OperatorFacts &agreed) {
  agreed = *s.facts;
  double flags[2] = {agreed.diagonal ? 0.0 : 1.0, s.L};
  largest_over_rows(rows, flags, 2);
  agreed.diagonal = flags[0] == 0.0;
  agreed.constant_null = false;
  s.L = flags[1];
  agreed.step_constant = flags[1];
  s.facts = &agreed;
  s.rows = rows;
}

}  // namespace

bool u_updated_last(const PairProblem &pb) {
  return !side_constrained(pb, false) && side_constrained(pb, true);
}

std::size_t computed_step_workspace(const PairProblem &pb) {
  // Two sides, the kept pair, the pair each step starts from, the outer
  // acceleration's memory (around gaps Anderson's with the three targets it
  // works with, else the step history), around gaps the v of the last
  // refill, and the trace's blocks.
  const int n = pb.n, p = pb.p;
  const int la = u_updated_last(pb) ? n : p, lb = u_updated_last(pb) ? p : n;
  const bool gaps = has_gaps(pb.gaps);
  const std::size_t acceleration =
      gaps ? anderson_doubles(la) : step_history_doubles(la, lb);
  return kSideArrays * (std::size_t(n) + std::size_t(p)) +
         (pb.separate_u ? std::size_t(n) : 0) + (pb.separate_v ? std::size_t(p) : 0) +
         2 * (std::size_t(n) + p) + (std::size_t(n) + p) + acceleration +
         (gaps ? std::size_t(p) : 0) +
         (takes_trace(pb) ? trace_workspace(n) : 0);
}

PairResult solve_computed_step(const PairProblem &pb, double *u, double *v,
                               double *work, StopRequest stop_requested) {
  PairResult result;
  Poller poll = make_poller(stop_requested);
  const double inv_scale = 1.0 / pb.scale;
  result.scale = pb.scale;

  double *cursor = work;
  Side su = make_side(pb.separate_u ? pb.M_u : pb.Q,
                      pb.separate_u ? pb.M_u_facts : pb.Q_facts,
                      pb.lambda_u * inv_scale, pb.nonneg_u, &cursor);
  Side sv = make_side(pb.separate_v ? pb.M_v : pb.R,
                      pb.separate_v ? pb.M_v_facts : pb.R_facts,
                      pb.lambda_v * inv_scale, pb.nonneg_v, &cursor);
  if (pb.separate_u) separate_objective(su, pb.Q, &cursor);
  if (pb.separate_v) separate_objective(sv, pb.R, &cursor);
  // Over row-distributed data u's side takes its sums over every process,
  // and its facts and step agree across them.
  OperatorFacts agreed_u;
  if (pb.rows) share_side(pb.rows, su, agreed_u);
  // A graph Laplacian's side may build a coarse space for its inner
  // solves (u's only while it is held whole).
  GraphPieces pieces_u, pieces_v;
  CoarseSpace coarse_u, coarse_v;
  if (!pb.rows) offer_laplacian(su, pieces_u, coarse_u);
  offer_laplacian(sv, pieces_v, coarse_v);
  OuterRun run = lay_out_run(pb, su, sv, u, v, &cursor);
  start_run(run);

  if (!run_outer_loop(run, result, poll)) return result;
  // The fit returns a plain step's pair, never an accelerated point.
  restore_pair(run.kept, su, sv, u, v, &run.d_scaled);
  result.d = pb.scale * run.d_scaled;
  add_summaries(run, result, poll);
  return result;
}

}  // namespace norvale
