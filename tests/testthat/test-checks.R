# Every bad or degenerate input gives a clear error or warning before (or,
# for penalties that zero a factor, right after) the fit.
set.seed(21)
n <- 12L
p <- 8L
X <- matrix(rnorm(n * p), n, p)
asymmetric <- matrix(rnorm(n * n), n)
spd <- crossprod(asymmetric) / n + diag(n)
adjacency <- Matrix::Matrix(abs(spd) > 0.3, sparse = TRUE)

test_that("each bad input gives its error, naming what is wrong", {
  cases <- list(
    non_symmetric = list(quote(norvale_fit(X, Q = asymmetric)),
                         "'Q' is not symmetric, so it cannot define a norm \\(it must equal its transpose to a relative 1e-8\\)"),
    triangular = list(quote(norvale_fit(X, Q = Matrix::triu(Matrix::Matrix(spd, sparse = TRUE)))),
                      "'Q' is not symmetric.*its class dtCMatrix is triangular, not a symmetric operator"),
    negative_diagonal = list(quote(norvale_fit(X, R = diag(c(1, -1, rep(1, p - 2))))),
                             "'R' has a negative diagonal element.*-1"),
    negative_diagonal_sparse = list(quote(norvale_fit(X, R = Matrix::Diagonal(x = c(rep(1, p - 1), -0.5)))),
                                    "'R' has a negative diagonal element.*-0.5"),
    logical_Matrix = list(quote(norvale_fit(X, Q = adjacency)),
                          "'Q' must hold numbers: a logical or pattern matrix is an adjacency"),
    pattern_Matrix = list(quote(norvale_fit(X, Q = methods::as(adjacency, "nMatrix"))),
                          "'Q' must hold numbers: a logical or pattern matrix"),
    logical_matrix = list(quote(norvale_fit(X, Q = as.matrix(adjacency))),
                          "'Q' must hold numbers: a logical or pattern matrix"),
    operator_NA = list(quote(norvale_fit(X, Q = replace(spd, 5, NA))), "'Q' must not contain NA"),
    missing_on_complete_data = list(quote(norvale_fit(X, missing = "drop")),
                                    "'missing' must be \"fail\" or \"impute\""),
    missing_on_complete_data_cv = list(quote(norvale_cv(X, nonzero_v = 2, missing = "drop")),
                                       "'missing' must be \"fail\" or \"impute\""),
    zero_operator = list(quote(norvale_fit(X, Q = matrix(0, n, n))),
                         "'Q' is all zero, so it cannot define a norm"),
    zero_operator_sparse = list(quote(norvale_fit(X, R = Matrix::Diagonal(x = numeric(p)))),
                                "'R' is all zero, so it cannot define a norm"),
    wrong_size = list(quote(norvale_fit(X, R = Matrix::Diagonal(p + 1))),
                      "'R' must be 8 x 8 to match X, not 9 x 9"),
    zero_start_v = list(quote(norvale_fit(X, v0 = rep(0, p))), "'v0' must not be all zero"),
    zero_start_u = list(quote(norvale_fit(X, u0 = numeric(n))), "'u0' must not be all zero"),
    # Starts the data map to zero: the penalised fit could only give zero.
    null_start_v = list(quote(norvale_fit(cbind(X, 0), lambda_v = 0.1, v0 = c(numeric(p), 1))),
                        "'v0' lies where X R has no direction \\(X R v0 = 0\\)"),
    null_start_u = list(quote(norvale_fit(rbind(X, 0), nonneg_u = TRUE, u0 = c(numeric(n), 1))),
                        "'u0' lies where X'Q has no direction \\(X'Q u0 = 0\\)"),
    zero_data = list(quote(norvale_fit(X * 0)), "'X' is all zero: there is nothing to factorise"),
    zero_data_path = list(quote(norvale_path(X * 0)), "'X' is all zero"),
    # Q X = 0: no direction for any pair, penalised or not.
    no_direction = list(quote(norvale_fit(rbind(0, X), Q = diag(c(1, numeric(n))))),
                        "'X' has no direction under Q and R \\(Q X R = 0\\)"),
    no_direction_penalised = list(quote(norvale_fit(rbind(0, X), Q = diag(c(1, numeric(n))),
                                                    lambda_v = 0.1)), "no direction under Q and R"),
    # Q X R is rounding: a row effect plus a column effect under Laplacians.
    rounding_direction = list(quote(norvale_fit(outer(1:3, rep(1, 3)) + outer(rep(1, 3), c(2, -1, 5)) / 7,
                                                Q = grid_operator(3), R = grid_operator(3))),
                              "no direction under Q and R"),
    no_direction_path = list(quote(norvale_path(rbind(0, X), Q = diag(c(1, numeric(n))))),
                             "no direction under Q and R"),
    no_direction_cv = list(quote(norvale_cv(rbind(0, X), Q = diag(c(1, numeric(n))), folds = 3,
                                            seed = 1)), "no direction under Q and R"),
    constant_columns = list(quote(norvale_fit(matrix(1:p, n, p, byrow = TRUE), center = TRUE)),
                            "'X' is all zero after centring \\(every column is constant\\)"),
    non_finite_data = list(quote(norvale_fit(replace(X, 7, Inf))), "'X' must not contain NaN or Inf"),
    constant_column_scaled = list(quote(norvale_fit(cbind(X, 2), center = TRUE, scale = TRUE)),
                                  "'X' column 9 is constant, so it cannot be scaled to unit variance"),
    negative_distance = list(quote(distance_operator(matrix(c(0, -2, -2, 0), 2), 1)),
                             "'D' must hold distances, which are never negative; its smallest value is -2"),
    negative_distance_sparse = list(quote(distance_operator(Matrix::sparseMatrix(1:2, 2:1, x = c(-1, -1)), 3)),
                                    "'D' must hold distances.*-1"),
    grid_too_large = list(quote(grid_operator(2^31)),
                          "a grid of 2147483648 nodes has 6442450942 entries, more than the 2147483647"),
    extent_not_whole = list(quote(grid_operator(4, 2.5)), "'ny' must be one positive whole number, not 2.5"),
    fixed_and_target_v = list(quote(norvale_path(X, lambda_u = 0, lambda_v = 0.2, nonzero_v = 3)),
                              "'lambda_v' = 0.2 fixes the penalty of v, and 'nonzero_v' asks for a support size"),
    fixed_and_target_u = list(quote(norvale_path(X, lambda_u = 1, nonzero_u = 3)),
                              "'lambda_u' = 1 fixes the penalty of u"),
    progress_flag = list(quote(norvale_path(X, progress = NA)), "'progress' must be TRUE or FALSE"),
    scale_flag = list(quote(norvale_fit(X, scale = "yes")), "'scale' must be TRUE or FALSE"),
    smoother_not_square = list(quote(smoothing_operator(matrix(0, 2, 3), 1)), "'L' must be square, not 2 x 3"),
    smoother_strength = list(quote(smoothing_operator(grid_operator(4), -1)),
                             "'strength' must be one positive finite number"),
    smoother_asymmetric = list(quote(smoothing_operator(asymmetric, 1)), "'L' is not symmetric"),
    smoother_too_large = list(quote(smoothing_operator(grid_operator(30), 1, dense = TRUE, max_dense = 20)),
                              "a dense smoother of order 30 .*use the implicit one"),
    smoother_factor_too_large = list(quote(smoothing_operator(grid_operator(30, 30), 1, route = "cholesky",
                                                              max_factor_bytes = 1e4)),
                                     "factor of I \\+ strength L would take .*beyond 'max_factor_bytes'"),
    smoother_route = list(quote(smoothing_operator(grid_operator(4), 1, route = "lu")), "'arg' should be one of"),
    smoother_budget = list(quote(smoothing_operator(grid_operator(4), 1, max_factor_bytes = -1)),
                           "'max_factor_bytes' must be one non-negative number"),
    smoother_dense_flag = list(quote(smoothing_operator(grid_operator(4), 1, dense = NA)),
                               "'dense' must be TRUE or FALSE"),
    smoother_wrong_order = list(quote(norvale_fit(X, R = smoothing_operator(grid_operator(ncol(X) + 1), 1))),
                                "'R' must be [0-9]+ x [0-9]+ to match X, not"),
    smoother_product_rows = list(quote(smoother_times(smoothing_operator(grid_operator(4), 1), 1:3)),
                                 "'A' must be numeric with 4 rows, not 3"),
    smoother_NULL = list(quote(smoothing_operator(NULL, 1)), "'L' must be a numeric matrix or a Matrix"),
    smoother_ill_conditioned = list(quote(smoothing_operator(grid_operator(4), 1e12)),
                                    "'strength' = 1e\\+12 is too large to invert I \\+ strength L accurately.*at most 1e\\+10"),
    grid_NULL = list(quote(grid_operator(NULL)), "'nx' must be one positive whole number"),
    extent_near_whole = list(quote(grid_operator(3 - 1e-15)), "not 2.99999999999999"),
    # Sized before as.matrix(), which would have asked for 16 GB.
    distance_dist_too_large = list(quote(distance_operator(structure(numeric(0), Size = 46341L,
                                                                     class = "dist"), 2)),
                                   "a dense 'D' may have at most 46340 rows"),
    distance_logical_sparse = list(quote(distance_operator(adjacency, 2)),
                                   "'D' must hold distances \\(numbers\\), not a lsCMatrix"),
    distance_pattern_sparse = list(quote(distance_operator(methods::as(adjacency, "nMatrix"), 2)),
                                   "'D' must hold distances \\(numbers\\), not a nsCMatrix"),
    distance_range = list(quote(distance_operator(matrix(c(0, 1e300, 1e-300, 1e300, 0, 1, 1e-300, 1, 0), 3), 1e305)),
                          "'D' holds near distances from 1e-300 to 1e\\+300, too wide a range"),
    deflation_choice = list(quote(norvale_fit(X, rank = 2, deflation = "foo")),
                            "'deflation' must be \"project\" or \"subtract\""),
    deflation_choice_path = list(quote(norvale_path(X, deflation = 1)),
                                 "'deflation' must be \"project\" or \"subtract\""),
    rule_choice = list(quote(norvale_cv(X, nonzero_v = 2, rule = c("min", "1se"))),
                       "'rule' must be \"1se\" or \"min\""))
  for (name in names(cases)) {
    expect_error(eval(cases[[name]][[1]]), cases[[name]][[2]], label = name)
  }
})

