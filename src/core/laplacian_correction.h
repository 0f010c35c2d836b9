// Coarse corrections of the inner solve on graph Laplacians (M 1 = 0): the
// passes reach the smooth modes of such graphs slowly, and a correction from
// a coarse space (coarse_space.h) moves them at once. A side without a sign
// constraint under a compressed graph Laplacian also keeps each piece of its
// graph at the constant its L1 penalty prefers.
#ifndef NORVALE_CORE_LAPLACIAN_CORRECTION_H
#define NORVALE_CORE_LAPLACIAN_CORRECTION_H

#include "coarse_space.h"
#include "inner_solve.h"
#include "poll.h"

namespace norvale {

// Passes between two coarse corrections of an inner solve.
const int kCoarseEvery = 4;

// Gives an unconstrained side under a compressed graph Laplacian its
// pieces, and the room for a coarse space when it is penalised. Short of
// memory, the side treats the graph as one piece without corrections.
void offer_laplacian(Side &s, GraphPieces &pieces, CoarseSpace &space);

// Moves x (and x_prev, when given, so that the momentum stays) by the
// constant that minimises |x + c 1|_1, minus its median, on each piece of
// the graph; with M 1 = 0 on each piece neither M x nor the quadratic term
// changes, so the subproblem's objective can only fall. scratch holds len
// doubles.
void shift_to_median(const Side &s, double *x, double *x_prev, double *scratch);

// The coarse correction of the side's iterate, which then starts without
// momentum (x_prev = x), and *energy = x'M x. False, with the iterate
// unchanged, when the iterate has too many zeros, no coarse space can be
// built (the first call builds it), or the correction does not lower the
// objective: the solve then stops correcting. A tried correction counts as
// a pass.
bool correct_iterate(Side &s, int *passes, double *energy, Poller &poll);

}  // namespace norvale

#endif
