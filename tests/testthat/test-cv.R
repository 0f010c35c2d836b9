n <- 40L
p <- 30L
truth_v <- c(rep(1, 5), rep(0, p - 5))
X <- planted_data(31, truth_v, 0.5)

test_that("the folds are reproducible under a seed and split the observed entries evenly", {
  X_gaps <- X
  X_gaps[sample(length(X), 60)] <- NA
  a <- norvale_cv(X_gaps, folds = 4, seed = 7, missing = "impute")
  b <- norvale_cv(X_gaps, folds = 4, seed = 7, missing = "impute")
  expect_identical(a$folds, b$folds)
  expect_identical(a$curve, b$curve)
  expect_identical(a$fit$v, b$fit$v)
  # Missing entries are never held out; fold sizes differ by at most one.
  expect_identical(is.na(a$folds), is.na(X_gaps))
  sizes <- tabulate(a$folds[!is.na(a$folds)])
  expect_length(sizes, 4)
  expect_lte(max(sizes) - min(sizes), 1L)
  # Another seed gives other folds; a seed leaves the caller's stream alone.
  expect_false(identical(norvale_cv(X, folds = 4, seed = 8)$folds,
                         norvale_cv(X, folds = 4, seed = 7)$folds))
  set.seed(99)
  expected_next <- runif(1)
  set.seed(99)
  norvale_cv(X, folds = 4, seed = 7)
  expect_identical(runif(1), expected_next)
  # Without a seed the folds come from the stream, so set.seed repeats them.
  set.seed(5)
  first <- norvale_cv(X, folds = 3)$folds
  set.seed(5)
  expect_identical(norvale_cv(X, folds = 3)$folds, first)
})

test_that("random folds leave every row and column an entry to train on", {
  # Three rows: each column's three entries fall in one of two folds a
  # quarter of the time; a row of two entries, and one of a single entry.
  few <- X[1:3, ]
  gappy <- X[1:20, 1:15]
  gappy[2, -c(4, 9)] <- NA
  gappy[3, -7] <- NA
  for (data in list(few, gappy)) {
    observed <- !is.na(data)
    for (seed in 1:10) {
      folds <- Norvale:::make_folds(if (identical(data, few)) 2 else 5, observed, seed)
      for (f in unique(folds[!is.na(folds)])) {
        training <- observed & (is.na(folds) | folds != f)
        expect_true(all(rowSums(training) > 0) && all(colSums(training) > 0))
      }
      sizes <- tabulate(folds[!is.na(folds)])
      expect_lte(max(sizes) - min(sizes), 1L)
    }
  }
  # The lone entry is never held out; the rest all are.
  expect_true(is.na(Norvale:::make_folds(5, !is.na(gappy), 1)[3, 7]))
  expect_identical(sum(is.na(Norvale:::make_folds(5, !is.na(gappy), 1))), sum(is.na(gappy)) + 1L)
  cv <- norvale_cv(gappy, lambda_u = 0, folds = 5, seed = 3, missing = "impute", n_lambda = 3)
  expect_s3_class(cv, "norvale_cv")
})

test_that("the CV curve is the held-out error of fits with each fold missing", {
  # Independent route: one cold fit per fold and grid point through
  # norvale_fit(missing = "impute"), scored by hand.
  folds <- matrix(rep_len(1:3, n * p), n, p)
  grid <- c(1.5, 1, 0.5, 0.2)
  cv <- norvale_cv(X, lambda_v = grid, folds = folds, center = TRUE, tol = 1e-9,
                   fold_tol = 1e-9, max_iter = 5000)
  expect_identical(cv$folds, folds)
  errors <- sapply(grid, function(lambda) {
    sapply(1:3, function(f) {
      train <- X
      train[folds == f] <- NA
      fit <- norvale_fit(train, lambda_v = lambda, center = TRUE, missing = "impute",
                         tol = 1e-9, max_iter = 5000)
      prediction <- sweep(fit$d * tcrossprod(fit$u, fit$v), 2, fit$center, "+")
      mean((X[folds == f] - prediction[folds == f])^2)
    })
  })
  expect_equal(cv$curve[[1]]$lambda, grid)
  expect_equal(cv$fold_errors[[1]], errors, tolerance = 1e-6)
  expect_equal(cv$curve[[1]]$error, colMeans(errors), tolerance = 1e-6)
  expect_equal(cv$curve[[1]]$se, apply(errors, 2, sd) / sqrt(3), tolerance = 1e-5)
})

