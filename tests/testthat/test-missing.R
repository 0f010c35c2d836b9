set.seed(21)
n <- 50L
p <- 40L
truth_u <- rnorm(n)
truth_v <- c(rep(1, 6), rep(0, p - 6))
X <- 0.5 * outer(truth_u, truth_v) + matrix(rnorm(n * p, sd = 0.4), n)
# 10 % of the entries missing at random.
X_gaps <- X
X_gaps[sample(length(X), 0.1 * length(X))] <- NA

# Positive definite, largest eigenvalue at most 1, smoothing neighbours.
kernel_operator <- function(k) {
  K <- exp(-abs(outer(1:k, 1:k, "-")) / 3)
  0.5 * diag(k) + 0.5 * K / max(rowSums(K))
}
abs_cos <- function(a, b) abs(sum(a * b)) / sqrt(sum(a^2) * sum(b^2))
without_call <- function(x) x[setdiff(names(x), "call")]

test_that("without missing entries, missing = \"impute\" gives the ordinary fit and path", {
  cases <- list(
    list(Q = NULL, R = NULL, rank = 1, center = FALSE),
    list(Q = smooth_operator(n), R = smooth_operator(p), rank = 2, center = TRUE))
  for (case in cases) {
    plain <- norvale_fit(X, case$Q, case$R, rank = case$rank, lambda_v = 0.3, center = case$center)
    imputed <- norvale_fit(X, case$Q, case$R, rank = case$rank, lambda_v = 0.3,
                           center = case$center, missing = "impute")
    expect_identical(without_call(imputed), without_call(plain))
    expect_null(imputed$imputed)
    path <- norvale_path(X, case$Q, case$R, lambda_u = 0, rank = case$rank, center = case$center)
    path_imputed <- norvale_path(X, case$Q, case$R, lambda_u = 0, rank = case$rank,
                                 center = case$center, missing = "impute")
    expect_identical(path_imputed$path, path$path)
    expect_identical(without_call(path_imputed$fit), without_call(path$fit))
  }
})

test_that("unpenalised imputation is rank-one least squares over the observed entries", {
  # Independent truth: alternating least squares on the observed entries
  # alone, w = argmin sum over observed (X_ij - a_i b_j)^2.
  observed <- !is.na(X_gaps)
  Y <- ifelse(observed, X_gaps, 0)
  b <- rep(1, p)
  for (i in 1:2000) {
    a <- drop(Y %*% b) / drop(observed %*% b^2)
    b <- drop(crossprod(Y, a)) / drop(crossprod(observed, a^2))
  }
  fit <- norvale_fit(X_gaps, missing = "impute", tol = 1e-10, max_iter = 5000)
  expect_equal(fit$d * tcrossprod(fit$u, fit$v), tcrossprod(a, b), tolerance = 1e-6)
  expect_identical(fit$imputed, !observed)
  expect_true(fit$imputation$change <= 1e-10)
})

test_that("planted recovery with 10 % missing is close to the complete-data fit", {
  cases <- list(identity = list(Q = NULL, R = NULL),
                operators = list(Q = kernel_operator(n), R = kernel_operator(p)))
  for (name in names(cases)) {
    Q <- cases[[name]]$Q
    R <- cases[[name]]$R
    complete <- norvale_path(X, Q, R, lambda_u = 0)
    gaps <- norvale_path(X_gaps, Q, R, lambda_u = 0, missing = "impute")
    found <- which(gaps$fit$v[, 1] != 0)
    expect_identical(found, which(complete$fit$v[, 1] != 0), label = name)
    expect_identical(found, 1:6, label = name)
    expect_gt(abs_cos(gaps$fit$v, complete$fit$v), 0.995)
    expect_gt(abs_cos(gaps$fit$u, complete$fit$u), 0.99)
    expect_equal(gaps$fit$d, complete$fit$d, tolerance = 0.05)
  }
})

