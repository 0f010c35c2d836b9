# The R layer's solver, judged by the problem's optimality conditions (in
# plain dense algebra here), by the compiled entry where both converge, and
# by what a user sees: sign constraints, any magnitude of X, operators that
# cannot be norms, warnings and interrupts.
set.seed(12)
n <- 14L
p <- 10L
signal_u <- c(rep(1, 6), rep(0, n - 6))
signal_v <- c(rep(1, 4), rep(0, p - 4))
X <- 3 * outer(signal_u, signal_v) + matrix(rnorm(n * p), n, p)

dense <- function(M, order) if (is.null(M)) diag(order) else as.matrix(M)

# The largest violation of one factor's conditions, relative to
# max(lambda, max |M y|): with s = d - lambda |f|_1 and g = M (y - s f), g is
# lambda sign(f) on the support (lambda under f >= 0) and within lambda
# (below lambda) off it.
violation <- function(M, y, f, d, lambda, nonneg) {
  g <- drop(M %*% (y - (d - lambda * sum(abs(f))) * f))
  on <- f != 0
  target <- if (nonneg) rep(lambda, sum(on)) else lambda * sign(f[on])
  off <- if (nonneg) g[!on] else abs(g[!on])
  max(abs(g[on] - target), off - lambda, 0) / max(lambda, abs(M %*% y))
}

optimality <- function(fit, X, Q, R, lambda_u, lambda_v, nonneg_u = FALSE, nonneg_v = FALSE) {
  Qd <- dense(Q, nrow(X))
  Rd <- dense(R, ncol(X))
  u <- fit$u[, 1]
  v <- fit$v[, 1]
  d <- drop(t(u) %*% Qd %*% X %*% Rd %*% v)
  expect_equal(fit$d, d, tolerance = 1e-10)
  expect_equal(drop(t(u) %*% Qd %*% u), 1, tolerance = 1e-10)
  expect_equal(drop(t(v) %*% Rd %*% v), 1, tolerance = 1e-10)
  c(u = violation(Qd, drop(X %*% Rd %*% v), u, d, lambda_u, nonneg_u),
    v = violation(Rd, drop(crossprod(X, Qd %*% u)), v, d, lambda_v, nonneg_v))
}

path_laplacian <- function(k) {
  L <- matrix(0, k, k)
  L[cbind(1:(k - 1), 2:k)] <- L[cbind(2:k, 1:(k - 1))] <- -1
  diag(L) <- -rowSums(L)
  L
}

