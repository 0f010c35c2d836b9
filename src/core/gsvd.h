// The unpenalised problem: the leading generalized singular triplets of X
// under the operators Q and R, by Golub-Kahan-Lanczos bidiagonalisation in
// the Q and R inner products with full reorthogonalisation and thick
// restarts.
//
// With T v = X R v from (R^p, <.,.>_R) to (R^n, <.,.>_Q), the adjoint is
// T* u = X'Q u; the triplets (d, u, v) of T maximise u'QXRv under
// u'Qu = v'Rv = 1. Only products with X, X' and the operators are used:
// no square root and no factorisation of Q or R is formed.
#ifndef NORVALE_GSVD_H
#define NORVALE_GSVD_H

#include <cstddef>

#include "data_matrix.h"
#include "operator.h"
#include "poll.h"

namespace norvale {

struct GsvdProblem {
  DataMatrix X;  // n x p, dense or sparse
  Operator Q;  // order n
  Operator R;  // order p
  // data_scale(X) when the caller has it (from data_facts), else 0: then
  // the run takes it.
  double scale = 0.0;
};

// Optional outputs beside the triplets, for the optimality check of each:
// X'Q u_i (p x rank) and X R v_i (n x rank), on X's own scale. The first
// comes with v_i; the second takes one more pass over X for all of them.
struct GsvdTargets {
  double *v_targets;
  double *u_targets;
};

struct GsvdSettings {
  int rank;          // triplets wanted, 1 <= rank <= basis
  int basis;         // Lanczos vectors kept between restarts, <= min(n, p)
  double tol;        // a triplet is converged when ||T*u - d v||_R <= tol d_1
  int max_products;  // limit on Lanczos steps (one X and one X' product
                     // each), checked at restarts
};

// What one run did. `residual` is the largest relative residual of the
// wanted triplets at the end.
struct GsvdStats {
  int products = 0;
  int restarts = 0;
  int breakdowns = 0;
  double residual = 0.0;
  bool converged = false;
  bool interrupted = false;
  // A singular Q or R of low rank left fewer than rank directions: no
  // output. (With more, the run is repeated on the basis they allow.)
  bool exhausted = false;
  // The small dense SVD failed (LAPACK); the output is not valid.
  bool failed = false;
  // x'Qx (or x'Rx) came out clearly negative for a Lanczos vector: the
  // operator is not positive semi-definite; no output.
  bool indefinite_q = false;
  bool indefinite_r = false;
};

// Doubles of caller-owned workspace that a run needs.
std::size_t gsvd_workspace_size(int n, int p, int basis);

// Runs the bidiagonalisation from T* T `start` (p values; one step more),
// or from T* of a fixed vector when `start` is nullptr. Writes d (rank, decreasing), U (n x rank,
// Q-orthonormal) and V (p x rank, V = T*U / d, so R-orthonormal to within
// the residual). `stop` is polled after every Lanczos step; when it returns
// true the run ends at once with stats->interrupted set and the outputs
// unspecified.
void generalized_svd(const GsvdProblem &problem, const GsvdSettings &settings,
                     const double *start, double *d, double *U, double *V,
                     double *work, GsvdStats *stats,
                     StopRequest stop = nullptr,
                     const GsvdTargets *targets = nullptr);

}  // namespace norvale

#endif
