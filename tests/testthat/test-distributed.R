# Row-distributed data on one process (comm = NULL): the same route as on
# many ranks, with every sum over ranks a sum over one. The multi-rank
# check runs under mpirun (tests/mpi/distributed-check.R, make mpi-check).

planted_rows <- function(n = 120, p = 25, seed = 3) {
  set.seed(seed)
  v <- c(seq(2, 1, length.out = 6), rep(0, p - 6))
  0.5 * tcrossprod(rnorm(n), v) + matrix(rnorm(n * p), n, p) + 1
}

test_that("a fit of rows on one process is the fit of the whole X", {
  X <- planted_rows()
  p <- ncol(X)
  rows <- norvale_rows(X, comm = NULL)
  cases <- list(
    list(rank = 2),
    list(lambda_v = 2),
    list(lambda_u = 0.2, lambda_v = 1.5, center = TRUE),
    list(lambda_v = 1, rank = 2, center = TRUE, scale = TRUE),
    list(lambda_v = 1, nonneg_v = TRUE),
    list(lambda_v = 1, R = grid_operator(p) + diag(p), Q = diag(seq(0.5, 1.5, length.out = nrow(X)))),
    list(lambda_v = 1, rank = 2, deflation = "subtract"),
    list(lambda_v = 1, nonneg_u = TRUE, u0 = -seq_len(nrow(X)) / 7),
    list(lambda_v = 1, lambda_u = 0.2, relax = TRUE, rank = 2, center = TRUE),
    list(lambda_v = 1, relax = TRUE, nonneg_u = TRUE, R = grid_operator(p) + diag(p))
  )
  for (case in cases) {
    a <- c(case, list(tol = 1e-12, max_iter = 5000))
    whole <- do.call(norvale_fit, c(list(X), a))
    split <- do.call(norvale_fit, c(list(rows), a))
    label <- deparse(case)[1]
    expect_equal(split$d, whole$d, tolerance = 1e-10, label = label)
    expect_equal(unname(split$u), unname(whole$u), tolerance = 1e-8, label = label)
    expect_equal(unname(split$v), unname(whole$v), tolerance = 1e-8, label = label)
    expect_equal(split$cpve, whole$cpve, tolerance = 1e-8, label = label)
    expect_equal(split$nonzero_u, unname(colSums(whole$u != 0)), label = label)
    expect_equal(split$distributed$ranks, 1L)
  }
})

test_that("the path of rows chooses as the path of the whole X", {
  X <- planted_rows()
  rows <- norvale_rows(X, comm = NULL)
  for (case in list(list(lambda_u = 0, center = TRUE), list(lambda_v = 1),
                    list(lambda_u = 0, nonzero_v = 6), list(lambda_v = 1, nonzero_u = 30),
                    list(lambda_u = 0, rank = 2, R = grid_operator(25) + diag(25)))) {
    a <- c(case, list(tol = 1e-12, max_iter = 5000, progress = FALSE))
    whole <- suppressWarnings(do.call(norvale_path, c(list(X), a)))
    split <- suppressWarnings(do.call(norvale_path, c(list(rows), a)))
    expect_equal(split$lambda_u, whole$lambda_u, tolerance = 1e-8)
    expect_equal(split$lambda_v, whole$lambda_v, tolerance = 1e-8)
    expect_equal(unname(split$fit$v), unname(whole$fit$v), tolerance = 1e-8)
    side <- if (is.null(case$lambda_u)) "u" else "v"
    for (k in seq_along(whole$path)) {
      expect_equal(split$path[[k]][[side]]$nonzero_u, whole$path[[k]][[side]]$nonzero_u)
      expect_equal(split$path[[k]][[side]]$bic, whole$path[[k]][[side]]$bic, tolerance = 1e-8)
    }
  }
})

