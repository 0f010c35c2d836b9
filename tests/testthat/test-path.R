n <- 40L
p <- 30L
truth_v <- c(rep(1, 5), rep(0, p - 5))
X <- planted_data(11, truth_v, 0.3)

test_that("the grid's top value zeroes the factor and a value just below does not", {
  for (case in list(list(Q = NULL, R = NULL), list(Q = smooth_operator(n), R = smooth_operator(p)))) {
    path <- norvale_path(X, case$Q, case$R, lambda_u = 0)
    top <- path$path[[1]]$v$lambda[1]
    expect_identical(nrow(path$path[[1]]$v), 20L)
    expect_true(all(diff(path$path[[1]]$v$lambda) < 0))
    expect_equal(min(path$path[[1]]$v$lambda), 0.01 * top)
    expect_warning(at_top <- norvale_fit(X, case$Q, case$R, lambda_v = top),
                   "pair 1 came out all zero .*lambda_v = ")
    below <- norvale_fit(X, case$Q, case$R, lambda_v = top * 0.999)
    expect_true(all(at_top$v == 0))
    expect_gt(sum(below$v != 0), 0)
  }
})

test_that("BIC picks the true support size on a planted sparse case", {
  path <- norvale_path(X, lambda_u = 0)
  expect_identical(which(path$fit$v[, 1] != 0), 1:5)
  expect_identical(path$lambda_u, 0)
  chosen <- path$path[[1]]$v
  expect_identical(chosen$lambda[which.min(chosen$bic)], path$lambda_v)
  expect_null(path$path[[1]]$u)
})

test_that("warm starts give the cold-start solutions on a convex case", {
  D <- diag(seq(0.6, 1, length.out = p))
  path <- norvale_path(X, R = D, lambda_u = 0, tol = 1e-10)
  for (g in c(3, 10, 18)) {
    row <- path$path[[1]]$v[g, ]
    cold <- norvale_fit(X, R = D, lambda_v = row$lambda, tol = 1e-10)
    expect_equal(row$d, cold$d, tolerance = 1e-7)
    expect_identical(row$nonzero_v, sum(cold$v != 0))
  }
})

test_that("a path's start is the secant of its last two fits, oriented and constrained", {
  unit <- function(x) x / sqrt(sum(x^2))
  # Fits around gaps, which carry the scale of their fill.
  fit <- function(u, v, fill_scale = 1) list(u = u, v = v, fill_scale = fill_scale)
  u0 <- unit(c(1, 2, 2))
  u1 <- unit(c(1, 1, 2))
  v0 <- unit(c(3, 0, 1, 0))
  v1 <- unit(c(3, 1, 0.5, 0))
  zero <- fit(u0, numeric(4))
  fallback <- list(u = 1:3, v = 1:4)
  start <- function(fits, grid, nonneg_v = FALSE) {
    Norvale:::path_start(fits, grid, length(fits) + 1, fallback, FALSE, nonneg_v)
  }
  # A computed (geometric) grid steps evenly in log lambda: t = 1.
  even <- start(list(fit(u0, v0, 2), fit(u1, v1, 3)), c(4, 2, 1))
  expect_equal(even$u, unit(2 * u1 - u0))
  expect_equal(even$v, unit(2 * v1 - v0))
  # Around gaps it fills with the last fit's scale.
  expect_identical(even$fill_scale, 3)
  # A half step in log lambda predicts half as far; a longer one no further.
  expect_equal(start(list(fit(u0, v0), fit(u1, v1)), c(4, 2, sqrt(2)))$v,
               unit(v1 + 0.5 * (v1 - v0)))
  expect_equal(start(list(fit(u0, v0), fit(u1, v1)), c(4, 2, 0.25))$v, even$v)
  # The older fit flipped in sign predicts the same start.
  expect_equal(start(list(fit(-u0, -v0), fit(u1, v1)), c(4, 2, 1))$v, even$v)
  # A sign constraint holds at the start, where the secant leaves it.
  falling <- list(fit(u0, c(0, 0, 2, 1)), fit(u1, c(1, 0, 0.5, 1)))
  expect_lt(min(start(falling, c(4, 2, 1))$v), 0)
  # The start keeps the last fit's lengths (1.5 here; unit in Q and R in a
  # real fit), on which the fill's scale is taken.
  expect_equal(start(falling, c(4, 2, 1), nonneg_v = TRUE)$v, 1.5 * unit(c(2, 0, 0, 1)))
  # Without two fits just before the point: the last nonzero fit, else the fallback.
  expect_identical(start(list(zero, fit(u1, v1)), c(4, 2, 1)), fit(u1, v1))
  expect_identical(start(list(fit(u0, v0), fit(u1, v1), zero), c(4, 2, 1, 0.5)), fit(u1, v1))
  expect_identical(start(list(zero, zero), c(4, 2, 1)), fallback)
  # Without gaps the previous fit is the start.
  plain <- list(list(u = u0, v = v0), list(u = u1, v = v1))
  expect_identical(start(plain, c(4, 2, 1)), plain[[2]])
})