test_that("the optimality conditions hold at every fit, whatever the operator's eigenvalues", {
  cases <- list(
    list(name = "identity", Q = NULL, R = NULL, lu = 0.5, lv = 1),
    list(name = "diagonal", Q = Matrix::Diagonal(x = seq(0.5, 2, length.out = n)),
         R = diag(seq(0.3, 3, length.out = p)), lu = 0.3, lv = 0.8),
    list(name = "dense below 1.1", Q = smooth_operator(n), R = smooth_operator(p), lu = 0.05, lv = 0.1),
    list(name = "dense above 1.1", Q = 4 * smooth_operator(n), R = 3 * smooth_operator(p),
         lu = 0.5, lv = 1),
    list(name = "compressed below 1.1", Q = NULL, R = Matrix::Matrix(smooth_operator(p), sparse = TRUE),
         lu = 0.2, lv = 0.1),
    list(name = "compressed above 1.1", Q = Matrix::Matrix(0.1 * diag(n) + path_laplacian(n), sparse = TRUE),
         R = Matrix::Matrix(25 * smooth_operator(p), sparse = TRUE), lu = 0.5, lv = 3),
    list(name = "singular grid", Q = NULL, R = grid_operator(p), lu = 0, lv = 0.2),
    # M 1 = 0: a factor's constant is decided by its L1 penalty alone.
    list(name = "graph Laplacians", Q = Matrix::Matrix(path_laplacian(n), sparse = TRUE),
         R = distance_operator(dist(cbind(seq_len(p), (seq_len(p) %% 3))), cutoff = 3),
         lu = 0.3, lv = 0.5),
    list(name = "non-negative v", Q = smooth_operator(n), R = 3 * smooth_operator(p), lu = 0.05,
         lv = 0.5, nonneg_v = TRUE),
    list(name = "non-negative both", Q = NULL, R = grid_operator(p), lu = 0.5, lv = 0.2,
         nonneg_u = TRUE, nonneg_v = TRUE))
  for (cs in cases) {
    nu <- isTRUE(cs$nonneg_u)
    nv <- isTRUE(cs$nonneg_v)
    fit <- norvale_fit(X, cs$Q, cs$R, lambda_u = cs$lu, lambda_v = cs$lv, nonneg_u = nu,
                       nonneg_v = nv, tol = 1e-11, max_iter = 20000)
    expect_true(fit$converged, label = cs$name)
    res <- optimality(fit, X, cs$Q, cs$R, cs$lu, cs$lv, nu, nv)
    expect_lt(max(res), 1e-6, label = cs$name)
    expect_equal(c(fit$residual_u, fit$residual_v), unname(res), tolerance = 1e-6,
                 label = paste(cs$name, "(reported)"))
    if (cs$lv > 0) expect_gt(sum(fit$v == 0), 0, label = paste(cs$name, "(support)"))
    if (nu) expect_true(all(fit$u >= 0))
    if (nv) expect_true(all(fit$v >= 0))
  }
})

test_that("under a graph Laplacian the penalty settles the factor's constant, and the fit converges", {
  # M 1 = 0 leaves the constant of v to its L1 penalty; a wrong move along
  # it (or none) shows as a fit that stops at max_iter. On the larger graph
  # the support is nearly full, so the inner solves take coarse
  # corrections, which move that constant and the smooth modes together.
  # The clustered points make a graph of three pieces, each with a
  # constant of its own. Points far from the rest have no edge: their
  # elements carry no norm, so the penalty zeroes them, and the coarse
  # space leaves them out.
  cases <- list(list(points = 100, cutoff = 0.25, lv = 0.05),
                list(points = 600, cutoff = 0.1, lv = 0.01),
                list(points = 600, cutoff = 0.1, lv = 0.2),
                list(points = 600, cutoff = 0.1, lv = 0.01, clusters = 3),
                list(points = 600, cutoff = 0.1, lv = 0.01, isolated = 3))
  for (cs in cases) {
    set.seed(7)
    points <- matrix(runif(2 * cs$points), ncol = 2)
    if (!is.null(cs$clusters)) points <- points / 4 + 2 * (seq_len(cs$points) %% cs$clusters)
    alone <- seq_len(if (is.null(cs$isolated)) 0 else cs$isolated)
    points[alone, ] <- cbind(5 * alone + 5, 10)
    R <- distance_operator(dist(points), cutoff = cs$cutoff)
    Y <- outer(rnorm(20), as.numeric(points[, 1] > 0.5)) + matrix(rnorm(20 * cs$points), 20)
    fit <- norvale_fit(Y, R = R, lambda_v = cs$lv, tol = 1e-9, max_iter = 2000)
    label <- paste(cs$points, "points, lambda_v", cs$lv)
    expect_true(fit$converged, label = label)
    expect_lt(max(optimality(fit, Y, NULL, R, 0, cs$lv)), 1e-6, label = label)
    expect_equal(fit$v[alone, 1], numeric(length(alone)), label = label)
  }
})

