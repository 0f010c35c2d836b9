// The library's compiled interface: the module variables and the routines
// that callers outside the package reach by their C names, with their exact
// signatures. It is a thin layer over the fixed-step solver
// (fixed_step_solver.h) and the compressed-column kernels
// (core/operator.h); neither reads these variables.
#ifndef NORVALE_INTERFACE_H
#define NORVALE_INTERFACE_H

#include <R_ext/Visibility.h>

#include "core/operator.h"

// Module variables. The namespace keeps their short names (i, k, end) out
// of unqualified lookup in the C++ files that include this header; in the
// symbol table they stand under their bare C names, since C linkage ignores
// namespaces.
namespace norvale_state {
extern "C" {
// Constants for callers that hand them to the BLAS by address.
extern attribute_visible const int stride;
extern attribute_visible const double one;
extern attribute_visible const double neg_one;
extern attribute_visible const double zero;
extern attribute_visible const char *const chn;
extern attribute_visible const char *const cht;
// Step constant of the shrinkage solver (norvale::kStepConstant).
extern attribute_visible const double L;
// Settings of the latest factorisation call: the stopping settings, which
// ista, solveuv and gpmf read, the patterns of its compressed-column
// operators, which they read when a flag says so, and the result width k.
extern attribute_visible double threshold;
extern attribute_visible int max_it;
extern attribute_visible const int *jcQ;
extern attribute_visible const int *irQ;
extern attribute_visible const int *jcR;
extern attribute_visible const int *irR;
extern attribute_visible int k;
// Never set; callers pass them where a routine ignores the value.
extern attribute_visible int option;
extern attribute_visible int inside;
// Working variables, whose values carry nothing between routines: i is
// where the last loop of the entry, ista or solveuv left it; the others
// keep 0.
extern attribute_visible int i;
extern attribute_visible int row;
extern attribute_visible int column;
extern attribute_visible int begin;
extern attribute_visible int end;
extern attribute_visible int r;
extern attribute_visible int c;
// Without readers.
extern attribute_visible int rlen;
extern attribute_visible int *ipiv;
extern attribute_visible double *work;
}
}  // namespace norvale_state

extern "C" {

// The compressed-column kernels. The leading and the middle integers are
// not read; they stay because callers pass them.
attribute_visible void sparseMV(int, int, int, int, const double *vec,
                                const double *values, double *out, int, int,
                                int ncol, const int *jc, const int *ir);
attribute_visible void sparseRMM(int, int, int, int, double *out,
                                 const double *values, const double *X, int,
                                 int, int, int n, int p, const int *jc,
                                 const int *ir);
attribute_visible void sparseQMM(int, int, int, int, double *out,
                                 const double *values, const double *X, int,
                                 int, int, int n, int p, const int *jc,
                                 const int *ir);
attribute_visible void sparseQX(int, int, int, int, double *out,
                                const double *values, const double *X, int,
                                int, int, int n, int p, const int *jc,
                                const int *ir);

// The shrinkage rule, the shrinkage solver and the factor update. The
// operator is Q (with jcQ, irQ when sparse_q is set) for is_u != 0 and R
// (jcR, irR when sparse_r is set) otherwise; the stopping settings are
// threshold and max_it.
attribute_visible double soft_threshold(double value, double amount,
                                        int nonneg);
attribute_visible void ista(const double *y, const double *op, double *factor,
                            double *resid, double *prev, double lambda,
                            int len, int nonneg, int is_u, int sparse_q,
                            int sparse_r);
attribute_visible int solveuv(double *scratch, const double *y,
                              const double *op, double *factor, double *prod,
                              double *prev, double *ones, double lambda,
                              int len, int nonneg, int opt, int is_u,
                              int sparse_q, int sparse_r);
// The alternating driver over one product buffer of n * p doubles.
attribute_visible void gpmf(double *scratch, double *u, double *v, double *d,
                            const double *X_scale, const double *Q,
                            const double *R, const double *X_iter,
                            double *product, double *u_prev, double *v_prev,
                            double *u_prod, double *v_prod, double *u_target,
                            double *v_target, int n, int p, double lambda_u,
                            double lambda_v, int sparse_q, int sparse_r,
                            int nonneg_u, int nonneg_v, double *u_diff,
                            double *v_diff, double *ones);
}

namespace norvale_interface {
// Records a factorisation call in the module variables, as the entry
// gpmfSparse does before its driver runs: the stopping settings, the
// patterns of the compressed operators (a dense one leaves its pair as it
// was), k = 1 and i = max(n, p).
void record_call(double threshold, int max_it, const norvale::Operator &Q,
                 const norvale::Operator &R);
}  // namespace norvale_interface

#endif