test_that("warm fits under a non-diagonal operator match cold fits on the scale of X", {
  # The path fits rescaled data for its warm starts; what it records must
  # not show the scale.
  R <- smooth_operator(p)
  path <- norvale_path(X, R = R, lambda_u = 0, tol = 1e-10, max_iter = 20000)
  for (g in c(4, 10, 18)) {
    row <- path$path[[1]]$v[g, ]
    cold <- norvale_fit(X, R = R, lambda_v = row$lambda, tol = 1e-10, max_iter = 20000)
    expect_equal(row$d, cold$d, tolerance = 1e-6)
    expect_identical(row$nonzero_v, sum(cold$v != 0))
  }
  best <- which.min(path$path[[1]]$v$bic)
  expect_equal(path$fit$d, path$path[[1]]$v$d[best])
  expect_equal(path$fit$cpve, norvale_fit(X, R = R, lambda_v = path$lambda_v, tol = 1e-10,
                                          max_iter = 20000)$cpve, tolerance = 1e-6)
})

test_that("fixed penalties on both sides give the plain fit", {
  path <- norvale_path(X, R = smooth_operator(p), lambda_u = 0.1, lambda_v = 0.5)
  fit <- norvale_fit(X, R = smooth_operator(p), lambda_u = 0.1, lambda_v = 0.5)
  expect_identical(path$fit$v, fit$v)
  expect_identical(path$fit$d, fit$d)
  expect_null(path$path[[1]]$u)
  expect_null(path$path[[1]]$v)
})

test_that("the fit, the path and cross-validation fit their pairs alike", {
  # Two planted pairs, so that the second is fitted to what the first
  # leaves; with gaps and relaxed each pair fills them afresh, unrelaxed
  # both pairs fill them jointly.
  set.seed(5)
  Y <- outer(rnorm(n), truth_v) + outer(rnorm(n), c(rep(0, 10), rep(1, 6), rep(0, p - 16))) +
    matrix(rnorm(n * p, sd = 0.3), n)
  Yg <- Y
  Yg[sample(n * p, 40)] <- NA
  cases <- list(list(X = Y, deflation = "project", relax = FALSE, missing = "fail"),
                list(X = Yg, deflation = "subtract", relax = TRUE, missing = "impute"),
                list(X = Yg, deflation = "project", relax = FALSE, missing = "impute"))
  for (case in cases) {
    fit <- norvale_fit(case$X, rank = 2, lambda_u = 0, lambda_v = 0.4, missing = case$missing,
                       deflation = case$deflation, relax = case$relax)
    path <- norvale_path(case$X, rank = 2, lambda_u = 0, lambda_v = 0.4, missing = case$missing,
                         deflation = case$deflation, relax = case$relax, progress = FALSE)
    for (part in c("u", "v", "d", "fitting_order", "imputation", "cpve")) {
      expect_identical(path$fit[[part]], fit[[part]])
    }
  }
  # Cross-validation's path on all the data is the path's, and its refit is
  # the path's fit at the chosen grid point.
  grid <- c(4, 2, 1, 0.5, 0.25)
  path <- norvale_path(Yg, lambda_u = 0, lambda_v = grid, missing = "impute", progress = FALSE)
  cv <- norvale_cv(Yg, lambda_u = 0, lambda_v = grid, missing = "impute", folds = 3, seed = 1,
                   rule = "min", progress = FALSE)
  expect_identical(cv$path[[1]], path$path[[1]]$v)
  expect_identical(cv$fit$d, path$path[[1]]$v$d[cv$point_min])
  expect_identical(cv$fit$lambda_v, grid[cv$point_min])
  # At rank 2 around gaps the refit on all the data is the fit's at the
  # chosen penalties, imputed jointly; on this grid both pairs choose 1.
  expect_warning(cv <- norvale_cv(Yg, rank = 2, lambda_u = 0, lambda_v = c(2, 1),
                                  missing = "impute", folds = 3, seed = 1, rule = "min",
                                  progress = FALSE),
                 "smallest value of the grid")
  expect_identical(cv$lambda_min, c(1, 1))
  fit <- norvale_fit(Yg, rank = 2, lambda_u = 0, lambda_v = 1, missing = "impute")
  for (part in c("u", "v", "d", "imputation", "cpve")) {
    expect_identical(cv$fit[[part]], fit[[part]])
  }
})