test_that("the checks leave the caller's objects as they were", {
  Q <- asymmetric
  before <- Q
  expect_error(norvale_fit(X, Q = Q), "'Q' is not symmetric")
  expect_identical(Q, before)
})

test_that("symmetric to rounding passes, whatever the class", {
  # An inverse from solve() is symmetric only to rounding.
  S <- solve(spd)
  expect_gt(max(abs(S - t(S))), 0)
  forms <- list(S, Matrix::Matrix(S), Matrix::forceSymmetric(Matrix::Matrix(S, sparse = TRUE)),
                Matrix::Diagonal(x = seq_len(n) / n))
  for (Q in forms) expect_s3_class(norvale_fit(X, Q = Q), "norvale_fit")
})

test_that("a penalty that zeroes a factor warns with the largest useful value", {
  # Without operators the first u update from the singular-vector start
  # reproduces u1, so the v target is d1 v1 and the bound is d1 max|v1|.
  s <- svd(X)
  bound <- s$d[1] * max(abs(s$v[, 1]))
  stated <- function(expr) {
    message <- tryCatch({
      expr
      ""
    }, warning = conditionMessage)
    expect_match(message, "pair 1 came out all zero \\(d = 0\\): the penalty is too large")
    as.numeric(sub(".*penalties of ([0-9.e+-]+) or more.*", "\\1", message))
  }
  expect_equal(stated(norvale_fit(X, lambda_v = 2 * bound)), bound, tolerance = 1e-2)
  expect_true(all(suppressWarnings(norvale_fit(X, lambda_v = 2 * bound))$v == 0))
  expect_gt(sum(norvale_fit(X, lambda_v = bound * 0.99)$v != 0), 0)
  # The case of the old help example: a roughness operator as Q. The value
  # stated is the top of the path's grid, and just below it v is not zero.
  set.seed(1)
  Y <- outer(sin(1:40 / 6), c(rep(1, 10), rep(0, 20))) + matrix(rnorm(1200, sd = 0.1), 40)
  Q <- grid_operator(40)
  expect_warning(norvale_fit(Y, Q = Q, lambda_v = 0.5),
                 "lambda_v = 0.5 .*use a smaller 'lambda_v', or choose it with norvale_path")
  top <- stated(norvale_fit(Y, Q = Q, lambda_v = 0.5))
  expect_equal(top, suppressWarnings(norvale_path(Y, Q = Q, lambda_u = 0))$path[[1]]$v$lambda[1],
               tolerance = 1e-2)
  expect_gt(sum(norvale_fit(Y, Q = Q, lambda_v = 0.98 * top)$v != 0), 0)
  # Pairs after a zero pair see the same residual: one warning names all.
  expect_warning(norvale_fit(X, rank = 3, lambda_u = 50),
                 "pairs 1, 2, 3 came out all zero.*lambda_u = 50")
  # Under sign flags zero can be the answer without a penalty: no entry of
  # -|X| is positive.
  expect_warning(norvale_fit(-abs(X), nonneg_u = TRUE, nonneg_v = TRUE),
                 "without any penalty: from its start the fit found no pair that keeps the sign flags")
  # So is it with a penalty, small or not: the flags, not the penalty, zero
  # the pair, and no bound is quoted (the search for one used to stop at a
  # tiny spurious value).
  for (lambda in c(1e-9, 1e-3, 1)) {
    said <- tryCatch(norvale_fit(-abs(X), nonneg_u = TRUE, nonneg_v = TRUE, lambda_v = lambda),
                     warning = conditionMessage)
    expect_match(said, "no pair that keeps the sign flags with u'QXRv > 0, whatever the penalty",
                 label = lambda)
    expect_no_match(said, "too large", label = lambda)
  }
  # The path fits its one useful penalty, 0, and says why.
  path <- NULL
  said <- warnings_of(path <- norvale_path(-abs(X), lambda_u = 0, nonneg_u = TRUE, nonneg_v = TRUE))
  expect_match(said, "pair 1: v is all zero without any penalty: from the data.s leading pair the fits\\s+found no pair that keeps the sign flags",
               all = FALSE)
  expect_false(any(grepl("no sparse signal", said)))
  expect_identical(path$path[[1]]$v$lambda, 0)
  # So does cross-validation (it said nothing).
  said <- warnings_of(norvale_cv(-abs(X), lambda_u = 0, nonneg_u = TRUE, nonneg_v = TRUE,
                                 folds = 3, seed = 1))
  expect_match(said, "pair 1: v is all zero without any penalty", all = FALSE)
})

