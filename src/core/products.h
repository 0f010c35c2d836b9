// Products with the data in the computed-step solver: the half-steps'
// targets, trace(X'Q X R) and the data's scale. Every product is taken with
// X / scale, a power of two near max |X|, so that any magnitude of X stays
// in range (the division is exact).
#ifndef NORVALE_CORE_PRODUCTS_H
#define NORVALE_CORE_PRODUCTS_H

#include <cstddef>

#include "data_matrix.h"
#include "operator.h"
#include "poll.h"

namespace norvale {

// A power of two near max |X| (1 for a zero X): the smallest one at least
// max |X|, kept between 2^kMinScaleExponent and 2^kMaxScaleExponent so that
// its inverse is finite too. NaN when X holds a non-finite element.
const int kMinScaleExponent = -1021;
const int kMaxScaleExponent = 1023;
double data_scale(const double *X, std::size_t count);

// Target of one half-step of the n x p X: X (R v) / scale for u (for_u),
// X'(Q u) / scale for v, from the other side's stored product other_Mf
// (R v or Q u), which is scaled into other_scaled first; X itself is the
// only n x p array.
void form_target(const double *X, int n, int p, bool for_u,
                 const double *other_Mf, double *other_scaled,
                 double inv_scale, double *target, Poller &poll);

// form_target() of data read through their interface: sparse X, or X with
// low-rank terms (products of the two stored sides, never an n x p array).
void form_data_target(const DataMatrix &X, bool for_u, const double *other_Mf,
                      double *other_scaled, double inv_scale, double *target,
                      Poller &poll);

// Columns of X that the trace takes at a time.
const int kTraceBlock = 64;
// Doubles of workspace that the trace of an n-row X needs.
std::size_t trace_workspace(int n);

// trace(X'Q X R) * inv_scale^2 of the n x p X; work holds
// trace_workspace(n) doubles. Stops early when a poll stops it.
double scaled_trace(const double *X, int n, int p, const Operator &Q,
                    const Operator &R, double inv_scale, double *work,
                    Poller &poll);

// trace(X'Q X R) / scale^2, as a fit reports it. Sets stopped when a poll
// stopped it.
double data_trace_scaled(const double *X, int n, int p, const Operator &Q,
                         const Operator &R, double scale, double *work,
                         StopRequest stop_requested, bool *stopped);

}  // namespace norvale

#endif