test_that("the solver and the compiled entry agree on d and support where both converge", {
  for (ops in list(list(Q = NULL, R = NULL), list(Q = smooth_operator(n), R = NULL),
                   list(Q = NULL, R = Matrix::Matrix(smooth_operator(p), sparse = TRUE)))) {
    fit <- norvale_fit(X, ops$Q, ops$R, lambda_u = 0.1, lambda_v = 0.3, tol = 1e-12,
                       max_iter = 5000)
    Q <- if (is.null(ops$Q)) Matrix::Diagonal(n) else ops$Q
    R <- if (is.null(ops$R)) Matrix::Diagonal(p) else ops$R
    # The fit's own start: the generalized leading pair under Q and R.
    start <- Norvale:::leading_pair(X, Norvale:::prepare_operator(ops$Q, n, "Q"),
                                    Norvale:::prepare_operator(ops$R, p, "R"), 1e-12, 5000,
                                    rough = TRUE)
    compiled <- gpmf_native(X, if (is.matrix(Q)) Q else methods::as(Q, "CsparseMatrix"),
                            if (is.matrix(R)) R else methods::as(R, "CsparseMatrix"),
                            lambda_u = 0.1, lambda_v = 0.3, threshold = 1e-12, max_it = 5000L,
                            u_init = start$u, v_init = start$v)
    expect_equal(fit$d, compiled[[3]], tolerance = 1e-6)
    expect_identical(fit$v[, 1] != 0, drop(compiled[[2]]) != 0)
    expect_identical(fit$u[, 1] != 0, drop(compiled[[1]]) != 0)
    expect_equal(abs(fit$v[, 1]), abs(drop(compiled[[2]])), tolerance = 1e-5)
  }
})

# The solver entry with the acceleration on or off, from the same start
# (the leading singular vectors of X).
solve_pair <- function(X, Q, R, lambda_u, lambda_v, accelerate, tol = 1e-10, nonneg_v = FALSE,
                       r_token = NULL) {
  Qop <- Norvale:::prepare_operator(Q, nrow(X), "Q")
  Rop <- Norvale:::prepare_operator(R, ncol(X), "R")
  start <- svd(X, nu = 1, nv = 1)
  native("norvale_solve_R", X, Qop$values, Qop$start, Qop$rows, Qop$flag, Rop$values,
         Rop$start, Rop$rows, Rop$flag, lambda_u, lambda_v, 0L, as.integer(nonneg_v), tol,
         100000L, drop(start$u), drop(start$v), accelerate, 1L, numeric(0), 0, NULL, r_token,
         NULL, NULL, NULL)
}

orient <- function(res) {
  if (res$v[which.max(abs(res$v))] < 0) {
    res$u <- -res$u
    res$v <- -res$v
  }
  res
}

test_that("the solver takes an operator's facts from its token only for the arrays it came from", {
  # The token is how a fit computes the operator's facts once; a token that
  # does not match the arrays, or holds what no facts hold, is ignored.
  R <- Matrix::Matrix(smooth_operator(p), sparse = TRUE)
  own <- Norvale:::prepare_operator(R, p, "R")$facts$token
  other <- Norvale:::prepare_operator(R + Matrix::Diagonal(p) / 10, p, "R")$facts$token
  malformed <- own
  malformed[4] <- 2
  slow <- own
  slow[10] <- 16 * slow[10]  # the step constant: inner steps 16 times shorter
  fields <- c("u", "v", "d", "iterations", "inner_passes")
  reference <- solve_pair(X, NULL, R, 0.1, 0.3, TRUE)[fields]
  for (token in list(own, other, malformed, own[-1])) {
    expect_identical(solve_pair(X, NULL, R, 0.1, 0.3, TRUE, r_token = token)[fields], reference)
  }
  # A token that matches is used: its shorter steps change the passes, not
  # the fixed point.
  used <- solve_pair(X, NULL, R, 0.1, 0.3, TRUE, r_token = slow)
  expect_false(used$inner_passes == reference$inner_passes)
  expect_equal(used$d, reference$d, tolerance = 1e-8)
})

