# Sparse X against its dense copy: the same fit, without the copy.

sparse_case <- function(n = 60, p = 25, density = 0.15, seed = 3) {
  set.seed(seed)
  S <- Matrix::rsparsematrix(n, p, density)
  dimnames(S) <- list(paste0("r", seq_len(n)), paste0("c", seq_len(p)))
  S
}

test_that("an unpenalised fit of sparse X is the dense fit, with and without centring", {
  S <- sparse_case()
  X <- as.matrix(S)
  Q <- smoothing_operator(grid_operator(nrow(S)), 2)
  cases <- list(
    plain = list(rank = 4),
    centred = list(rank = 4, center = TRUE),
    operator = list(rank = 2, center = TRUE, Q = Q, cpve = FALSE),
    from_u0 = list(rank = 1, center = TRUE, u0 = seq_len(nrow(S)) / 10),
    scaled = list(rank = 2, scale = TRUE),
    standardised = list(rank = 2, center = TRUE, scale = TRUE)
  )
  for (name in names(cases)) {
    args <- c(cases[[name]], tol = 1e-11)
    sparse <- do.call(norvale_fit, c(list(S), args))
    dense <- do.call(norvale_fit, c(list(X), args))
    for (part in c("u", "v", "d", "cpve", "total", "center", "scale", "coefficients")) {
      expect_equal(sparse[[part]], dense[[part]], tolerance = 1e-10, info = paste(name, part))
    }
    expect_equal(predict(sparse), predict(dense), tolerance = 1e-10, info = name)
    expect_equal(predict(sparse, newdata = S[1:5, ]), predict(dense, newdata = X[1:5, ]),
                 tolerance = 1e-10, info = name)
    expect_equal(fitted(sparse), fitted(dense), tolerance = 1e-10, info = name)
    expect_equal(residuals(sparse), residuals(dense), tolerance = 1e-10, info = name)
    expect_s4_class(sparse$data, "dgCMatrix")
  }
})

test_that("other sparse classes are fitted as their dgCMatrix", {
  S <- sparse_case(30, 30)
  symmetric <- Matrix::forceSymmetric(S)
  forms <- list(triplet = methods::as(S, "TsparseMatrix"), rows = methods::as(S, "RsparseMatrix"),
                symmetric = symmetric)
  for (name in names(forms)) {
    general <- methods::as(methods::as(forms[[name]], "CsparseMatrix"), "generalMatrix")
    expect_equal(norvale_fit(forms[[name]], rank = 2, center = TRUE)[c("u", "v", "d")],
                 norvale_fit(as.matrix(general), rank = 2, center = TRUE)[c("u", "v", "d")],
                 tolerance = 1e-8, info = name)
  }
})

test_that("penalised fits of sparse X are the dense fits, deflated either way", {
  S <- sparse_case(80, 30, 0.2)
  X <- as.matrix(S)
  cases <- expand.grid(deflation = c("project", "subtract"), center = c(FALSE, TRUE),
                       stringsAsFactors = FALSE)
  cases <- rbind(cbind(cases, nonneg_v = FALSE), list("project", TRUE, TRUE))
  for (i in seq_len(nrow(cases))) {
    args <- c(as.list(cases[i, ]), rank = 3, lambda_v = 0.3, tol = 1e-13, max_iter = 5000)
    sparse <- do.call(norvale_fit, c(list(S), args))
    dense <- do.call(norvale_fit, c(list(X), args))
    info <- paste(unlist(cases[i, ]), collapse = " ")
    for (part in c("u", "v", "d", "cpve", "total")) {
      expect_equal(sparse[[part]], dense[[part]], tolerance = 1e-10, info = paste(info, part))
    }
    expect_identical(sparse$v != 0, dense$v != 0, info = info)
  }
})

