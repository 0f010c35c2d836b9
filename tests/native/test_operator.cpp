// Compressed-column kernels against naive dense products. Outputs start at
// one to show that the kernels add into them.
#include <gtest/gtest.h>

#include <ostream>

#include "fixtures.h"
#include "core/operator.h"

using fixtures::Csc;
using fixtures::Dense;

namespace {

// The size check is fatal because the loop indexes both arrays by the same t. It ends only this
// helper, so a caller carries on with its next kernel. The tolerance is absolute, not scaled by
// the entries.
void expect_near_all(const Dense &actual, const Dense &expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t t = 0; t < actual.size(); ++t)
    EXPECT_NEAR(actual[t], expected[t], 1e-12) << "element " << t;
}

// Takes its argument by value, so the caller's product stays as it was. Adding one matches outputs
// that start at one: a kernel that overwrote its output would be off by one everywhere.
Dense plus_one(Dense a) {
  for (double &x : a) x += 1.0;
  return a;
}

// X is n x p, R is p x p and Q is n x n. The density goes to R and Q only.
struct Shape {
  int n, p;
  double density;
};

void PrintTo(const Shape &s, std::ostream *os) {
  *os << s.n << " x " << s.p << ", density " << s.density;
}

class Kernels : public ::testing::TestWithParam<Shape> {};

TEST_P(Kernels, AddTheDenseProductIntoTheOutput) {
  const Shape s = GetParam();
  const Dense X = fixtures::random_dense(s.n, s.p, 1);
  const Dense R = fixtures::random_dense(s.p, s.p, 2, s.density);
  const Dense Q = fixtures::random_dense(s.n, s.n, 3, s.density);
  const Csc Rc = fixtures::to_csc(R, s.p, s.p);
  const Csc Qc = fixtures::to_csc(Q, s.n, s.n);

  Dense xr(std::size_t(s.n) * s.p, 1.0);
  norvale::add_x_times(Rc.x.data(), Rc.jc.data(), Rc.ir.data(), X.data(), s.n,
                       s.p, xr.data());
  expect_near_all(xr, plus_one(fixtures::multiply(X, R, s.n, s.p, s.p)));

  // X'Q is p x n, so this buffer has as many elements as the n x p ones but a leading dimension of
  // p.
  Dense xtq(std::size_t(s.n) * s.p, 1.0);
  norvale::add_xt_times(Qc.x.data(), Qc.jc.data(), Qc.ir.data(), X.data(), s.n,
                        s.p, xtq.data());
  expect_near_all(xtq, plus_one(fixtures::multiply(
                           fixtures::transpose(X, s.n, s.p), Q, s.p, s.n, s.n)));

  Dense qx(std::size_t(s.n) * s.p, 1.0);
  norvale::add_times_x(Qc.x.data(), Qc.jc.data(), Qc.ir.data(), X.data(), s.n,
                       s.p, qx.data());
  expect_near_all(qx, plus_one(fixtures::multiply(Q, X, s.n, s.n, s.p)));

  const Dense vec = fixtures::random_dense(s.p, 1, 4);
  Dense rv(s.p, 1.0);
  norvale::add_matrix_vector(Rc.x.data(), Rc.jc.data(), Rc.ir.data(), s.p,
                             vec.data(), rv.data());
  expect_near_all(rv, plus_one(fixtures::multiply(R, vec, s.p, s.p, 1)));
}

// Shapes with n below p and with n above p are both here, so a kernel that swapped the two
// dimensions would not pass unnoticed.
INSTANTIATE_TEST_SUITE_P(Shapes, Kernels,
                         ::testing::Values(Shape{1, 1, 1.0}, Shape{5, 3, 1.0},
                                           Shape{4, 9, 0.3}, Shape{12, 7, 0.5},
                                           Shape{6, 6, 0.0},
                                           // Several row blocks of X'Q,
                                           // the last one partial.
                                           Shape{3, 700, 0.02},
                                           Shape{9, 300, 0.05}));

TEST(Kernels, UseEveryStoredEntryInStorageOrderWithoutMerging) {
  // Column 0 stores row 1 twice and row 0 after it: all three count.
  const std::vector<int> jc{0, 3, 3}, ir{1, 0, 1};
  const std::vector<double> x{2.0, 3.0, 5.0};
  // Row 1 gets 2 * 1 + 5 * 1 = 7 and row 0 gets 3 * 1 = 3. Column 1 is empty (jc[1] == jc[2]), so
  // its factor of 100 must not appear anywhere. These small integers are exact in double, which
  // allows the comparison by equality.
  const std::vector<double> vec{1.0, 100.0};
  std::vector<double> out{0.0, 0.0};
  norvale::add_matrix_vector(x.data(), jc.data(), ir.data(), 2, vec.data(),
                             out.data());
  EXPECT_EQ(out, (std::vector<double>{3.0, 7.0}));
}

TEST(Kernels, FullyStoredRightOperatorReproducesTheDenseProductExactly) {
  const int n = 7, p = 5;
  const Dense X = fixtures::random_dense(n, p, 11);
  const Dense R = fixtures::random_dense(p, p, 12);
  const Csc Rc = fixtures::to_csc(R, p, p, true);
  // Starts at zero, not one: adding the products to one would round differently and break the
  // exact comparison below.
  Dense xr(std::size_t(n) * p, 0.0);
  norvale::add_x_times(Rc.x.data(), Rc.jc.data(), Rc.ir.data(), X.data(), n, p,
                       xr.data());
  // Same order of summation as the naive product: bit-identical.
  EXPECT_EQ(xr, fixtures::multiply(X, R, n, p, p));
}

}  // namespace