test_that("an imputation whose fill keeps growing is not reported as settled", {
  # Under a smoother that couples the gaps with their neighbours this
  # imputation diverges (d 83 at tol 2e-3 against 11.0 on the complete
  # data): measured against the growing fill itself, its change had fallen
  # below tol, and the fit was reported converged.
  set.seed(9)
  Y <- outer(sin(1:24 / 4), c(rnorm(8), rep(0, 10))) * 3 + matrix(rnorm(24 * 18, sd = 0.3), 24)
  set.seed(3)
  Y[sample(length(Y), 0.3 * length(Y))] <- NA
  R <- smoothing_operator(grid_operator(18), 20)
  fit <- NULL
  said <- warnings_of(fit <- norvale_fit(Y, R = R, missing = "impute", tol = 2e-3))
  expect_false(fit$converged)
  expect_gt(fit$imputation$change, 2e-3)
  expect_match(said, "the imputation stopped after .*unless the fills keep growing", all = FALSE)
  expect_match(said, "the imputed values reach [0-9.]+ times the largest observed magnitude",
               all = FALSE)
})

test_that("a slow drift of the fill is named though its steps are small", {
  # 80 % missing: the observed entries' least squares has no minimiser, and
  # the imputation drifts off slowly enough that each step's change is
  # below tol (the fit stops 'converged' with d far beyond the data's).
  set.seed(1)
  Y <- outer(rnorm(40), rnorm(30)) * 3 + matrix(rnorm(1200), 40)
  set.seed(1)
  repeat {
    gappy <- Y
    gappy[sample(1200, 960)] <- NA
    if (all(rowSums(!is.na(gappy)) > 0) && all(colSums(!is.na(gappy)) > 0)) break
  }
  said <- warnings_of(norvale_fit(gappy, missing = "impute", tol = 1e-4, max_iter = 5000))
  expect_match(said, "the imputed values reach [0-9.]+ times the largest observed magnitude",
               all = FALSE)
  # A sound imputation says nothing of the kind.
  few <- Y
  few[sample(1200, 120)] <- NA
  expect_no_warning(norvale_fit(few, missing = "impute"))
})

test_that("the imputation table lists the pairs as the fit does, when d increases", {
  # A spike fitted first, then a dense pair of larger d: listed in that order.
  set.seed(2)
  Y <- outer(rnorm(20), rnorm(30)) + outer(c(4.5, rep(0, 19)), c(4.5, rep(0, 29))) +
    matrix(rnorm(600, sd = 0.1), 20)
  Y[c(3, 50, 77, 200, 300)] <- NA
  fit <- norvale_fit(Y, rank = 2, lambda_v = 4, missing = "impute", tol = 1e-10, max_iter = 10000)
  expect_true(fit$d[1] < fit$d[2])
  expect_identical(fit$imputation$pair, 1:2)
  # s_k = d_k - lambda_v |v_k|_1 for the k-th listed pair.
  expect_equal(fit$imputation$fill_scale, fit$d - 4 * colSums(abs(fit$v)), tolerance = 1e-12)
  filled <- fit$u %*% (fit$imputation$fill_scale * t(fit$v))
  expect_equal(fitted(fit)[is.na(Y)], filled[is.na(Y)], tolerance = 1e-12)
})

test_that("rank 2 around gaps is the fixed point of both pairs' fills, for either deflation", {
  # The data completed with both pairs' fills (fitted() at the gaps) give
  # the same two pairs by an ordinary fit. Pairs imputed each with its own
  # fill alone missed this by up to 1e-3 in the factors' cosines and 0.7 % in d.
  set.seed(9)
  n <- 20
  p <- 15
  Y <- 2 * outer(rnorm(n), c(rep(1, 5), rep(0, p - 5))) + outer(c(rep(0, 10), rnorm(10)), rnorm(p)) +
    matrix(rnorm(n * p, sd = 0.5), n)
  gaps <- matrix(runif(n * p) < 0.15, n)
  Y[gaps] <- NA
  for (deflation in c("project", "subtract")) {
    fit <- norvale_fit(Y, rank = 2, lambda_v = 1, missing = "impute", deflation = deflation,
                       tol = 1e-11, max_iter = 20000)
    expect_true(all(fit$converged), label = deflation)
    completed <- Y
    completed[gaps] <- fitted(fit)[gaps]
    again <- norvale_fit(completed, rank = 2, lambda_v = 1, deflation = deflation, tol = 1e-12,
                         max_iter = 20000, u0 = fit$u[, 1], v0 = fit$v[, 1])
    expect_equal(abs(colSums(again$u * fit$u)), c(1, 1), tolerance = 1e-7, label = deflation)
    expect_equal(abs(colSums(again$v * fit$v)), c(1, 1), tolerance = 1e-7, label = deflation)
    expect_equal(again$d, fit$d, tolerance = 1e-7, label = deflation)
  }
})