test_that("relaxed fits of sparse X are the dense ones, under operators too", {
  S <- sparse_case(50, 20, 0.25, seed = 8)
  X <- as.matrix(S)
  Q <- smoothing_operator(grid_operator(50), 1)
  R <- smoothing_operator(grid_operator(20), 1)
  # Identity operators keep the restricted data sparse; an operator on a
  # partial support makes them the support's dense block.
  cases <- list(
    project = list(deflation = "project", center = TRUE),
    subtract = list(deflation = "subtract"),
    q_partial = list(Q = Q, lambda_u = 0.1, cpve = FALSE),
    q_full = list(Q = Q, cpve = FALSE),
    both = list(Q = Q, R = R, lambda_u = 0.1, cpve = FALSE)
  )
  for (name in names(cases)) {
    args <- c(cases[[name]], rank = 2, lambda_v = 0.3, relax = TRUE, tol = 1e-13, max_iter = 5000)
    sparse <- do.call(norvale_fit, c(list(S), args))
    dense <- do.call(norvale_fit, c(list(X), args))
    expect_equal(sparse[c("u", "v", "d")], dense[c("u", "v", "d")], tolerance = 1e-10, info = name)
  }
  expect_equal(norvale_path(S, relax = TRUE, nonzero_v = 6, center = TRUE)$fit$v,
               norvale_path(X, relax = TRUE, nonzero_v = 6, center = TRUE)$fit$v, tolerance = 1e-10)
})

test_that("a path of sparse X is the dense path, and its BIC's totals of deflated data", {
  S <- sparse_case(120, 40, 0.15, seed = 5)
  X <- as.matrix(S)
  for (deflation in c("project", "subtract")) {
    sparse <- norvale_path(S, rank = 2, center = TRUE, nonzero_v = 8, deflation = deflation,
                           tol = 1e-13, max_iter = 5000)
    dense <- norvale_path(X, rank = 2, center = TRUE, nonzero_v = 8, deflation = deflation,
                          tol = 1e-13, max_iter = 5000)
    expect_equal(sparse$fit[c("u", "v", "d")], dense$fit[c("u", "v", "d")], tolerance = 1e-10,
                 info = deflation)
    columns <- c("lambda", "nonzero_u", "nonzero_v", "d", "bic")
    for (k in 1:2) {
      expect_equal(sparse$path[[k]]$v[columns], dense$path[[k]]$v[columns], tolerance = 1e-10,
                   info = paste(deflation, k))
    }
  }
  # The total of sparse data with terms against the expanded matrix.
  centred <- Norvale:::sparse_data(S, Matrix::colMeans(S))
  terms <- Norvale:::add_terms(centred, matrix(rnorm(240), 120), matrix(rnorm(80), 40), c(-2, 0.5))
  total <- Norvale:::data_total(terms, list(), list())
  expanded <- sweep(X, 2, Matrix::colMeans(S)) + terms$terms$left %*% (c(-2, 0.5) * t(terms$terms$right))
  expect_equal(total$total_scaled * total$scale^2, sum(expanded^2), tolerance = 1e-12)
  V <- matrix(rnorm(80), 40)
  expect_equal(Norvale:::data_times(terms, V), expanded %*% V, tolerance = 1e-12)
  expect_equal(Norvale:::data_crossprod(terms, expanded), crossprod(expanded), tolerance = 1e-12)
})

test_that("cross-validation of sparse X, its held-out entries as gaps, is the dense one", {
  set.seed(6)
  n <- 60
  p <- 25
  signal <- 3 * tcrossprod(rnorm(n), c(runif(6, 0.5, 1), numeric(p - 6))) +
    2 * tcrossprod(rnorm(n), c(numeric(6), runif(5, 0.5, 1), numeric(p - 11)))
  S <- Matrix::drop0(Matrix::Matrix(signal, sparse = TRUE) + Matrix::rsparsematrix(n, p, 0.2))
  X <- as.matrix(S)
  for (deflation in c("project", "subtract")) {
    args <- list(folds = 3, seed = 2, center = TRUE, rank = 2, rule = "min",
                 deflation = deflation, tol = 1e-13, fold_tol = 1e-13, max_iter = 5000)
    sparse <- suppressWarnings(do.call(norvale_cv, c(list(S), args)))
    dense <- suppressWarnings(do.call(norvale_cv, c(list(X), args)))
    expect_equal(as.data.frame(sparse), as.data.frame(dense), tolerance = 1e-9, info = deflation)
    expect_equal(sparse$fit[c("u", "v", "d")], dense$fit[c("u", "v", "d")], tolerance = 1e-10,
                 info = deflation)
    expect_true(all(sparse$fit$d > 0))
  }
})