test_that("the 1-SE choice is at least as sparse as the minimum and within one SE of it", {
  cases <- list(
    grid = list(args = list(X = X, folds = 5, seed = 1)),
    sizes = list(args = list(X = X, nonzero_v = c(2, 4, 5, 7, 10, 20), folds = 5, seed = 2)),
    u_side_rank_2 = list(args = list(X = t(X), lambda_u = NULL, lambda_v = 0, rank = 2,
                                     folds = 4, seed = 3)))
  for (name in names(cases)) {
    said <- warnings_of(cv <- do.call(norvale_cv, cases[[name]]$args))
    # Rank-one data leave the second pair nothing: its choice is the top of
    # the grid, and CV says so.
    expect_true(all(grepl("^pair 2: the 1-SE rule chose lambda_u = .* the largest value", said)),
                label = name)
    for (k in seq_along(cv$curve)) {
      curve <- cv$curve[[k]]
      best <- which.min(curve$error)
      expect_lte(cv$nonzero_1se[k], cv$nonzero_min[k])
      expect_identical(cv$nonzero_min[k], curve$nonzero[best], label = name)
      chosen <- which(curve$nonzero == cv$nonzero_1se[k])
      expect_true(any(curve$error[chosen] <= curve$error[best] + curve$se[best]), label = name)
      # Nothing sparser is within one SE.
      sparser <- curve$nonzero < cv$nonzero_1se[k]
      expect_true(all(curve$error[sparser] > curve$error[best] + curve$se[best]), label = name)
      # The table marks the same two points.
      rows <- as.data.frame(cv)[as.data.frame(cv)$pair == k, ]
      expect_identical(which(rows$min), best, label = name)
      expect_identical(rows$nonzero[rows$`1se`], cv$nonzero_1se[k], label = name)
      expect_identical(rows$error, curve$error, label = name)
    }
  }
})

test_that("CV finds the planted support, and the refit is the fit at the chosen penalty", {
  cv <- norvale_cv(X, folds = 5, seed = 4)
  expect_identical(which(cv$fit$v[, 1] != 0), 1:5)
  expect_s3_class(cv$fit, "norvale_fit")
  cold <- norvale_fit(X, lambda_v = cv$lambda_1se)
  expect_equal(abs(sum(cv$fit$v * cold$v)), 1, tolerance = 1e-6)
  expect_identical(cv$fit$lambda_v, cv$lambda_1se)
  best <- which.min(cv$path[[1]]$bic)
  expect_identical(cv$path[[1]], norvale_path(X, lambda_u = 0)$path[[1]]$v)
  expect_gte(cv$lambda_1se, cv$lambda_min)
  min_rule <- norvale_cv(X, folds = 5, seed = 4, rule = "min")
  expect_identical(min_rule$fit$lambda_v, cv$lambda_min)
  expect_output(print(cv), "1-SE at")
  # The methods of a fit apply to the refit.
  expect_identical(predict(cv, X[1:3, ]), predict(cv$fit, X[1:3, ]))
  expect_identical(coef(cv), coef(cv$fit))
  expect_identical(fitted(cv) + residuals(cv), fitted(cv$fit) + residuals(cv$fit))
  path <- tempfile(fileext = ".png")
  grDevices::png(path)
  expect_invisible(plot(cv))
  grDevices::dev.off()
  unlink(path)
})

# Planted sparse v with equal-magnitude elements: scored as penalised fits,
# supports larger than the truth make up for the shrinkage of the true
# elements, so the plain minimum is 3.7 and 4.8 times too dense on these seeds.
planted_sparse <- function(seed, n = 80, p = 800, m = 12) {
  set.seed(seed)
  v <- numeric(p)
  v[sample(p, m)] <- sample(c(-1, 1), m, TRUE) / sqrt(m)
  u <- rnorm(n)
  list(X = 2.5 * (n * p)^(1 / 4) * tcrossprod(u / sqrt(sum(u^2)), v) + matrix(rnorm(n * p), n),
       v = v)
}

