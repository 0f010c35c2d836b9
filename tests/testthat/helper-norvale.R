# Entry points are reached by their registered names, as the package's own
# R code reaches them. With NORVALE_TORTURE=true (make torture) every call
# runs under gctorture, which collects garbage at each allocation and so
# exposes an object the entry point forgot to protect.
native <- function(name, ...) {
  if (!identical(Sys.getenv("NORVALE_TORTURE"), "true")) {
    return(.Call(name, ..., PACKAGE = "Norvale"))
  }
  # Arguments are forced first and an error is re-raised after torture ends,
  # so that only the entry point itself runs under it.
  args <- list(...)
  outcome <- tryCatch({
    gctorture(TRUE)
    value <- do.call(.Call, c(list(name), args, PACKAGE = "Norvale"))
    gctorture(FALSE)
    value
  }, error = function(e) {
    gctorture(FALSE)
    e
  })
  if (inherits(outcome, "error")) stop(conditionMessage(outcome), call. = FALSE)
  outcome
}

# A triplet list as a data frame of 0-based rows, columns and values.
triplets <- function(result) {
  data.frame(row = as.vector(result[[1]]), col = as.vector(result[[2]]),
             val = as.vector(result[[3]]))
}

# Calls gpmfSparse with Q and R each given as a base matrix (passed dense) or
# a sparse Matrix (passed compressed-column with 0-based row indices).
operator_args <- function(M) {
  if (is.matrix(M)) return(list(values = M, start = NULL, rows = NULL, flag = 0L))
  M <- Norvale:::as_general_csc(M)
  list(values = M@x, start = M@p, rows = M@i, flag = 1L)
}

gpmf_native <- function(X, Q, R, lambda_u = 0, lambda_v = 0, nonneg_u = 0L,
                        nonneg_v = 0L, threshold = 1e-10, max_it = 1000L,
                        u_init = rep(1, nrow(X)), v_init = rep(1, ncol(X))) {
  q <- operator_args(Q)
  r <- operator_args(R)
  native("gpmfSparse", X, q$values, r$values, q$start, q$rows, r$start,
         r$rows, r$flag, q$flag, lambda_u, lambda_v, nonneg_u, nonneg_v,
         threshold, max_it, u_init, v_init)
}

# Positive definite, tridiagonal, largest eigenvalue at most 1.
smooth_operator <- function(k) {
  L <- matrix(0, k, k)
  if (k > 1) {
    for (j in 1:(k - 1)) {
      L[j, j + 1] <- L[j + 1, j] <- -0.25
    }
  }
  diag(L) <- -rowSums(L)
  0.1 * diag(k) + 0.9 * L
}

# All warnings of evaluating `expr`, muffled.
warnings_of <- function(expr) {
  said <- character(0)
  withCallingHandlers(expr, warning = function(w) {
    said <<- c(said, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  said
}

soft_threshold <- function(x, lambda) sign(x) * pmax(abs(x) - lambda, 0)

# Data of one planted pair: a random u times `truth_v` (n = 40 rows), plus
# noise of standard deviation `noise`, drawn after set.seed(seed).
planted_data <- function(seed, truth_v, noise) {
  set.seed(seed)
  outer(rnorm(40L), truth_v) + matrix(rnorm(40L * length(truth_v), sd = noise), 40L)
}
