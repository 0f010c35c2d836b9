// The entry points that R calls through .Call, registered in
// src/init.cpp. The library is built with hidden symbols: the compiled
// interface's entries carry attribute_visible, since callers may look them
// up by name; the package's own entries are reached through the
// registration table alone and stay hidden.
#ifndef NORVALE_HOST_ENTRIES_H
#define NORVALE_HOST_ENTRIES_H

#include <R_ext/Visibility.h>
#include <Rinternals.h>

extern "C" {

// ---- the compiled interface (factorisation_entry.cpp, builder_entries.cpp)

// The factorisation entry: the unnamed list (u, v, d) of one pair by the
// fixed-step solver.
attribute_visible SEXP gpmfSparse(SEXP X, SEXP Q, SEXP R, SEXP jcQ, SEXP irQ,
                                  SEXP jcR, SEXP irR, SEXP sparse_r,
                                  SEXP sparse_q, SEXP lambda_u, SEXP lambda_v,
                                  SEXP nonneg_u, SEXP nonneg_v,
                                  SEXP threshold, SEXP max_it, SEXP u_init,
                                  SEXP v_init);
// Grid and distance operators as unnamed triplet lists.
attribute_visible SEXP onedlap_R(SEXP nx);
attribute_visible SEXP twodlap_R(SEXP nx, SEXP ny);
attribute_visible SEXP threedlap_R(SEXP nx, SEXP ny, SEXP nz);
attribute_visible SEXP distance_lap_R(SEXP dist, SEXP cutoff, SEXP unused,
                                      SEXP n);
attribute_visible SEXP kern_sparse_R(SEXP values, SEXP rows, SEXP start,
                                     SEXP cutoff, SEXP unused, SEXP n);

// ---- the package's own entries --------------------------------------------

// The upper triangle of a triplet list as compressed columns
// (builder_entries.cpp).
SEXP norvale_upper_columns_R(SEXP row, SEXP col, SEXP val,
                                               SEXP order);
// One penalised pair by the computed-step solver, trace(X'QXR) as a fit
// reports it, and the facts of one operator that the fit relies on
// (computed_step_entries.cpp).
SEXP norvale_solve_R(SEXP X, SEXP Q, SEXP jcQ, SEXP irQ,
                                       SEXP sparse_q, SEXP R, SEXP jcR,
                                       SEXP irR, SEXP sparse_r, SEXP lambda_u,
                                       SEXP lambda_v, SEXP nonneg_u,
                                       SEXP nonneg_v, SEXP tol, SEXP max_iter,
                                       SEXP u_init, SEXP v_init,
                                       SEXP accelerate, SEXP summaries,
                                       SEXP gap_fill, SEXP gap_size,
                                       SEXP q_token, SEXP r_token,
                                       SEXP constraint_u, SEXP constraint_v, SEXP rows);
SEXP norvale_trace_R(SEXP X, SEXP Q, SEXP jcQ, SEXP irQ,
                                       SEXP sparse_q, SEXP R, SEXP jcR,
                                       SEXP irR, SEXP sparse_r);
SEXP norvale_operator_R(SEXP values, SEXP start, SEXP rows,
                                          SEXP flag, SEXP order);
// The dense kernels' threads and the facts of the data (kernel_entries.cpp).
SEXP norvale_thread_limit_R();
SEXP norvale_threads_R(SEXP count);
SEXP norvale_data_facts_R(SEXP X);
// Gapped data: a private copy of X and its gaps for the fits of one
// residual, the same for a block X[rows, cols], and s u_i v_j at scattered
// entries (gapped_entries.cpp).
SEXP norvale_gapped_R(SEXP X, SEXP gap_index);
SEXP norvale_gapped_block_R(SEXP X, SEXP gap_index, SEXP rows,
                                              SEXP cols);
SEXP norvale_pair_values_R(SEXP scale, SEXP u, SEXP v, SEXP row,
                                             SEXP col);
// The implicit smoother (I + strength L)^-1: built behind an external
// pointer, its products, and what print() shows (smoother_entries.cpp).
SEXP norvale_smoother_R(SEXP values, SEXP start, SEXP rows, SEXP order, SEXP strength,
                        SEXP route, SEXP max_factor_bytes);
SEXP norvale_smoother_times_R(SEXP handle, SEXP A);
SEXP norvale_smoother_info_R(SEXP handle);
// The leading generalized singular triplets (gsvd_entry.cpp).
SEXP norvale_gsvd_R(SEXP X, SEXP Q, SEXP jcQ, SEXP irQ,
                                      SEXP sparse_q, SEXP R, SEXP jcR, SEXP irR,
                                      SEXP sparse_r, SEXP rank, SEXP basis,
                                      SEXP tol, SEXP max_products, SEXP start);
}

#endif
