// Small loops over plain arrays, shared by every part of the core. Each
// sums in index order, so a result never depends on which file calls it.
#ifndef NORVALE_CORE_VECTOR_OPS_H
#define NORVALE_CORE_VECTOR_OPS_H

#include <cmath>
#include <cstddef>
#include <cstring>

namespace norvale {

inline double dot(const double *a, const double *b, int len) {
  double s = 0.0;
  for (int j = 0; j < len; ++j) s += a[j] * b[j];
  return s;
}

inline double abs_sum(const double *x, int len) {
  double s = 0.0;
  for (int j = 0; j < len; ++j) s += std::fabs(x[j]);
  return s;
}

inline void copy(const double *from, double *to, std::size_t len) {
  if (len) std::memcpy(to, from, len * sizeof(double));
}

inline void clear(double *x, std::size_t len) {
  if (len) std::memset(x, 0, len * sizeof(double));
}

// out = factor x (out may be x).
inline void scale_into(const double *x, double factor, int len, double *out) {
  for (int j = 0; j < len; ++j) out[j] = x[j] * factor;
}

// The next `count` doubles of a caller's workspace block; *cursor moves
// past them.
inline double *take(double **cursor, std::size_t count) {
  double *block = *cursor;
  *cursor += count;
  return block;
}

// The sum of term(i) for i < count in four interleaved partial sums,
// ((s0 + s1) + (s2 + s3)), so that the additions do not wait on each other.
template <typename Term>
double four_way_sum(int count, Term term) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    s0 += term(i);
    s1 += term(i + 1);
    s2 += term(i + 2);
    s3 += term(i + 3);
  }
  for (; i < count; ++i) s0 += term(i);
  return (s0 + s1) + (s2 + s3);
}

// a'b by four_way_sum.
inline double split_dot(const double *a, const double *b, int len) {
  return four_way_sum(len, [=](int i) { return a[i] * b[i]; });
}

}  // namespace norvale

#endif
