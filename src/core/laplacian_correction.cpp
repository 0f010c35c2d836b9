// Coarse corrections of the inner solve on graph Laplacians
// (laplacian_correction.h).
#include "laplacian_correction.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include "vector_ops.h"

namespace norvale {

namespace {

// A coarse space is built when its factorisation costs at most this many
// products with the operator; a fit that asks for one has solves that
// stall.
const double kCoarseBudget = 400.0;

// Calls piece(ids, size) for each piece of the side's graph: its elements
// are ids[0 .. size - 1], or 0 .. size - 1 when ids is nullptr (a graph
// of one piece, or pieces unknown).
template <typename Piece>
void for_each_piece(const Side &s, Piece piece) {
  if (!s.pieces || s.pieces->count() == 1) {
    piece(static_cast<const int *>(nullptr), s.len);
    return;
  }
  for (int c = 0; c < s.pieces->count(); ++c) {
    const int begin = s.pieces->start[c];
    piece(s.pieces->nodes.data() + begin, s.pieces->start[c + 1] - begin);
  }
}

}  // namespace

void shift_to_median(const Side &s, double *x, double *x_prev, double *scratch) {
  for_each_piece(s, [&](const int *ids, int size) {
    for (int k = 0; k < size; ++k) scratch[k] = x[ids ? ids[k] : k];
    std::nth_element(scratch, scratch + size / 2, scratch + size);
    const double shift = -scratch[size / 2];
    if (shift == 0.0) return;
    for (int k = 0; k < size; ++k) {
      const int j = ids ? ids[k] : k;
      x[j] += shift;
      if (x_prev) x_prev[j] += shift;
    }
  });
}

namespace {

// g minus its mean on each piece of the graph.
void remove_piece_means(const Side &s, double *g) {
  for_each_piece(s, [&](const int *ids, int size) {
    double mean = 0.0;
    for (int k = 0; k < size; ++k) mean += g[ids ? ids[k] : k];
    mean /= size;
    for (int k = 0; k < size; ++k) g[ids ? ids[k] : k] -= mean;
  });
}

// The coarse correction at x (on a graph Laplacian, without a sign
// constraint): the coarse space's Newton step d for the subproblem with
// the signs of x held, taken as far along as lowers the objective most of
// 1, 1/2, ..., 1/32 of it (elements that cross zero make the full step
// too long when many lie near it), then the constants that the medians
// set. The gradient loses its constant parts first, which M 1 = 0 on each
// piece leaves to the penalty alone. Writes the point into xc and M xc
// into Mxc; true when it lowers the objective.
bool coarse_correction(Side &s, const double *x, const double *Mx, double *xc,
                       double *Mxc) {
  const int len = s.len;
  double *g = s.coarse->fine_work.data();
  for (int j = 0; j < len; ++j) {
    const double sign = x[j] > 0.0 ? 1.0 : (x[j] < 0.0 ? -1.0 : 0.0);
    g[j] = Mx[j] - s.My[j] + s.lambda * sign;
  }
  remove_piece_means(s, g);
  double *d = xc, *Md = Mxc;
  coarse_step(*s.coarse, g, d);
  apply_operator(*s.M, d, Md);
  // The objective along x + a d, up to its value at x: the quadratic
  // part from the products, the penalty element by element.
  double dMd = 0.0, dGrad = 0.0;
  for (int j = 0; j < len; ++j) {
    dMd += d[j] * Md[j];
    dGrad += d[j] * (Mx[j] - s.My[j]);
  }
  double best = 0.0, best_change = 0.0;
  for (double a = 1.0; a >= 1.0 / 32.0; a *= 0.5) {
    double penalty = 0.0;
    for (int j = 0; j < len; ++j) penalty += std::fabs(x[j] + a * d[j]) - std::fabs(x[j]);
    const double change = a * dGrad + 0.5 * a * a * dMd + s.lambda * penalty;
    if (change < best_change) {
      best_change = change;
      best = a;
    }
  }
  if (best == 0.0) return false;
  for (int j = 0; j < len; ++j) {
    xc[j] = x[j] + best * d[j];
    Mxc[j] = Mx[j] + best * Md[j];
  }
  shift_to_median(s, xc, nullptr, g);
  return true;
}

// The corrections hold the signs and treat every element as free, which
// zeros of the iterate break: they pay while few elements are zero. One
// zero on each piece is its median's.
bool mostly_nonzero(const Side &s, const double *x) {
  int zeros = 0;
  for (int j = 0; j < s.len; ++j) zeros += x[j] == 0.0;
  return zeros <= s.pieces->count() + s.len / 256;
}

// Whether the side has a coarse space ready, built the first time an inner
// solve asks: fits whose solves all converge in a few passes (along a
// path, say) never pay for it. Where none can be built, or memory runs
// short, the passes stay plain.
bool coarse_ready(Side &s, Poller &poll) {
  if (!s.coarse) return false;
  if (!s.coarse_built) {
    s.coarse_built = true;
    try {
      build_coarse_space(*s.M, *s.pieces, s.facts->step_constant,
                         kCoarseBudget * product_cost(*s.M), *s.coarse);
    } catch (const std::bad_alloc &) {
      *s.coarse = CoarseSpace();
    }
    poll.add((kCoarseBudget + 10.0) * product_cost(*s.M));
  }
  return s.coarse->ready();
}

}  // namespace

void offer_laplacian(Side &s, GraphPieces &pieces, CoarseSpace &space) {
  if (!s.facts->constant_null || !s.M->jc || s.nonneg) return;
  try {
    pieces = graph_pieces(*s.M);
  } catch (const std::bad_alloc &) {
    return;
  }
  s.pieces = &pieces;
  if (s.lambda > 0.0) s.coarse = &space;
}

bool correct_iterate(Side &s, int *passes, double *energy, Poller &poll) {
  Iterates &it = s.iterates;
  if (!mostly_nonzero(s, it.x) || !coarse_ready(s, poll)) return false;
  ++*passes;
  poll.add(2.0 * product_cost(*s.M) + 10.0 * s.len);
  if (!coarse_correction(s, it.x, it.Mx, it.x_next, it.Mx_next)) return false;
  std::swap(it.x, it.x_next);
  std::swap(it.Mx, it.Mx_next);
  copy(it.x, it.x_prev, s.len);
  copy(it.Mx, it.Mx_prev, s.len);
  *energy = dot(it.x, it.Mx, s.len);
  return true;
}

}  // namespace norvale
