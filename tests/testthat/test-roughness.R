# The constraint form: roughness operators in the constraints,
# u'(Q + alpha_u Omega_u)u <= 1 and v'(R + alpha_v Omega_v)v <= 1, with the
# objective u'QXRv.

# A rank-one truth with a right factor smooth on a contiguous support, or
# a scatter of isolated elements, plus unit noise.
planted_truth <- function(kind, seed = 1, n = 50, p = 60, snr = 4) {
  set.seed(seed)
  v <- numeric(p)
  if (kind == "smooth") {
    support <- (floor(p / 4) + 1):floor(2 * p / 3)
    k <- length(support)
    v[support] <- sin(seq(0, pi, length.out = k + 2)[2:(k + 1)])
  } else {
    support <- seq(5, p - 3, by = 4)
    k <- length(support)
    v[support] <- sample(c(-1, 1), k, TRUE) * runif(k, 0.5, 1.5)
  }
  v <- v / sqrt(sum(v^2))
  list(X = snr * outer(rnorm(n), v) + matrix(rnorm(n * p), n), v = v)
}

test_that("alpha = 0 gives today's fits, paths and cross-validation to the bit", {
  X <- planted_truth("smooth")$X
  Om <- grid_operator(ncol(X))
  same <- function(a, b) {
    for (m in c("u", "v", "d", "iterations", "inner_passes", "cpve")) expect_identical(a[[m]], b[[m]])
  }
  same(norvale_fit(X, lambda_v = 1, roughness_v = Om), norvale_fit(X, lambda_v = 1))
  same(norvale_fit(X, rank = 2, roughness_v = Om, alpha_v = 0), norvale_fit(X, rank = 2))
  plain <- norvale_path(X, lambda_u = 0, n_lambda = 8, progress = FALSE)
  rough <- norvale_path(X, lambda_u = 0, n_lambda = 8, roughness_v = Om, progress = FALSE)
  same(rough$fit, plain$fit)
  expect_identical(rough$path[[1]]$v$nonzero_v, plain$path[[1]]$v$nonzero_v)
  expect_identical(rough$fit$alpha_v, 0)
  expect_null(plain$fit$alpha_v)
})

# The conditions checked here, with the constraint's operator M = B + alpha
# Omega (B = Q or R), not the solver's own residual: with c = B y the
# factor's linear term (y = X'Qu for v, X R v for u), d = u'QXRv and
# s = d - lambda |f|_1, the gradient g = c - s M f equals lambda sign(f) on
# the support (lambda under a sign constraint) and stays within lambda off
# it, and f'M f = 1.
constraint_violation <- function(f, c, M, d, lambda, nonneg) {
  s <- d - lambda * sum(abs(f))
  g <- c - s * drop(M %*% f)
  on <- f != 0
  target <- if (nonneg) lambda else lambda * sign(f[on])
  off <- if (nonneg) pmax(g[!on] - lambda, 0) else pmax(abs(g[!on]) - lambda, 0)
  negative <- if (nonneg) pmax(-f, 0) else 0
  max(abs(g[on] - target), off, negative) / max(lambda, abs(c))
}

