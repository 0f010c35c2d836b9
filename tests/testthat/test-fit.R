set.seed(7)
n <- 15L
p <- 9L
X <- matrix(rnorm(n * p), n, p)

# The fit's sign convention applied to a reference pair.
oriented <- function(u, v) {
  s <- sign(v[which.max(abs(v))])
  list(u = u * s, v = v * s)
}

matrix_sqrt <- function(M, power) {
  e <- eigen(M, symmetric = TRUE)
  e$vectors %*% (e$values^power * t(e$vectors))
}

test_that("identity operators without penalty give the leading singular triplets", {
  fit <- norvale_fit(X, rank = 3, tol = 1e-12)
  s <- svd(X)
  expect_equal(fit$d, s$d[1:3], tolerance = 1e-8)
  for (k in 1:3) {
    ref <- oriented(s$u[, k], s$v[, k])
    expect_equal(fit$u[, k], ref$u, tolerance = 1e-6)
    expect_equal(fit$v[, k], ref$v, tolerance = 1e-6)
  }
  expect_true(all(fit$converged))
})

test_that("positive definite operators without penalty give the generalised singular triplet", {
  Q <- smooth_operator(n)
  R <- smooth_operator(p)
  fit <- norvale_fit(X, Q = Q, R = R, tol = 1e-13, max_iter = 5000)
  s <- svd(matrix_sqrt(Q, 0.5) %*% X %*% matrix_sqrt(R, 0.5))
  ref <- oriented(drop(matrix_sqrt(Q, -0.5) %*% s$u[, 1]),
                  drop(matrix_sqrt(R, -0.5) %*% s$v[, 1]))
  expect_equal(fit$d, s$d[1], tolerance = 1e-8)
  expect_equal(drop(fit$u), ref$u, tolerance = 1e-5)
  expect_equal(drop(fit$v), ref$v, tolerance = 1e-5)
  expect_equal(drop(t(fit$u) %*% Q %*% fit$u), 1, tolerance = 1e-12)
})

test_that("every form of an operator gives the same fit", {
  Qb <- smooth_operator(n)
  Rb <- diag(seq(0.5, 1, length.out = p))
  forms <- list(
    base = list(Qb, Rb),
    dense_Matrix = list(Matrix::Matrix(Qb, sparse = FALSE), Matrix::Matrix(Rb, sparse = FALSE)),
    dgC = list(methods::as(Matrix::Matrix(Qb, sparse = TRUE), "generalMatrix"),
               methods::as(Matrix::Matrix(Rb, sparse = TRUE), "generalMatrix")),
    dsC = list(Matrix::forceSymmetric(Matrix::Matrix(Qb, sparse = TRUE)),
               Matrix::forceSymmetric(Matrix::Matrix(Rb, sparse = TRUE))),
    ddi = list(Matrix::Matrix(Qb, sparse = TRUE), Matrix::Diagonal(x = diag(Rb))))
  expect_s4_class(forms$dsC[[1]], "dsCMatrix")
  expect_s4_class(forms$ddi[[2]], "ddiMatrix")
  reference <- norvale_fit(X, Qb, Rb, lambda_u = 0.05, lambda_v = 0.1, rank = 2)
  for (name in names(forms)) {
    fit <- norvale_fit(X, forms[[name]][[1]], forms[[name]][[2]], lambda_u = 0.05,
                       lambda_v = 0.1, rank = 2)
    expect_equal(fit[c("u", "v", "d", "cpve")], reference[c("u", "v", "d", "cpve")],
                 tolerance = 1e-8, label = name)
  }
})

test_that("variance explained is non-decreasing, within [0, 1], and whole at full rank", {
  fit <- norvale_fit(X, rank = p)
  expect_true(all(diff(fit$cpve) >= -1e-12))
  expect_equal(fit$cpve[p], 1, tolerance = 1e-10)
  expect_equal(fit$cpve, cumsum(svd(X)$d^2) / sum(X^2), tolerance = 1e-8)
  sparse <- norvale_fit(X, Q = smooth_operator(n), lambda_u = 0.3, lambda_v = 0.3, rank = 4)
  expect_true(all(sparse$cpve >= 0 & sparse$cpve <= 1 + 1e-12))
  # The compiled driver's trace(X'QXR) agrees with the one formed in R.
  Qop <- Norvale:::prepare_operator(smooth_operator(n), n, "Q")
  Rop <- Norvale:::prepare_operator(NULL, p, "R")
  total <- Norvale:::data_total(X, Qop, Rop)
  expect_equal(Norvale:::variance_explained(X, sparse$u, sparse$v, Qop, Rop, total$total_scaled,
                                            total$scale),
               sparse$cpve, tolerance = 1e-12)
  expect_true(all(diff(sparse$cpve) >= -1e-12))
})