test_that("a pair that scores below the zero pair under both penalties comes out zero", {
  set.seed(3)
  Y <- outer(c(rnorm(5), rep(0, 9)), c(rep(1, 4), rep(0, 7))) * 2 + matrix(rnorm(154), 14)
  s <- svd(Y)
  top_u <- max(abs(Y %*% s$v[, 1]))
  top_v <- max(abs(crossprod(Y, s$u[, 1])))
  score <- function(fit, share) fit$d - share * (top_u * sum(abs(fit$u)) + top_v * sum(abs(fit$v)))
  # Alone, neither penalty zeroes its factor; together they once left a
  # pair scoring -0.42, -1.55 and -2.58.
  for (share in c(0.4, 0.5, 0.6)) {
    fit <- NULL
    said <- warnings_of(fit <- norvale_fit(Y, lambda_u = share * top_u, lambda_v = share * top_v))
    expect_match(said, "pair 1 came out all zero \\(d = 0\\): the best pair found scored .* = -[0-9.]+, below the zero pair's 0",
                 label = share)
    expect_identical(fit$d, 0)
    expect_true(all(fit$u == 0) && all(fit$v == 0))
  }
  fit <- norvale_fit(Y, lambda_u = 0.3 * top_u, lambda_v = 0.3 * top_v)
  expect_gt(score(fit, 0.3), 0)
  # Paths see the same zero fits.
  path <- suppressWarnings(norvale_path(Y, lambda_u = 0.5 * top_u, lambda_v = 0.5 * top_v * c(1, 0.5)))
  expect_identical(path$path[[1]]$v$d[1], 0)
})

