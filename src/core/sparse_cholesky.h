// Sparse Cholesky factorisation in a nested-dissection order, for the
// coarse operators of the inner solves. Those come from graph Laplacians
// of scattered points, whose factor under a banded order costs the square
// of their size; dissection by breadth-first levels keeps the fill near
// that of the graph's separators. Free of R types.
#ifndef NORVALE_SPARSE_CHOLESKY_H
#define NORVALE_SPARSE_CHOLESKY_H

#include <vector>

#include "poll.h"

namespace norvale {

// A symmetric matrix in compressed-column form with both triangles stored:
// column j is row[start[j]] .. row[start[j + 1] - 1], any order within it.
struct SymmetricSparse {
  int order = 0;
  std::vector<int> start, row;
  std::vector<double> value;
};

// An order of the matrix's nodes (position k holds node order[k]) by
// nested dissection: each connected part is split by the middle level of a
// breadth-first search from a far node, its two sides first and the
// separating level last, down to parts of a few nodes.
std::vector<int> dissection_order(const SymmetricSparse &A);

// L L' = A permuted to `perm`; L by columns, each column's diagonal first.
struct CholeskyFactor {
  int order = 0;
  std::vector<int> perm, position;  // position -> node, node -> position
  std::vector<int> parent;          // the elimination tree
  std::vector<int> start, row;
  std::vector<double> value;
  std::vector<double> work;         // order doubles, for the solves
};

// The structure of L for A in the order `perm`: returns the multiply-adds
// that the numeric factorisation will take.
double plan_cholesky(const SymmetricSparse &A, const std::vector<int> &perm,
                     CholeskyFactor &F);

// The numeric factorisation of a planned F; false at a pivot that is not
// positive, or when `poll` (asked between rows) says stop.
bool factor_cholesky(const SymmetricSparse &A, CholeskyFactor &F, Poller *poll = nullptr);

// b = A^-1 b, b indexed by node.
void cholesky_solve(CholeskyFactor &F, double *b);

}  // namespace norvale

#endif
