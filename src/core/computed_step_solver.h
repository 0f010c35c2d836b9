// The computed-step solver of the penalised rank-one problem
//
//   maximise u'Q X R v - lambda_u |u|_1 - lambda_v |v|_1
//   subject to u'Qu <= 1, v'Rv <= 1 (and u >= 0, v >= 0 when asked),
//
// by alternating penalised regressions, each solved only as accurately as
// the outer loop needs, with a step computed from the operator's own facts
// (operator_facts.h), and proposals that accelerate the outer loop
// (subspace_proposal.h, anderson.h). The fixed-step solver
// (interface/fixed_step_solver.h) solves the same problem with a constant
// step. Free of R types: the host supplies the workspace and the interrupt
// poll.
#ifndef NORVALE_CORE_COMPUTED_STEP_SOLVER_H
#define NORVALE_CORE_COMPUTED_STEP_SOLVER_H

#include <cstddef>

#include "data_matrix.h"
#include "imputation.h"
#include "operator.h"
#include "operator_facts.h"
#include "poll.h"
#include "row_sums.h"

namespace norvale {

struct PairProblem {
  // n x p, column-major; never written, except at the gaps (gaps.data)
  const double *X;
  int n, p;
  // Sparse X or X with low-rank terms: when set, the targets are its
  // products and X is unused; such data take no gaps and no trace.
  const DataMatrix *data = nullptr;
  Operator Q, R;
  OperatorFacts Q_facts, R_facts;  // from operator_facts
  // The constraints' operators when a roughness term separates them from
  // the objective's: u'M_u u <= 1 in place of u'Qu <= 1 with M_u = Q +
  // alpha_u Omega_u, and v'M_v v <= 1 likewise; Q and R stay in u'QXRv.
  bool separate_u = false, separate_v = false;
  Operator M_u = {}, M_v = {};
  OperatorFacts M_u_facts, M_v_facts;
  double scale;                    // data_scale(X)
  double lambda_u, lambda_v;
  bool nonneg_u, nonneg_v;
  // On the move of u and v in one plain step (the summed Euclidean
  // distance from the pair it started at, a proposal or the last step's)
  double tol;
  int max_iter;  // outer iterations, and passes of each inner solve
  // Whether each plain step starts from a proposal: the best pair of the
  // span of the last plain steps (subspace_proposal.h), or around gaps
  // Anderson acceleration of one factor's target (anderson.h), with the
  // safeguard that a proposal is given up, with the history, when the step
  // from it worsens the merit; the result is always a plain step's pair.
  bool accelerate;
  // Whether to compute, at the returned pair, the optimality residuals
  // and trace(X'QXR) (NaN otherwise): together they cost about three outer
  // iterations, which callers that only predict with the pair do without.
  // Under dense Q and R the trace alone costs two products of X with the
  // operators, so callers that do not report it skip it.
  bool summaries = true;
  bool trace = true;
  Gaps gaps;  // none by default
  // Row-distributed data: X (through `data`, which must be set) holds this
  // process's rows, u the same rows, and `rows` sums over the processes;
  // Q is this process's diagonal block, R and the rest are replicated, and
  // `scale` is the whole data's. Such data take no gaps. nullptr: X whole.
  const RowSums *rows = nullptr;
};

enum PairStatus {
  kPairSolved = 0,
  kPairInterrupted = 1,
  kPairNoLengthU = 2,  // a nonzero u with u'M_u u <= 0 (M_u = Q by default)
  kPairNoLengthV = 3,  // a nonzero v with v'M_v v <= 0 (M_v = R by default)
  kPairOverflow = 4,   // a factor's length overflowed (operators' scales)
};

struct PairResult {
  int status = kPairSolved;
  double d = 0.0;      // u'Q X R v
  int iterations = 0;  // outer iterations
  double change = 0.0;  // the last plain step's move, relative to |u| and |v|
  long long inner_passes = 0;
  double residual_u = 0.0, residual_v = 0.0;  // relative optimality residuals
  // trace(X'Q X R) = scale^2 * total_scaled, with the scale of
  // data_scale (products.h). The residuals and the trace are NaN when the
  // problem did not ask for them.
  double total_scaled = 0.0;
  double scale = 1.0;
  // With gaps: the fills made (one per plain step) and the relative
  // change of the last one.
  int refills = 0;
  double fill_change = 0.0;
};

// Which factor each plain step updates last ("side a"): v when it has a
// penalty or a sign constraint, else u when u has one, else v. The outer
// proposals restrict that side's span to its support, so that its linear
// penalty is exact there.
bool u_updated_last(const PairProblem &pb);

// Doubles of workspace that solve_computed_step needs for the problem.
std::size_t computed_step_workspace(const PairProblem &pb);

// Fits one pair from the starting factors in u and v (overwritten with the
// result). Q and R must be symmetric with non-negative diagonals, and X
// finite. stop_requested is polled during the work; a true answer stops
// the solver cleanly with kPairInterrupted.
PairResult solve_computed_step(const PairProblem &problem, double *u,
                               double *v, double *work,
                               StopRequest stop_requested);

}  // namespace norvale

#endif
