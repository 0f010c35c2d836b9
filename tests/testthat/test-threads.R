# The dense kernels' threads: results identical whatever the count, the
# option checked, and no n x p temporary in a fit.

# Four threads, or two where R CMD check limits the cores.
many <- if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_"))) 2 else 4

with_threads <- function(count, expr) {
  old <- options(norvale.threads = count)
  on.exit(options(old))
  force(expr)
}

test_that("fits, paths and CV are identical on one thread and on several", {
  set.seed(31)
  # 640 x 900: past the size from which the kernels thread, and with a
  # short side for which the products split the columns into blocks.
  n <- 640
  p <- 900
  X <- 0.4 * outer(sin(seq_len(n) / 9), as.numeric(seq_len(p) %% 7 == 0)) +
    matrix(rnorm(n * p), n)
  R <- grid_operator(30, 30)
  Q <- grid_operator(n) + Matrix::Diagonal(n)
  runs <- list(
    unpenalised = function() norvale_fit(X, rank = 3),
    generalized = function() norvale_fit(X, Q = Q, R = R, rank = 2),
    penalised = function() norvale_fit(X, R = R, rank = 2, lambda_v = 0.4),
    both_sides = function() norvale_fit(X, lambda_u = 0.2, lambda_v = 0.2, center = TRUE),
    path = function() norvale_path(X[, 1:300], lambda_u = 0, n_lambda = 5)$fit,
    # Its two-point grid warns that the choice sits at an end, which is
    # beside the point here.
    cv = function() suppressWarnings(norvale_cv(X[1:400, 1:400], lambda_v = c(0.5, 1),
                                                lambda_u = 0, folds = 3)$fit))
  for (name in names(runs)) {
    one <- with_threads(1, runs[[name]]())
    several <- with_threads(many, runs[[name]]())
    one$call <- several$call <- NULL
    expect_identical(one, several, label = name)
  }
})

test_that("the thread option must be one whole number of at least 1", {
  X <- matrix(rnorm(60), 10)
  for (bad in list(0, -1, 1.5, "2", c(1, 2), NA)) {
    expect_error(with_threads(bad, norvale_fit(X)),
                 "options\\(norvale.threads = \\) must be one whole number of at least 1")
  }
  # More threads than allowed is lowered to the limit, not refused.
  expect_equal(with_threads(1e6, norvale_fit(X))$d, with_threads(1, norvale_fit(X))$d)
})

test_that("a fit allocates nothing the size of half of X", {
  skip_if_not(capabilities("profmem"), "R was built without memory profiling")
  set.seed(32)
  X <- matrix(rnorm(400 * 1000), 400)
  R <- grid_operator(25, 40)
  log <- tempfile()
  on.exit(unlink(log))
  # Rprofmem records every vector of at least `threshold` bytes, as
  # "bytes :calls" (and each new page of small vectors).
  utils::Rprofmem(log, threshold = 0.5 * 8 * length(X))
  fits <- list(norvale_fit(X, rank = 3), norvale_fit(X, R = R, lambda_v = 0.5),
               norvale_fit(X, R = R, lambda_u = 0.1, lambda_v = 0.5))
  utils::Rprofmem(NULL)
  expect_true(all(vapply(fits, function(fit) all(fit$d > 0), TRUE)))
  records <- if (file.exists(log)) readLines(log) else character(0)
  expect_identical(grep("^[0-9]+ :", records, value = TRUE), character(0))
})

test_that("a process forked after threaded fits fits on one thread, with the same results", {
  skip_on_os("windows")
  set.seed(33)
  X <- matrix(rnorm(500 * 600), 500)
  fitted_d <- function() with_threads(many, norvale_fit(X, rank = 2)$d)
  parent <- fitted_d()
  # Without the guard the children would wait forever for the parent's
  # OpenMP threads.
  children <- parallel::mclapply(1:2, function(i) fitted_d(), mc.cores = 2)
  for (child in children) expect_identical(child, parent)
})
