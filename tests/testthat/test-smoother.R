# The implicit smoother of smoothing_operator(): the same fits as the dense
# (I + strength L)^-1 on either route, as Q or R, with and without
# penalties and gaps; the route chosen by the predicted factor size; a copy
# restored from a file; an interrupt while the factor is built.

set.seed(31)
smoother_grid <- grid_operator(8, 6)
smoother_n <- 30
smoother_p <- 48
smoother_X <- matrix(rnorm(smoother_n * smoother_p), smoother_n) +
  3 * outer(sin(seq_len(smoother_n)), dnorm(seq_len(smoother_p), 20, 5))

test_that("implicit smoothers on both routes fit as the dense one does, as Q or R", {
  dense_r <- smoothing_operator(smoother_grid, 3, dense = TRUE)
  dense_q <- smoothing_operator(grid_operator(smoother_n), 2, dense = TRUE)
  routes <- c("cholesky", "cg")
  implicit_r <- lapply(routes, function(r) smoothing_operator(smoother_grid, 3, route = r))
  implicit_q <- lapply(routes, function(r) smoothing_operator(grid_operator(smoother_n), 2, route = r))
  gapped <- smoother_X
  gapped[sample(length(gapped), 40)] <- NA
  cases <- list(
    r_penalised = list(side = "R", lambda_u = 0, lambda_v = 0.5, X = smoother_X),
    r_unpenalised = list(side = "R", lambda_u = 0, lambda_v = 0, X = smoother_X),
    r_both = list(side = "R", lambda_u = 0.3, lambda_v = 0.3, X = smoother_X),
    r_gaps = list(side = "R", lambda_u = 0, lambda_v = 0.3, X = gapped),
    q_penalised = list(side = "Q", lambda_u = 0.4, lambda_v = 0, X = smoother_X),
    q_unpenalised = list(side = "Q", lambda_u = 0, lambda_v = 0, X = smoother_X),
    q_gaps = list(side = "Q", lambda_u = 0, lambda_v = 0.3, X = gapped))
  fit_with <- function(case, operator) {
    args <- list(case$X, rank = 2, lambda_u = case$lambda_u, lambda_v = case$lambda_v,
                 tol = 1e-12, missing = "impute")
    args[[case$side]] <- operator
    do.call(norvale_fit, args)
  }
  for (name in names(cases)) {
    case <- cases[[name]]
    reference <- fit_with(case, if (case$side == "R") dense_r else dense_q)
    for (k in seq_along(routes)) {
      fit <- fit_with(case, if (case$side == "R") implicit_r[[k]] else implicit_q[[k]])
      label <- paste(name, routes[k])
      expect_equal(fit$d, reference$d, tolerance = 1e-8, label = label)
      expect_equal(fit$u, reference$u, tolerance = 1e-8, label = label)
      expect_equal(fit$v, reference$v, tolerance = 1e-8, label = label)
      expect_equal(coef(fit), coef(reference), tolerance = 1e-8, label = label)
      expect_equal(fitted(fit), fitted(reference), tolerance = 1e-8, label = label)
      expect_equal(predict(fit, smoother_X[1:4, ]), predict(reference, smoother_X[1:4, ]),
                   tolerance = 1e-8, label = label)
      expect_equal(fit$cpve, reference$cpve, tolerance = 1e-8, label = label)
    }
  }
  # A path and the relaxed refit, which takes blocks of S, agree as well.
  path_dense <- norvale_path(smoother_X, R = dense_r, nonzero_v = 15, tol = 1e-12)
  path_implicit <- norvale_path(smoother_X, R = implicit_r[[2]], nonzero_v = 15, tol = 1e-12)
  expect_equal(coef(path_implicit), coef(path_dense), tolerance = 1e-8)
  relaxed_dense <- norvale_fit(smoother_X, R = dense_r, lambda_v = 0.5, relax = TRUE, tol = 1e-12)
  relaxed <- norvale_fit(smoother_X, R = implicit_r[[1]], lambda_v = 0.5, relax = TRUE, tol = 1e-12)
  expect_equal(relaxed$v, relaxed_dense$v, tolerance = 1e-8)
})

test_that("the route follows the predicted factor size, and a restored copy rebuilds itself", {
  L <- grid_operator(30, 30)
  small_budget <- smoothing_operator(L, 4, max_factor_bytes = 1e4)
  expect_output(print(small_budget), "applied by conjugate gradients preconditioned by a diagonal incomplete Cholesky factor")
  expect_output(print(smoothing_operator(L, 4)), "applied by a Cholesky factor")
  x <- rnorm(900)
  y <- smoother_times(small_budget, x)
  expect_equal(as.vector((Matrix::Diagonal(900) + 4 * L) %*% y), x, tolerance = 1e-10)
  file <- tempfile(fileext = ".rds")
  saveRDS(small_budget, file)
  restored <- readRDS(file)
  expect_equal(smoother_times(restored, x), y, tolerance = 1e-12)
  fit <- norvale_fit(matrix(rnorm(20 * 900), 20), R = restored, lambda_v = 0.1)
  expect_identical(fit$operators[["R"]], "implicit smoother 900 x 900")
})

test_that("an interrupt while the factor is built gives R's interrupt condition", {
  skip_on_os("windows")
  # The Cholesky factor of a 26-neighbour 34^3 grid takes some 5 s to
  # build (16M entries); the signal comes after 1 s, past the plan.
  L <- grid_operator(34, 34, 34)
  returned <- FALSE
  # The subshell goes to the background whole: system() ignores SIGINT
  # while its shell runs, so a signal sent from that shell could be lost.
  started <- proc.time()[["elapsed"]]
  system(sprintf("(sleep 1; kill -INT %d)", Sys.getpid()), wait = FALSE)
  outcome <- tryCatch({
    smoothing_operator(L, 2, route = "cholesky", max_factor_bytes = Inf)
    returned <- TRUE
  }, interrupt = function(e) e)
  expect_s3_class(outcome, "interrupt")
  expect_false(returned)
  # R stays usable, and the smoother builds when left alone.
  expect_output(print(smoothing_operator(grid_operator(5, 5), 1)), "Implicit smoother")
})