test_that("accelerated and plain alternation reach the same fixed point on every operator kind", {
  # A slow case: a planted disc on a 12 x 12 grid in noise, where the plain
  # map needs hundreds of steps and the acceleration has work to do.
  set.seed(13)
  s <- 12
  grid <- expand.grid(x = seq_len(s), y = seq_len(s))
  disc <- as.numeric((grid$x - 6.5)^2 + (grid$y - 6.5)^2 <= 12)
  Y <- 0.5 * outer(sin(seq_len(30) / 3), disc) + matrix(rnorm(30 * s * s), 30)
  G <- grid_operator(s, s)
  cases <- list(
    list(name = "compressed grid", Q = NULL, R = G, lu = 0, lv = 0.1),
    list(name = "dense grid, dense Q", Q = smooth_operator(30), R = as.matrix(G), lu = 0.05,
         lv = 0.3),
    list(name = "diagonal R", Q = NULL, R = Matrix::Diagonal(x = seq(0.5, 2, length.out = s * s)),
         lu = 0.2, lv = 1),
    list(name = "non-negative v", Q = NULL, R = G, lu = 0, lv = 0.2, nonneg_v = TRUE))
  for (cs in cases) {
    nv <- isTRUE(cs$nonneg_v)
    # (u, v) and (-u, -v) are one solution; the entry leaves the sign as
    # its loop ends it.
    plain <- orient(solve_pair(Y, cs$Q, cs$R, cs$lu, cs$lv, FALSE, nonneg_v = nv))
    fast <- orient(solve_pair(Y, cs$Q, cs$R, cs$lu, cs$lv, TRUE, nonneg_v = nv))
    for (res in list(plain, fast)) {
      expect_lte(res$change, 1e-10, label = cs$name)
      fit <- list(u = matrix(res$u), v = matrix(res$v), d = res$d)
      expect_lt(max(optimality(fit, Y, cs$Q, cs$R, cs$lu, cs$lv, FALSE, nv)), 1e-6,
                label = cs$name)
    }
    expect_gt(sum(fast$v == 0), 0, label = paste(cs$name, "(support)"))
    expect_identical(fast$v != 0, plain$v != 0, label = cs$name)
    expect_identical(fast$u != 0, plain$u != 0, label = cs$name)
    expect_equal(fast$d, plain$d, tolerance = 1e-8, label = cs$name)
    expect_equal(fast$v, plain$v, tolerance = 1e-6, label = cs$name)
    # An acceleration that never took a step would pass the checks above.
    if (cs$name == "compressed grid") expect_lt(fast$iterations, plain$iterations / 2)
  }
})

test_that("non-negativity picks one sign group of a planted +/- factor", {
  set.seed(3)
  v <- c(rep(1, 10), rep(-1, 10), rep(0, 20))
  Y <- outer(rnorm(60), v) + matrix(rnorm(60 * 40, sd = 0.3), 60)
  fit <- norvale_fit(Y, lambda_v = 2, nonneg_v = TRUE, tol = 1e-10)
  expect_true(fit$converged)
  support <- which(fit$v[, 1] != 0)
  expect_true(all(fit$v >= 0))
  expect_true(setequal(support, 1:10) || setequal(support, 11:20))
  expect_lt(max(optimality(fit, Y, NULL, NULL, 0, 2, FALSE, TRUE)), 1e-6)
})