test_that("rank 2 at 60 % missing imputes as least squares on the observed entries alone", {
  # Independent truth: rank-2 alternating least squares over the observed
  # entries, run to convergence. Without a penalty the joint fixed point of
  # the imputation is a stationary point of that problem.
  set.seed(12)
  n <- 120
  p <- 60
  Y <- 3 * outer(rnorm(n), rnorm(p)) + 2 * outer(rnorm(n), rnorm(p)) + matrix(rnorm(n * p), n)
  gaps <- matrix(runif(n * p) < 0.6, n)
  Y[gaps] <- NA
  observed <- !gaps
  B <- svd(ifelse(observed, Y, 0), 2, 2)$v
  A <- matrix(0, n, 2)
  for (sweep in 1:2000) {
    for (i in 1:n) A[i, ] <- qr.solve(B[observed[i, ], ], Y[i, observed[i, ]])
    for (j in 1:p) B[j, ] <- qr.solve(A[observed[, j], ], Y[observed[, j], j])
    reference <- tcrossprod(A, B)
    if (sweep > 1 && max(abs(reference - previous)) < 1e-12 * max(abs(reference))) break
    previous <- reference
  }
  expect_lt(sweep, 2000)
  fit <- expect_no_warning(norvale_fit(Y, rank = 2, missing = "impute", tol = 1e-10,
                                       max_iter = 5000))
  expect_true(all(fit$converged))
  expect_equal(fitted(fit)[gaps], reference[gaps], tolerance = 1e-6)
  # At the default settings the imputed values are the reference's to
  # 0.1 % of the data's sd.
  default <- norvale_fit(Y, rank = 2, missing = "impute")
  expect_true(all(default$converged))
  expect_equal(sqrt(mean((fitted(default)[gaps] - reference[gaps])^2)), 0,
               tolerance = 1e-3 * sd(Y, na.rm = TRUE))
})

test_that("rank 2 is fitted pair by pair around the gaps, and centring uses observed entries", {
  fit <- norvale_fit(X_gaps + 3, rank = 2, lambda_v = 0.2, center = TRUE, missing = "impute")
  expect_equal(fit$center, colMeans(X_gaps + 3, na.rm = TRUE))
  expect_identical(fit$imputation$pair, 1:2)
  expect_true(all(fit$imputation$change <= 1e-6))
  expect_true(all(is.finite(fit$u)) && all(is.finite(fit$v)))
  complete <- norvale_fit(X + 3, rank = 2, lambda_v = 0.2, center = TRUE)
  expect_gt(abs_cos(fit$v[, 1], complete$v[, 1]), 0.99)
  expect_true(all(diff(fit$cpve) >= 0) && all(fit$cpve <= 1))
  expect_output(print(fit), "200 missing entries imputed")
})

