// Sparse data against the same matrix stored dense: products with and
// without a column shift, low-rank terms and gaps, an entry's value, and
// the facts of the entries the shift leaves (implicit zeros included).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/data_matrix.h"

namespace {

// Entries are stored with probability density: 1.0 stores every entry and 0.0 stores none, because
// the draw compared with it lies in [0, 1).
struct Case {
  int n, p;
  double density;
  bool shift;
  int terms;
};

// The sparse member only borrows: its pointers lead into the vectors beside it. Moving a Built
// keeps them valid, since a moved vector keeps its buffer, but a copy would still point into the
// source, and growing a vector after build() could leave a stale pointer.
struct Built {
  std::vector<double> dense;  // the matrix the sparse form plus its terms stand for
  std::vector<int> col_start, row_index;
  std::vector<double> values, shift, left, right, weights;
  norvale::DataMatrix sparse;
};

Built build(const Case &c, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unif(-1.0, 1.0);
  Built b;
  b.dense.assign(std::size_t(c.n) * c.p, 0.0);
  b.col_start.push_back(0);
  for (int j = 0; j < c.p; ++j) {
    for (int i = 0; i < c.n; ++i) {
      // The uniform draw on [-1, 1) is mapped to [0, 1) first. A skipped entry draws no value, so
      // changing a density changes every later number from the same seed.
      if ((unif(gen) + 1.0) / 2.0 >= c.density) continue;
      const double x = unif(gen);
      b.values.push_back(x);
      b.row_index.push_back(i);
      b.dense[std::size_t(j) * c.n + i] = x;
    }
    // One offset is added after each column, giving p + 1 in all. Columns with 2, 0 and 3 stored
    // entries give 0, 2, 2, 5, so an empty column repeats its offset.
    b.col_start.push_back(int(b.values.size()));
  }
  if (c.shift)
    for (int j = 0; j < c.p; ++j) b.shift.push_back(unif(gen));
  for (int k = 0; k < c.terms; ++k) {
    b.weights.push_back(unif(gen));
    for (int i = 0; i < c.n; ++i) b.left.push_back(unif(gen));
    for (int j = 0; j < c.p; ++j) b.right.push_back(unif(gen));
  }
  for (int j = 0; j < c.p; ++j)
    for (int i = 0; i < c.n; ++i) {
      double &x = b.dense[std::size_t(j) * c.n + i];
      // The shift is taken from every row, stored or not, so an implicit zero in a column with
      // shift 0.4 stands for -0.4. The low-rank terms are added afterwards and are not shifted.
      if (c.shift) x -= b.shift[j];
      for (int k = 0; k < c.terms; ++k)
        x += b.weights[k] * b.left[std::size_t(k) * c.n + i] * b.right[std::size_t(k) * c.p + j];
    }
  b.sparse.n = c.n;
  b.sparse.p = c.p;
  b.sparse.col_start = b.col_start.data();
  b.sparse.row_index = b.row_index.data();
  b.sparse.values = b.values.data();
  if (c.shift) b.sparse.column_shift = b.shift.data();
  b.sparse.terms = c.terms;
  b.sparse.left = b.left.data();
  b.sparse.right = b.right.data();
  b.sparse.weights = b.weights.data();
  return b;
}

// The case with density 0.0 stores nothing, so its products come from the shift and the one term
// alone.
const Case kCases[] = {
    {1, 1, 1.0, false, 0},  {7, 5, 0.3, false, 0}, {7, 5, 0.3, true, 0},
    {30, 11, 0.1, true, 2}, {12, 40, 0.0, true, 1}, {50, 3, 0.9, false, 3},
};

TEST(DataMatrix, SparseProductsMatchDense) {
  unsigned seed = 1;
  for (const Case &c : kCases) {
    Built b = build(c, seed++);
    norvale::DataMatrix dense;
    dense.dense = b.dense.data();
    dense.n = c.n;
    dense.p = c.p;
    const int count = 3;
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    std::vector<double> Y(std::size_t(c.n) * count), V(std::size_t(c.p) * count);
    for (double &y : Y) y = normal(gen);
    for (double &v : V) v = normal(gen);
    V[0] = 0.0;  // a skipped column
    // The sparse result starts at 7.0, so a product that added to its output instead of
    // overwriting it would miss by 7.
    std::vector<double> want_t(V.size()), got_t(V.size(), 7.0);
    norvale::data_transpose_product(dense, Y.data(), count, want_t.data());
    norvale::data_transpose_product(b.sparse, Y.data(), count, got_t.data());
    for (std::size_t t = 0; t < want_t.size(); ++t)
      EXPECT_NEAR(got_t[t], want_t[t], 1e-12) << c.n << " x " << c.p << " X'Y " << t;
    std::vector<double> want(Y.size(), 0.5), got(Y.size(), 0.5);
    // The order matters: the first pass must overwrite the 0.5, and the second adds to what the
    // first left, so both sides end at twice the product.
    for (bool accumulate : {false, true}) {
      norvale::data_matrix_product(dense, V.data(), count, want.data(), accumulate);
      norvale::data_matrix_product(b.sparse, V.data(), count, got.data(), accumulate);
      for (std::size_t t = 0; t < want.size(); ++t)
        EXPECT_NEAR(got[t], want[t], 1e-12) << c.n << " x " << c.p << " XV " << t;
    }
  }
}

TEST(DataMatrix, GapsHoldTheirFillsInTheProducts) {
  Built b = build({9, 6, 0.4, true, 2}, 21);
  // A stored entry, an implicit one and a repeated column.
  const std::vector<int> rows = {0, 3, 8, 3}, cols = {1, 1, 5, 4};
  std::vector<double> base(rows.size()), fills = {2.5, -1.0, 0.25, 7.0};
  for (std::size_t g = 0; g < rows.size(); ++g) {
    // The base is read while no gaps are attached, so it is the entry's own value with shift and
    // terms. The dense copy then takes the fill in place of that whole value: entry (0, 1) becomes
    // exactly 2.5, whatever its shift was.
    base[g] = norvale::data_entry(b.sparse, rows[g], cols[g]);
    EXPECT_NEAR(base[g], b.dense[std::size_t(cols[g]) * 9 + rows[g]], 1e-14);
    b.dense[std::size_t(cols[g]) * 9 + rows[g]] = fills[g];
  }
  b.sparse.gaps = int(rows.size());
  b.sparse.gap_row = rows.data();
  b.sparse.gap_col = cols.data();
  b.sparse.gap_base = base.data();
  b.sparse.gap_fill = fills.data();
  norvale::DataMatrix dense;
  dense.dense = b.dense.data();
  dense.n = 9;
  dense.p = 6;
  std::vector<double> y(9), v(6);
  for (int i = 0; i < 9; ++i) y[i] = 0.3 * i - 1.0;
  for (int j = 0; j < 6; ++j) v[j] = 1.0 - 0.2 * j;
  std::vector<double> want(6), got(6), want_u(9), got_u(9);
  norvale::data_transpose_product(dense, y.data(), 1, want.data());
  norvale::data_transpose_product(b.sparse, y.data(), 1, got.data());
  for (int j = 0; j < 6; ++j) EXPECT_NEAR(got[j], want[j], 1e-12) << j;
  norvale::data_matrix_product(dense, v.data(), 1, want_u.data(), false);
  norvale::data_matrix_product(b.sparse, v.data(), 1, got_u.data(), false);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(got_u[i], want_u[i], 1e-12) << i;
}

TEST(DataMatrix, SparseFactsMatchDense) {
  unsigned seed = 11;
  for (const Case &c : kCases) {
    Case plain = c;
    plain.terms = 0;  // the facts are of the shifted entries only
    Built b = build(plain, seed++);
    const norvale::DataFacts want = norvale::data_facts(b.dense.data(), b.dense.size());
    const norvale::DataFacts got = norvale::data_matrix_facts(b.sparse);
    EXPECT_EQ(got.finite, want.finite);
    // The extremes are single entries, so they must agree exactly. The squares are a sum whose
    // order may differ between the two forms, hence the relative tolerance below.
    EXPECT_EQ(got.smallest, want.smallest);
    EXPECT_EQ(got.largest_value, want.largest_value);
    EXPECT_EQ(got.largest, want.largest);
    EXPECT_EQ(got.unit, want.unit);
    EXPECT_NEAR(got.squares, want.squares, 1e-12 * want.squares);
    EXPECT_EQ(norvale::data_matrix_scale(b.sparse), want.unit);
  }
  Built b = build({4, 3, 0.5, false, 0}, 3);
  // Twelve draws at density 0.5 could in principle store nothing, and then there would be no value
  // to overwrite. The NaN reaches the sparse form because its values pointer leads into this
  // vector.
  if (!b.values.empty()) {
    b.values[0] = NAN;
    EXPECT_FALSE(norvale::data_matrix_facts(b.sparse).finite);
    EXPECT_TRUE(std::isnan(norvale::data_matrix_scale(b.sparse)));
  }
}

}  // namespace