test_that("a target support size is met between the grid points that bracket it", {
  plain <- norvale_path(X, lambda_u = 0)$path[[1]]$v
  on_grid <- plain$nonzero_v[13]
  # Two targets between grid supports, one on the grid.
  expect_false(any(c(6L, 16L) %in% plain$nonzero_v))
  for (target in c(6L, 16L, on_grid)) {
    path <- norvale_path(X, lambda_u = 0, lambda_v = plain$lambda, nonzero_v = target)
    grid <- path$path[[1]]$v
    expect_identical(grid$lambda, plain$lambda)
    expect_identical(sum(path$fit$v != 0), target)
    # The largest grid penalty with enough support and the one above it.
    lower <- grid$lambda[which(grid$nonzero_v >= target)[1]]
    upper <- grid$lambda[which(grid$nonzero_v >= target)[1] - 1]
    expect_gte(path$lambda_v, lower)
    expect_lt(path$lambda_v, upper)
    if (target == on_grid) expect_identical(path$lambda_v, lower)
    cold <- norvale_fit(X, lambda_v = path$lambda_v, tol = 1e-10)
    expect_identical(sum(cold$v != 0), target)
    expect_equal(cold$v[, 1], path$fit$v[, 1], tolerance = 1e-5)
  }
})

test_that("without a grid a target support size is searched for directly", {
  for (target in c(1L, 6L, 16L, 29L)) {
    path <- norvale_path(X, lambda_u = 0, nonzero_v = target)
    fits <- path$path[[1]]$v
    expect_identical(sum(path$fit$v != 0), target)
    # The search's fits, by decreasing penalty; none above the chosen one
    # keeps enough elements.
    expect_false(is.unsorted(rev(fits$lambda)))
    expect_true(path$lambda_v %in% fits$lambda)
    expect_false(any(fits$nonzero_v[fits$lambda > path$lambda_v] >= target))
    expect_lt(nrow(fits), 20)
    cold <- norvale_fit(X, lambda_v = path$lambda_v, tol = 1e-10)
    expect_identical(sum(cold$v != 0), target)
    expect_equal(cold$v[, 1], path$fit$v[, 1], tolerance = 1e-5)
  }
})

test_that("penalties are chosen pair by pair on deflated data, and both sides", {
  # A second, weaker pair on rows 31-40 and columns 21-30 besides X's.
  Y <- X + outer(c(rep(0, 30), rep(c(1.2, -1), 5)), c(rep(0, 20), rep(1, 10)))
  path <- norvale_path(Y, rank = 2)
  # Pairs are listed in the order fitted, the planted ones in theirs.
  first <- 1
  second <- 2
  expect_identical(which(path$fit$v[, first] != 0), 1:5)
  expect_identical(which(path$fit$v[, second] != 0), 21:30)
  expect_identical(which(path$fit$u[, second] != 0), 31:40)
  expect_length(path$lambda_u, 2)
  expect_length(path$lambda_v, 2)
  expect_false(is.null(path$path[[2]]$u))
  expect_s3_class(path$fit, "norvale_fit")
  expect_identical(path$fit$lambda_v, path$lambda_v)
  expect_output(print(path), "Norvale path: 2 pairs")
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  expect_invisible(plot(path, pair = 2))
  grDevices::dev.off()
  expect_error(plot(path, pair = 3), "'pair' must be one whole number from 1 to the number of pairs, 2")
})