test_that("missing entries are an error unless imputed, and NaN and Inf always are", {
  expect_error(norvale_fit(X_gaps), "'X' has 200 missing entries \\(NA\\); set missing = \"impute\"")
  expect_error(norvale_path(X_gaps), "200 missing entries")
  one <- X
  one[3, 4] <- NA
  expect_error(norvale_fit(one), "1 missing entry")
  for (bad in c(Inf, -Inf, NaN)) {
    Y <- X_gaps
    Y[1, 1] <- bad
    expect_error(norvale_fit(Y, missing = "impute"), "'X' must not contain NaN or Inf")
  }
  Y <- X_gaps
  Y[, 7] <- NA
  expect_error(norvale_fit(Y, missing = "impute"), "no observed entry in column 7")
  Y <- X_gaps
  Y[c(2, 9), ] <- NA
  expect_error(norvale_path(Y, missing = "impute"), "no observed entry in rows 2, 9")
  expect_error(norvale_fit(X_gaps, missing = "drop"), "'missing' must be \"fail\" or \"impute\"")
  expect_error(norvale_fit(X_gaps, missing = NA_character_), "'missing' must be")
  before <- X_gaps
  norvale_fit(X_gaps, missing = "impute", lambda_v = 0.3)
  expect_identical(X_gaps, before)
})

test_that("fitted() gives the imputed values, and the completed data reproduce the fit", {
  # At the imputation's fixed point the fill is the fit: an ordinary fit of
  # the data completed with fitted() at the gaps returns the same pair.
  for (case in list(list(Q = NULL, R = NULL), list(Q = kernel_operator(n), R = kernel_operator(p)))) {
    fit <- norvale_fit(X_gaps, case$Q, case$R, lambda_v = 0.3, missing = "impute", tol = 1e-10,
                       max_iter = 5000)
    completed <- X_gaps
    completed[fit$imputed] <- fitted(fit)[fit$imputed]
    again <- norvale_fit(completed, case$Q, case$R, lambda_v = 0.3, tol = 1e-10, max_iter = 5000,
                         u0 = fit$u[, 1], v0 = fit$v[, 1])
    expect_equal(again$d, fit$d, tolerance = 1e-6)
    expect_equal(abs_cos(again$v[, 1], fit$v[, 1]), 1, tolerance = 1e-6)
    expect_identical(which(again$v[, 1] != 0), which(fit$v[, 1] != 0))
    # Elsewhere fitted() is the reconstruction d u v'.
    plain <- fit$d * tcrossprod(fit$u[, 1], fit$v[, 1])
    expect_equal(fitted(fit)[!fit$imputed], plain[!fit$imputed], tolerance = 1e-12)
  }
})

test_that("the solver entry checks its gaps and never writes the caller's X", {
  Qop <- Norvale:::prepare_operator(NULL, n, "Q")
  Rop <- Norvale:::prepare_operator(smooth_operator(p), p, "R")
  gapped <- function(data, index) native("norvale_gapped_R", data, index)
  solve <- function(data, fill, size = 1) {
    native("norvale_solve_R", data, Qop$values, Qop$start, Qop$rows, Qop$flag, Rop$values,
           Rop$start, Rop$rows, Rop$flag, 0, 0.3, 0L, 0L, 1e-8, 1000L, rep(1, n), rep(1, p),
           TRUE, 1L, fill, size, NULL, NULL, NULL, NULL, NULL)
  }
  gaps <- Norvale:::gap_positions(X_gaps)
  data <- Norvale:::fill_gaps(X_gaps, gaps)
  kept <- data + 0
  fill <- data[gaps$index]
  handle <- gapped(data, gaps$index)
  res <- solve(handle, fill)
  expect_identical(data, kept)
  expect_lte(res$fill_change, 1e-8)
  expect_gt(res$refills, 1)
  # A second fit on the same gapped data starts from its own first fill,
  # not from the fills the first fit left there.
  expect_identical(solve(handle, fill), res)
  # The same gaps given as doubles, and whatever X holds there, give the
  # same fit: only the fill is read at the gaps.
  data[gaps$index] <- 1e3
  expect_equal(solve(gapped(data, as.double(gaps$index)), fill)$v, res$v, tolerance = 1e-10)
  bad_positions <- list(
    list(c(5L, 3L), "'gap_index' must hold whole positions.*strictly increasing"),
    list(c(2L, 2L), "strictly increasing"),
    list(0L, "'gap_index' must hold whole positions"),
    list(n * p + 1, "'gap_index' must hold whole positions"),
    list(2.5, "'gap_index' must hold whole positions"),
    list(NA_integer_, "'gap_index' must hold whole positions"),
    list("a", "'gap_index' must be an integer or double vector"),
    list(integer(0), "'gap_index' must hold at least one position"))
  for (case in bad_positions) expect_error(gapped(kept, case[[1]]), case[[2]])
  expect_error(gapped(replace(kept, 1, NaN), 2L), "'X' must not contain NA, NaN or Inf")
  two <- gapped(kept, 1:2)
  bad_calls <- list(
    list(quote(solve(gapped(kept, 1:3), fill = c(0, 0))),
         "'gap_fill' must be a double vector with one element"),
    list(quote(solve(two, fill = c(0, NaN))), "'gap_fill' must be finite"),
    list(quote(solve(two, fill = c(0, 0), size = -1)), "'gap_size' must be finite and non-negative"),
    list(quote(solve(kept, fill = 1)), "'gap_fill' must be empty when 'X' has no gaps"),
    list(quote(solve(list(kept), fill = numeric(0))), "'X' must be a double matrix"),
    list(quote(solve(unserialize(serialize(two, NULL)), fill = c(0, 0))), "another session"))
  for (case in bad_calls) expect_error(eval(case[[1]]), case[[2]])
})

