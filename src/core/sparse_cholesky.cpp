// Nested-dissection order and up-looking sparse Cholesky factorisation
// (see sparse_cholesky.h).
#include "sparse_cholesky.h"

#include <cmath>

namespace norvale {

namespace {

// Parts this small are left in the order they have: their dense block of
// L costs little.
const int kDissectionLeaf = 32;

// Breadth-first search from `root` over the nodes whose stamp in `member`
// is `part`, marking them in `visited` with `search`; the nodes in the
// order reached go to `queue`, their distances to `level`.
void breadth_first(const SymmetricSparse &A, int root, const std::vector<int> &member, int part,
                   std::vector<int> &visited, int search, std::vector<int> &level,
                   std::vector<int> &queue) {
  queue.clear();
  queue.push_back(root);
  visited[root] = search;
  level[root] = 0;
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const int j = queue[head];
    for (int t = A.start[j]; t < A.start[j + 1]; ++t) {
      const int i = A.row[t];
      if (member[i] != part || visited[i] == search) continue;
      visited[i] = search;
      level[i] = level[j] + 1;
      queue.push_back(i);
    }
  }
}

// The positions i < k of the nonzero elements of row k of L, in the order
// the up-looking factorisation takes them, into pattern[top .. order - 1];
// returns top. flag[k] must not be k on entry.
int row_pattern(const SymmetricSparse &A, const CholeskyFactor &F, int k, std::vector<int> &flag,
                std::vector<int> &path, std::vector<int> &pattern) {
  int top = F.order;
  flag[k] = k;
  const int node = F.perm[k];
  for (int t = A.start[node]; t < A.start[node + 1]; ++t) {
    int i = F.position[A.row[t]];
    if (i > k) continue;
    int len = 0;
    for (; flag[i] != k; i = F.parent[i]) {
      path[len++] = i;
      flag[i] = k;
    }
    while (len > 0) pattern[--top] = path[--len];
  }
  return top;
}

}  // namespace

std::vector<int> dissection_order(const SymmetricSparse &A) {
  const int n = A.order;
  std::vector<int> perm(n), member(n, -1), visited(n, -1), level(n, 0), queue, scratch;
  for (int k = 0; k < n; ++k) perm[k] = k;
  struct Range {
    int lo, hi;
  };
  std::vector<Range> todo{{0, n}};
  int parts = 0, searches = 0;
  while (!todo.empty()) {
    const Range r = todo.back();
    todo.pop_back();
    if (r.hi - r.lo <= kDissectionLeaf) continue;
    const int part = parts++;
    for (int k = r.lo; k < r.hi; ++k) member[perm[k]] = part;
    // The part's connected pieces, each a range of its own.
    scratch.assign(perm.begin() + r.lo, perm.begin() + r.hi);
    const int search = searches++;
    int placed = r.lo;
    std::vector<Range> pieces;
    for (int j : scratch) {
      if (visited[j] == search) continue;
      breadth_first(A, j, member, part, visited, search, level, queue);
      pieces.push_back({placed, placed + int(queue.size())});
      for (int i : queue) perm[placed++] = i;
    }
    if (pieces.size() > 1) {
      todo.insert(todo.end(), pieces.begin(), pieces.end());
      continue;
    }
    // One piece: search again from the node the first search reached
    // last, which lies far out, so that the levels are many and narrow.
    breadth_first(A, queue.back(), member, part, visited, searches++, level, queue);
    const int levels = level[queue.back()] + 1;
    if (levels < 3) continue;
    const int middle = levels / 2;
    int low = 0, high = 0;
    for (int i : queue) {
      if (level[i] < middle) ++low;
      if (level[i] > middle) ++high;
    }
    int at_low = r.lo, at_high = r.lo + low, at_middle = r.lo + low + high;
    for (int i : queue) {
      if (level[i] < middle) perm[at_low++] = i;
      else if (level[i] > middle) perm[at_high++] = i;
      else perm[at_middle++] = i;
    }
    todo.push_back({r.lo, r.lo + low});
    todo.push_back({r.lo + low, r.lo + low + high});
  }
  return perm;
}

