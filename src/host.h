// Host entry points that R calls through .Call. Each checks its arguments
// before any work, raises an R error that names the argument when one is
// wrong, and otherwise hands the work to the core declared in norvale.h.
#ifndef NORVALE_HOST_H
#define NORVALE_HOST_H

#include <Rinternals.h>

extern "C" {
SEXP gpmfSparse(SEXP X, SEXP Q, SEXP R, SEXP jcQ, SEXP irQ, SEXP jcR,
                SEXP irR, SEXP sparse_r, SEXP sparse_q, SEXP lambda_u,
                SEXP lambda_v, SEXP nonneg_u, SEXP nonneg_v, SEXP threshold,
                SEXP max_it, SEXP u_init, SEXP v_init);
// The R layer's variant: the same arguments and checks; the list also
// holds the iterations run, the final change and trace(X'Q X R) (NA when no
// iteration ran), and Ctrl-C stops the fit between iterations with an R
// error.
SEXP norvale_fit_R(SEXP X, SEXP Q, SEXP R, SEXP jcQ, SEXP irQ, SEXP jcR,
                   SEXP irR, SEXP sparse_r, SEXP sparse_q, SEXP lambda_u,
                   SEXP lambda_v, SEXP nonneg_u, SEXP nonneg_v,
                   SEXP threshold, SEXP max_it, SEXP u_init, SEXP v_init);
SEXP onedlap_R(SEXP nx);
SEXP twodlap_R(SEXP nx, SEXP ny);
SEXP threedlap_R(SEXP nx, SEXP ny, SEXP nz);
SEXP distance_lap_R(SEXP dist, SEXP cutoff, SEXP unused, SEXP n);
SEXP kern_sparse_R(SEXP values, SEXP rows, SEXP start, SEXP cutoff,
                   SEXP unused, SEXP n);
}

#endif
