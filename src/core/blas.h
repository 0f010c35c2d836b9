// The BLAS that R uses, and the arguments it takes by address.
#ifndef NORVALE_CORE_BLAS_H
#define NORVALE_CORE_BLAS_H

#include <R_ext/BLAS.h>

namespace norvale {
namespace blas {
const int kStride = 1;
const double kOne = 1.0;
const double kMinusOne = -1.0;
const double kZero = 0.0;
const char *const kNoTranspose = "N";
const char *const kTranspose = "T";
}  // namespace blas
}  // namespace norvale

#endif
