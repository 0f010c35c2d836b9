// The host entries of the dense kernels (dense_kernels.h): their thread
// count, the most R's conventions allow, and the facts of the data that
// the R layer's checks need, from one pass over it.
#include "core/dense_kernels.h"
#include "entries.h"
#include "host.h"

#ifdef _OPENMP
#include <omp.h>
#endif
#if defined(_OPENMP) && !defined(_WIN32)
#include <pthread.h>
#endif

using namespace norvale_host;

namespace {

// OpenMP's threads do not survive fork(): a child (parallel::mclapply, a
// forked future) that used them would wait forever for threads that are
// not there. A child forked once the kernels have threaded keeps to one.
bool g_forked = false;

void keep_child_to_one_thread() {
  g_forked = true;
  norvale::set_kernel_threads(1);
}

void watch_forks() {
#if defined(_OPENMP) && !defined(_WIN32)
  static bool watching = false;
  if (!watching) watching = pthread_atfork(nullptr, nullptr, keep_child_to_one_thread) == 0;
#endif
}

}  // namespace

// norvale_thread_limit_R(): c(cores, limit): the cores OpenMP sees and the
// most threads the kernels may take, the cores, OMP_THREAD_LIMIT and
// OMP_NUM_THREADS, whichever is fewest; c(1, 1) without OpenMP.
SEXP norvale_thread_limit_R() {
  int cores = 1, limit = 1;
#ifdef _OPENMP
  cores = omp_get_num_procs();
  limit = cores;
  if (omp_get_thread_limit() < limit) limit = omp_get_thread_limit();
  if (omp_get_max_threads() < limit) limit = omp_get_max_threads();
#endif
  SEXP counts = Rf_allocVector(INTSXP, 2);
  INTEGER(counts)[0] = cores < 1 ? 1 : cores;
  INTEGER(counts)[1] = limit < 1 ? 1 : limit;
  return counts;
}

// norvale_threads_R(count): the kernels' threads from now on, count a
// positive integer (the R layer caps it at norvale_thread_limit_R()); 1 in
// a process forked after the kernels threaded. Returns the previous count.
SEXP norvale_threads_R(SEXP count) {
  const int threads = read_int(count, "count", false);
  if (threads < 1) Rf_error("'count' must be at least 1, not %d", threads);
  const int previous = norvale::kernel_threads();
  watch_forks();
  norvale::set_kernel_threads(g_forked ? 1 : threads);
  return Rf_ScalarInteger(previous);
}

// norvale_data_facts_R(X): for a double vector or matrix X (at least one
// element) or sparse data (read_data: its entries, centred by its shift,
// the implicit zeros included), list(finite, smallest,
// largest_value, largest, unit, squares) as data_facts() gives them (over
// the finite elements; NA counts as not finite). Allocates nothing beyond
// the list.
SEXP norvale_data_facts_R(SEXP X) {
  norvale::DataFacts f;
  if (TYPEOF(X) == VECSXP) {
    f = norvale::data_matrix_facts(read_data(X));
  } else {
    require_double_vector(X, "X", 1);
    f = norvale::data_facts(REAL(X), std::size_t(XLENGTH(X)));
  }
  return result_list({logical_member("finite", f.finite), real_member("smallest", f.smallest),
                      real_member("largest_value", f.largest_value),
                      real_member("largest", f.largest), real_member("unit", f.unit),
                      real_member("squares", f.squares)});
}
