// Host entry points of the R layer's solver (host_solver.cpp).
#ifndef NORVALE_HOST_SOLVER_H
#define NORVALE_HOST_SOLVER_H

#include <R_ext/Visibility.h>
#include <Rinternals.h>

extern "C" {
// One penalised pair by the R layer's solver; see host_solver.cpp.
attribute_visible SEXP norvale_solve_R(SEXP X, SEXP Q, SEXP jcQ, SEXP irQ,
                                       SEXP sparse_q, SEXP R, SEXP jcR,
                                       SEXP irR, SEXP sparse_r, SEXP lambda_u,
                                       SEXP lambda_v, SEXP nonneg_u,
                                       SEXP nonneg_v, SEXP tol, SEXP max_iter,
                                       SEXP u_init, SEXP v_init,
                                       SEXP accelerate, SEXP summaries,
                                       SEXP gap_fill, SEXP gap_size,
                                       SEXP q_token, SEXP r_token);
// A private copy of X and its gaps, for the fits of one residual.
attribute_visible SEXP norvale_gapped_R(SEXP X, SEXP gap_index);
// The same for the block X[rows, cols] and the gaps inside it.
attribute_visible SEXP norvale_gapped_block_R(SEXP X, SEXP gap_index, SEXP rows,
                                              SEXP cols);
// s u_i v_j at scattered entries (i, j).
attribute_visible SEXP norvale_pair_values_R(SEXP scale, SEXP u, SEXP v, SEXP row,
                                             SEXP col);
// trace(X'QXR), as a fit reports it.
attribute_visible SEXP norvale_trace_R(SEXP X, SEXP Q, SEXP jcQ, SEXP irQ,
                                       SEXP sparse_q, SEXP R, SEXP jcR,
                                       SEXP irR, SEXP sparse_r);
// The facts of one operator that the fit relies on.
attribute_visible SEXP norvale_operator_R(SEXP values, SEXP start, SEXP rows,
                                          SEXP flag, SEXP order);
}

#endif
