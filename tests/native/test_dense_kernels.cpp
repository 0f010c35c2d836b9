// The dense kernels against plain loops, and the same bits on any number of
// threads. The shapes reach each way the products cut their work: one
// tile, column blocks with partial vectors (few rows), several row tiles
// (rows past a tile), column counts off the group of four, and right-hand
// sides with zero rows, whose columns are skipped.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>

#include "core/dense_kernels.h"
#include "core/products.h"
#include "fixtures.h"

using fixtures::Dense;

namespace {

struct Shape {
  int rows, cols, count;
  double density;  // of the right-hand sides of A x
};

void PrintTo(const Shape &s, std::ostream *os) {
  *os << s.rows << " x " << s.cols << ", " << s.count << " right-hand side(s), density "
      << s.density;
}

// Sets the kernels' threads for one scope.
struct Threads {
  int previous;
  explicit Threads(int count) : previous(norvale::kernel_threads()) {
    norvale::set_kernel_threads(count);
  }
  ~Threads() { norvale::set_kernel_threads(previous); }
};

const int kThreadCounts[] = {1, 2, 3, 8};

bool same_bits(const Dense &a, const Dense &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
}

// A X (accumulated into `start`), summed in long double.
Dense plain_product(const Dense &A, int rows, int cols, const Dense &X, int count,
                    const Dense &start) {
  Dense out = start;
  for (int c = 0; c < count; ++c)
    for (int i = 0; i < rows; ++i) {
      long double s = 0.0L;
      for (int j = 0; j < cols; ++j)
        s += (long double)A[i + std::size_t(rows) * j] * X[j + std::size_t(cols) * c];
      out[i + std::size_t(rows) * c] += double(s);
    }
  return out;
}

Dense plain_transpose_product(const Dense &A, int rows, int cols, const Dense &Y, int count) {
  Dense out(std::size_t(cols) * count);
  for (int c = 0; c < count; ++c)
    for (int j = 0; j < cols; ++j) {
      long double s = 0.0L;
      for (int i = 0; i < rows; ++i)
        s += (long double)A[i + std::size_t(rows) * j] * Y[i + std::size_t(rows) * c];
      out[j + std::size_t(cols) * c] = double(s);
    }
  return out;
}

// Within rounding of a sum of `terms` products of elements at most 1.
void expect_close(const Dense &actual, const Dense &expected, int terms) {
  ASSERT_EQ(actual.size(), expected.size());
  const double allowed = 4.0 * terms * std::sqrt(double(terms)) * std::numeric_limits<double>::epsilon();
  for (std::size_t t = 0; t < actual.size(); ++t)
    ASSERT_NEAR(actual[t], expected[t], allowed) << "element " << t;
}

class DenseKernels : public ::testing::TestWithParam<Shape> {};

TEST_P(DenseKernels, ProductsMatchPlainLoopsAndDoNotDependOnThreads) {
  const Shape s = GetParam();
  // Larger than the size from which the kernels thread, for most shapes.
  const Dense A = fixtures::random_dense(s.rows, s.cols, 11);
  const Dense X = fixtures::random_dense(s.cols, s.count, 12, s.density);
  const Dense Y = fixtures::random_dense(s.rows, s.count, 13);
  const Dense start = fixtures::random_dense(s.rows, s.count, 14);
  const Dense zero(std::size_t(s.rows) * s.count, 0.0);

  Dense first_ax, first_acc, first_aty;
  for (int threads : kThreadCounts) {
    Threads use(threads);
    Dense ax(std::size_t(s.rows) * s.count, 7.0), acc = start,
        aty(std::size_t(s.cols) * s.count, 7.0);
    norvale::matrix_product(A.data(), s.rows, s.cols, X.data(), s.count, ax.data(), false);
    norvale::matrix_product(A.data(), s.rows, s.cols, X.data(), s.count, acc.data(), true);
    norvale::transpose_product(A.data(), s.rows, s.cols, Y.data(), s.count, aty.data());
    if (threads == 1) {
      expect_close(ax, plain_product(A, s.rows, s.cols, X, s.count, zero), s.cols + 1);
      expect_close(acc, plain_product(A, s.rows, s.cols, X, s.count, start), s.cols + 1);
      expect_close(aty, plain_transpose_product(A, s.rows, s.cols, Y, s.count), s.rows);
      first_ax = ax;
      first_acc = acc;
      first_aty = aty;
      continue;
    }
    EXPECT_TRUE(same_bits(ax, first_ax)) << threads << " threads";
    EXPECT_TRUE(same_bits(acc, first_acc)) << threads << " threads";
    EXPECT_TRUE(same_bits(aty, first_aty)) << threads << " threads";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, DenseKernels,
    ::testing::Values(Shape{1, 1, 1, 1.0}, Shape{7, 5, 1, 1.0}, Shape{200, 2501, 1, 1.0},
                      Shape{640, 903, 1, 0.1}, Shape{3, 5000, 1, 1.0},
                      Shape{9000, 45, 1, 1.0}, Shape{20000, 30, 1, 0.3},
                      Shape{700, 301, 5, 1.0}, Shape{9000, 19, 3, 0.5},
                      Shape{300, 600, 2, 0.0}));

// Column j of A holds j + 1 at row j % rows, zero elsewhere: A x reads
// exactly the columns where x is not zero, and each lands where it should.
TEST(DenseKernels, ProductSkipsOnlyZeroColumns) {
  const int rows = 5, cols = 13;
  Dense A(std::size_t(rows) * cols, 0.0);
  for (int j = 0; j < cols; ++j) A[j % rows + std::size_t(rows) * j] = j + 1.0;
  Dense x(cols, 0.0);
  x[2] = 1.0;
  x[3] = -2.0;
  x[11] = 0.5;
  // A NaN in a column whose x is zero never reaches the product.
  A[1 + std::size_t(rows) * 7] = std::nan("");
  Dense out(rows, 9.0);
  norvale::matrix_product(A.data(), rows, cols, x.data(), 1, out.data(), false);
  const Dense expected = {0.0, 6.0, 3.0, -8.0, 0.0};
  EXPECT_EQ(out, expected);
}

struct FactsCase {
  const char *name;
  Dense values;
  bool finite;
  double smallest, largest_value, largest;
};

void PrintTo(const FactsCase &c, std::ostream *os) { *os << c.name; }

class DataFacts : public ::testing::TestWithParam<FactsCase> {};

TEST_P(DataFacts, GiveTheExtremesAndTheScaledSquares) {
  const FactsCase c = GetParam();
  const norvale::DataFacts f = norvale::data_facts(c.values.data(), c.values.size());
  EXPECT_EQ(f.finite, c.finite);
  EXPECT_EQ(f.smallest, c.smallest);
  EXPECT_EQ(f.largest_value, c.largest_value);
  EXPECT_EQ(f.largest, c.largest);
  EXPECT_EQ(f.unit, norvale::scale_for_largest(c.largest));
  long double squares = 0.0L;
  for (double x : c.values)
    if (std::isfinite(x)) squares += std::pow((long double)(x / f.unit), 2);
  EXPECT_NEAR(f.squares, double(squares), 1e-14 * double(squares));
}

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, DataFacts,
    ::testing::Values(
        FactsCase{"mixed signs", {0.5, -3.0, 2.0, 0.0, 1.5}, true, -3.0, 2.0, 3.0},
        FactsCase{"all zero", {0.0, 0.0, 0.0}, true, 0.0, 0.0, 0.0},
        FactsCase{"NaN beside finite", {1.0, kNan, -2.0}, false, -2.0, 1.0, 2.0},
        FactsCase{"Inf beside finite", {kInf, 4.0, -kInf, 3.0}, false, 3.0, 4.0, 4.0},
        FactsCase{"nothing finite", {kNan, kInf}, false, 0.0, 0.0, 0.0},
        // Squares that overflow or underflow unscaled.
        FactsCase{"huge", {1e300, -2e300, 5e299}, true, -2e300, 1e300, 2e300},
        FactsCase{"tiny", {1e-300, 3e-310, -2e-300}, true, -2e-300, 1e-300, 2e-300}));

// Chunks of the pass are combined in order: a non-finite element and the
// extremes anywhere in a large array are found, on any number of threads.
TEST(DataFacts, LargeDataGiveTheSameFactsOnAnyThreads) {
  Dense X = fixtures::random_dense(1000, 2003, 21);
  X[1234567] = 5.0;
  X[1999999] = -6.0;
  norvale::DataFacts first{};
  for (int threads : kThreadCounts) {
    Threads use(threads);
    const norvale::DataFacts f = norvale::data_facts(X.data(), X.size());
    EXPECT_TRUE(f.finite);
    EXPECT_EQ(f.largest_value, 5.0);
    EXPECT_EQ(f.smallest, -6.0);
    EXPECT_EQ(f.unit, 8.0);
    if (threads == 1) {
      first = f;
      continue;
    }
    EXPECT_EQ(f.squares, first.squares) << threads << " threads";
  }
  X[2000000] = kNan;
  EXPECT_FALSE(norvale::data_facts(X.data(), X.size()).finite);
  EXPECT_TRUE(std::isnan(norvale::data_scale(X.data(), X.size())));
}

}  // namespace
