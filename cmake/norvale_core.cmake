# The core library shared by the native tests and the benchmark: the R-free
# numerical core (src/core) and the compiled interface over it
# (src/interface). Neither includes an R host header; they need only R's
# BLAS and visibility declarations, so they build and run outside R. The
# host entry points (src/host) are left to R's build.
set(NORVALE_SRC ${CMAKE_CURRENT_LIST_DIR}/../src)

file(GLOB NORVALE_CORE_SOURCES CONFIGURE_DEPENDS
     ${NORVALE_SRC}/core/*.cpp ${NORVALE_SRC}/interface/*.cpp)

find_package(BLAS REQUIRED)
# The generalized SVD solves its small bidiagonal problem with LAPACK.
find_package(LAPACK REQUIRED)
# R's BLAS and visibility declarations, from the R that builds the package.
execute_process(COMMAND Rscript -e "cat(R.home('include'))"
                OUTPUT_VARIABLE R_INCLUDE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)

add_library(norvale_core STATIC ${NORVALE_CORE_SOURCES})
target_include_directories(norvale_core PUBLIC ${NORVALE_SRC} ${R_INCLUDE_DIR})
target_compile_definitions(norvale_core PUBLIC USE_FC_LEN_T)
target_compile_options(norvale_core PRIVATE -Wall -Wextra)
target_link_libraries(norvale_core PUBLIC LAPACK::LAPACK BLAS::BLAS)
# The dense kernels thread with OpenMP, as in R's build
# ($(SHLIB_OPENMP_CXXFLAGS)); without it they run on one thread.
find_package(OpenMP)
if(OpenMP_CXX_FOUND)
  target_link_libraries(norvale_core PUBLIC OpenMP::OpenMP_CXX)
endif()