test_that("around gaps the bound a zero fit states is the top of the path's grid", {
  set.seed(4)
  Y <- outer(rnorm(15), c(3, 2, 1, 0, 0, 0, 0, 0, 1, 1)) + 2 + matrix(rnorm(150, sd = 0.2), 15)
  Y[sample(length(Y), 30)] <- NA
  said <- tryCatch(norvale_fit(Y, lambda_v = 1000, missing = "impute"), warning = conditionMessage)
  expect_match(said, "from [0-9.]+ on the zero v is a fixed point of the imputation")
  stated <- as.numeric(sub(".*from ([0-9.e+-]+) on the zero v.*", "\\1", said))
  top <- suppressWarnings(norvale_path(Y, lambda_u = 0, n_lambda = 3, missing = "impute"))
  expect_equal(stated, top$path[[1]]$v$lambda[1], tolerance = 1e-3)
})

test_that("paths and CV say when a target is missed or a fixed penalty zeroes every fit", {
  set.seed(4)
  Y <- outer(rnorm(20), c(rep(1, 5), rep(0, 25))) + matrix(rnorm(600, sd = 0.3), 20)
  # Targets on both sides: u's is met before v's penalty moves it (to 9
  # on this case).
  path <- NULL
  said <- warnings_of(path <- norvale_path(Y, nonzero_u = 10, nonzero_v = 5))
  expect_identical(sum(path$fit$v != 0), 5L)
  expect_identical(sum(path$fit$u != 0), 9L)
  expect_match(said, "pair 1: 9 nonzero elements in u, not 10 \\(u's penalty is chosen first",
               all = FALSE)
  # A zero column caps v's support below the target.
  Z <- Y
  Z[, 2] <- 0
  expect_warning(capped <- norvale_path(Z, lambda_u = 0, nonzero_v = 30),
                 "pair 1: 29 nonzero elements in v, not 30 \\(no penalty the search tried gives that many\\)")
  # The fit without penalty ends such a search after a few misses (it took
  # 41 fits, halving the penalty down to 4e-12).
  expect_lte(nrow(capped$path[[1]]$v), 5)
  expect_identical(capped$lambda_v, 0)
  # A fixed lambda_u that zeroes u, named instead of the grid's end.
  for (call in list(quote(norvale_path(Y, lambda_u = 100)),
                    quote(norvale_path(Y, lambda_u = 100, nonzero_v = 5)),
                    quote(norvale_cv(Y, lambda_u = 100, folds = 3, seed = 1)))) {
    said <- warnings_of(eval(call))
    expect_match(said, "pair 1: the fixed lambda_u = 100 zeroes u \\(penalties of [0-9.]+ or more do",
                 all = FALSE)
    expect_false(any(grepl("no sparse signal|not 5", said)))
  }
  # Fits of the cross-validation that stop at max_iter are counted.
  said <- warnings_of(norvale_cv(Y, lambda_u = 0, max_iter = 2, folds = 3, seed = 1))
  expect_match(said, "^[0-9]+ of [0-9]+ fits of the cross-validation stopped at max_iter = 2", all = FALSE)
})