test_that("relaxed scores choose the planted support by the minimum, and the refit is relaxed", {
  for (seed in c(3, 4)) {
    case <- planted_sparse(seed)
    cv <- norvale_cv(case$X, lambda_u = 0, folds = 5, seed = 1, relax = TRUE, rule = "min")
    expect_identical(cv$nonzero_min, 12L)
    expect_identical(which(cv$fit$v[, 1] != 0), which(case$v != 0))
    # The refit on all the data is the relaxed one of the penalised fit.
    penalised <- norvale_fit(case$X, lambda_v = cv$lambda_min)
    relaxed <- norvale_fit(case$X, lambda_v = cv$lambda_min, relax = TRUE)
    expect_equal(cv$fit$d, relaxed$d, tolerance = 1e-6)
    expect_gt(cv$fit$d, penalised$d)
    expect_gt(abs(sum(cv$fit$v[, 1] * case$v)), abs(sum(penalised$v[, 1] * case$v)))
  }
  expect_output(print(cv), "cross-validation of relaxed refits")
})

test_that("a relaxed refit around gaps is the least-squares pair of the observed block", {
  set.seed(12)
  X <- tcrossprod(rnorm(30), c(rnorm(8), rep(0, 32))) + matrix(rnorm(1200, sd = 0.3), 30)
  gaps <- sample(1200, 200)
  X[gaps] <- NA
  gap_list <- Norvale:::gap_positions(X)
  filled <- Norvale:::fill_gaps(X, gap_list)
  rows <- setdiff(1:30, c(2, 9, 17))
  support <- c(1:8, 15)
  pair <- list(u = replace(numeric(30), rows, 1), v = replace(numeric(40), support, 1),
               fill_scale = 0.1, total = NA, total_scaled = NA, scale = 1)
  ident <- function(order) Norvale:::prepare_operator(NULL, order, "Q")
  relaxed <- Norvale:::relax_pair_around_gaps(filled, gap_list, ident(30), ident(40), pair,
                                              FALSE, FALSE, 1e-12, 10000, 1)
  # Alternating least squares over the observed entries of the block, from
  # the leading singular pair of the block with its column means filled in.
  block <- X[rows, support]
  seen <- !is.na(block)
  block[!seen] <- 0
  start <- svd(filled[rows, support], nu = 1, nv = 1)
  a <- start$d[1] * start$u[, 1]
  b <- start$v[, 1]
  for (it in 1:500) {
    a <- drop(block %*% b) / drop(seen %*% b^2)
    b <- drop(crossprod(block, a)) / drop(crossprod(seen, a^2))
  }
  expected <- tcrossprod(a, b)
  expect_equal(relaxed$d * tcrossprod(relaxed$u[rows], relaxed$v[support]), expected,
               tolerance = 1e-6)
  expect_true(all(relaxed$u[-rows] == 0) && all(relaxed$v[-support] == 0))
  expect_equal(c(sum(relaxed$u^2), sum(relaxed$v^2)), c(1, 1), tolerance = 1e-12)
  expect_gt(sum(relaxed$v * pair$v), 0)
})

test_that("relaxed refits in the folds count among the fits stopped at max_iter", {
  set.seed(17)
  Y <- outer(rnorm(30), c(rnorm(6), rep(0, 14))) * 2 + matrix(rnorm(600, sd = 0.5), 30)
  Y[sample(600, 120)] <- NA
  folds <- matrix(sample(1:3, 600, TRUE), 30)
  folds[is.na(Y)] <- NA
  # Two refits stop at 1000 fills above fold_tol; nothing was said.
  said <- warnings_of(norvale_cv(Y, missing = "impute", lambda_u = 0, folds = folds, relax = TRUE,
                                 n_lambda = 8, fold_tol = 1e-8))
  expect_match(said, "^[0-9]+ of [0-9]+ fits of the cross-validation stopped at max_iter = 1000",
               all = FALSE)
})

