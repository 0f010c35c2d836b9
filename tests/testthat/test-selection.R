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
