// Proposals for the outer loop: the best point of the span of the recent
// plain steps (subspace_proposal.h).
#include "subspace_proposal.h"

#include "vector_ops.h"

#include <cmath>
#include <utility>

namespace norvale {

namespace {

const int kMaxSpan = kStepMemory + 1;

// Directions of a span whose Gram eigenvalue is below this fraction of the
// largest are rounding (the steps' differences, stored as such, keep their
// own directions well above it).
const double kSpanCut = 1e-12;

// Newton steps on the small problem: it converges in a handful.
const int kNewtonSteps = 50;

// The proposal takes a few hundred sums over a support per step:
// four_way_sum keeps each from waiting on its own additions.
double dot_over(const int *index, int count, const double *a, const double *b) {
  return four_way_sum(count, [=](int i) { return a[index[i]] * b[index[i]]; });
}

double signed_sum(const double *reference, const double *x, const int *index, int count) {
  double s = 0.0;
  for (int i = 0; i < count; ++i) {
    const double r = reference[index[i]];
    if (r > 0.0) s += x[index[i]];
    if (r < 0.0) s -= x[index[i]];
  }
  return s;
}

// out -= value * (column t of M); M is symmetric, so its column is its row.
void subtract_column(const Operator &M, int t, double value, double *out) {
  if (M.implicit) {
    // A smoother's column by one solve with the unit vector.
    std::vector<double> unit(M.order, 0.0), column(M.order);
    unit[t] = 1.0;
    apply_operator(M, unit.data(), column.data());
    for (int i = 0; i < M.order; ++i) out[i] -= column[i] * value;
  } else if (M.jc) {
    for (int e = M.jc[t]; e < M.jc[t + 1]; ++e) out[M.ir[e]] -= M.values[e] * value;
  } else {
    const double *column = M.values + std::size_t(M.order) * t;
    for (int i = 0; i < M.order; ++i) out[i] -= column[i] * value;
  }
}

// Coordinates T (k x r, column-major) in which the span with Gram matrix H
// (k x k) is orthonormal, over its directions above the cut; returns r.
int orthonormal_coordinates(const double *H, int k, double *T) {
  double scale[kMaxSpan], A[kMaxSpan * kMaxSpan], w[kMaxSpan], E[kMaxSpan * kMaxSpan];
  for (int i = 0; i < k; ++i) scale[i] = H[i + k * i] > 0.0 ? 1.0 / std::sqrt(H[i + k * i]) : 0.0;
  for (int j = 0; j < k; ++j)
    for (int i = 0; i < k; ++i) A[i + k * j] = H[i + k * j] * scale[i] * scale[j];
  symmetric_eigen(A, k, w, E);
  double top = 0.0;
  for (int c = 0; c < k; ++c) top = std::fmax(top, w[c]);
  int r = 0;
  for (int c = 0; c < k; ++c) {
    if (!(w[c] > kSpanCut * top)) continue;
    const double inv = 1.0 / std::sqrt(w[c]);
    for (int i = 0; i < k; ++i) T[i + k * r] = scale[i] * E[i + k * c] * inv;
    ++r;
  }
  return r;
}

// |M'alpha - h| - g'alpha, with r = M'alpha - h.
double sphere_value(const double *M, int ra, int rb, const double *g, const double *h,
                    const double *alpha, double *r) {
  double length2 = 0.0, linear = 0.0;
  for (int j = 0; j < rb; ++j) {
    double t = -h[j];
    for (int i = 0; i < ra; ++i) t += M[i + ra * j] * alpha[i];
    r[j] = t;
    length2 += t * t;
  }
  for (int i = 0; i < ra; ++i) linear += g[i] * alpha[i];
  return std::sqrt(length2) - linear;
}

// The first step length in 1, 1/2, ..., 2^-20 along `direction` whose
// normalised point raises the value above *value: then alpha, r and
// *value move there and it returns true.
bool ascend(const double *M, int ra, int rb, const double *g, const double *h,
            const double *direction, double *alpha, double *r, double *value) {
  double trial[kMaxSpan], trial_r[kMaxSpan];
  double step = 1.0;
  for (int attempt = 0; attempt <= 20; ++attempt, step *= 0.5) {
    double norm2 = 0.0;
    for (int i = 0; i < ra; ++i) {
      trial[i] = alpha[i] + step * direction[i];
      norm2 += trial[i] * trial[i];
    }
    if (!(norm2 > 0.0)) continue;
    const double inv = 1.0 / std::sqrt(norm2);
    for (int i = 0; i < ra; ++i) trial[i] *= inv;
    const double v = sphere_value(M, ra, rb, g, h, trial, trial_r);
    if (v > *value) {
      for (int i = 0; i < ra; ++i) alpha[i] = trial[i];
      for (int j = 0; j < rb; ++j) r[j] = trial_r[j];
      *value = v;
      return true;
    }
  }
  return false;
}

}  // namespace

bool solve_small_system(double *A, double *b, int k) {
  for (int c = 0; c < k; ++c) {
    int pivot = c;
    for (int r = c + 1; r < k; ++r)
      if (std::fabs(A[r + k * c]) > std::fabs(A[pivot + k * c])) pivot = r;
    if (!(std::fabs(A[pivot + k * c]) > 0.0)) return false;
    for (int j = 0; j < k; ++j) std::swap(A[c + k * j], A[pivot + k * j]);
    std::swap(b[c], b[pivot]);
    for (int r = c + 1; r < k; ++r) {
      const double m = A[r + k * c] / A[c + k * c];
      for (int j = c; j < k; ++j) A[r + k * j] -= m * A[c + k * j];
      b[r] -= m * b[c];
    }
  }
  for (int c = k - 1; c >= 0; --c) {
    for (int j = c + 1; j < k; ++j) b[c] -= A[c + k * j] * b[j];
    b[c] /= A[c + k * c];
  }
  return true;
}

void symmetric_eigen(double *A, int k, double *w, double *E) {
  for (int j = 0; j < k; ++j)
    for (int i = 0; i < k; ++i) E[i + k * j] = i == j ? 1.0 : 0.0;
  for (int sweep = 0; sweep < 60; ++sweep) {
    double off = 0.0, diagonal = 0.0;
    for (int j = 0; j < k; ++j) {
      diagonal += A[j + k * j] * A[j + k * j];
      for (int i = 0; i < j; ++i) off += A[i + k * j] * A[i + k * j];
    }
    if (!(off > 1e-32 * diagonal)) break;
    for (int p = 0; p < k; ++p)
      for (int q = p + 1; q < k; ++q) {
        const double apq = A[p + k * q];
        if (apq == 0.0) continue;
        // The rotation that zeroes A[p, q].
        const double theta = (A[q + k * q] - A[p + k * p]) / (2.0 * apq);
        const double t = (theta >= 0.0 ? 1.0 : -1.0) /
                         (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        for (int r = 0; r < k; ++r) {
          const double arp = A[r + k * p], arq = A[r + k * q];
          A[r + k * p] = c * arp - s * arq;
          A[r + k * q] = s * arp + c * arq;
        }
        for (int r = 0; r < k; ++r) {
          const double apr = A[p + k * r], aqr = A[q + k * r];
          A[p + k * r] = c * apr - s * aqr;
          A[q + k * r] = s * apr + c * aqr;
        }
        for (int r = 0; r < k; ++r) {
          const double erp = E[r + k * p], erq = E[r + k * q];
          E[r + k * p] = c * erp - s * erq;
          E[r + k * q] = s * erp + c * erq;
        }
      }
  }
  for (int i = 0; i < k; ++i) w[i] = A[i + k * i];
}

double maximise_on_sphere(const double *M, int ra, int rb, const double *g, const double *h,
                          double *alpha) {
  double r[kMaxSpan], Mr[kMaxSpan], tangent[kMaxSpan];
  double value = sphere_value(M, ra, rb, g, h, alpha, r);
  for (int it = 0; it < kNewtonSteps; ++it) {
    double length2 = 0.0;
    for (int j = 0; j < rb; ++j) length2 += r[j] * r[j];
    const double length = std::sqrt(length2);
    if (!(length > 0.0)) break;
    // The gradient M r / |r| - g, and its part along the sphere.
    double mu = 0.0;
    for (int i = 0; i < ra; ++i) {
      Mr[i] = 0.0;
      for (int j = 0; j < rb; ++j) Mr[i] += M[i + ra * j] * r[j];
      tangent[i] = Mr[i] / length - g[i];
      mu += alpha[i] * tangent[i];
    }
    double tangent2 = 0.0;
    for (int i = 0; i < ra; ++i) {
      tangent[i] -= mu * alpha[i];
      tangent2 += tangent[i] * tangent[i];
    }
    if (!(std::sqrt(tangent2) > 1e-15 * std::fmax(std::fabs(value), 1e-300))) break;
    // Newton's step for the stationary point on the sphere: the Hessian
    // (M M' - M r r'M' / |r|^2) / |r| shifted by mu, bordered by alpha.
    const int K = ra + 1;
    double A[(kMaxSpan + 1) * (kMaxSpan + 1)], step[kMaxSpan + 1];
    for (int b = 0; b < ra; ++b)
      for (int a = 0; a < ra; ++a) {
        double mm = 0.0;
        for (int j = 0; j < rb; ++j) mm += M[a + ra * j] * M[b + ra * j];
        A[a + K * b] = (mm - Mr[a] * Mr[b] / length2) / length - (a == b ? mu : 0.0);
      }
    for (int a = 0; a < ra; ++a) {
      A[a + K * ra] = A[ra + K * a] = alpha[a];
      step[a] = -tangent[a];
    }
    A[ra + K * ra] = 0.0;
    step[ra] = 0.0;
    const bool newton = solve_small_system(A, step, K);
    // Where Newton's step does not ascend (away from a maximum), the
    // gradient's does.
    if (!(newton && ascend(M, ra, rb, g, h, step, alpha, r, &value)) &&
        !ascend(M, ra, rb, g, h, tangent, alpha, r, &value))
      break;
  }
  return value;
}

std::size_t step_history_doubles(int len_a, int len_b) {
  const std::size_t a = len_a > 0 ? len_a : 1, b = len_b > 0 ? len_b : 1;
  // The support's ints take half a double each.
  return std::size_t(kMaxSpan) * (3 * a + 2 * b) + (a + 1) / 2;
}

StepHistory make_step_history(int len_a, int len_b, double **cursor) {
  StepHistory h;
  h.len_a = len_a;
  h.len_b = len_b;
  const std::size_t a = len_a, b = len_b, depth = kStepMemory;
  double **fields[] = {&h.fa, &h.Mfa, &h.Mya, &h.fb, &h.Mfb,
                       &h.dfa, &h.dMfa, &h.dMya, &h.dfb, &h.dMfb};
  const std::size_t widths[] = {a, a, a, b, b, depth * a, depth * a, depth * a, depth * b,
                                depth * b};
  for (int e = 0; e < 10; ++e) {
    *fields[e] = *cursor;
    *cursor += widths[e];
  }
  // Workspace never read as doubles: it holds the support's indices.
  h.support = reinterpret_cast<int *>(*cursor);
  *cursor += (a + 1) / 2;
  return h;
}

void forget_steps(StepHistory &h) {
  h.count = 0;
  h.next = 0;
  h.has_last = false;
}

void record_step(StepHistory &h, const double *fa, const double *Mfa, const double *Mya,
                 const double *fb, const double *Mfb) {
  const int la = h.len_a, lb = h.len_b;
  if (h.has_last) {
    const std::size_t oa = std::size_t(la) * h.next, ob = std::size_t(lb) * h.next;
    for (int t = 0; t < la; ++t) {
      h.dfa[oa + t] = fa[t] - h.fa[t];
      h.dMfa[oa + t] = Mfa[t] - h.Mfa[t];
      h.dMya[oa + t] = Mya[t] - h.Mya[t];
    }
    for (int t = 0; t < lb; ++t) {
      h.dfb[ob + t] = fb[t] - h.fb[t];
      h.dMfb[ob + t] = Mfb[t] - h.Mfb[t];
    }
    h.next = (h.next + 1) % kStepMemory;
    if (h.count < kStepMemory) ++h.count;
  }
  for (int t = 0; t < la; ++t) {
    h.fa[t] = fa[t];
    h.Mfa[t] = Mfa[t];
    h.Mya[t] = Mya[t];
  }
  for (int t = 0; t < lb; ++t) {
    h.fb[t] = fb[t];
    h.Mfb[t] = Mfb[t];
  }
  h.has_last = true;
}

namespace {

// Column c of a span: the last step (c = 0) or a difference.
double *span_column(double *last, double *diffs, int len, int c) {
  return c == 0 ? last : diffs + std::size_t(len) * (c - 1);
}

// Collects side a's support into h.support (every element without
// `project_a`) and, with it, zeroes the differences off the support, Ma
// correcting their products. Returns the support's size.
int restrict_to_support(StepHistory &h, const Operator &Ma, bool project_a) {
  const int la = h.len_a, k = 1 + h.count;
  int count = 0;
  for (int t = 0; t < la; ++t)
    if (!project_a || h.fa[t] != 0.0) h.support[count++] = t;
  if (count == 0 || !project_a) return count;
  for (int c = 1; c < k; ++c) {
    double *x = span_column(h.fa, h.dfa, la, c), *Mx = span_column(h.Mfa, h.dMfa, la, c);
    for (int t = 0; t < la; ++t)
      if (h.fa[t] == 0.0 && x[t] != 0.0) {
        subtract_column(Ma, t, x[t], Mx);
        x[t] = 0.0;
      }
  }
  return count;
}

// The small problem over the span of k columns: the Gram matrices of both
// sides' spans, the bilinear form x'M_a X_ab y between them and the linear
// penalties (side a's columns vanish off the support, so its sums run over
// it).
struct SpanProblem {
  int k;
  double Ha[kMaxSpan * kMaxSpan], Hb[kMaxSpan * kMaxSpan], B[kMaxSpan * kMaxSpan];
  double g[kMaxSpan], hb[kMaxSpan];
};

void span_problem(const StepHistory &h, int count, double lambda_a, double lambda_b,
                  SpanProblem &sp) {
  const int la = h.len_a, lb = h.len_b, k = sp.k;
  for (int i = 0; i < k; ++i) {
    const double *xa = span_column(h.fa, h.dfa, la, i), *xb = span_column(h.fb, h.dfb, lb, i);
    for (int j = 0; j < k; ++j) {
      if (j <= i) {
        sp.Ha[i + k * j] = sp.Ha[j + k * i] =
            dot_over(h.support, count, xa, span_column(h.Mfa, h.dMfa, la, j));
        sp.Hb[i + k * j] = sp.Hb[j + k * i] =
            split_dot(xb, span_column(h.Mfb, h.dMfb, lb, j), lb);
      }
      sp.B[i + k * j] = dot_over(h.support, count, xa, span_column(h.Mya, h.dMya, la, j));
    }
    sp.g[i] = lambda_a * signed_sum(h.fa, xa, h.support, count);
    double s = 0.0;
    for (int t = 0; t < lb; ++t) s += h.fb[t] > 0.0 ? xb[t] : (h.fb[t] < 0.0 ? -xb[t] : 0.0);
    sp.hb[i] = lambda_b * s;
  }
}

// The span problem's sums over a side split over processes: every
// process's part added up.
void sum_span_problem(const RowSums *rows_a, const RowSums *rows_b, SpanProblem &sp) {
  const int k = sp.k;
  sum_rows(rows_a, sp.Ha, k * k);
  sum_rows(rows_a, sp.B, k * k);
  sum_rows(rows_a, sp.g, k);
  sum_rows(rows_b, sp.Hb, k * k);
  sum_rows(rows_b, sp.hb, k);
}

// The small problem in the orthonormal coordinates Ta (k x ra) and Tb
// (k x rb): M = Ta' B Tb, g = Ta' g, h = Tb' h, and the start alpha =
// Ta' Ha e_0, the last step's f_a (not yet normalised).
void in_coordinates(const SpanProblem &sp, const double *Ta, int ra, const double *Tb,
                    int rb, double *M, double *gt, double *ht, double *alpha) {
  const int k = sp.k;
  for (int a = 0; a < ra; ++a) {
    for (int b = 0; b < rb; ++b) {
      double s = 0.0;
      for (int i = 0; i < k; ++i)
        for (int j = 0; j < k; ++j) s += Ta[i + k * a] * sp.B[i + k * j] * Tb[j + k * b];
      M[a + ra * b] = s;
    }
    gt[a] = alpha[a] = 0.0;
    for (int i = 0; i < k; ++i) {
      gt[a] += Ta[i + k * a] * sp.g[i];
      alpha[a] += Ta[i + k * a] * sp.Ha[i];
    }
  }
  for (int b = 0; b < rb; ++b) {
    ht[b] = 0.0;
    for (int j = 0; j < k; ++j) ht[b] += Tb[j + k * b] * sp.hb[j];
  }
}

// The pair of the span with coefficients ca (side a) and cb (side b),
// written into fa, Mfa, fb and Mfb.
void combine_span(const StepHistory &h, int k, const double *ca, const double *cb,
                  double *fa, double *Mfa, double *fb, double *Mfb) {
  const int la = h.len_a, lb = h.len_b;
  for (int t = 0; t < la; ++t) fa[t] = Mfa[t] = 0.0;
  for (int t = 0; t < lb; ++t) fb[t] = Mfb[t] = 0.0;
  for (int i = 0; i < k; ++i) {
    const double *xa = span_column(h.fa, h.dfa, la, i), *Mxa = span_column(h.Mfa, h.dMfa, la, i);
    const double *xb = span_column(h.fb, h.dfb, lb, i), *Mxb = span_column(h.Mfb, h.dMfb, lb, i);
    for (int t = 0; t < la; ++t) {
      fa[t] += ca[i] * xa[t];
      Mfa[t] += ca[i] * Mxa[t];
    }
    for (int t = 0; t < lb; ++t) {
      fb[t] += cb[i] * xb[t];
      Mfb[t] += cb[i] * Mxb[t];
    }
  }
}

}  // namespace

bool subspace_proposal(StepHistory &h, const Operator &Ma, double lambda_a, double lambda_b,
                       bool project_a, double *fa, double *Mfa, double *fb, double *Mfb,
                       const RowSums *rows_a, const RowSums *rows_b) {
  if (!h.has_last || h.count < 1) return false;
  const int count = restrict_to_support(h, Ma, project_a);
  if (summed_over_rows(rows_a, count) == 0.0) return false;
  SpanProblem sp;
  sp.k = 1 + h.count;
  const int k = sp.k;
  span_problem(h, count, lambda_a, lambda_b, sp);
  sum_span_problem(rows_a, rows_b, sp);
  double Ta[kMaxSpan * kMaxSpan], Tb[kMaxSpan * kMaxSpan];
  const int ra = orthonormal_coordinates(sp.Ha, k, Ta);
  const int rb = orthonormal_coordinates(sp.Hb, k, Tb);
  if (ra < 2 || rb < 1) return false;
  double M[kMaxSpan * kMaxSpan], gt[kMaxSpan], ht[kMaxSpan], alpha[kMaxSpan];
  in_coordinates(sp, Ta, ra, Tb, rb, M, gt, ht, alpha);
  const double norm = std::sqrt(split_dot(alpha, alpha, ra));
  if (!(norm > 0.0)) return false;
  for (int a = 0; a < ra; ++a) alpha[a] /= norm;
  double r[kMaxSpan];
  const double start = sphere_value(M, ra, rb, gt, ht, alpha, r);
  const double best = maximise_on_sphere(M, ra, rb, gt, ht, alpha);
  if (!(best > start)) return false;
  // beta = (M'alpha - h) / |M'alpha - h|, the best f_b for that f_a.
  sphere_value(M, ra, rb, gt, ht, alpha, r);
  const double length = std::sqrt(split_dot(r, r, rb));
  if (!(length > 0.0)) return false;
  double ca[kMaxSpan], cb[kMaxSpan];
  for (int i = 0; i < k; ++i) {
    ca[i] = cb[i] = 0.0;
    for (int a = 0; a < ra; ++a) ca[i] += Ta[i + k * a] * alpha[a];
    for (int b = 0; b < rb; ++b) cb[i] += Tb[i + k * b] * r[b] / length;
  }
  combine_span(h, k, ca, cb, fa, Mfa, fb, Mfb);
  return true;
}

}  // namespace norvale