test_that("gapped data of a block holds the block and the gaps inside it", {
  gaps <- Norvale:::gap_positions(X_gaps)
  data <- Norvale:::fill_gaps(X_gaps, gaps)
  kept <- data + 0
  block <- function(rows, cols, index = gaps$index) {
    native("norvale_gapped_block_R", data, index, rows, cols)
  }
  rows <- sort(sample(n, 15))
  cols <- sort(sample(p, 12))
  made <- block(rows, cols)
  # The gaps inside, mapped independently of the compiled pass.
  inside <- gaps$row %in% rows & gaps$col %in% cols
  expect_gt(sum(inside), 1)
  expect_identical(made$row, match(gaps$row[inside], rows))
  expect_identical(made$col, match(gaps$col[inside], cols))
  # A solve on it is the solve on the block copied in R.
  Qb <- Norvale:::prepare_operator(NULL, length(rows), "Q")
  Rb <- Norvale:::prepare_operator(NULL, length(cols), "R")
  solve <- function(handle) {
    native("norvale_solve_R", handle, Qb$values, Qb$start, Qb$rows, Qb$flag, Rb$values,
           Rb$start, Rb$rows, Rb$flag, 0, 0, 0L, 0L, 1e-8, 1000L, rep(1, length(rows)),
           rep(1, length(cols)), TRUE, 1L, rep(0.5, sum(inside)), 1, NULL, NULL,
           NULL, NULL, NULL)
  }
  copied <- data[rows, cols]
  by_r <- native("norvale_gapped_R", copied, (made$col - 1L) * length(rows) + made$row)
  expect_identical(solve(made$data), solve(by_r))
  expect_identical(data, kept)
  # A block with no gap in it has no gapped data.
  empty <- block(which(!is.na(X_gaps[, 1])), 1L)
  expect_null(empty$data)
  expect_identical(empty$row, integer(0))
  bad <- list(
    list(quote(block(c(3L, 2L), 1L)), "'rows' must hold positions from 1 to 50, strictly increasing"),
    list(quote(block(1L, c(0L, 2L))), "'cols' must hold positions from 1 to"),
    list(quote(block(1L, p + 1L)), "'cols' must hold positions from 1 to"),
    list(quote(block(c(1L, NA), 1L)), "'rows' must hold positions .* \\(element 2 is NA\\)"),
    list(quote(block(NA_integer_, 1L)), "'rows' must hold positions"),
    list(quote(block(c(1, 2), 1L)), "'rows' must be an integer vector"),
    list(quote(block(integer(0), 1L)), "'rows' must be an integer vector"),
    list(quote(block(1L, 1L, index = c(4L, 2L))), "'gap_index' must hold whole positions"))
  for (case in bad) expect_error(eval(case[[1]]), case[[2]])
})