test_that("the constraint form's pairs meet their optimality conditions under Q + alpha Omega", {
  X <- planted_truth("smooth", 2, n = 30, p = 40)$X
  n <- nrow(X)
  p <- ncol(X)
  Gp <- grid_operator(p)
  Gn <- grid_operator(n)
  cases <- list(
    list(name = "identity, sparse roughness", Q = NULL, R = NULL, Om_u = NULL, Om_v = Gp,
         a_u = 0, a_v = 10, l_u = 0, l_v = 1, nonneg = FALSE),
    list(name = "dense metric and dense roughness", Q = NULL,
         R = diag(p) + 0.2 * as.matrix(Gp), Om_u = NULL, Om_v = as.matrix(Gp), a_u = 0,
         a_v = 3, l_u = 0, l_v = 0.8, nonneg = FALSE),
    list(name = "both sides rough, both penalised", Q = NULL, R = NULL, Om_u = Gn, Om_v = Gp,
         a_u = 2, a_v = 20, l_u = 0.3, l_v = 1, nonneg = FALSE),
    list(name = "sign constraint", Q = NULL, R = NULL, Om_u = NULL, Om_v = Gp, a_u = 0,
         a_v = 5, l_u = 0, l_v = 0.5, nonneg = TRUE),
    list(name = "diagonal roughness (closed form)", Q = NULL, R = NULL, Om_u = NULL,
         Om_v = Matrix::Diagonal(p, x = seq(0, 2, length.out = p)), a_u = 0, a_v = 4, l_u = 0,
         l_v = 0.7, nonneg = FALSE),
    list(name = "metric smoother and roughness", Q = NULL,
         R = smoothing_operator(Gp, 3, dense = TRUE),
         Om_u = NULL, Om_v = Gp, a_u = 0, a_v = 2, l_u = 0, l_v = 0.2, nonneg = FALSE))
  as_dense <- function(M, order) if (is.null(M)) diag(order) else as.matrix(M)
  for (case in cases) {
    fit <- norvale_fit(X, case$Q, case$R, lambda_u = case$l_u, lambda_v = case$l_v,
                       nonneg_v = case$nonneg, tol = 1e-10, roughness_u = case$Om_u,
                       roughness_v = case$Om_v, alpha_u = case$a_u, alpha_v = case$a_v)
    Q <- as_dense(case$Q, n)
    R <- as_dense(case$R, p)
    M_u <- Q + case$a_u * as_dense(case$Om_u, n) * !is.null(case$Om_u)
    M_v <- R + case$a_v * as.matrix(case$Om_v)
    u <- fit$u[, 1]
    v <- fit$v[, 1]
    d <- drop(crossprod(u, Q %*% X %*% R %*% v))
    expect_equal(fit$d, d, tolerance = 1e-10, info = case$name)
    expect_equal(sum(v * (M_v %*% v)), 1, tolerance = 1e-10, info = case$name)
    expect_equal(sum(u * (M_u %*% u)), 1, tolerance = 1e-10, info = case$name)
    expect_lt(constraint_violation(v, drop(R %*% crossprod(X, Q %*% u)), M_v, d, case$l_v,
                                   case$nonneg), 1e-6, label = case$name)
    expect_lt(constraint_violation(u, drop(Q %*% X %*% (R %*% v)), M_u, d, case$l_u, FALSE),
              1e-6, label = case$name)
    expect_true(any(v == 0) || case$l_v == 0, info = case$name)
  }
})

test_that("without penalty the constraint form gives the leading pair of M_u^-1/2 Q X R M_v^-1/2", {
  X <- planted_truth("smooth", 3, n = 25, p = 30)$X
  n <- nrow(X)
  p <- ncol(X)
  Q <- diag(n) + 0.3 * as.matrix(grid_operator(n))
  R <- diag(p)
  M_u <- Q + 2 * as.matrix(grid_operator(n))
  M_v <- R + 15 * as.matrix(grid_operator(p))
  root_inv <- function(M) {
    e <- eigen(M, symmetric = TRUE)
    e$vectors %*% (t(e$vectors) / sqrt(e$values))
  }
  s <- svd(root_inv(M_u) %*% Q %*% X %*% R %*% root_inv(M_v), 1, 1)
  u_ref <- drop(root_inv(M_u) %*% s$u)
  v_ref <- drop(root_inv(M_v) %*% s$v)
  fit <- norvale_fit(X, Q = Q, tol = 1e-10, roughness_u = grid_operator(n),
                     roughness_v = grid_operator(p), alpha_u = 2, alpha_v = 15)
  expect_equal(fit$d, s$d[1], tolerance = 1e-8)
  expect_equal(abs(sum(fit$v * v_ref)) / sqrt(sum(v_ref^2) * sum(fit$v^2)), 1, tolerance = 1e-8)
  expect_equal(abs(sum(fit$u * u_ref)) / sqrt(sum(u_ref^2) * sum(fit$u^2)), 1, tolerance = 1e-8)
})

test_that("BIC and CV choose a positive alpha for a smooth truth and 0 for a scatter", {
  cases <- list(list(kind = "smooth", positive = TRUE), list(kind = "scatter", positive = FALSE))
  Om <- grid_operator(60)
  # Wide enough that neither choice sits at its top (which is warned about).
  grid <- c(0, 1, 10, 100, 1000, 10000)
  for (case in cases) {
    X <- planted_truth(case$kind)$X
    path <- norvale_path(X, lambda_u = 0, roughness_v = Om, alpha_v = grid, progress = FALSE)
    cv <- norvale_cv(X, lambda_u = 0, roughness_v = Om, alpha_v = grid, folds = 4, seed = 1,
                     n_lambda = 10, progress = FALSE)
    for (chosen in list(path$alpha_v, cv$alpha_v, path$fit$alpha_v, cv$fit$alpha_v)) {
      if (case$positive) expect_gt(chosen, 0, label = case$kind) else expect_identical(chosen, 0)
    }
    expect_identical(path$alphas[[1]]$alpha_v, grid)
    expect_identical(path$fit$alpha_v, path$alpha_v)
  }
})

