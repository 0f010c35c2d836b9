// Gapped data: a private copy of X with the positions of its gaps, that
// the computed-step solver fills at the gaps by alternating imputation
// (core/imputation.h). The entries that make it are in gapped_entries.cpp;
// norvale_solve_R reads it.
#ifndef NORVALE_HOST_GAPPED_DATA_H
#define NORVALE_HOST_GAPPED_DATA_H

#include <Rinternals.h>

#include "core/imputation.h"

namespace norvale_host {

struct GappedData {
  int n = 0, p = 0;
  double *data = nullptr;
  double scale = 1.0;
  norvale::Gaps gaps;
  const double *first_fill = nullptr;
};

// Reads gapped data given as X, with the first fill (finite, one per gap)
// for its gaps and `size` (finite, at least 0), the data size that the
// fill's change is relative to.
GappedData read_gapped(SEXP handle, SEXP fill, SEXP size);

// Writes the first fill into the copy at the gaps, once every argument has
// been checked; earlier fits' fills there are overwritten.
void write_first_fill(GappedData &gapped);

}  // namespace norvale_host

#endif