test_that("a pair's values at scattered entries are s u_i v_j, with checked positions", {
  u <- rnorm(n)
  v <- rnorm(p)
  row <- c(1L, n, 7L, 7L)
  col <- c(p, 1L, 3L, 3L)
  values <- function(...) native("norvale_pair_values_R", ...)
  expect_identical(values(2.5, u, v, row, col), 2.5 * u[row] * v[col])
  expect_identical(values(1, u, v, integer(0), integer(0)), numeric(0))
  bad <- list(
    list(list(1, u, v, c(0L, 1L), c(1L, 1L)), "'row' must hold positions from 1 to 50 \\(element 1 is 0\\)"),
    list(list(1, u, v, 1L, p + 1L), "'col' must hold positions from 1 to 40"),
    list(list(1, u, v, NA_integer_, 1L), "'row' must hold positions from 1 to 50 \\(element 1 is NA\\)"),
    list(list(1, u, v, NA_integer_, 1L), "'row' must hold positions"),
    list(list(1, u, v, 1:2, 1L), "'row' and 'col' must be integer vectors of one length"),
    list(list(1, u, v, 1, 1L), "'row' and 'col' must be integer vectors"),
    list(list(NaN, u, v, 1L, 1L), "'scale' must be finite"),
    list(list(1, 1:3, v, 1L, 1L), "'u' must be a double vector"))
  for (case in bad) expect_error(do.call(values, case[[1]]), case[[2]])
})

test_that("an imputation that has not settled by max_iter warns with its change", {
  # The penalised fit's, and with relax the relaxed refit's, which is the
  # pair returned.
  for (relax in c(FALSE, TRUE)) {
    said <- character(0)
    fit <- withCallingHandlers(
      norvale_fit(X_gaps, lambda_v = 0.3, missing = "impute", max_iter = 3, tol = 1e-12,
                  relax = relax),
      warning = function(w) {
        said <<- c(said, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    expect_match(said, "imputation stopped after 3 fills with a relative change of [0-9.e-]+ .*tol = 1e-12",
                 all = FALSE)
    expect_gt(fit$imputation$change, 1e-12)
    expect_identical(fit$imputation$refits, 3)
  }
  # A pair that has settled around a fill that has not is not converged.
  fit <- suppressWarnings(norvale_fit(X_gaps, missing = "impute", max_iter = 1))
  expect_lte(fit$change, fit$tol)
  expect_gt(fit$imputation$change, fit$tol)
  expect_false(fit$converged)
})

test_that("paths and CV around gaps do not depend on the operators' scale", {
  # R = c I is the problem of R = I with penalties c times and d sqrt(c)
  # times as large; the paths' warm starts once filled off by sqrt(c).
  set.seed(3)
  X <- matrix(rnorm(40), 10)
  gappy <- X
  gappy[c(2, 13, 27, 35)] <- NA
  c0 <- 1e6
  plain <- norvale_path(gappy, lambda_u = 0, n_lambda = 4, missing = "impute")$path[[1]]$v
  scaled <- norvale_path(gappy, R = diag(4) * c0, lambda_u = 0, n_lambda = 4,
                         missing = "impute")$path[[1]]$v
  expect_equal(scaled$lambda, plain$lambda * c0, tolerance = 1e-8)
  expect_equal(scaled$d / sqrt(c0), plain$d, tolerance = 1e-6)
  expect_lte(max(scaled$iterations), 2 * max(plain$iterations))
  # Pure noise: both choose the top of the grid, and say so.
  edge <- "the 1-SE rule chose lambda_v = .*, the largest value of the grid"
  expect_warning(a <- norvale_cv(X, lambda_u = 0, n_lambda = 4, folds = 3, seed = 2), edge)
  expect_warning(b <- norvale_cv(X, R = diag(4) * 1e4, lambda_u = 0, n_lambda = 4, folds = 3,
                                 seed = 2), edge)
  expect_equal(b$curve[[1]]$error, a$curve[[1]]$error, tolerance = 0.02)
})
