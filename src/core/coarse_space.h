// A coarse space for the inner solves on graph Laplacians (M 1 = 0), by
// smoothed aggregation: the passes reach the smooth modes of such graphs
// slowly, and a correction from the coarse space moves them at once.
#ifndef NORVALE_COARSE_H
#define NORVALE_COARSE_H

#include "operator.h"
#include "sparse_cholesky.h"

#include <cstddef>
#include <vector>

namespace norvale {

// The nodes of a compressed-column operator's graph grouped by connected
// component (piece c is nodes[start[c]] to nodes[start[c + 1] - 1]), each
// piece in Cuthill-McKee order. A graph Laplacian's null space holds the
// constant on each piece.
struct GraphPieces {
  std::vector<int> nodes, start;
  int count() const { return int(start.size()) - 1; }
};
GraphPieces graph_pieces(const Operator &M);

// The prolongation S = (I - omega D^-1 M) P, P the aggregates' indicators
// (fine x coarse, compressed-column), and the sparse Cholesky factor of the
// coarse operator S'M S plus a small ridge.
struct CoarseSpace {
  int fine = 0, coarse = 0;
  std::vector<int> prolong_start, prolong_row;
  std::vector<double> prolong_value;
  CholeskyFactor factor;
  std::vector<double> coarse_work;      // coarse length
  std::vector<double> fine_work;        // fine length, for the caller
  bool ready() const { return coarse > 0; }
};

// Builds the coarse space of a compressed-column M, with pieces from
// graph_pieces(M), whose D^-1 M has largest eigenvalue at most `largest`
// (the step constant). Leaves it empty (not ready) when M is dense, the
// factorisation would cost more than `budget` work units, or a pivot
// fails.
void build_coarse_space(const Operator &M, const GraphPieces &pieces,
                        double largest, double budget, CoarseSpace &space);

// step = -S (S'M S)^-1 S'g: the coarse space's Newton step for a model of
// gradient g and curvature M.
void coarse_step(CoarseSpace &space, const double *g, double *step);

}  // namespace norvale

#endif