test_that("a given grid is used as it is, sorted decreasing", {
  expect_warning(path <- norvale_path(X, lambda_u = 0, lambda_v = c(0.1, 1, 0.5)),
                 "BIC chose lambda_v = 1, the largest value of the grid")
  expect_identical(path$path[[1]]$v$lambda, c(1, 0.5, 0.1))
  # A grid wholly above the useful penalties must reach lower, not higher.
  top <- norvale_path(X, lambda_u = 0)$path[[1]]$v$lambda[1]
  said <- NULL
  withCallingHandlers(above <- norvale_path(X, lambda_u = 0, lambda_v = c(2, 4) * top),
                      warning = function(w) {
                        said <<- c(said, conditionMessage(w))
                        invokeRestart("muffleWarning")
                      })
  expect_length(said, 1)
  expect_match(said, sprintf("every value of the grid of lambda_v zeroes v \\(penalties of %.4g or more do\\): give a grid that reaches below",
                             top))
  expect_true(all(above$fit$v == 0))
})

test_that("warnings number the pairs as the result lists them, and the bar ends full", {
  # Under the smoother the pair fitted second has the larger d: it is
  # still listed second, and the warnings name the pairs as listed.
  set.seed(1)
  m <- 25
  k <- 30
  Y <- 3 * outer(c(rnorm(8), rep(0, m - 8)), c(rep(1, 6), rep(0, k - 6))) +
    2 * outer(c(rep(0, 10), rnorm(8), rep(0, m - 18)), c(rep(0, 12), rep(1, 7), rep(0, k - 19))) +
    matrix(rnorm(m * k, sd = 0.5), m)
  expect_warning(path <- norvale_path(Y, Q = smoothing_operator(grid_operator(m), 2), rank = 2,
                                      nonzero_u = 6, nonzero_v = 6),
                 "not all reached:\npair 1: 7 nonzero elements in v, not 6")
  expect_true(path$fit$d[1] < path$fit$d[2])
  expect_identical(unname(colSums(path$fit$v != 0)), c(7, 6))
  # Pairs 2 and 3 have nothing left to fit and skip their steps.
  set.seed(2)
  low <- outer(rnorm(25), c(rnorm(10), rep(0, 20)))
  shown <- capture.output(suppressWarnings(skipped <- norvale_path(low, rank = 3, lambda_u = 0,
                                                                   deflation = "project",
                                                                   progress = TRUE)))
  expect_match(shown[length(shown)], "100%$")
})

test_that("bad grids and targets are rejected", {
  expect_error(norvale_path(X, lambda_v = c(1, -1)), "'lambda_v' must be NULL or finite, non-negative numbers")
  expect_error(norvale_path(X, lambda_u = NA), "'lambda_u' must be NULL or finite")
  expect_error(norvale_path(X, lambda_u = numeric(0)), "'lambda_u' must be NULL")
  expect_error(norvale_path(X, n_lambda = 1), "'n_lambda' must be one whole number of at least 2, not 1")
  expect_error(norvale_path(X, lambda_min_ratio = 1), "'lambda_min_ratio' must be one number in \\(0, 1\\)")
  expect_error(norvale_path(X, nonzero_v = 0), "'nonzero_v' must be one whole number from 1 to ncol\\(X\\) = 30, not 0")
  expect_error(norvale_path(X, nonzero_u = 41), "'nonzero_u' must be one whole number from 1 to nrow\\(X\\) = 40")
  expect_error(norvale_path(X, rank = 31), "'rank' must be")
})
