# The threads of the compiled dense kernels (the products with X in every
# fit, the Lanczos runs and the one pass of the data checks). Results do
# not depend on the count: the kernels split their work by the data's
# shape and sum in a fixed order.

# The count the kernels take: options(norvale.threads = ) when set, else
# half the cores (at least 1), and at most 2 under R CMD check's core limit
# (_R_CHECK_LIMIT_CORES_); never more than OpenMP allows (the cores,
# OMP_THREAD_LIMIT, OMP_NUM_THREADS), to which a larger chosen count is
# lowered. Half, because a product waits for its slowest thread: on cores
# that other work shares, a thread that loses its core stalls every
# product.
kernel_threads <- function() {
  counts <- .Call("norvale_thread_limit_R", PACKAGE = "Norvale")
  limit <- counts[2]
  chosen <- getOption("norvale.threads")
  if (is.null(chosen)) {
    half <- max(1L, counts[1] %/% 2L)
    checking <- toupper(Sys.getenv("_R_CHECK_LIMIT_CORES_", "FALSE")) %in% c("TRUE", "WARN")
    return(as.integer(min(if (checking) 2L else half, limit)))
  }
  if (!is.numeric(chosen) || length(chosen) != 1 || is.na(chosen) || chosen < 1 ||
      chosen != round(chosen)) {
    stop(sprintf("options(norvale.threads = ) must be one whole number of at least 1, not %s",
                 paste(deparse(chosen), collapse = " ")), call. = FALSE)
  }
  as.integer(min(chosen, limit))
}

# Sets the kernels' threads from kernel_threads(); every wrapper of a
# compiled entry that runs them calls it first.
use_kernel_threads <- function() {
  invisible(.Call("norvale_threads_R", kernel_threads(), PACKAGE = "Norvale"))
}

# The facts of a double matrix X from one pass in compiled code, with no
# n x p temporary: whether every entry is finite, the smallest and largest
# finite entries, max |x| (`largest`), and sum (x / unit)^2 with `unit` the
# power of two a fit scales X by (data_unit()).
data_facts <- function(X) {
  use_kernel_threads()
  .Call("norvale_data_facts_R", X, PACKAGE = "Norvale")
}
