// The smoother S = (I + a L)^-1 of a roughness operator L, applied by
// solves and never formed: S is dense even where L is sparse. Two routes:
// a sparse Cholesky factor of I + a L in a nested-dissection order, or,
// where that factor would not fit, conjugate gradients on I + a L with a
// diagonal incomplete Cholesky preconditioner on A's own pattern, whose
// memory is that of L. Free of R types.
#ifndef NORVALE_CORE_IMPLICIT_SMOOTHER_H
#define NORVALE_CORE_IMPLICIT_SMOOTHER_H

#include <vector>

#include "poll.h"
#include "sparse_cholesky.h"

namespace norvale {

enum SmootherRoute { kCholeskyRoute = 0, kConjugateGradientRoute = 1 };

// Relative residual |b - A y| / |b| at which conjugate gradients stop: with
// cond(A) <= 1 + a lambda_max(L) below 1e4 or so, the solution is then
// within about 1e-9 of the factor's, and fits agree to 1e-8.
const double kSmootherTolerance = 1e-12;

// M = (D + E) D^-1 (D + E)' close to A, with E A's strict lower part and
// D a diagonal: E by columns, rows ascending; D and D^-1; and
// 2 D - diag(A), which the conjugate gradients' products with A take
// instead of A's diagonal.
struct SplitPreconditioner {
  std::vector<int> start, row;
  std::vector<double> value, diagonal, inverse_diagonal, correction;
};

// D = diag(M), the incomplete Cholesky factor with E's pattern, or, where
// that does not exist, D = diag(A): symmetric Gauss-Seidel.
enum Preconditioner { kDiagonalIncompleteCholesky = 0, kSymmetricGaussSeidel = 1 };

struct ImplicitSmoother {
  int order = 0;
  double strength = 0.0;
  // Gershgorin's bound on lambda_max(L): the largest absolute column sum.
  double roughness_bound = 0.0;
  SymmetricSparse A;  // I + strength L, both triangles
  SmootherRoute route = kCholeskyRoute;
  CholeskyFactor factor;  // planned always, numeric on the Cholesky route
  SplitPreconditioner preconditioner;  // on the conjugate-gradient route
  Preconditioner preconditioner_kind = kDiagonalIncompleteCholesky;
  std::vector<double> work;          // 6 order doubles for the solves
  // Work units of one solve: the factor's, or the last CG run's.
  double solve_work = 0.0;
  long long cg_iterations = 0;  // over all solves, for diagnostics
  int cg_max_iterations = 0;    // of one solve
  // Asked between CG iterations (nullptr: never); a solve that it stops
  // leaves a partial result and sets `stopped`.
  StopRequest stop_requested = nullptr;
  bool stopped = false;
};

// S's own pieces from L (compressed columns, both triangles, any order of
// rows within a column; duplicates add): A = I + strength L, its
// dissection order and the symbolic factor. Returns the factor's
// predicted number of stored entries; *multiply_adds gets the numeric
// factorisation's work. Allocates O(nnz(L) + order).
double plan_smoother(const double *values, const int *jc, const int *ir, int order,
                     double strength, ImplicitSmoother &S, double *multiply_adds);

// Bytes that the Cholesky route's factor takes, from its predicted entries.
inline double factor_bytes(double entries) { return 12.0 * entries; }

// Completes a planned S on `route`: the numeric factor, or the
// preconditioner. Polls between rows of the factor; false when stopped
// (S is then unusable) or at a pivot that is not positive (`*stopped`
// tells which).
bool build_smoother(ImplicitSmoother &S, SmootherRoute route, StopRequest stop_requested,
                    bool *stopped);

// out = S x (x and out must not overlap).
void apply_smoother(ImplicitSmoother &S, const double *x, double *out);

// The element S_ii, by one solve.
double smoother_diagonal_element(ImplicitSmoother &S, int i);

}  // namespace norvale

#endif