test_that("penalties make factors sparse, sign constraints hold, results are repeatable", {
  fit <- norvale_fit(X, lambda_u = 0.5, lambda_v = 0.5)
  expect_lt(sum(fit$u != 0), n)
  expect_identical(norvale_fit(X, lambda_u = 0.5, lambda_v = 0.5), fit)
  nonneg <- norvale_fit(X, lambda_v = 0.5, nonneg_v = TRUE)
  expect_true(all(nonneg$v >= 0))
  v <- fit$v[, 1]
  expect_gt(v[which.max(abs(v))], 0)
})

test_that("centring subtracts and records the column means", {
  Y <- X + 5
  fit <- norvale_fit(Y, center = TRUE)
  expect_equal(fit$center, colMeans(Y))
  expect_equal(fit$d, svd(sweep(Y, 2, colMeans(Y)))$d[1], tolerance = 1e-8)
  expect_null(norvale_fit(Y)$center)
})

test_that("a dense Matrix is fitted as its matrix, and predicts like it", {
  dense <- Matrix::Matrix(X, sparse = FALSE)
  fit <- norvale_fit(dense, lambda_v = 0.2)
  expect_identical(fit[c("u", "v", "d")], norvale_fit(X, lambda_v = 0.2)[c("u", "v", "d")])
  expect_identical(predict(fit, newdata = dense), predict(fit, newdata = X))
  expect_equal(predict(fit, newdata = Matrix::Matrix(X, sparse = TRUE)), predict(fit, newdata = X),
               tolerance = 1e-13)
})

test_that("a data frame is accepted and starting factors are used", {
  frame <- as.data.frame(X)
  fit <- norvale_fit(frame, u0 = rep(1, n), v0 = rep(1, p))
  expect_identical(rownames(fit$v), names(frame))
  expect_equal(lapply(fit[c("u", "v", "d")], unname), norvale_fit(X)[c("u", "v", "d")],
               tolerance = 1e-5)
  # From a start of ones the penalised loop needs more iterations than from
  # the generalized singular pair.
  ones <- norvale_fit(X, lambda_v = 0.2, u0 = rep(1, n), v0 = rep(1, p))
  expect_gt(ones$iterations, norvale_fit(X, lambda_v = 0.2)$iterations)
})

test_that("a start's scale does not matter, only its direction", {
  set.seed(12)
  u1 <- rnorm(n)
  v1 <- rnorm(p)
  reference <- norvale_fit(X, lambda_v = 0.1, u0 = u1, v0 = v1)
  # Tiny and huge starts once underflowed or overflowed their products.
  for (size in c(1e-200, 1e160, 1e300)) {
    for (side in c("u", "v")) {
      fit <- if (side == "u") norvale_fit(X, lambda_v = 0.1, u0 = u1 * size, v0 = v1)
             else norvale_fit(X, lambda_v = 0.1, u0 = u1, v0 = v1 * size)
      expect_equal(fit[c("u", "v", "d")], reference[c("u", "v", "d")], tolerance = 1e-10,
                   label = sprintf("%s0 times %g", side, size))
    }
  }
  subnormal <- c(1e-320, rep(0, p - 1))
  expect_equal(norvale_fit(X, v0 = subnormal)$d, norvale_fit(X, v0 = c(1, rep(0, p - 1)))$d)
})

test_that("stopping at max_iter warns", {
  # A penalty keeps the fit in the alternating loop.
  expect_warning(fit <- norvale_fit(X, Q = smooth_operator(n), lambda_u = 0.01, max_iter = 2,
                                    u0 = rep(1, n), v0 = rep(1, p)),
                 "stopped after max_iter = 2")
  expect_false(fit$converged)
})