test_that("a weight chosen at the top of its grid is warned about", {
  # A smooth truth wants more than the grid's one positive weight; a
  # scatter keeps alpha = 0, the bottom, which says nothing of the kind.
  Om <- grid_operator(60)
  smooth <- planted_truth("smooth")$X
  expect_warning(path <- norvale_path(smooth, lambda_u = 0, roughness_v = Om, alpha_v = c(0, 10),
                                      progress = FALSE),
                 "pair 1: BIC chose alpha_v = 10, the largest weight of its grid")
  expect_identical(path$alpha_v, 10)
  scatter <- planted_truth("scatter")$X
  expect_no_warning(norvale_path(scatter, lambda_u = 0, roughness_v = Om, alpha_v = c(0, 10),
                                 progress = FALSE))
})

test_that("the effective degrees of freedom are the support at alpha = 0 and fall on a smooth support only", {
  Om <- list(op = list(matrix = grid_operator(30)))
  contiguous <- c(numeric(5), rep(1, 10), numeric(15))
  isolated <- replace(numeric(30), seq(2, 29, by = 3), 1)
  expect_identical(Norvale:::smoothed_df(contiguous, list(matrix = NULL), Om, 0), 10L)
  expect_equal(Norvale:::smoothed_df(isolated, list(matrix = NULL), Om, 50), 10)
  expect_lt(Norvale:::smoothed_df(contiguous, list(matrix = NULL), Om, 50), 5)
  # Scaling B and Omega alike leaves S, and so the count, unchanged.
  expect_equal(Norvale:::smoothed_df(contiguous, list(matrix = 4 * diag(30)),
                           list(op = list(matrix = 4 * grid_operator(30))), 5),
               Norvale:::smoothed_df(contiguous, list(matrix = NULL), Om, 5))
  # Against the eigenvalues 1 / (1 + alpha mu) of S, mu those of Omega_SS
  # relative to B_SS, for a B that is not the identity, given sparse or dense.
  set.seed(4)
  A <- matrix(rnorm(900), 30)
  B <- crossprod(A) / 30 + diag(30)
  on <- which(contiguous != 0)
  mu <- Re(eigen(solve(B[on, on], as.matrix(Om$op$matrix)[on, on]), only.values = TRUE)$values)
  s <- 1 / (1 + 5 * mu)
  for (base in list(B, Matrix::Matrix(B, sparse = TRUE))) {
    expect_equal(Norvale:::smoothed_df(contiguous, list(matrix = base), Om, 5), sum(s)^2 / sum(s^2),
                 tolerance = 1e-10)
  }
})

test_that("bad roughness operators and weights are named in an error before any fit", {
  X <- planted_truth("smooth", n = 20, p = 15)$X
  G <- grid_operator(15)
  lopsided <- as.matrix(G)
  lopsided[1, 2] <- 5
  cases <- list(
    list(args = list(roughness_v = lopsided, alpha_v = 1), error = "'roughness_v' is not symmetric"),
    list(args = list(roughness_v = -G, alpha_v = 1), error = "'roughness_v' has a negative"),
    list(args = list(roughness_v = grid_operator(14), alpha_v = 1),
         error = "'roughness_v' must be 15 x 15"),
    list(args = list(roughness_u = G, alpha_u = 1), error = "'roughness_u' must be 20 x 20"),
    list(args = list(roughness_v = G, alpha_v = -1), error = "'alpha_v' must be one finite, non-negative"),
    list(args = list(roughness_v = G, alpha_v = NaN), error = "'alpha_v' must be one finite"),
    list(args = list(roughness_v = G, alpha_v = c(1, 2)), error = "'alpha_v' must be one finite"),
    list(args = list(alpha_v = 2), error = "'alpha_v' needs a roughness operator"),
    list(args = list(X = replace(X, 3, NA), missing = "impute", roughness_v = G, alpha_v = 1,
                     relax = TRUE),
         error = "'relax' with a roughness operator needs data without missing or held-out entries"),
    list(args = list(R = smoothing_operator(G, 2), roughness_v = G, alpha_v = 1),
         error = "'roughness_v' needs R as a matrix, not an implicit smoother"))
  for (case in cases) {
    args <- utils::modifyList(list(X = X, lambda_v = 0.5), case$args)
    expect_error(do.call(norvale_fit, args), case$error, fixed = TRUE)
  }
  expect_error(norvale_path(X, lambda_u = 0, roughness_v = G, alpha_v = c(0, 1), relax = TRUE,
                            progress = FALSE),
               "'relax' cannot be combined with a grid of roughness weights", fixed = TRUE)
  expect_error(norvale_path(X, roughness_v = G, alpha_v = c(0, Inf), progress = FALSE),
               "'alpha_v' must be a vector of finite, non-negative numbers", fixed = TRUE)
  expect_error(norvale_cv(X, alpha_v = c(0, 1), progress = FALSE),
               "'alpha_v' needs a roughness operator", fixed = TRUE)
})

