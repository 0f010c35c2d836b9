set.seed(20261222)
n <- 12L
p <- 8L
X <- matrix(rnorm(n * p), n, p)
Qd <- smooth_operator(n)
Rd <- smooth_operator(p)

test_that("the result is an unnamed list of u, v and d in their shapes", {
  res <- gpmf_native(X, Qd, Rd, lambda_u = 0.05)
  expect_type(res, "list")
  expect_length(res, 3)
  expect_null(names(res))
  expect_identical(dim(res[[1]]), c(n, 1L))
  expect_identical(dim(res[[2]]), c(p, 1L))
  expect_null(dim(res[[3]]))
  expect_length(res[[3]], 1)
  u <- res[[1]]
  v <- res[[2]]
  expect_equal(drop(t(u) %*% Qd %*% X %*% Rd %*% v), res[[3]], tolerance = 1e-12)
})

test_that("without penalty and with identity operators it finds the leading singular triplet", {
  s <- svd(X)
  for (ops in list(list(diag(n), diag(p)),
                   list(Matrix::Diagonal(n), Matrix::Diagonal(p)))) {
    res <- gpmf_native(X, ops[[1]], ops[[2]], threshold = 1e-13)
    expect_equal(abs(drop(res[[1]])), abs(s$u[, 1]), tolerance = 1e-6)
    expect_equal(abs(drop(res[[2]])), abs(s$v[, 1]), tolerance = 1e-6)
    expect_equal(res[[3]], s$d[1], tolerance = 1e-10)
  }
})

test_that("a tolerance of one or more runs no iteration", {
  u0 <- seq_len(n) / n
  v0 <- cos(seq_len(p))
  res <- gpmf_native(X, Qd, Matrix::Matrix(Rd, sparse = TRUE), threshold = 1,
                     u_init = u0, v_init = v0)
  expect_identical(drop(res[[1]]), u0)
  expect_identical(drop(res[[2]]), v0)
  expect_equal(res[[3]], drop(u0 %*% Qd %*% X %*% Rd %*% v0), tolerance = 1e-12)
})

test_that("dense and compressed-column forms of the operators give the same fit", {
  Qs <- Matrix::Matrix(Qd, sparse = TRUE)
  Rs <- Matrix::Matrix(Rd, sparse = TRUE)
  settings <- list(c(0, 0, 0, 0), c(0.05, 0.1, 0, 0), c(0.1, 0.05, 1, 1))
  for (s in settings) {
    args <- list(lambda_u = s[1], lambda_v = s[2], nonneg_u = as.integer(s[3]),
                 nonneg_v = as.integer(s[4]))
    dense <- do.call(gpmf_native, c(list(X, Qd, Rd), args))
    for (ops in list(list(Qs, Rs), list(Qd, Rs), list(Qs, Rd))) {
      other <- do.call(gpmf_native, c(list(X, ops[[1]], ops[[2]]), args))
      expect_equal(other, dense, tolerance = 1e-9)
    }
  }
})

test_that("any nonzero flag counts as set, and a clear flag leaves its pattern unread", {
  Rs <- operator_args(Matrix::Matrix(Rd, sparse = TRUE))
  call_with <- function(flag, start, rows) {
    native("gpmfSparse", X, Qd, Rs$values, "not read", list(), start, rows,
           flag, 0L, 0.05, 0.05, 0L, 0L, 1e-10, 1000L, rep(1, n), rep(1, p))
  }
  reference <- call_with(1L, Rs$start, Rs$rows)
  expect_identical(call_with(2L, Rs$start, Rs$rows), reference)
  expect_identical(call_with(-1L, Rs$start, Rs$rows), reference)
  expect_identical(call_with(TRUE, Rs$start, Rs$rows), reference)
  dense_r <- native("gpmfSparse", X, Qd, Rd, NULL, 3.5, "x", NULL, 0L, 0L,
                    0.05, 0.05, 0L, 0L, 1e-10, 1000L, rep(1, n), rep(1, p))
  expect_equal(dense_r, reference, tolerance = 1e-9)
})

test_that("the caller's objects are left unchanged", {
  Rs <- operator_args(Matrix::Matrix(Rd, sparse = TRUE))
  args <- list(X, Qd, Rs$values, NULL, NULL, Rs$start, Rs$rows, 1L, 0L, 0.1,
               0.1, 1L, 0L, 1e-10, 50L, rnorm(n), rnorm(p))
  # Deep copies: a plain assignment would share memory with the originals.
  before <- unserialize(serialize(args, NULL))
  res <- do.call(native, c(list("gpmfSparse"), args))
  expect_identical(args, before)
  expect_false(identical(drop(res[[1]]), args[[16]]))
})

