// Proposals for the computed-step solver's outer loop: the best point,
// near the last plain step's pair, of the span of the recent plain steps.
//
// The outer loop alternates between two factors; call "a" the one updated
// last in each plain step and "b" the other. Over the span of the last few
// pairs (f_a, f_b), the problem
//
//   maximise x'M_a X_ab y - lambda_a |x|_1 - lambda_b |y|_1
//   subject to x'M_a x <= 1, y'M_b y <= 1
//
// is small once the penalties are linear, as they are near a pair whose
// signs they keep: sign(f) on f's support. Its maximiser, taken as the
// start of the next plain step, moves along the slow directions the plain
// steps creep along, as a Krylov method moves along a power method's.
// Free of R types.
#ifndef NORVALE_SUBSPACE_H
#define NORVALE_SUBSPACE_H

#include <cstddef>

#include "operator.h"
#include "row_sums.h"

namespace norvale {

// Plain steps remembered; fewer or more gain nothing consistent.
const int kStepMemory = 8;

// The last plain step's vectors and the differences of the steps before,
// for side a: the factor f, M_a f and M_a y_a with y_a the factor's target
// (formed from the same step's f_b); for side b: f_b and M_b f_b. The
// differences are kept as such, since the steps grow nearly parallel and
// their span is in the differences.
struct StepHistory {
  int len_a = 0, len_b = 0;
  int count = 0, next = 0;  // differences held, and the slot for the next
  bool has_last = false;
  double *fa = nullptr, *Mfa = nullptr, *Mya = nullptr, *fb = nullptr, *Mfb = nullptr;
  double *dfa = nullptr, *dMfa = nullptr, *dMya = nullptr, *dfb = nullptr, *dMfb = nullptr;
  int *support = nullptr;  // len_a indices: the last f_a's support
};

// Doubles of workspace for sides of lengths len_a and len_b.
std::size_t step_history_doubles(int len_a, int len_b);
// A history carved from *cursor, which moves past it.
StepHistory make_step_history(int len_a, int len_b, double **cursor);
void forget_steps(StepHistory &h);
void record_step(StepHistory &h, const double *fa, const double *Mfa, const double *Mya,
                 const double *fb, const double *Mfb);

// The proposal, written into fa, Mfa, fb and Mfb (unit length in each
// norm): the maximiser of the small problem near the last step's pair,
// found by Newton's method from it. With `project_a`, side a's span is
// restricted to the last f_a's support (its differences lose their other
// elements, and Ma corrects their products), so that the linear penalty
// is exact there. False, with nothing written, while there is no history,
// or when the span or the small problem leaves no better point. rows_a
// and rows_b (nullptr: held whole) sum over the processes that share a
// side split over them.
bool subspace_proposal(StepHistory &h, const Operator &Ma, double lambda_a, double lambda_b,
                       bool project_a, double *fa, double *Mfa, double *fb, double *Mfb,
                       const RowSums *rows_a = nullptr, const RowSums *rows_b = nullptr);

// ---- the small dense problems, exposed for the tests ---------------------

// Solves A x = b (order k, column-major, A overwritten, x into b) by
// Gaussian elimination with partial pivoting; false when A is singular.
bool solve_small_system(double *A, double *b, int k);

// Eigenvalues w (k) and eigenvectors (the columns of E, k x k) of the
// symmetric k x k matrix A (column-major, overwritten), by cyclic Jacobi
// rotations; k at most kStepMemory + 1.
void symmetric_eigen(double *A, int k, double *w, double *E);

// Maximises |M'alpha - h| - g'alpha over unit vectors alpha (M is ra x rb,
// column-major) by Newton's method on the sphere from alpha (unit; updated
// in place), with backtracking so that each step raises the value.
// Returns the value reached.
double maximise_on_sphere(const double *M, int ra, int rb, const double *g, const double *h,
                          double *alpha);

}  // namespace norvale

#endif