test_that("the path warns at a grid end and counts fits stopped at max_iter", {
  set.seed(3)
  Y <- outer(rnorm(30), c(rep(1, 4), rep(0, 16))) + matrix(rnorm(600, sd = 0.3), 30)
  expect_warning(norvale_path(Y, lambda_u = 0, lambda_min_ratio = 0.6),
                 "pair 1: BIC chose lambda_v = [0-9.]+, the smallest value of the grid.*lower 'lambda_min_ratio'")
  expect_warning(norvale_path(Y, lambda_u = 0, lambda_v = c(100, 50)),
                 "every value of the grid of lambda_v zeroes v .*reaches below that")
  messages <- character(0)
  withCallingHandlers(norvale_path(Y, lambda_u = 0, n_lambda = 6, max_iter = 1, tol = 1e-12),
                      warning = function(w) {
                        messages <<- c(messages, conditionMessage(w))
                        invokeRestart("muffleWarning")
                      })
  expect_true(any(grepl("^6 of 6 fits on the path stopped at max_iter = 1 with a change above tol", messages)))
  expect_no_warning(norvale_path(Y, lambda_u = 0))
  # The fits of support searches count too, with or without a grid (they
  # were left out).
  for (call in list(quote(norvale_path(Y, lambda_u = 0.5, nonzero_v = 3, max_iter = 2, tol = 1e-12)),
                    quote(norvale_path(Y, lambda_u = 0.5, lambda_v = c(2, 1), nonzero_v = 3,
                                       max_iter = 2, tol = 1e-12)))) {
    said <- warnings_of(eval(call))
    expect_match(said, "^[0-9]+ of [0-9]+ fits on the path stopped at max_iter = 2", all = FALSE)
  }
  # Nothing lies below a grid's end at 0.
  said <- warnings_of(norvale_path(Y, lambda_u = 0, lambda_v = c(1, 0.5, 0)))
  expect_false(any(grepl("smallest value of the grid", said)))
})

test_that("a u target missed after v's penalty is chosen says so", {
  set.seed(1)
  Y <- outer(c(rnorm(8), rnorm(22, sd = 0.3)), c(rep(1, 5), rep(0, 15))) +
    matrix(rnorm(600, sd = 0.5), 30)
  path <- NULL
  said <- warnings_of(path <- norvale_path(Y, nonzero_u = 5))
  # u's search meets 5 with v unpenalised; v's BIC choice then moves u.
  expect_identical(path$path[[1]]$u$nonzero_u[path$path[[1]]$u$lambda == path$lambda_u], 5L)
  expect_false(sum(path$fit$u != 0) == 5)
  expect_match(said, "nonzero elements in u, not 5 \\(u's penalty is chosen first, with lambda_v = 0; v's penalty, chosen after it, moved it\\)",
               all = FALSE)
})
