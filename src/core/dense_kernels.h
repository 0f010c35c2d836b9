// Products of a dense column-major matrix with vectors, for the data and
// the Lanczos bases of the R layer's solver, and one pass that gathers the
// facts of the data the checks need.
//
// Every kernel splits its work into tiles fixed by the matrix's shape, never
// by the number of threads, and sums in a fixed order: a result is the same
// bit for bit whatever the number of threads. A' y gives each output one
// owner; A x gives each tile of rows one owner and, when the rows are too
// few to keep the threads busy, splits the columns into blocks whose partial
// vectors are added in block order.
#ifndef NORVALE_CORE_DENSE_KERNELS_H
#define NORVALE_CORE_DENSE_KERNELS_H

#include <cstddef>

namespace norvale {

// The threads the kernels may use, at least 1 (1 until set). A matrix below
// kThreadedSize elements runs on one: it sits in cache, where starting the
// threads costs more than they save.
void set_kernel_threads(int count);
int kernel_threads();
const std::size_t kThreadedSize = std::size_t(1) << 17;

// out (cols x count) = A' Y for the rows x cols A and the rows x count Y,
// column-major.
void transpose_product(const double *A, int rows, int cols, const double *Y,
                       int count, double *out);

// out (rows x count) = A X for the rows x cols A and the cols x count X; with
// `accumulate`, out += A X. A column of A whose row of X is zero is not read.
void matrix_product(const double *A, int rows, int cols, const double *X,
                    int count, double *out, bool accumulate);

// What the checks of the data need, in one pass: whether every element is
// finite, the smallest and largest finite elements and the largest finite
// |x| (0, 0, 0 when none is finite), and sum (x / unit)^2 over the finite
// elements, with unit the power of two that data_scale() gives for
// `largest` (so that the sum stays in range for any magnitude).
struct DataFacts {
  bool finite;
  double smallest;
  double largest_value;
  double largest;
  double unit;
  double squares;
};
DataFacts data_facts(const double *X, std::size_t count);

// The power of two data_scale() takes for the largest |x| `largest`.
double scale_for_largest(double largest);

}  // namespace norvale

#endif