test_that("what sparse X does not support yet is refused, naming it", {
  S <- sparse_case()
  with_na <- S
  with_na@x[2] <- NA
  with_nan <- S
  with_nan@x[2] <- NaN
  flat <- S
  flat[, 3] <- 0
  constant <- Matrix::sparseMatrix(i = rep(1:4, 2), j = rep(1:2, each = 4), x = 1, dims = c(4, 2))
  cases <- list(
    list(quote(norvale_fit(with_na)), "'X' has 1 missing entry \\(NA\\); set missing = \"impute\""),
    list(quote(norvale_fit(with_nan)), "'X' must not contain NaN or Inf"),
    list(quote(norvale_fit(flat, scale = TRUE)), "'X' column 3 \\('c3'\\) is all zero, so it cannot be scaled"),
    list(quote(norvale_fit(constant, center = TRUE, scale = TRUE)),
         "'X' column 1 is constant \\(and 1 more\\), so it cannot be scaled"),
    list(quote(norvale_fit(constant, center = TRUE)), "'X' is all zero after centring"),
    list(quote(norvale_fit(Matrix::Matrix(as.matrix(S) > 0, sparse = TRUE))),
         "'X' must hold numbers, not a lgCMatrix")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

test_that("the compiled entries check sparse data before reading it", {
  S <- sparse_case(5, 4, 0.5)
  good <- list(S@x, S@p, S@i, S@Dim, NULL)
  facts <- function(data) .Call("norvale_data_facts_R", data, PACKAGE = "Norvale")
  expect_equal(facts(good)$largest, max(abs(as.matrix(S))))
  centred <- replace(good, 5, list(Matrix::colMeans(S)))
  dense <- sweep(as.matrix(S), 2, Matrix::colMeans(S))
  expect_equal(facts(centred)[c("smallest", "largest_value", "largest")],
               list(smallest = min(dense), largest_value = max(dense), largest = max(abs(dense))))
  expect_equal(facts(centred)$squares * facts(centred)$unit^2, sum(dense^2), tolerance = 1e-14)
  bad <- list(
    list(replace(good, 3, list(rev(S@i))), "rows in \\[0, 5\\), increasing"),
    list(replace(good, 2, list(c(0L, S@p[-1] - 1L))), "non-decreasing col_start|col_start\\[p \\+ 1\\]"),
    list(replace(good, 2, list(S@p[-1])), "col_start of length p \\+ 1 = 5"),
    list(replace(good, 4, list(c(5L, NA))), "dim: two positive integers"),
    list(replace(good, 5, list(1)), "'shift'"),
    list(good[1:4], "sparse data list")
  )
  for (case in bad) expect_error(facts(case[[1]]), case[[2]])
})

test_that("the first fill of sparse data's gaps is their column's observed mean", {
  set.seed(1)
  S <- Matrix::rsparsematrix(8, 4, 0.6)
  X <- as.matrix(S)
  index <- c(2L, 11L, 12L)
  gaps <- list(index = index, row = (index - 1L) %% 8L + 1L, col = (index - 1L) %/% 8L + 1L,
               dim = dim(X))
  for (shift in list(NULL, colMeans(X))) {
    dense <- if (is.null(shift)) X else sweep(X, 2, shift)
    dense[index] <- NA
    expected <- Norvale:::fill_gaps(dense, gaps)[index]
    filled <- Norvale:::sparse_fill_gaps(Norvale:::sparse_data(S, shift), gaps)
    expect_equal(filled$fill, expected, tolerance = 1e-14)
  }
})

test_that("sparse X with missing entries is imputed as its dense copy is", {
  set.seed(4)
  n <- 80
  p <- 30
  X <- 2 * tcrossprod(rnorm(n), c(runif(6, 0.5, 1), numeric(p - 6))) + matrix(rnorm(n * p), n)
  X[sample(length(X), 120)] <- NA
  S <- Matrix::Matrix(X, sparse = TRUE)
  kept <- S
  cases <- list(plain = list(), centred = list(center = TRUE), joint = list(rank = 2),
                standardised = list(center = TRUE, scale = TRUE, lambda_v = 1),
                both_penalised = list(lambda_v = 2, lambda_u = 0.1))
  for (name in names(cases)) {
    args <- c(cases[[name]], list(missing = "impute", tol = 1e-11, max_iter = 5000))
    dense <- do.call(norvale_fit, c(list(X), args))
    sparse <- do.call(norvale_fit, c(list(S), args))
    for (part in c("u", "v", "d", "cpve", "center", "scale")) {
      expect_equal(sparse[[part]], dense[[part]], tolerance = 1e-9, info = paste(name, part))
    }
    expect_equal(as.vector(as.matrix(sparse$imputed)), as.vector(dense$imputed), info = name)
    expect_equal(fitted(sparse), fitted(dense), tolerance = 1e-9, info = name)
    expect_equal(predict(sparse), predict(dense), tolerance = 1e-9, info = name)
  }
  expect_identical(S, kept)
  dense <- norvale_path(X, lambda_u = 0, missing = "impute", progress = FALSE)
  sparse <- norvale_path(S, lambda_u = 0, missing = "impute", progress = FALSE)
  expect_equal(sparse$lambda_v, dense$lambda_v, tolerance = 1e-8)
  expect_equal(sparse$path[[1]]$v$bic, dense$path[[1]]$v$bic, tolerance = 1e-8)
  cv_args <- list(missing = "impute", folds = 3, seed = 2, center = TRUE, rule = "min",
                  tol = 1e-12, fold_tol = 1e-12, max_iter = 5000, progress = FALSE)
  dense <- suppressWarnings(do.call(norvale_cv, c(list(X), cv_args)))
  sparse <- suppressWarnings(do.call(norvale_cv, c(list(S), cv_args)))
  expect_equal(as.data.frame(sparse), as.data.frame(dense), tolerance = 1e-8)
  expect_equal(sparse$fit$v, dense$fit$v, tolerance = 1e-9)
  # A row with every entry missing is named, as for dense X.
  empty <- S
  empty[3, ] <- NA
  expect_error(norvale_fit(empty, missing = "impute"), "'X' has no observed entry in row 3")
})

test_that("sparse X under operators has the dense copy's trace, path and cross-validation", {
  set.seed(3)
  S <- Matrix::rsparsematrix(60, 25, 0.2)
  X <- as.matrix(S)
  Q <- smoothing_operator(grid_operator(60), 2)
  R <- grid_operator(25) + Matrix::Diagonal(25)
  for (args in list(list(Q = Q, rank = 2, center = TRUE), list(R = R, lambda_v = 0.3),
                    list(Q = 2 * diag(60), R = R, rank = 2))) {
    dense <- do.call(norvale_fit, c(list(X, tol = 1e-11), args))
    sparse <- do.call(norvale_fit, c(list(S, tol = 1e-11), args))
    expect_equal(sparse$total, dense$total, tolerance = 1e-12)
    expect_equal(sparse$cpve, dense$cpve, tolerance = 1e-10)
    expect_equal(sparse$v, dense$v, tolerance = 1e-9)
  }
  dense <- norvale_path(X, R = R, lambda_u = 0, center = TRUE, rank = 2, progress = FALSE)
  sparse <- norvale_path(S, R = R, lambda_u = 0, center = TRUE, rank = 2, progress = FALSE)
  expect_equal(sparse$lambda_v, dense$lambda_v)
  for (k in 1:2) expect_equal(sparse$path[[k]]$v$bic, dense$path[[k]]$v$bic, tolerance = 1e-9)
  # The folds' imputation under a coupling R settles slowly: enough
  # iterations for both to reach it.
  args <- list(R = R, folds = 3, seed = 1, rule = "min", tol = 1e-12, fold_tol = 1e-12,
               max_iter = 20000, progress = FALSE)
  dense <- suppressWarnings(do.call(norvale_cv, c(list(X), args)))
  sparse <- suppressWarnings(do.call(norvale_cv, c(list(S), args)))
  expect_equal(as.data.frame(sparse), as.data.frame(dense), tolerance = 1e-9)
})