test_that("the estimated degrees of freedom of a large support are close to the exact ones", {
  # Past a support of exact_df_limit the dense S would not fit; the
  # estimate from probe solves must agree with the exact count and leave
  # the caller's random stream as it was.
  Om <- grid_operator(30, 30)
  for (alpha in c(0.5, 5, 50)) {
    M <- Matrix::Diagonal(900) + alpha * Om
    S <- solve(as.matrix(M))
    exact <- sum(diag(S))^2 / sum(S * S)
    set.seed(3)
    before <- runif(1)
    set.seed(3)
    estimate <- Norvale:::estimated_df(M, Matrix::Diagonal(900))
    expect_identical(runif(1), before)
    expect_equal(estimate, exact, tolerance = 0.05, label = sprintf("alpha = %g", alpha))
  }
})

test_that("projection deflation under a roughness removes each pair's directions", {
  # The constraint form's factors have unit length under R + alpha Omega,
  # not under R: the projection must still take off the whole direction of
  # u, so the next unpenalised u is Q-orthogonal to the last.
  X <- planted_truth("smooth", n = 20, p = 60)$X
  G <- grid_operator(60)
  fit <- norvale_fit(X, rank = 2, lambda_v = 1, roughness_v = G, alpha_v = 10)
  expect_lt(sum(fit$v[, 1]^2), 1 - 1e-3)
  expect_lt(abs(sum(fit$u[, 1] * fit$u[, 2])), 1e-8)
})

test_that("print and summary show the weights used", {
  X <- planted_truth("smooth", n = 20, p = 60)$X
  fit <- norvale_fit(X, lambda_v = 1, roughness_v = grid_operator(60), alpha_v = 10)
  expect_output(print(fit), "roughness in the constraint: v'\\(R \\+ alpha_v Omega_v\\)v <= 1")
  expect_output(print(fit), "alpha_v = 10")
  expect_output(print(summary(fit)), "alpha_v = 10")
  expect_true(all(c("alpha_u", "alpha_v") %in% names(summary(fit)$pairs)))
})

test_that("a relaxed refit under a roughness is the leading pair of its support in the constraint's norm", {
  # On v's support b, without the penalty and with Q = I: v maximises
  # |X_b v| under v'(I + alpha Omega)_bb v = 1, a generalized eigenvector,
  # solved here by dense algebra that shares nothing with the refit.
  set.seed(5)
  n <- 60
  p <- 40
  truth <- c(numeric(10), sin(seq(0, pi, length.out = 15)), numeric(15))
  X <- 3 * tcrossprod(rnorm(n), truth) + matrix(rnorm(n * p), n)
  Omega <- as.matrix(grid_operator(p))
  for (alpha in c(1, 5)) {
    fit <- norvale_fit(X, lambda_v = 2, roughness_v = Omega, alpha_v = alpha, relax = TRUE,
                       tol = 1e-12)
    b <- which(fit$v != 0)
    M <- diag(length(b)) + alpha * Omega[b, b]
    e <- eigen(M, symmetric = TRUE)
    half <- e$vectors %*% (t(e$vectors) / sqrt(e$values))
    top <- eigen(half %*% crossprod(X[, b]) %*% half, symmetric = TRUE)
    v <- drop(half %*% top$vectors[, 1])
    v <- v * sign(sum(v * fit$v[b]))
    expect_equal(fit$v[b], v, tolerance = 1e-10)
    expect_equal(fit$d, sqrt(top$values[1]), tolerance = 1e-10)
    expect_lt(max(fit$residual_u, fit$residual_v), 1e-8)
    # The penalised fit's support is kept, and the shrinkage is gone.
    penalised <- norvale_fit(X, lambda_v = 2, roughness_v = Omega, alpha_v = alpha, tol = 1e-12)
    expect_equal(which(penalised$v != 0), b)
    expect_gt(fit$d, penalised$d)
  }
})
