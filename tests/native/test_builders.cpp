// Grid-operator fill: every slot written once, sorted, symmetric, and the
// closed-form length exact.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <ostream>
#include <tuple>
#include <utility>
#include <vector>

#include "core/builders.h"

namespace {

// Checks the grid operator's triplet fill and its conversion to upper-triangular compressed
// columns. The parameterised test sizes its arrays with grid_entry_count, fills them, then
// inspects order and symmetry, so count and fill are tested against each other. The column tests
// go through upper_columns, which runs the counting pass before the conversion because the first
// sizes the buffers of the second. One of them feeds a filled grid through that path and compares
// it with a map built independently.
struct Grid {
  int dims, nx, ny, nz;
};

void PrintTo(const Grid &g, std::ostream *os) {
  *os << g.dims << "-D grid " << g.nx << " x " << g.ny << " x " << g.nz;
}

class GridFill : public ::testing::TestWithParam<Grid> {};

TEST_P(GridFill, WritesEverySlotSortedAndSymmetric) {
  const Grid g = GetParam();
  const auto length = norvale::grid_entry_count(g.nx, g.ny, g.nz);
  // One spare slot past the end catches a write beyond the count.
  const double sentinel = std::numeric_limits<double>::quiet_NaN();
  // NaN marks an unwritten slot because no finite value the fill stores can be mistaken for it.
  std::vector<double> row(length + 1, sentinel), col(length + 1, sentinel),
      val(length + 1, sentinel);
  norvale::fill_grid_operator(g.dims, g.nx, g.ny, g.nz,
                              {row.data(), col.data(), val.data()});
  EXPECT_TRUE(std::isnan(row[length]) && std::isnan(val[length]));

  std::map<std::pair<double, double>, double> entries;
  for (std::int64_t t = 0; t < length; ++t) {
    // This must come before the map insertion: a NaN key has no consistent order and would break
    // the map.
    ASSERT_FALSE(std::isnan(row[t]) || std::isnan(col[t]) || std::isnan(val[t]))
        << "slot " << t << " unwritten";
    // The comparison is strict, so it rules out repeated pairs as well as disorder, and no map
    // entry overwrites another.
    if (t > 0) {
      ASSERT_TRUE(std::make_pair(row[t - 1], col[t - 1]) <
                  std::make_pair(row[t], col[t]))
          << "slot " << t << " out of order";
    }
    entries[{row[t], col[t]}] = val[t];
  }
  for (const auto &e : entries) {
    // A diagonal entry finds itself. Values are compared exactly, so both halves must hold
    // identical doubles.
    const auto mirror = entries.find({e.first.second, e.first.first});
    ASSERT_NE(mirror, entries.end());
    EXPECT_EQ(mirror->second, e.second);
  }
  const double nodes = double(g.nx) * g.ny * g.nz;
  // Rows ascend from zero, so the last slot holds the largest: a 6 x 4 grid has 24 nodes and must
  // end at row 23.
  EXPECT_EQ(row[length - 1], nodes - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Extents, GridFill,
    ::testing::Values(Grid{1, 1, 1, 1}, Grid{1, 2, 1, 1}, Grid{1, 9, 1, 1},
                      Grid{2, 1, 1, 1}, Grid{2, 3, 2, 1}, Grid{2, 1, 5, 1},
                      Grid{2, 6, 4, 1}, Grid{3, 1, 1, 1}, Grid{3, 2, 2, 2},
                      Grid{3, 3, 3, 3}, Grid{3, 4, 1, 3}, Grid{3, 5, 4, 3}));

TEST(GridCount, ExactUpToTheLimitAndSaturatedBeyond) {
  const std::int64_t over = norvale::kMaxEntries + 1;
  // Each axis contributes 3n - 2, here 5998.
  EXPECT_EQ(norvale::grid_entry_count(2000, 2000, 1), std::int64_t{5998} * 5998);
  EXPECT_EQ(norvale::grid_entry_count(1000, 1000, 1000), over);
  // Three extents near 2^31 overflow 64 bits if multiplied out.
  const int huge = 2147483647;
  EXPECT_EQ(norvale::grid_entry_count(huge, 3, huge), over);
  EXPECT_EQ(norvale::grid_entry_count(huge, huge, huge), over);
  EXPECT_EQ(norvale::grid_entry_count(715827884, 1, 1), over);  // 3n - 2 = 2^31 + 2
  // 3 * 715827883 - 2 = 2147483647 is the limit itself, so it is returned unsaturated.
  EXPECT_EQ(norvale::grid_entry_count(715827883, 1, 1), norvale::kMaxEntries);
}

// ---- upper triangle in compressed columns ---------------------------------

struct Columns {
  // Column j occupies slots start[j] up to, not including, start[j + 1], so start holds order + 1
  // offsets.
  std::vector<int> start, rows;
  std::vector<double> values;
};

Columns upper_columns(std::vector<double> row, std::vector<double> col,
                      std::vector<double> val, int order) {
  const auto count = std::int64_t(row.size());
  const norvale::TripletArrays in{row.data(), col.data(), val.data()};
  // This count still includes repeats, so it bounds the output; the final length is known only
  // after they are summed.
  const auto upper = norvale::upper_triplet_count(in, count);
  std::vector<std::int64_t> counts(order + 1);
  std::vector<int> stage_row(upper), stage_col(upper);
  std::vector<double> stage_val(upper);
  Columns out{std::vector<int>(order + 1), std::vector<int>(upper),
              std::vector<double>(upper)};
  const auto kept = norvale::upper_triangle_columns(
      in, count, order, {counts.data(), stage_row.data(), stage_col.data(), stage_val.data()},
      out.start.data(), out.rows.data(), out.values.data());
  // Trims the slots freed by merged repeats.
  out.rows.resize(kept);
  out.values.resize(kept);
  return out;
}

TEST(UpperColumns, SortsRowsDropsTheLowerTriangleAndSumsRepeats) {
  // Out of order, with lower entries, a repeated pair and an empty column.
  const Columns c = upper_columns({2, 0, 1, 0, 3, 0, 2, 0}, {3, 3, 0, 0, 3, 3, 2, 1},
                                  {1, 2, 9, 4, 5, 0.5, 6, 7}, 5);
  // Seven of the eight triplets are upper; the two at (0, 3) merge as 2 + 0.5 = 2.5, leaving six.
  // Column 4 is empty, so its offsets are both 6.
  EXPECT_EQ(c.start, (std::vector<int>{0, 1, 2, 3, 6, 6}));
  EXPECT_EQ(c.rows, (std::vector<int>{0, 0, 2, 0, 2, 3}));
  EXPECT_EQ(c.values, (std::vector<double>{4, 7, 6, 2.5, 1, 5}));
}

TEST(UpperColumns, MatchesTheGridFillColumnByColumn) {
  const int nx = 4, ny = 3;
  const auto length = norvale::grid_entry_count(nx, ny, 1);
  std::vector<double> row(length), col(length), val(length);
  norvale::fill_grid_operator(2, nx, ny, 1, {row.data(), col.data(), val.data()});
  // Keyed by column first, so iteration follows the compressed layout and e can advance in step.
  std::map<std::pair<int, int>, double> upper;
  for (std::int64_t t = 0; t < length; ++t)
    if (row[t] <= col[t]) upper[{int(col[t]), int(row[t])}] = val[t];
  const Columns c = upper_columns(row, col, val, nx * ny);
  // Stops on a size mismatch, which would otherwise let e index past the end below.
  ASSERT_EQ(c.rows.size(), upper.size());
  std::size_t e = 0;
  for (const auto &entry : upper) {
    const int j = entry.first.first;
    EXPECT_TRUE(e >= std::size_t(c.start[j]) && e < std::size_t(c.start[j + 1]));
    EXPECT_EQ(c.rows[e], entry.first.second);
    EXPECT_EQ(c.values[e], entry.second);
    ++e;
  }
}

TEST(UpperColumns, EmptyInputGivesEmptyColumns) {
  EXPECT_EQ(upper_columns({}, {}, {}, 3).start, (std::vector<int>{0, 0, 0, 0}));
  // Order zero still needs the single leading offset.
  EXPECT_EQ(upper_columns({}, {}, {}, 0).start, (std::vector<int>{0}));
}

}  // namespace
