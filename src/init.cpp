// Registration of the entry points, with their exact argument counts.
// Callers use string names with PACKAGE = "Norvale", so symbols are not
// forced.
//
// The library is built with hidden symbols ($(CXX_VISIBILITY) in Makevars):
// only the compiled interface's entries carry attribute_visible
// (host/entries.h), and a version script (Makevars) keeps everything else, the standard
// library's template instances too, out of the dynamic symbol table.
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include "host/entries.h"

namespace {

const R_CallMethodDef kCallEntries[] = {
    {"gpmfSparse", (DL_FUNC)&gpmfSparse, 17},
    {"norvale_gsvd_R", (DL_FUNC)&norvale_gsvd_R, 14},
    {"norvale_solve_R", (DL_FUNC)&norvale_solve_R, 26},
    {"norvale_gapped_R", (DL_FUNC)&norvale_gapped_R, 2},
    {"norvale_gapped_block_R", (DL_FUNC)&norvale_gapped_block_R, 4},
    {"norvale_pair_values_R", (DL_FUNC)&norvale_pair_values_R, 5},
    {"norvale_operator_R", (DL_FUNC)&norvale_operator_R, 5},
    {"norvale_trace_R", (DL_FUNC)&norvale_trace_R, 9},
    {"norvale_thread_limit_R", (DL_FUNC)&norvale_thread_limit_R, 0},
    {"norvale_threads_R", (DL_FUNC)&norvale_threads_R, 1},
    {"norvale_data_facts_R", (DL_FUNC)&norvale_data_facts_R, 1},
    {"onedlap_R", (DL_FUNC)&onedlap_R, 1},
    {"twodlap_R", (DL_FUNC)&twodlap_R, 2},
    {"threedlap_R", (DL_FUNC)&threedlap_R, 3},
    {"distance_lap_R", (DL_FUNC)&distance_lap_R, 4},
    {"kern_sparse_R", (DL_FUNC)&kern_sparse_R, 6},
    {"norvale_upper_columns_R", (DL_FUNC)&norvale_upper_columns_R, 4},
    {"norvale_smoother_R", (DL_FUNC)&norvale_smoother_R, 7},
    {"norvale_smoother_times_R", (DL_FUNC)&norvale_smoother_times_R, 2},
    {"norvale_smoother_info_R", (DL_FUNC)&norvale_smoother_info_R, 1},
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" attribute_visible void R_init_Norvale(DllInfo *dll) {
  R_registerRoutines(dll, nullptr, kCallEntries, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}