double plan_cholesky(const SymmetricSparse &A, const std::vector<int> &perm,
                     CholeskyFactor &F) {
  const int n = A.order;
  F = CholeskyFactor();
  F.order = n;
  F.perm = perm;
  F.position.assign(n, 0);
  for (int k = 0; k < n; ++k) F.position[perm[k]] = k;
  // The elimination tree, with path compression through `ancestor`.
  F.parent.assign(n, -1);
  std::vector<int> ancestor(n, -1);
  for (int k = 0; k < n; ++k) {
    const int node = perm[k];
    for (int t = A.start[node]; t < A.start[node + 1]; ++t) {
      for (int i = F.position[A.row[t]]; i != -1 && i < k;) {
        const int next = ancestor[i];
        ancestor[i] = k;
        if (next == -1) F.parent[i] = k;
        i = next;
      }
    }
  }
  // Column counts of L from its row patterns.
  std::vector<int> count(n, 1), flag(n, -1), path(n), pattern(n);
  for (int k = 0; k < n; ++k) {
    const int top = row_pattern(A, F, k, flag, path, pattern);
    for (int t = top; t < n; ++t) ++count[pattern[t]];
  }
  F.start.assign(n + 1, 0);
  double work = 0.0;
  for (int j = 0; j < n; ++j) {
    F.start[j + 1] = F.start[j] + count[j];
    work += 0.5 * double(count[j]) * double(count[j] + 1);
  }
  return work;
}

bool factor_cholesky(const SymmetricSparse &A, CholeskyFactor &F, Poller *poll) {
  const int n = F.order;
  F.row.assign(F.start[n], 0);
  F.value.assign(F.start[n], 0.0);
  F.work.assign(n, 0.0);
  std::vector<int> next(F.start.begin(), F.start.end() - 1), flag(n, -1), path(n), pattern(n);
  std::vector<double> &x = F.work;  // zero between rows
  for (int k = 0; k < n; ++k) {
    const int top = row_pattern(A, F, k, flag, path, pattern);
    const int node = F.perm[k];
    for (int t = A.start[node]; t < A.start[node + 1]; ++t) {
      const int i = F.position[A.row[t]];
      if (i <= k) x[i] += A.value[t];
    }
    double d = x[k];
    x[k] = 0.0;
    // Row k of L by a sparse triangular solve with the columns before it.
    double row_work = 1.0;
    for (int t = top; t < n; ++t) {
      const int i = pattern[t];
      row_work += next[i] - F.start[i];
      const double lki = x[i] / F.value[F.start[i]];
      x[i] = 0.0;
      for (int q = F.start[i] + 1; q < next[i]; ++q) x[F.row[q]] -= F.value[q] * lki;
      d -= lki * lki;
      const int q = next[i]++;
      F.row[q] = k;
      F.value[q] = lki;
    }
    if (!(d > 0.0)) return false;
    if (poll && poll->add(row_work)) return false;
    const int q = next[k]++;
    F.row[q] = k;
    F.value[q] = std::sqrt(d);
  }
  return true;
}

void cholesky_solve(CholeskyFactor &F, double *b) {
  const int n = F.order;
  double *y = F.work.data();
  for (int k = 0; k < n; ++k) y[k] = b[F.perm[k]];
  for (int j = 0; j < n; ++j) {
    y[j] /= F.value[F.start[j]];
    for (int q = F.start[j] + 1; q < F.start[j + 1]; ++q) y[F.row[q]] -= F.value[q] * y[j];
  }
  for (int j = n - 1; j >= 0; --j) {
    double s = y[j];
    for (int q = F.start[j] + 1; q < F.start[j + 1]; ++q) s -= F.value[q] * y[F.row[q]];
    y[j] = s / F.value[F.start[j]];
  }
  for (int k = 0; k < n; ++k) b[F.perm[k]] = y[k];
}

}  // namespace norvale
