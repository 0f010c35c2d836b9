// Smoothed aggregation for the inner solves on graph Laplacians: the
// aggregates, their smoothed prolongation, and the sparse Cholesky factor
// of the coarse operator.
#include "coarse_space.h"

#include <algorithm>
#include <cmath>

namespace norvale {

namespace {

// Calls visit(i) for each neighbour i != j of node j (a stored nonzero).
template <typename Visit>
void for_each_neighbour(const Operator &M, int j, Visit visit) {
  for (int t = M.jc[j]; t < M.jc[j + 1]; ++t)
    if (M.ir[t] != j && M.values[t] != 0.0) visit(M.ir[t]);
}

// A node without edges: the zero row and column of a point that has no
// neighbour under the cutoff.
bool isolated(const Operator &M, int j) {
  bool alone = true;
  for_each_neighbour(M, j, [&](int) { alone = false; });
  return alone && diagonal_element(M, j) == 0.0;
}

// Each node not yet in an aggregate, in the given order, starts one with
// its neighbours that are not in one either. An isolated node joins none:
// nothing couples it, and the solver sets it alone (it is a piece of its
// own). Returns the count.
int aggregate_nodes(const Operator &M, const std::vector<int> &order,
                    std::vector<int> &aggregate) {
  aggregate.assign(M.order, -1);
  int count = 0;
  for (int j : order) {
    if (aggregate[j] >= 0 || isolated(M, j)) continue;
    aggregate[j] = count;
    for_each_neighbour(M, j, [&](int i) {
      if (aggregate[i] < 0) aggregate[i] = count;
    });
    ++count;
  }
  return count;
}

// S = (I - omega D^-1 M) P column by column, with omega = 4 / (3 largest),
// the usual damping of the Jacobi smoother for D^-1 M's spectrum.
bool smoothed_prolongation(const Operator &M, double largest,
                           const std::vector<int> &aggregate, int count,
                           CoarseSpace &space) {
  const int len = M.order;
  std::vector<double> inv_diagonal(len, 0.0);
  for (int i = 0; i < len; ++i) {
    if (aggregate[i] < 0) continue;
    const double d = diagonal_element(M, i);
    if (!(d > 0.0)) return false;
    inv_diagonal[i] = 1.0 / d;
  }
  // The members of each aggregate, by a counting sort.
  std::vector<int> member_start(count + 1, 0), members(len);
  for (int i = 0; i < len; ++i)
    if (aggregate[i] >= 0) ++member_start[aggregate[i] + 1];
  for (int c = 0; c < count; ++c) member_start[c + 1] += member_start[c];
  std::vector<int> fill(member_start.begin(), member_start.end() - 1);
  for (int i = 0; i < len; ++i)
    if (aggregate[i] >= 0) members[fill[aggregate[i]]++] = i;

  const double omega = 4.0 / (3.0 * largest);
  std::vector<double> column(len, 0.0);
  std::vector<char> touched(len, 0);
  std::vector<int> rows;
  space.prolong_start.assign(1, 0);
  space.prolong_row.clear();
  space.prolong_value.clear();
  for (int c = 0; c < count; ++c) {
    rows.clear();
    auto touch = [&](int i) {
      if (!touched[i]) {
        touched[i] = 1;
        rows.push_back(i);
      }
    };
    for (int m = member_start[c]; m < member_start[c + 1]; ++m) {
      const int j = members[m];
      touch(j);
      column[j] += 1.0;
      for (int t = M.jc[j]; t < M.jc[j + 1]; ++t) {
        const int i = M.ir[t];
        touch(i);
        column[i] -= omega * inv_diagonal[i] * M.values[t];
      }
    }
    std::sort(rows.begin(), rows.end());
    for (int i : rows) {
      if (column[i] != 0.0) {
        space.prolong_row.push_back(i);
        space.prolong_value.push_back(column[i]);
      }
      column[i] = 0.0;
      touched[i] = 0;
    }
    space.prolong_start.push_back(int(space.prolong_row.size()));
  }
  return true;
}

// Calls entry(c', value) for the entries of column c of S'M S, each
// coarse row c' once. The scratch vectors hold zeros on entry and on
// exit.
struct CoarseColumns {
  const Operator &M;
  const CoarseSpace &space;
  std::vector<int> row_start, row_column;  // S by rows
  std::vector<double> row_value;
  std::vector<double> fine, coarse;
  std::vector<char> fine_touched, coarse_touched;
  std::vector<int> fine_rows, coarse_rows;

  CoarseColumns(const Operator &M_, const CoarseSpace &space_)
      : M(M_), space(space_), fine(M_.order, 0.0), coarse(space_.coarse, 0.0),
        fine_touched(M_.order, 0), coarse_touched(space_.coarse, 0) {
    const int len = M.order, count = space.coarse;
    row_start.assign(len + 1, 0);
    for (int i : space.prolong_row) ++row_start[i + 1];
    for (int i = 0; i < len; ++i) row_start[i + 1] += row_start[i];
    row_column.resize(space.prolong_row.size());
    row_value.resize(space.prolong_row.size());
    std::vector<int> fill(row_start.begin(), row_start.end() - 1);
    for (int c = 0; c < count; ++c)
      for (int t = space.prolong_start[c]; t < space.prolong_start[c + 1]; ++t) {
        const int at = fill[space.prolong_row[t]]++;
        row_column[at] = c;
        row_value[at] = space.prolong_value[t];
      }
  }