test_that("any magnitude of X gives the same factors, with d, cpve and penalties on X's scale", {
  # From below the normal range (where a scale's inverse would overflow)
  # to near the largest double; squares of the outer ones overflow.
  R <- 3 * smooth_operator(p)
  base <- list(
    penalised = norvale_fit(X, R = R, lambda_u = 0.2, lambda_v = 0.5, rank = 2),
    unpenalised = norvale_fit(X, R = R, rank = 2),
    path = norvale_path(X, R = R, lambda_u = 0, n_lambda = 6),
    size = norvale_path(X, R = R, lambda_u = 0, nonzero_v = 3),
    gap = norvale_fit(replace(X, 5, NA), lambda_v = 0.5, missing = "impute"),
    # The sizes may stop short of the support: CV may warn at their end.
    cv = suppressWarnings(norvale_cv(X, lambda_u = 0, nonzero_v = c(2, 3, 5), folds = 3,
                                     seed = 1)))
  for (factor in c(1e-310, 1e-200, 1e200, 1e307)) {
    Y <- X * factor
    fits <- list(
      penalised = norvale_fit(Y, R = R, lambda_u = 0.2 * factor, lambda_v = 0.5 * factor,
                              rank = 2),
      unpenalised = norvale_fit(Y, R = R, rank = 2),
      path = norvale_path(Y, R = R, lambda_u = 0, n_lambda = 6),
      size = norvale_path(Y, R = R, lambda_u = 0, nonzero_v = 3),
      gap = norvale_fit(replace(Y, 5, NA), lambda_v = 0.5 * factor, missing = "impute"),
      cv = suppressWarnings(norvale_cv(Y, lambda_u = 0, nonzero_v = c(2, 3, 5), folds = 3,
                                       seed = 1)))
    for (kind in c("penalised", "unpenalised", "gap")) {
      info <- paste(kind, factor)
      expect_equal(fits[[kind]]$u, base[[kind]]$u, tolerance = 1e-8, info = info)
      expect_equal(fits[[kind]]$v, base[[kind]]$v, tolerance = 1e-8, info = info)
      expect_equal(fits[[kind]]$d / factor, base[[kind]]$d, tolerance = 1e-8, info = info)
      expect_equal(fits[[kind]]$cpve, base[[kind]]$cpve, tolerance = 1e-8, info = info)
    }
    for (kind in c("path", "size")) {
      info <- paste(kind, factor)
      expect_equal(fits[[kind]]$lambda_v / factor, base[[kind]]$lambda_v, tolerance = 1e-6,
                   info = info)
      expect_equal(fits[[kind]]$fit$v, base[[kind]]$fit$v, tolerance = 1e-6, info = info)
    }
    # BIC moves by log(factor^2) with the residual's squared norm.
    grid <- fits$path$path[[1]]$v
    expect_equal(grid$lambda / factor, base$path$path[[1]]$v$lambda, tolerance = 1e-6)
    expect_equal(grid$bic - 2 * log(factor), base$path$path[[1]]$v$bic, tolerance = 1e-8)
    # Held-out errors of factor^2 times the plain ones, whose squares may
    # leave the range of doubles: the choice is the same.
    expect_identical(fits$cv$nonzero_1se, base$cv$nonzero_1se)
    expect_equal(fits$cv$lambda_1se / factor, base$cv$lambda_1se, tolerance = 1e-6)
  }
  # Beyond that, d itself is too large for a double.
  Y <- X / max(abs(X)) * 1.5e308
  expect_error(norvale_fit(Y), "d = u'QXRv exceeds the largest double")
  expect_error(norvale_fit(Y, lambda_v = 1e307), "d = u'QXRv exceeds the largest double")
})