test_that("rows fit without touching the caller's block", {
  X <- planted_rows()
  kept <- X + 0
  rows <- norvale_rows(X, comm = NULL)
  fit <- norvale_fit(rows, lambda_v = 1, center = TRUE, scale = TRUE)
  expect_identical(X, kept)
  expect_identical(rows$x, kept)
  expect_output(print(rows), "Rows 1 to 120 of a 120 x 25 X, held by rank 0 of 1")
  expect_output(print(fit), "rows distributed over 1 rank: u holds rank 0's rows 1 to 120")
  expect_output(print(summary(fit)), "Data: 120 x 25")
  expect_equal(dim(rows), c(120L, 25L))
  # A sparse block fits as the dense one.
  sparse <- norvale_fit(norvale_rows(Matrix::Matrix(X, sparse = TRUE), comm = NULL),
                        lambda_v = 1, tol = 1e-12)
  dense <- norvale_fit(rows, lambda_v = 1, tol = 1e-12)
  expect_equal(unname(sparse$v), unname(dense$v), tolerance = 1e-8)
})

test_that("what rows do not support is refused, naming the rank", {
  X <- planted_rows()
  rows <- norvale_rows(X, comm = NULL)
  gappy <- X
  gappy[2, 3] <- NA
  refusals <- list(
    list(quote(norvale_fit(norvale_rows(gappy, comm = NULL), relax = TRUE, lambda_v = 1,
                           missing = "impute")),
         "relax = TRUE around missing entries is not supported for row-distributed data"),
    list(quote(norvale_fit(rows, u0 = rep(1, 12))),
         "rank 0: 'u0' must be a finite numeric vector of length nrow\\(X_local\\) = 120"),
    list(quote(norvale_fit(rows, u0 = numeric(120))), "'u0' must not be all zero"),
    list(quote(norvale_fit(rows, roughness_u = grid_operator(120), alpha_u = 1)),
         "rank 0: roughness_u is not supported"),
    list(quote(norvale_cv(rows, folds = matrix(1:2, 120, 25))),
         "rank 0: 'folds' as a matrix is not supported for row-distributed data"),
    list(quote(norvale_cv(rows, relax = TRUE)), "rank 0: relax = TRUE is not supported"),
    list(quote(norvale_fit(norvale_rows(gappy, comm = NULL))),
         "rank 0: 'X' has 1 missing entry \\(NA\\); set missing = \"impute\""),
    list(quote(norvale_fit(norvale_rows(replace(X, 5, NaN), comm = NULL))),
         "rank 0: 'X_local' must not contain NaN or Inf"),
    list(quote(norvale_fit(rows, Q = grid_operator(120))), "rank 0: 'Q' .* constant null vector"),
    list(quote(norvale_fit(rows, Q = diag(3))), "rank 0: 'Q'"),
    list(quote(norvale_fit(norvale_rows(Matrix::Matrix(X, sparse = TRUE), comm = NULL),
                           R = 2 * diag(25))), "rank 0: Q or R other than the identity needs dense"),
    list(quote(norvale_rows(letters)), "rank 0: 'X_local' must be a numeric matrix"),
    list(quote(norvale_rows(X[0, ], comm = NULL)), "rank 0: 'X_local' has no rows"),
    list(quote(norvale_fit(rows, lambda_v = -1)), "'lambda_v' must be one finite, non-negative")
  )
  for (case in refusals) expect_error(eval(case[[1]]), case[[2]])
})

test_that("arguments every rank must share are fingerprinted apart", {
  fp <- Norvale:::fingerprint
  expect_false(fp(diag(3)) == fp(2 * diag(3)))
  expect_false(fp(c(1, 2)) == fp(c(2, 1)))
  expect_false(fp(Matrix::Diagonal(3)) == fp(Matrix::Diagonal(4)))
  expect_false(fp("project") == fp("subtract"))
  expect_false(fp(NULL) == fp(0))
  expect_equal(fp(grid_operator(5)), fp(grid_operator(5)))
})

