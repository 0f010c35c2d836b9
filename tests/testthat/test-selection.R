# Choices a statistician must be able to defend: how later pairs are
# deflated, the order pairs are listed in, support targets and sizes, and
# what cross-validation says of its choice.

# Exact rank 2: a large smooth pair and a small oscillating one.
rank_two <- outer(1:30, 1:20) + outer(sin(1:30), cos(1:20))
truth_d <- svd(rank_two)$d[1:2]

test_that("the default deflation finds the second pair of exact rank-2 data, not the first's residue", {
  said <- warnings_of(path <- norvale_path(rank_two, rank = 3, lambda_u = 0, progress = FALSE))
  expect_equal(path$fit$d[1:2], truth_d, tolerance = 1e-3)
  # Nothing is left after two projections.
  expect_equal(path$fit$d[3], 0)
  expect_match(said, "pair 3 came out all zero .*explain the data", all = FALSE)
  expect_false(any(grepl("residue", said)))
  # The same holds for the fit and for cross-validation's refit.
  fit <- suppressWarnings(norvale_fit(rank_two, rank = 3, lambda_v = 2))
  expect_equal(fit$d[2], truth_d[2], tolerance = 0.1)
  cv <- suppressWarnings(norvale_cv(rank_two, rank = 2, lambda_u = 0, folds = 4, seed = 1))
  expect_equal(cv$fit$d[2], truth_d[2], tolerance = 0.05)

  # Subtraction, asked for, refits the first pair's shrinkage residue as
  # pair 2 (3.5 times the true second value) and says so; the true second
  # pair comes third and is not blamed.
  said <- warnings_of(subtracted <- norvale_path(rank_two, rank = 3, lambda_u = 0,
                                                 deflation = "subtract", progress = FALSE))
  expect_gt(subtracted$fit$d[2], 3 * truth_d[2])
  expect_match(said, "^pair 2: 100% of d is the residue of the previous pair's shrinkage",
               all = FALSE)
  expect_false(any(grepl("pairs? .*3.*residue", said)))
})

test_that("subtraction does not warn of a residue where later pairs are new", {
  # Pure noise: each sparse pair is its own direction.
  set.seed(1)
  noise <- matrix(rnorm(600), 30)
  for (lambdas in list(c(0, 0.5), c(0.3, 0.3))) {
    said <- warnings_of(norvale_fit(noise, rank = 3, lambda_u = lambdas[1], lambda_v = lambdas[2],
                                    deflation = "subtract"))
    expect_false(any(grepl("residue", said)), label = paste(lambdas, collapse = ", "))
  }
})

# Planted rank one: 30 x 20, columns 1-6, noise of sd 0.3.
planted_six <- function(seed) {
  set.seed(seed)
  outer(rnorm(30), c(rep(1, 6), rep(0, 14))) + matrix(rnorm(600, sd = 0.3), 30)
}
set.seed(2)
pure_noise <- matrix(rnorm(600), 30)
set.seed(3)
wide_noise <- matrix(rnorm(6000), 60)

# A later pair whose support jumps: pair 2's signal lies on 13 distinct
# columns and 200 identical ones, which enter at one penalty.
jump_data <- function() {
  set.seed(7)
  n <- 60
  X <- matrix(rnorm(n * 300, sd = 0.05), n)
  X[, 250:255] <- X[, 250:255] + outer(rnorm(n), rep(6, 6))
  b <- rnorm(n)
  X[, 1:13] <- X[, 1:13] + outer(b, seq(3, 2, length.out = 13))
  X[, 14:213] <- outer(b, rep(0.6, 200))
  X
}

test_that("support-size CV chooses the planted size, not a superset", {
  # Scored at the top of each size's penalty range, both rules chose 12
  # here for every seed (bench/cv_support.R runs 10 seeds and two cases).
  for (seed in 1:3) {
    X <- planted_six(seed)
    cv <- norvale_cv(X, lambda_u = 0, nonzero_v = c(2, 6, 12), folds = 4, seed = 1)
    expect_identical(cv$nonzero_1se, 6L, label = sprintf("seed %d", seed))
    expect_identical(sort(which(cv$fit$v != 0)), 1:6, label = sprintf("seed %d", seed))
    # Each size is scored by its least shrunk fit: no larger penalty gives
    # that size, and one 1% lower gives more.
    lambda <- cv$lambda_1se
    expect_identical(sum(norvale_fit(X, lambda_v = 0.99 * lambda)$v != 0) > 6, TRUE)
    expect_identical(sum(norvale_fit(X, lambda_v = lambda)$v != 0), 6L)
  }
})

test_that("each case gives its result and says what it should", {
  cases <- list(
    # One support target per pair, or one for every pair.
    targets_per_pair = list(
      quote(norvale_path(wide_noise, lambda_u = 0, nonzero_v = c(10, 20, 30), rank = 3,
                         progress = FALSE)),
      NA,
      function(path) identical(unname(colSums(path$fit$v != 0)), c(10, 20, 30))),
    target_recycled = list(
      quote(norvale_path(wide_noise, lambda_u = 0, nonzero_v = 40, rank = 3, progress = FALSE)),
      NA,
      function(path) identical(unname(colSums(path$fit$v != 0)), c(40, 40, 40))),
    # A size inside a jump is named with the sizes on either side, and the
    # search spends no fits at one penalty.
    target_in_jump = list(
      quote(norvale_path(jump_data(), lambda_u = 0, nonzero_v = c(6, 40), rank = 2,
                         progress = FALSE)),
      paste("pair 2: 213 nonzero elements in v, not 40 \\(40 lies inside a jump: the support",
            "goes from 13 to 213 elements as lambda_v goes from"),
      function(path) {
        lambdas <- sort(path$path[[2]]$v$lambda)
        nrow(path$path[[2]]$v) <= 20 && min(diff(lambdas) / lambdas[-1]) > 2e-5
      }),
    # A choice at an end of the curve: the best may lie beyond it.
    cv_top_of_grid = list(
      quote(norvale_cv(pure_noise, lambda_u = 0, folds = 4, seed = 1, n_lambda = 8)),
      "pair 1: the 1-SE rule chose lambda_v = [0-9.]+, the largest value of the grid, where v is sparsest",
      function(cv) cv$point_1se == 1),
    cv_largest_size = list(
      quote(norvale_cv(planted_six(1), lambda_u = 0, nonzero_v = c(1, 2), folds = 4, seed = 1,
                       rule = "min")),
      "pair 1: the minimum CV error chose nonzero_v = 2, the largest size asked for; a denser",
      function(cv) cv$nonzero_min == 2),
    cv_inside = list(
      quote(norvale_cv(planted_six(1), lambda_u = 0, folds = 4, seed = 1)),
      NA,
      function(cv) cv$nonzero_1se == 6)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    said <- warnings_of(result <- eval(case[[1]]))
    if (is.na(case[[2]])) {
      expect_length(said, 0)
    } else {
      expect_match(said, case[[2]], all = FALSE, label = name)
    }
    expect_true(case[[3]](result), label = name)
  }
  expect_error(norvale_path(wide_noise, nonzero_v = c(10, 20), rank = 3),
               "'nonzero_v' must be NULL, one target for every pair or one per pair \\(rank = 3")
})