test_that("any scale of the operators gives the same fit: the stopping rule is relative", {
  # Q -> a Q and R -> b R scale u by a^-1/2, v by b^-1/2 and d by (a b)^1/2;
  # lambda_v sqrt(a) b keeps the fixed point. Measured in absolute terms,
  # a step's move of a factor that short (or long) stopped the loop at once
  # (or never).
  Q <- smooth_operator(n)
  R <- 3 * smooth_operator(p)
  base <- norvale_fit(X, Q = Q, R = R, lambda_v = 0.5, tol = 1e-10)
  for (scales in list(c(1, 1e-100), c(1, 1e100), c(1e-100, 1), c(1e100, 1e100))) {
    a <- scales[1]
    b <- scales[2]
    fit <- norvale_fit(X, Q = a * Q, R = b * R, lambda_v = 0.5 * sqrt(a) * b, tol = 1e-10)
    info <- paste(scales, collapse = ", ")
    expect_true(fit$converged, info = info)
    expect_equal(fit$u * sqrt(a), base$u, tolerance = 1e-6, info = info)
    expect_equal(fit$v * sqrt(b), base$v, tolerance = 1e-6, info = info)
    expect_equal(fit$d / sqrt(a * b), base$d, tolerance = 1e-8, info = info)
  }
  # Scales whose product overflows in trace(X'QXR) leave the factors and d
  # as they are, and only the shares unknown.
  expect_warning(huge <- norvale_fit(X, Q = 1e160 * Q, R = 1e160 * R),
                 "trace\\(X'QXR\\) overflows a double for these operators")
  expect_equal(huge$d / 1e160, norvale_fit(X, Q = Q, R = R)$d, tolerance = 1e-8)
  expect_true(all(is.na(huge$cpve)))
  # A penalised fit there overflows in the products themselves, and says so.
  expect_error(norvale_fit(X, Q = 1e160 * Q, R = 1e160 * R, lambda_v = 0.5 * 1e240),
               "the products of the fit overflow a double at these operators' scales")
  # A subnormal operator makes unit-length factors longer than a double
  # (their moves were NaN, and R stopped on 'missing value where TRUE/FALSE
  # needed').
  for (R_tiny in list(diag(p) * 1e-315, Matrix::Diagonal(p, 1e-310))) {
    expect_error(norvale_fit(X, R = R_tiny, lambda_u = 0.1),
                 "the fit's factors leave the range of doubles at these operators' scales")
  }
})

test_that("the data's trace is trace(X'QXR) on every operator kind, across column blocks", {
  # 150 columns: the trace takes them in blocks of 64, the last one short.
  set.seed(5)
  Xt <- matrix(rnorm(7 * 150), 7)
  A <- matrix(rnorm(150 * 150), 150)
  operators <- list(
    identity = list(Q = NULL, R = NULL),
    dense = list(Q = crossprod(matrix(rnorm(49), 7)) + diag(7), R = crossprod(A) / 150),
    sparse = list(Q = Matrix::Matrix(path_laplacian(7) + diag(7), sparse = TRUE),
                  R = Matrix::Matrix(path_laplacian(150) + 0.5 * diag(150), sparse = TRUE)))
  for (kind in names(operators)) {
    Q <- operators[[kind]]$Q
    R <- operators[[kind]]$R
    Qop <- Norvale:::prepare_operator(Q, 7, "Q")
    Rop <- Norvale:::prepare_operator(R, 150, "R")
    expected <- sum(diag(t(Xt) %*% dense(Q, 7) %*% Xt %*% dense(R, 150)))
    total <- Norvale:::data_total(Xt, Qop, Rop)
    expect_equal(total$total_scaled * total$scale^2, expected, tolerance = 1e-12, info = kind)
    # On the scale of X / scale, data whose squares overflow stay in range.
    total <- Norvale:::data_total(Xt * 2^600, Qop, Rop)
    expect_equal(total$total_scaled * (total$scale / 2^600)^2, expected,
                 tolerance = 1e-12, info = kind)
  }
  Qop <- Norvale:::prepare_operator(NULL, 7, "Q")
  Rop <- Norvale:::prepare_operator(NULL, 150, "R")
  trace_of <- function(X, R = Rop) {
    native("norvale_trace_R", X, Qop$values, Qop$start, Qop$rows, Qop$flag, R$values,
           R$start, R$rows, R$flag)
  }
  expect_error(trace_of(replace(Xt, 3, NaN)), "'X' must not contain NA, NaN or Inf")
  expect_error(trace_of(Xt[, 1:149]), "'R'|'jcR'")
})