  template <typename Entry>
  void column(int c, Entry entry) {
    fine_rows.clear();
    for (int t = space.prolong_start[c]; t < space.prolong_start[c + 1]; ++t) {
      const int j = space.prolong_row[t];
      const double s = space.prolong_value[t];
      for (int k = M.jc[j]; k < M.jc[j + 1]; ++k) {
        const int i = M.ir[k];
        if (!fine_touched[i]) {
          fine_touched[i] = 1;
          fine_rows.push_back(i);
        }
        fine[i] += M.values[k] * s;
      }
    }
    coarse_rows.clear();
    for (int i : fine_rows) {
      const double w = fine[i];
      fine[i] = 0.0;
      fine_touched[i] = 0;
      for (int t = row_start[i]; t < row_start[i + 1]; ++t) {
        const int r = row_column[t];
        if (!coarse_touched[r]) {
          coarse_touched[r] = 1;
          coarse_rows.push_back(r);
        }
        coarse[r] += row_value[t] * w;
      }
    }
    for (int r : coarse_rows) {
      entry(r, coarse[r]);
      coarse[r] = 0.0;
      coarse_touched[r] = 0;
    }
  }
};

}  // namespace

// Breadth first, each piece from a node that a first sweep found far from
// where it began. The aggregation takes the nodes in this order, a front
// that moves across each piece, so each aggregate forms beside the last.
GraphPieces graph_pieces(const Operator &M) {
  const int len = M.order;
  GraphPieces pieces;
  pieces.nodes.reserve(len);
  pieces.start.assign(1, 0);
  std::vector<int> sweep, stamp(len, -1);
  sweep.reserve(len);
  std::vector<char> placed(len, 0);
  int sweeps = 0;
  auto breadth_first = [&](int root) {
    sweep.clear();
    sweep.push_back(root);
    stamp[root] = sweeps;
    for (std::size_t head = 0; head < sweep.size(); ++head)
      for_each_neighbour(M, sweep[head], [&](int i) {
        if (stamp[i] == sweeps) return;
        stamp[i] = sweeps;
        sweep.push_back(i);
      });
    ++sweeps;
  };
  for (int root = 0; root < len; ++root) {
    if (placed[root]) continue;
    breadth_first(root);
    breadth_first(sweep.back());
    for (int j : sweep) {
      placed[j] = 1;
      pieces.nodes.push_back(j);
    }
    pieces.start.push_back(int(pieces.nodes.size()));
  }
  return pieces;
}

void build_coarse_space(const Operator &M, const GraphPieces &pieces,
                        double largest, double budget, CoarseSpace &space) {
  space = CoarseSpace();
  if (!M.jc || M.order < 2 || !(largest > 0.0)) return;
  std::vector<int> aggregate;
  const int count = aggregate_nodes(M, pieces.nodes, aggregate);
  // One aggregate per node coarsens nothing.
  if (count >= M.order) return;
  CoarseSpace built;
  built.fine = M.order;
  built.coarse = count;
  if (!smoothed_prolongation(M, largest, aggregate, count, built)) return;

  // S'M S by columns, both triangles, with a small ridge: M 1 = 0 on each
  // piece makes it singular along the pieces' constants; the ridge makes
  // those directions' steps finite, and the caller sets the constants.
  SymmetricSparse coarse_operator;
  coarse_operator.order = count;
  coarse_operator.start.assign(1, 0);
  std::vector<int> diagonal_at(count, -1);
  double largest_diagonal = 0.0;
  {
    CoarseColumns columns(M, built);
    for (int c = 0; c < count; ++c) {
      columns.column(c, [&](int r, double value) {
        if (r == c) {
          diagonal_at[c] = int(coarse_operator.row.size());
          largest_diagonal = std::max(largest_diagonal, value);
        }
        coarse_operator.row.push_back(r);
        coarse_operator.value.push_back(value);
      });
      if (diagonal_at[c] < 0) {
        diagonal_at[c] = int(coarse_operator.row.size());
        coarse_operator.row.push_back(c);
        coarse_operator.value.push_back(0.0);
      }
      coarse_operator.start.push_back(int(coarse_operator.row.size()));
    }
  }
  for (int c = 0; c < count; ++c)
    coarse_operator.value[diagonal_at[c]] += 1e-9 * largest_diagonal;
  const double work =
      plan_cholesky(coarse_operator, dissection_order(coarse_operator), built.factor);
  if (work > budget) return;
  if (!factor_cholesky(coarse_operator, built.factor)) return;
  built.coarse_work.assign(count, 0.0);
  built.fine_work.assign(M.order, 0.0);
  space = std::move(built);
}

void coarse_step(CoarseSpace &space, const double *g, double *step) {
  const int count = space.coarse;
  double *z = space.coarse_work.data();
  for (int c = 0; c < count; ++c) {
    double s = 0.0;
    for (int t = space.prolong_start[c]; t < space.prolong_start[c + 1]; ++t)
      s += space.prolong_value[t] * g[space.prolong_row[t]];
    z[c] = s;
  }
  cholesky_solve(space.factor, z);
  for (int i = 0; i < space.fine; ++i) step[i] = 0.0;
  for (int c = 0; c < count; ++c)
    for (int t = space.prolong_start[c]; t < space.prolong_start[c + 1]; ++t)
      step[space.prolong_row[t]] -= space.prolong_value[t] * z[c];
}

}  // namespace norvale
