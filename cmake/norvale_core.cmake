# The core library shared by the native tests and the benchmark: every
# src/*.cpp that includes no R host header (Rinternals.h, or host.h, which
# brings it). Such a file needs only R's BLAS declarations, so it builds
# and runs outside R; a new core file joins without an edit here.
set(NORVALE_SRC ${CMAKE_CURRENT_LIST_DIR}/../src)

file(GLOB norvale_all_sources CONFIGURE_DEPENDS ${NORVALE_SRC}/*.cpp)
set(NORVALE_CORE_SOURCES)
foreach(source IN LISTS norvale_all_sources)
  file(STRINGS ${source} host_includes
       REGEX "#include [<\"](Rinternals|R|Rdefines|host)\\.h[>\"]")
  if(NOT host_includes)
    list(APPEND NORVALE_CORE_SOURCES ${source})
  endif()
endforeach()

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