test_that("no fold's fits depend on another's: relabelled folds permute the fold errors", {
  set.seed(5)
  Y <- X
  Y[sample(length(Y), 80)] <- NA
  folds <- (row(Y) + 2 * col(Y)) %% 4 + 1
  folds[is.na(Y)] <- NA
  # Fold f of `folds` is fold order[f] of `relabelled`, so the folds run in
  # another order; rank 2, so the second pair reads each fold's own first.
  order <- c(3L, 1L, 4L, 2L)
  relabelled <- matrix(order[folds], n, p)
  cases <- list(grid = list(), sizes = list(nonzero_v = c(3, 5, 8)),
                relaxed = list(relax = TRUE, rule = "min"))
  for (name in names(cases)) {
    # The second pair's choice is an end of its grid (rank-one data),
    # which it warns of.
    run <- function(f) {
      suppressWarnings(do.call(norvale_cv, c(list(Y, lambda_u = 0, folds = f, rank = 2,
                                                   missing = "impute", n_lambda = 6,
                                                   progress = FALSE), cases[[name]])))
    }
    a <- run(folds)
    b <- run(relabelled)
    for (k in 1:2) {
      expect_identical(b$fold_errors[[k]][order, ], a$fold_errors[[k]], label = name)
    }
    expect_equal(b$curve, a$curve, tolerance = 1e-14, label = name)
    expect_identical(b$fit$v, a$fit$v, label = name)
  }
})

test_that("folds on the workers of a multisession plan give what a sequential run gives", {
  skip_if_not_installed("future")
  set.seed(6)
  Y <- X
  Y[sample(length(Y), 80)] <- NA
  future::plan("sequential")
  cases <- list(
    grid_rank_2 = list(X = X, lambda_u = 0, folds = 4, seed = 1, rank = 2, n_lambda = 6),
    gaps_sizes = list(X = Y, lambda_u = 0, nonzero_v = c(3, 5, 8), folds = 3, seed = 2,
                      missing = "impute", rank = 2, center = TRUE),
    relaxed_u_side = list(X = t(X), lambda_u = NULL, lambda_v = 0, folds = 3, seed = 3,
                          relax = TRUE, rule = "min", n_lambda = 5))
  # The result and what it warns of (rank 2 on rank-one data: the second
  # pair's choice is an end of its grid).
  run <- function(args) {
    result <- NULL
    said <- warnings_of(result <- do.call(norvale_cv, c(args, progress = FALSE)))
    list(result = result, said = said)
  }
  sequential <- lapply(cases, run)
  # Three workers for four folds: one of them runs two.
  future::plan("multisession", workers = 3)
  on.exit(future::plan("sequential"), add = TRUE)
  # The workers load this Norvale, from the library this session has it
  # from (R_LIBS), not another one.
  expect_identical(future::value(future::future(find.package("Norvale"))),
                   find.package("Norvale"))
  for (name in names(cases)) {
    expect_identical(run(cases[[name]]), sequential[[name]], label = name)
  }
})

test_that("a pair past the data's rank is zero, as in the path, and the methods take it", {
  # Exactly rank one: the second pair used to be fitted to rounding
  # (lambda_min 5.5e-18 with 3 nonzero elements, on the probe's case).
  set.seed(3)
  Y <- outer(rnorm(20), c(rep(1, 4), rep(0, 8)))
  cv <- NULL
  said <- warnings_of(cv <- norvale_cv(Y, lambda_u = 0, rank = 2, folds = 3, seed = 1))
  expect_match(said, "^pair 2 came out all zero \\(d = 0\\): the earlier pairs explain the data",
               all = FALSE)
  expect_identical(cv$fit$d[2], 0)
  expect_true(is.na(cv$lambda_min[2]))
  expect_identical(nrow(cv$curve[[2]]), 0L)
  expect_output(print(cv), "pair 2: all zero")
  expect_identical(unique(as.data.frame(cv)$pair), 1L)
  expect_error(plot(cv, pair = 2), "pair 2 is all zero")
})

test_that("a grid that zeroes every fit and a size past the data's are warned about", {
  above <- NULL
  expect_warning(above <- norvale_cv(X, lambda_u = 0, lambda_v = c(40, 80), folds = 3, seed = 1),
                 "every value of the grid of lambda_v zeroes v \\(penalties of [0-9.]+ or more")
  expect_true(all(above$fit$v == 0))
  bound <- as.numeric(sub(".*penalties of ([0-9.]+) or more.*", "\\1",
                          tryCatch(norvale_cv(X, lambda_u = 0, lambda_v = c(40, 80), folds = 3,
                                              seed = 1), warning = conditionMessage)))
  expect_lt(bound, 40)
  expect_true(any(suppressWarnings(norvale_fit(X, lambda_v = 0.99 * bound))$v != 0))
  # Five columns of zeros: at most 25 nonzero elements, whichever size is
  # chosen.
  narrow <- X
  narrow[, 26:30] <- 0
  said <- warnings_of(cv <- norvale_cv(narrow, lambda_u = 0, nonzero_v = c(27, 28), folds = 3,
                                       seed = 1, rule = "min"))
  expect_match(said, "pair 1: 25 nonzero elements in v, not 2[78]", all = FALSE)
  expect_identical(cv$nonzero_min, 25L)
})