test_that("an operator that cannot be a norm is named before any fit", {
  asymmetric <- smooth_operator(p)
  asymmetric[1, 2] <- 0.3
  negative <- diag(n)
  negative[3, 3] <- -1
  indefinite <- matrix(c(1, 2, 2, 1), 2) %x% diag(p / 2)
  expect_error(norvale_fit(X, R = asymmetric), "'R' is not symmetric")
  expect_error(norvale_fit(X, R = Matrix::Matrix(asymmetric, sparse = TRUE)), "'R' is not symmetric")
  expect_error(norvale_fit(X, Q = negative), "'Q' has a negative diagonal element.*-1")
  expect_error(norvale_path(X, R = indefinite), "'R' has a negative eigenvalue.*-1")
  expect_error(norvale_fit(X, R = Matrix::Matrix(indefinite, sparse = TRUE)),
               "'R' has a negative eigenvalue")
  # Off-diagonal entries beside a huge diagonal one vanish from sums of the
  # diagonal and of all magnitudes: such an operator once passed as
  # diagonal, and its fits took closed-form steps that ignore those entries
  # (with this indefinite one, a fit with cpve = -108).
  hidden <- diag(c(1e20, rep(1, n - 1)))
  hidden[2, 3] <- hidden[3, 2] <- 5
  for (Q in list(hidden, Matrix::Matrix(hidden, sparse = TRUE))) {
    facts <- Norvale:::prepare_operator(Q, n, "Q")$facts
    expect_false(facts$diagonal, label = class(Q)[1])
  }
  expect_true(Norvale:::prepare_operator(diag(c(1e20, rep(1, n - 1))), n, "Q")$facts$diagonal)
  # Reached directly, the entries refuse a non-finite operator (the solver
  # had blamed overflowing products, the facts had found no fault).
  bad <- smooth_operator(n)
  bad[2, 2] <- NaN
  Rop <- Norvale:::prepare_operator(NULL, p, "R")
  start <- svd(X, nu = 1, nv = 1)
  expect_error(native("norvale_solve_R", X, bad, NULL, NULL, 0L, Rop$values, Rop$start, Rop$rows,
                      Rop$flag, 0, 0.1, 0L, 0L, 1e-6, 100L, drop(start$u), drop(start$v), TRUE, 1L,
                      numeric(0), 0, NULL, NULL, NULL, NULL, NULL),
               "'Q' must not contain NA, NaN or Inf \\(element 16\\)")
  expect_error(native("norvale_operator_R", bad, NULL, NULL, 0L, n),
               "'values' must not contain NA, NaN or Inf")
})

test_that("a pair stopped at max_iter warns with its residuals; the caller's X is untouched", {
  copy <- X + 0
  expect_warning(fit <- norvale_fit(X, R = grid_operator(p), lambda_v = 0.2, max_iter = 2,
                                    u0 = rep(1, n), v0 = cos(1:p)),
                 "stopped after max_iter = 2 .*optimality residuals are [0-9.e-]+ \\(u\\) and [0-9.e-]+ \\(v\\).*increase 'max_iter'")
  expect_false(fit$converged)
  expect_identical(X, copy)
  expect_gt(fit$inner_passes, 0)
})

test_that("Ctrl-C stops a fit with R's interrupt condition and R stays usable", {
  skip_on_os("windows")
  skip_if(Sys.which("kill") == "" || Sys.which("sleep") == "", "no kill or sleep")
  set.seed(5)
  # Large enough that the fit, at the smallest tolerance accepted, runs
  # long after the signal arrives.
  Y <- matrix(rnorm(400 * 4000), 400)
  started <- Sys.time()
  system(sprintf("(sleep 0.5; kill -INT %d)", Sys.getpid()), wait = FALSE)
  outcome <- tryCatch(norvale_fit(Y, R = grid_operator(50, 80), lambda_v = 0.5,
                                  tol = 10 * .Machine$double.eps, max_iter = 50000),
                      interrupt = function(e) "interrupted")
  elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  expect_identical(outcome, "interrupted")
  expect_lt(elapsed, 5)
  expect_s3_class(norvale_fit(X), "norvale_fit")
})