test_that("bad arguments are rejected before any work", {
  cases <- list(
    list(list(X = "a"), "'X' must be a numeric matrix"),
    list(list(X = replace(X, 3, NA)), "'X' has 1 missing entry \\(NA\\); set missing = \"impute\""),
    list(list(X = replace(X, 3, Inf)), "'X' must not contain NaN or Inf"),
    list(list(X = data.frame(x = 1:3, a = letters[1:3])),
         "'X' must have numeric columns only; column 2 \\('a'\\) is a character"),
    list(list(X = Matrix::Matrix(X > 0)), "'X' must hold numbers, not a lgeMatrix"),
    list(list(Q = diag(n - 1)), "'Q' must be 15 x 15 to match X, not 14 x 14"),
    list(list(R = "R"), "'R' must be NULL, a numeric matrix or a Matrix"),
    list(list(R = matrix(1, p, p + 1)), "'R' must be 9 x 9"),
    list(list(lambda_u = -1), "'lambda_u' must be one finite, non-negative number"),
    list(list(lambda_v = Inf), "'lambda_v' must be one finite"),
    list(list(lambda_v = c(1, 2)), "'lambda_v' must be one"),
    list(list(nonneg_u = NA), "'nonneg_u' must be TRUE or FALSE"),
    list(list(tol = 0), "'tol' must be one positive number"),
    list(list(max_iter = 2.5), "'max_iter' must be one whole number from 1 to 2147483647, not 2.5"),
    list(list(max_iter = 0), "'max_iter' must be one whole number from 1"),
    list(list(rank = 10), "'rank' must be one whole number from 1 to min\\(nrow\\(X\\), ncol\\(X\\)\\) = 9, not 10"),
    list(list(rank = 0), "'rank' must be"),
    list(list(u0 = rep(1, n + 1)), "'u0' must be a finite numeric vector of length nrow\\(X\\) = 15"),
    list(list(v0 = c(rep(1, p - 1), NA)), "'v0' must be a finite numeric vector of length ncol\\(X\\) = 9"),
    list(list(center = "yes"), "'center' must be TRUE or FALSE"))
  for (case in cases) {
    args <- utils::modifyList(list(X = X), case[[1]])
    expect_error(do.call(norvale_fit, args), case[[2]], label = names(case[[1]]))
  }
})

test_that("print, summary and plot work on a fit", {
  fit <- norvale_fit(X, rank = 2, lambda_v = 0.2)
  expect_output(print(fit), "Norvale fit: 2 pairs of a 15 x 9 matrix")
  s <- summary(fit)
  expect_s3_class(s, "summary.norvale_fit")
  expect_identical(s$pairs$nonzero_v, colSums(fit$v != 0))
  expect_output(print(s), "Data: 15 x 9")
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  expect_invisible(plot(fit, dims_u = c(5, 3), dims_v = NULL))
  # Graphics arguments replace the defaults they name, in every kind of panel.
  kinds <- list(needles = list(), image = list(dims_u = c(5, 3), dims_v = c(3, 3)),
                points = list(coords = cbind(1:9, (1:9)^2)))
  for (kind in names(kinds)) {
    args <- c(list(fit), kinds[[kind]], list(main = "mine", xlab = "x", ylab = "y"))
    expect_invisible(do.call(plot, args), label = kind)
  }
  expect_invisible(plot(fit, dims_u = c(5, 3), dims_v = c(3, 3), zlim = c(-1, 1),
                        col = grDevices::gray.colors(8)))
  # A colour scale reaches the points at coordinates too, and needles, which
  # have none, are not handed zlim (it warned, panel by panel).
  expect_no_warning(plot(fit, coords = cbind(1:9, (1:9)^2), zlim = c(-1, 1),
                         col = grDevices::gray.colors(8)))
  expect_no_warning(plot(fit, zlim = c(-1, 1)))
  grDevices::dev.off()
  expect_true(file.exists(file))
  for (dims in list(c(2, 2), c(-3, -3), c(NA, 9), c(1.5, 6))) {
    expect_error(plot(fit, dims_v = dims), "'dims_v' must be two positive whole numbers whose product is 9",
                 label = paste(dims, collapse = " x "))
  }
})
