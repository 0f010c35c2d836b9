// Host entry points that R calls through .Call. Each checks its arguments
// before any work, raises an R error that names the argument when one is
// wrong, and otherwise hands the work to the core declared in norvale.h.
#ifndef NORVALE_HOST_H
#define NORVALE_HOST_H

#include <R_ext/Visibility.h>
#include <Rinternals.h>

#include <cstddef>

#include "norvale.h"

// Argument readers shared by every entry point. Each raises an R error that
// names the argument when it is wrong, so call them before any work.
namespace norvale_host {
// Element 0 of an integer (or, where allowed, logical) vector, never NA.
int read_int(SEXP x, const char *name, bool logical_ok);
// Element 0 of a double vector; NaN is a legal value.
double read_double(SEXP x, const char *name);
// An integer element as an error message shows it: "NA" or its digits (in
// a buffer that the next call overwrites).
const char *int_text(int x);
void require_double_vector(SEXP x, const char *name, R_xlen_t min_length);
// A compressed-column pattern of `order` columns over `values`.
void require_pattern(SEXP start, SEXP rows, SEXP values, int order,
                     const char *start_name, const char *rows_name,
                     const char *values_name);
// One operator, dense or compressed-column as its flag says.
norvale::Operator read_operator(SEXP values, SEXP start, SEXP rows,
                                bool compressed, int order, const char *name,
                                const char *start_name, const char *rows_name);
// NaN or Inf would run through every product and come back as a
// "converged" result, or pass as an operator's facts; the R layer checks
// too, but .Call can be reached directly.
void require_finite(const double *values, std::size_t count, const char *name);
// Every stored value of an operator (all order^2 of a dense one).
void require_finite_operator(const norvale::Operator &M, const char *name);
// Q (order n) and R (order p) of the R layer's entries, finite: dense when
// their flag is 0, compressed-column with 0-based rows otherwise.
norvale::Operator read_q(SEXP Q, SEXP jcQ, SEXP irQ, SEXP sparse_q, int n);
norvale::Operator read_r(SEXP R, SEXP jcR, SEXP irR, SEXP sparse_r, int p);
// A double vector of exactly `length` elements.
void require_factor(SEXP x, const char *name, int length);
// The data matrix X: a double matrix with at least one row and column;
// its dimensions go to n and p.
const double *read_data_matrix(SEXP X, int *n, int *p);
// Element 0 of a double vector, finite and non-negative.
double read_penalty(SEXP x, const char *name);
// Transient memory that R reclaims when the call returns.
double *transient_doubles(std::size_t count);
// True when the user asked for an interrupt; never jumps. The interrupt is
// then taken: raise it again with raise_interrupt.
bool interrupt_pending();
// Signals R's interrupt condition, as R_CheckUserInterrupt does for a
// pending interrupt; leaves by longjmp, so call it only from a frame that
// holds no C++ object with a destructor.
void raise_interrupt();
}  // namespace norvale_host

// The registered entry points (init.cpp). The library is built with hidden
// symbols, so each carries attribute_visible.
extern "C" {
// The factorisation entry: the list (u, v, d) of one pair.
attribute_visible SEXP gpmfSparse(SEXP X, SEXP Q, SEXP R, SEXP jcQ, SEXP irQ,
                                  SEXP jcR, SEXP irR, SEXP sparse_r,
                                  SEXP sparse_q, SEXP lambda_u, SEXP lambda_v,
                                  SEXP nonneg_u, SEXP nonneg_v,
                                  SEXP threshold, SEXP max_it, SEXP u_init,
                                  SEXP v_init);
// The R layer's variant: the same arguments and checks; the list also
// holds the iterations run, the final change and trace(X'Q X R) (NA when no
// iteration ran).
attribute_visible SEXP norvale_fit_R(SEXP X, SEXP Q, SEXP R, SEXP jcQ,
                                     SEXP irQ, SEXP jcR, SEXP irR,
                                     SEXP sparse_r, SEXP sparse_q,
                                     SEXP lambda_u, SEXP lambda_v,
                                     SEXP nonneg_u, SEXP nonneg_v,
                                     SEXP threshold, SEXP max_it,
                                     SEXP u_init, SEXP v_init);
attribute_visible SEXP onedlap_R(SEXP nx);
attribute_visible SEXP twodlap_R(SEXP nx, SEXP ny);
attribute_visible SEXP threedlap_R(SEXP nx, SEXP ny, SEXP nz);
attribute_visible SEXP distance_lap_R(SEXP dist, SEXP cutoff, SEXP unused,
                                      SEXP n);
attribute_visible SEXP norvale_upper_columns_R(SEXP row, SEXP col, SEXP val, SEXP order);
attribute_visible SEXP kern_sparse_R(SEXP values, SEXP rows, SEXP start,
                                     SEXP cutoff, SEXP unused, SEXP n);
}

#endif