test_that("the solver's sums over ranks are checked and their failure raised", {
  X <- planted_rows(30, 8)
  Qop <- Norvale:::prepare_operator(NULL, nrow(X), "Q")
  Rop <- Norvale:::prepare_operator(NULL, ncol(X), "R")
  solve <- function(rows) {
    native("norvale_solve_R", list(X, NULL, NULL, dim(X), NULL), Qop$values, Qop$start,
           Qop$rows, Qop$flag, Rop$values, Rop$start, Rop$rows, Rop$flag, 0, 0.5, 0L, 0L,
           1e-8, 100L, rep(1, nrow(X)), rep(1, ncol(X)), TRUE, 1L, numeric(0), 0, NULL, NULL,
           NULL, NULL, rows)
  }
  expect_error(solve(list(1, 2, FALSE)), "'rows' must be NULL or list\\(function")
  expect_error(solve(list(function(x, op) x, 8)), "'rows' must be NULL or list\\(function")
  expect_error(solve(list(function(x, op) x, -1, FALSE)), "'rows' must carry a positive finite scale")
  expect_error(solve(list(function(x, op) x[-1], 8, FALSE)),
               "the sum over processes failed: it returned no double vector")
  expect_error(solve(list(function(x, op) stop("lost the link"), 8, FALSE)),
               "the sum over processes failed: .*lost the link")
  # A sum over one process leaves the fit as it is.
  one <- solve(list(function(x, op) x, 8, FALSE))
  plain <- solve(NULL)
  expect_equal(one$v, plain$v, tolerance = 1e-12)
})

test_that("rows with missing entries are imputed as the whole X is", {
  X <- planted_rows()
  set.seed(9)
  X[sample(length(X), 150)] <- NA
  rows <- norvale_rows(X, comm = NULL)
  for (case in list(list(lambda_v = 2), list(lambda_v = 1, center = TRUE, scale = TRUE),
                    list(lambda_u = 0.3), list(rank = 2, lambda_v = 0.5),
                    list(lambda_v = 1, R = grid_operator(25) + diag(25)))) {
    a <- c(case, list(missing = "impute", tol = 1e-12, max_iter = 5000))
    whole <- do.call(norvale_fit, c(list(X), a))
    split <- do.call(norvale_fit, c(list(rows), a))
    label <- deparse(case)[1]
    expect_equal(split$d, whole$d, tolerance = 1e-10, label = label)
    expect_equal(unname(split$v), unname(whole$v), tolerance = 1e-8, label = label)
    expect_equal(unname(fitted(split)), unname(fitted(whole)), tolerance = 1e-8, label = label)
    expect_equal(split$cpve, whole$cpve, tolerance = 1e-8, label = label)
    expect_equal(sum(split$imputed), sum(is.na(X)))
  }
  # Observed entries in two blocks that nothing links cannot be imputed.
  split_blocks <- X
  split_blocks[1:60, 13:25] <- NA
  split_blocks[61:120, 1:12] <- NA
  expect_error(norvale_fit(norvale_rows(split_blocks, comm = NULL), missing = "impute"),
               "fall into unconnected groups")
  # Linked through one full row: enough for rank 1, not for rank 2, as for
  # the whole X.
  split_blocks[1, ] <- planted_rows()[1, ]
  one <- norvale_fit(norvale_rows(split_blocks, comm = NULL), missing = "impute", lambda_v = 1)
  expect_equal(sum(one$imputed), sum(is.na(split_blocks)))
  expect_error(norvale_fit(split_blocks, missing = "impute", rank = 2), "is not determined")
  expect_error(norvale_fit(norvale_rows(split_blocks, comm = NULL), missing = "impute", rank = 2),
               "a fit of rank 2 around the gaps of 'X' is not determined")
})

test_that("cross-validation of rows is the dense one on the same folds", {
  X <- planted_rows()
  X[c(5, 300, 1777)] <- NA
  rows <- norvale_rows(X, comm = NULL)
  a <- list(folds = 4, seed = 7, center = TRUE, rule = "min", tol = 1e-12, fold_tol = 1e-12,
            max_iter = 5000, progress = FALSE, missing = "impute")
  split <- suppressWarnings(do.call(norvale_cv, c(list(rows), a)))
  # The folds hold out about a quarter of the observed entries each, never
  # a missing one.
  expect_true(all(is.na(split$folds[is.na(X)])))
  expect_equal(sort(unique(as.vector(split$folds[!is.na(split$folds)]))), 1:4)
  a$folds <- split$folds
  a$seed <- NULL
  whole <- suppressWarnings(do.call(norvale_cv, c(list(X), a)))
  expect_equal(as.data.frame(split), as.data.frame(whole), tolerance = 1e-9)
  expect_equal(split$lambda_min, whole$lambda_min)
  expect_equal(unname(split$fit$v), unname(whole$fit$v), tolerance = 1e-9)
})