test_that("bad arguments are rejected with errors that name them", {
  Rs <- operator_args(Matrix::Matrix(Rd, sparse = TRUE))
  good <- list(X = X, Q = Qd, R = Rs$values, jcQ = NULL, irQ = NULL,
               jcR = Rs$start, irR = Rs$rows, sparse_r = 1L, sparse_q = 0L,
               lambda_u = 0, lambda_v = 0, nonneg_u = 0L, nonneg_v = 0L,
               threshold = 1e-6, max_it = 10L, u_init = rep(1, n),
               v_init = rep(1, p))
  broken_start <- Rs$start
  broken_start[3] <- broken_start[2] - 1L
  cases <- list(
    list(X = as.vector(X)), "'X' must be a double matrix",
    list(X = matrix(1L, n, p)), "'X' must be a double matrix",
    list(X = matrix(0, 0, p)), "'X' must have at least one row",
    list(Q = Qd[1:5, 1:5]), "'Q' must have at least 144 elements",
    list(Q = "Q"), "'Q' must be a double vector",
    list(sparse_q = 1L), "'jcQ' must be an integer vector of 13",
    list(sparse_r = NA_integer_), "'sparse_r' must not be NA",
    list(sparse_r = 1.0), "'sparse_r' must be an integer or logical",
    list(jcR = Rs$start[-1]), "'jcR' must be an integer vector of 9",
    list(jcR = Rs$start + 1L), "'jcR' must start at 0",
    list(jcR = broken_start), "'jcR' must never decrease",
    list(irR = Rs$rows[-1]), "'irR' holds",
    list(irR = replace(Rs$rows, 2, 8L)), "'irR' must lie in \\[0, 8\\)",
    list(irR = replace(Rs$rows, 2, -1L)), "'irR' must lie in",
    list(irR = as.numeric(Rs$rows)), "'irR' must be an integer vector",
    list(R = Rs$values[-1]), "'R' holds",
    list(lambda_u = 1L), "'lambda_u' must be a double vector",
    list(lambda_v = numeric(0)), "'lambda_v' must be a double vector",
    list(nonneg_u = NA), "'nonneg_u' must not be NA",
    list(nonneg_v = "yes"), "'nonneg_v' must be an integer or logical",
    list(threshold = "small"), "'threshold' must be a double vector",
    list(max_it = NA_integer_), "'max_it' must not be NA",
    list(max_it = 10), "'max_it' must be an integer or logical",
    list(u_init = rep(1, n - 1)), "'u_init' must be a double vector of length 12",
    list(v_init = rep(1L, p)), "'v_init' must be a double vector of length 8")
  for (k in seq(1, length(cases), by = 2)) {
    args <- utils::modifyList(good, cases[[k]])
    expect_error(do.call(native, c(list("gpmfSparse"), unname(args))),
                 cases[[k + 1]], label = names(cases[[k]]))
  }
})

test_that("gpmfSparse keeps its defined meaning of odd settings", {
  args <- function(...) {
    utils::modifyList(list(X = X, Q = Qd, R = Rd, jcQ = NULL, irQ = NULL, jcR = NULL,
                           irR = NULL, sparse_r = 0L, sparse_q = 0L, lambda_u = 0,
                           lambda_v = 0, nonneg_u = 0L, nonneg_v = 0L, threshold = 1e-6,
                           max_it = 10L, u_init = rep(1, n), v_init = rep(1, p)),
                      list(...))
  }
  run <- function(entry, ...) do.call(native, c(list(entry), unname(args(...))))
  # A limit of 0 or less runs exactly one iteration, like a limit of 1.
  expect_identical(run("gpmfSparse", max_it = -5L), run("gpmfSparse", max_it = 1L))
  # A negative tolerance is never met: the loop runs to the limit.
  expect_identical(run("gpmfSparse", threshold = -1, max_it = 3L),
                   run("gpmfSparse", threshold = 0, max_it = 3L))
  # A NaN penalty shrinks every element to zero.
  expect_true(all(run("gpmfSparse", lambda_u = NA_real_)[[1]] == 0))
  expect_length(run("gpmfSparse", lambda_u = -0.1), 3)
})

test_that("an interrupt stops the entry between iterations with R's interrupt condition", {
  skip_on_os("windows")
  set.seed(3)
  m <- 300L
  Y <- matrix(rnorm(m * m), m)
  D <- diag(0.5, m)
  # A tolerance below zero is never met: without the interrupt the fit
  # would run its million iterations, for minutes.
  returned <- FALSE
  # The subshell goes to the background whole: system() ignores SIGINT
  # while its shell runs, so a signal sent from that shell could be lost.
  system(sprintf("(sleep 0.3; kill -INT %d)", Sys.getpid()), wait = FALSE)
  outcome <- tryCatch({
    native("gpmfSparse", Y, D, D, 0L, 0L, 0L, 0L, 0L, 0L, 0.1, 0.1, 0L, 0L, -1,
           1000000L, rep(1, m), rep(1, m))
    returned <- TRUE
  }, interrupt = function(e) e)
  expect_s3_class(outcome, "interrupt")
  expect_false(returned)
})

test_that("the library exports the compiled interface and none of the package's own entries", {
  nm <- Sys.which("nm")
  library_file <- file.path(system.file("libs", package = "Norvale"),
                            paste0("Norvale", .Platform$dynlib.ext))
  skip_if(!nzchar(nm) || !file.exists(library_file), "nm or the built library is not at hand")
  listing <- system2(nm, c("-D", "--defined-only", shQuote(library_file)), stdout = TRUE)
  exported <- sub(".* ", "", listing)
  expect_true(all(c("R_init_Norvale", "gpmfSparse", "onedlap_R", "twodlap_R", "threedlap_R",
                    "distance_lap_R", "kern_sparse_R") %in% exported))
  # Registration reaches the package's own entries; C++ instances are local.
  expect_false(any(grepl("^norvale_|^_Z", exported)), info = paste(exported, collapse = " "))
})