test_that("norvale_cv checks its arguments before any work", {
  expect_error(norvale_cv(X, lambda_u = NULL), "chooses one side's penalty at a time")
  expect_error(norvale_cv(X, lambda_v = 1), "nothing to cross-validate")
  expect_error(norvale_cv(X, lambda_v = 1, nonzero_v = 3), "'lambda_v' must be NULL or a grid")
  expect_error(norvale_cv(X, nonzero_v = c(0, 3)), "'nonzero_v' must be NULL or whole numbers")
  expect_error(norvale_cv(X, folds = 1), "'folds' must be a whole number from 2")
  expect_error(norvale_cv(X, folds = matrix(1, 2, 2)), "'folds' must be 40 x 30")
  expect_error(norvale_cv(X, folds = matrix(1, n, p)), "at least 2 folds")
  expect_error(norvale_cv(X, folds = matrix(1.5, n, p)), "whole numbers from 1")
  row_fold <- matrix(2, n, p)
  row_fold[3, ] <- 1
  expect_error(norvale_cv(X, folds = row_fold), "fold 1 holds every observed entry of row 3")
  # An entry never held out (NA) trains its row in every fold; the other
  # rows are all in fold 2.
  row_fold[3, 1] <- NA
  expect_error(norvale_cv(X, folds = row_fold), "fold 2 holds every observed entry of row 1")
  col_fold <- (row(X) + col(X)) %% 2 + 1
  col_fold[, 4] <- 2
  expect_error(norvale_cv(X, folds = col_fold),
               "fold 2 holds every observed entry of column 4.*spread that column's entries")
  # A row with one observed entry, held out by the folds given.
  lone <- X
  lone[5, -2] <- NA
  lone_folds <- (row(X) + col(X)) %% 3 + 1
  lone_folds[is.na(lone)] <- NA
  expect_error(norvale_cv(lone, folds = lone_folds, missing = "impute"),
               "of row 5, .*that row's only one, so give 'folds' as a matrix with NA there")
  expect_error(norvale_cv(X, seed = "a"), "'seed' must be NULL or one finite number")
  expect_error(norvale_cv(X, rule = "max"), "'rule' must be")
  expect_error(norvale_cv(X, progress = NA), "'progress' must be TRUE or FALSE")
  expect_error(norvale_cv(X, fold_tol = 0), "'fold_tol' must be one positive number")
  expect_error(norvale_cv(X, relax = NA), "'relax' must be TRUE or FALSE")
  for (call in list(quote(norvale_cv(X, R = 2 * diag(p), relax = TRUE)),
                    quote(norvale_cv(X, Q = Matrix::Diagonal(n, 0.5), relax = TRUE)),
                    quote(norvale_cv(X, nonneg_v = TRUE, relax = TRUE)))) {
    expect_error(eval(call), "'relax' = TRUE around missing or held-out entries needs Q and R")
  }
  gaps <- X
  gaps[1, 1] <- NA
  expect_error(norvale_cv(gaps), "1 missing entry")
  expect_error(norvale_cv(matrix(0, 5, 5), seed = 1), "'X' is all zero")
  # One row: every entry is its column's only one, so none is held out.
  expect_error(norvale_cv(matrix(rnorm(20), 1), lambda_u = 0, folds = 2, seed = 1),
               "'X' has too few entries to hold out")
  expect_error(norvale_cv(matrix(1:5, 6, 5, byrow = TRUE), seed = 1, center = TRUE),
               "'X' is all zero after centring")
  expect_error(plot(norvale_cv(X, folds = 3, seed = 1), pair = 2),
               "'pair' must be one whole number from 1 to the number of pairs, 1")
})
