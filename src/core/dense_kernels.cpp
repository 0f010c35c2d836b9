// Dense products and the data's facts (dense_kernels.h).
#include "dense_kernels.h"

#include <algorithm>
#include <cmath>

#include "products.h"

namespace norvale {

namespace {

int g_kernel_threads = 1;

// Columns that one pass of a kernel takes together: the output (or the
// vector) is read once for all of them.
const int kGroup = 4;
// The tiles of A x: whole columns where they fit kMaxTileRows (a tile
// then reads A in long runs), else row tiles of at most that many; with
// fewer than kTiles row tiles, the columns are split into blocks of at
// least kMinBlockColumns to make up the count. The partial vectors of the
// blocks then take at most kTiles * kMaxTileRows doubles.
const int kTiles = 64;
const int kMaxTileRows = 8192;
const int kMinBlockColumns = 32;
const std::size_t kMaxPartials = std::size_t(kTiles) * kMaxTileRows;
// The blocks' partial vectors: the kernels are called from one thread at a
// time (R's), and the pages are touched only when used.
double g_partials[kMaxPartials];
// Elements of a chunk of data_facts(): at least this many, at most
// kMaxChunks chunks.
const std::size_t kMinChunk = std::size_t(1) << 15;
const int kMaxChunks = 1024;

int threads_for(std::size_t size) {
  return size >= kThreadedSize ? g_kernel_threads : 1;
}

// ---- A' y -------------------------------------------------------------------

double column_dot(const double *a, const double *y, int rows) {
  double s = 0.0;
#pragma omp simd reduction(+ : s)
  for (int i = 0; i < rows; ++i) s += a[i] * y[i];
  return s;
}

// The dots of the kGroup columns at a with y, into out[0 .. kGroup).
void group_dots(const double *a, std::size_t lda, const double *y, int rows, double *out) {
  const double *a0 = a, *a1 = a + lda, *a2 = a + 2 * lda, *a3 = a + 3 * lda;
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
#pragma omp simd reduction(+ : s0, s1, s2, s3)
  for (int i = 0; i < rows; ++i) {
    const double yi = y[i];
    s0 += a0[i] * yi;
    s1 += a1[i] * yi;
    s2 += a2[i] * yi;
    s3 += a3[i] * yi;
  }
  out[0] = s0;
  out[1] = s1;
  out[2] = s2;
  out[3] = s3;
}

// ---- A x --------------------------------------------------------------------

// How A x is cut into tiles: row tiles of tile_rows (the last shorter),
// and each cut into column blocks of block_columns (the last shorter).
struct Tiling {
  int row_tiles, tile_rows;
  int column_blocks, block_columns;
};

Tiling product_tiling(int rows, int cols, int count) {
  Tiling t;
  t.row_tiles = (rows + kMaxTileRows - 1) / kMaxTileRows;
  // A multiple of 8 rows: every tile starts at the same alignment.
  t.tile_rows = ((rows + t.row_tiles - 1) / t.row_tiles + 7) / 8 * 8;
  t.row_tiles = (rows + t.tile_rows - 1) / t.tile_rows;
  // Several right-hand sides share each row tile: no column blocks.
  int blocks = count == 1 ? kTiles / t.row_tiles : 1;
  blocks = std::max(1, std::min(blocks, (cols + kMinBlockColumns - 1) / kMinBlockColumns));
  t.block_columns = (cols + blocks - 1) / blocks;
  t.column_blocks = (cols + t.block_columns - 1) / t.block_columns;
  return t;
}

// out[0 .. len) (per right-hand side c, at out + c * ldo) += the columns of
// A at `columns` (kGroup of them, or `width` < kGroup) times X's rows.
void add_columns(const double *A, std::size_t lda, const int *columns, int width,
                 const double *X, int cols, int count, int len, double *out,
                 std::size_t ldo) {
  if (width == kGroup) {
    const double *a0 = A + lda * columns[0], *a1 = A + lda * columns[1],
                 *a2 = A + lda * columns[2], *a3 = A + lda * columns[3];
    for (int c = 0; c < count; ++c) {
      const double *x = X + std::size_t(cols) * c;
      const double x0 = x[columns[0]], x1 = x[columns[1]], x2 = x[columns[2]],
                   x3 = x[columns[3]];
      double *o = out + ldo * c;
#pragma omp simd
      for (int i = 0; i < len; ++i) o[i] += (a0[i] * x0 + a1[i] * x1) + (a2[i] * x2 + a3[i] * x3);
    }
    return;
  }
  for (int w = 0; w < width; ++w) {
    const double *a = A + lda * columns[w];
    for (int c = 0; c < count; ++c) {
      const double xj = X[std::size_t(cols) * c + columns[w]];
      double *o = out + ldo * c;
#pragma omp simd
      for (int i = 0; i < len; ++i) o[i] += a[i] * xj;
    }
  }
}

// One tile: out (len rows per right-hand side, ldo apart) += A[first row ..,
// c0 .. c1) X[c0 .. c1, ], the columns whose row of X is not all zero taken
// kGroup at a time in order.
void add_tile(const double *A, std::size_t lda, int c0, int c1, const double *X, int cols,
              int count, int len, double *out, std::size_t ldo) {
  int columns[kGroup];
  int width = 0;
  for (int j = c0; j < c1; ++j) {
    bool nonzero = false;
    for (int c = 0; c < count && !nonzero; ++c) nonzero = X[std::size_t(cols) * c + j] != 0.0;
    if (!nonzero) continue;
    columns[width++] = j;
    if (width == kGroup) {
      add_columns(A, lda, columns, width, X, cols, count, len, out, ldo);
      width = 0;
    }
  }
  if (width) add_columns(A, lda, columns, width, X, cols, count, len, out, ldo);
}

// ---- facts ------------------------------------------------------------------

struct ChunkFacts {
  bool finite, any;  // every element finite; some element finite
  double smallest, largest_value, largest, squares;  // squares in units of scale_for_largest(largest)
};

// Squares of elements between 2^-kSafeExponent and 2^kSafeExponent sum
// without overflow or underflow over a chunk.
const int kSafeExponent = 480;

// At -O2, GCC's cheap vectoriser leaves the four lanes scalar; -O3 keeps
// them in vector registers, which doubles the pass's speed.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("O3")))
#endif
ChunkFacts chunk_facts(const double *x, std::size_t len) {
  ChunkFacts f;
  // Four lanes, which the compiler keeps in vector registers. A finite
  // sum of squares means every element is finite; else (a non-finite
  // element, or squares beyond the range) the elements are looked at.
  const int kLanes = 4;
  double raws[kLanes] = {0.0, 0.0, 0.0, 0.0};
  double los[kLanes] = {HUGE_VAL, HUGE_VAL, HUGE_VAL, HUGE_VAL};
  double his[kLanes] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  std::size_t t = 0;
  for (; t + kLanes <= len; t += kLanes) {
    for (int l = 0; l < kLanes; ++l) {
      const double value = x[t + l];
      raws[l] += value * value;
      los[l] = value < los[l] ? value : los[l];
      his[l] = value > his[l] ? value : his[l];
    }
  }
  for (; t < len; ++t) {
    const double value = x[t];
    raws[0] += value * value;
    los[0] = value < los[0] ? value : los[0];
    his[0] = value > his[0] ? value : his[0];
  }
  double raw = (raws[0] + raws[1]) + (raws[2] + raws[3]);
  double lo = std::min(std::min(los[0], los[1]), std::min(los[2], los[3]));
  double hi = std::max(std::max(his[0], his[1]), std::max(his[2], his[3]));
  f.finite = std::isfinite(raw);
  f.any = true;
  if (!f.finite) {
    f.finite = true;
    for (std::size_t t = 0; t < len; ++t) f.finite = f.finite && std::isfinite(x[t]);
    // Only the finite elements count.
    lo = HUGE_VAL;
    hi = -HUGE_VAL;
    for (std::size_t t = 0; t < len; ++t) {
      if (!std::isfinite(x[t])) continue;
      lo = std::min(lo, x[t]);
      hi = std::max(hi, x[t]);
    }
  }
  if (lo > hi) {
    f.any = false;
    f.smallest = f.largest_value = f.largest = f.squares = 0.0;
    return f;
  }
  f.smallest = lo;
  f.largest_value = hi;
  f.largest = std::max(std::fabs(lo), std::fabs(hi));
  const double inv = 1.0 / scale_for_largest(f.largest);
  int exponent = 0;
  std::frexp(f.largest, &exponent);
  if (f.finite && exponent <= kSafeExponent && exponent >= -kSafeExponent) {
    // Every term scaled by the same power of two: the same sum, rescaled
    // (but for terms far below its rounding).
    f.squares = raw * inv * inv;
    return f;
  }
  double squares = 0.0;
  for (std::size_t t = 0; t < len; ++t)
    if (std::isfinite(x[t])) squares += (x[t] * inv) * (x[t] * inv);
  f.squares = squares;
  return f;
}

}  // namespace

void set_kernel_threads(int count) { g_kernel_threads = std::max(1, count); }

int kernel_threads() { return g_kernel_threads; }

void transpose_product(const double *A, int rows, int cols, const double *Y, int count,
                       double *out) {
  const std::size_t lda = std::size_t(rows);
  const int groups = (cols + kGroup - 1) / kGroup;
  const int threads = threads_for(std::size_t(rows) * std::size_t(cols));
  (void)threads;
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
  for (int g = 0; g < groups; ++g) {
    const int j0 = g * kGroup;
    const double *a = A + lda * j0;
    for (int c = 0; c < count; ++c) {
      const double *y = Y + lda * c;
      double *o = out + std::size_t(cols) * c + j0;
      if (j0 + kGroup <= cols) {
        group_dots(a, lda, y, rows, o);
      } else {
        for (int j = j0; j < cols; ++j) o[j - j0] = column_dot(A + lda * j, y, rows);
      }
    }
  }
}

void matrix_product(const double *A, int rows, int cols, const double *X, int count,
                    double *out, bool accumulate) {
  const std::size_t lda = std::size_t(rows);
  const Tiling t = product_tiling(rows, cols, count);
  const int tiles = t.row_tiles * t.column_blocks;
  const int threads = threads_for(std::size_t(rows) * std::size_t(cols));
  (void)threads;
  // With one block, each row tile adds straight into out; with several,
  // each block fills its partial vector (at most kMaxPartials doubles, as
  // count is then 1), and the partials are added in block order.
  const bool partial = t.column_blocks > 1;
  double *partials = g_partials;
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
  for (int tile = 0; tile < tiles; ++tile) {
    const int r = tile / t.column_blocks, b = tile % t.column_blocks;
    const int r0 = r * t.tile_rows, len = std::min(t.tile_rows, rows - r0);
    const int c0 = b * t.block_columns, c1 = std::min(cols, c0 + t.block_columns);
    double *o = partial ? partials + std::size_t(rows) * b + r0 : out + r0;
    const std::size_t ldo = partial ? 0 : lda;
    if (partial || !accumulate)
      for (int c = 0; c < count; ++c)
        std::fill(o + ldo * c, o + ldo * c + len, 0.0);
    add_tile(A + r0, lda, c0, c1, X, cols, count, len, o, ldo);
  }
  if (!partial) return;
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
  for (int r = 0; r < t.row_tiles; ++r) {
    const int r0 = r * t.tile_rows, r1 = std::min(rows, r0 + t.tile_rows);
    for (int i = r0; i < r1; ++i) {
      double sum = partials[i];
      for (int b = 1; b < t.column_blocks; ++b) sum += partials[std::size_t(rows) * b + i];
      out[i] = accumulate ? out[i] + sum : sum;
    }
  }
}

double scale_for_largest(double largest) {
  if (largest == 0.0) return 1.0;
  int exponent = 0;
  std::frexp(largest, &exponent);
  // Both the scale and its inverse must be finite: data below the normal
  // range keep X / scale under 1, data near the largest double under 2.
  exponent = std::min(std::max(exponent, kMinScaleExponent), kMaxScaleExponent);
  return std::ldexp(1.0, exponent);
}

DataFacts data_facts(const double *X, std::size_t count) {
  const std::size_t chunk = std::max(kMinChunk, (count + kMaxChunks - 1) / kMaxChunks);
  const int chunks = int((count + chunk - 1) / chunk);
  ChunkFacts parts[kMaxChunks];
  const int threads = threads_for(count);
  (void)threads;
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
  for (int k = 0; k < chunks; ++k) {
    const std::size_t first = std::size_t(k) * chunk;
    parts[k] = chunk_facts(X + first, std::min(chunk, count - first));
  }
  DataFacts f{true, HUGE_VAL, -HUGE_VAL, 0.0, 1.0, 0.0};
  bool any = false;
  for (int k = 0; k < chunks; ++k) {
    f.finite = f.finite && parts[k].finite;
    if (!parts[k].any) continue;
    any = true;
    f.smallest = std::min(f.smallest, parts[k].smallest);
    f.largest_value = std::max(f.largest_value, parts[k].largest_value);
    f.largest = std::max(f.largest, parts[k].largest);
  }
  if (!any) {
    f.smallest = f.largest_value = 0.0;
  }
  f.unit = scale_for_largest(f.largest);
  // Each chunk's squares are in its own unit, a power of two: rescaling
  // them to the common unit is exact.
  for (int k = 0; k < chunks; ++k) {
    if (parts[k].squares == 0.0) continue;
    const double ratio = scale_for_largest(parts[k].largest) / f.unit;
    f.squares += parts[k].squares * ratio * ratio;
  }
  return f;
}

}  // namespace norvale
