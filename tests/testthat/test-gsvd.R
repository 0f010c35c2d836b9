# The unpenalised fit is the generalized SVD: checked against routes that
# share nothing with the Lanczos method (svd() and eigen square roots).

eigen_power <- function(M, power) {
  e <- eigen(as.matrix(M), symmetric = TRUE)
  e$vectors %*% (pmax(e$values, 0)^power * t(e$vectors))
}

# Truth by the dense route: the SVD of Q^1/2 X R^1/2, with u = Q^-1/2 a and
# v = X'Q u / d (the fit's v, which for a positive definite R is R^-1/2 b).
dense_route <- function(X, Q, R, k) {
  Qd <- if (is.null(Q)) diag(nrow(X)) else as.matrix(Q)
  Rd <- if (is.null(R)) diag(ncol(X)) else as.matrix(R)
  s <- svd(eigen_power(Qd, 0.5) %*% X %*% eigen_power(Rd, 0.5), nu = k, nv = k)
  u <- eigen_power(Qd, -0.5) %*% s$u
  v <- crossprod(X, Qd %*% u) %*% diag(1 / s$d[1:k], k)
  list(d = s$d[1:k], u = u, v = v)
}

gaussian_kernel <- function(k, width) {
  x <- seq_len(k) / k
  exp(-outer(x, x, "-")^2 / (2 * width^2)) + 0.05 * diag(k)
}

cases <- list(
  identity = list(n = 25, p = 40, Q = NULL, R = NULL),
  dense_spd = list(n = 30, p = 35, Q = gaussian_kernel(30, 0.1), R = gaussian_kernel(35, 0.2)),
  compressed_grid = list(n = 20, p = 42, Q = 0.5 * Matrix::Diagonal(20) + grid_operator(20),
                         R = grid_operator(7, 6)))

test_that("without penalty the fit gives the leading generalized triplets (rank 1 to 5)", {
  set.seed(11)
  for (name in names(cases)) {
    cs <- cases[[name]]
    X <- matrix(rnorm(cs$n * cs$p), cs$n)
    truth <- dense_route(X, cs$Q, cs$R, 5)
    Qd <- if (is.null(cs$Q)) diag(cs$n) else as.matrix(cs$Q)
    Rd <- if (is.null(cs$R)) diag(cs$p) else as.matrix(cs$R)
    for (k in 1:5) {
      label <- sprintf("%s, rank %d", name, k)
      fit <- norvale_fit(X, cs$Q, cs$R, rank = k, tol = 1e-11)
      expect_true(all(fit$converged), label = label)
      expect_equal(fit$d, truth$d[1:k], tolerance = 1e-8, label = label)
      signs <- sign(colSums(fit$u * (Qd %*% truth$u[, 1:k, drop = FALSE])))
      expect_equal(fit$u, truth$u[, 1:k, drop = FALSE] %*% diag(signs, k), tolerance = 1e-6,
                   label = label)
      expect_equal(fit$v, truth$v[, 1:k, drop = FALSE] %*% diag(signs, k), tolerance = 1e-6,
                   label = label)
      expect_equal(crossprod(fit$u, Qd %*% fit$u), diag(k), tolerance = 1e-10, label = label)
      expect_equal(crossprod(fit$v, Rd %*% fit$v), diag(k), tolerance = 1e-8, label = label)
      largest <- apply(fit$v, 2, function(v) v[which.max(abs(v))])
      expect_true(all(largest > 0), label = label)
    }
  }
})

test_that("a singular operator gives as many triplets as its rank, and an error beyond", {
  set.seed(14)
  X <- matrix(rnorm(15 * 20), 15)
  cases <- list(Q_rank_3 = list(Q = tcrossprod(matrix(rnorm(15 * 3), 15)), R = NULL, rank = 3),
                R_rank_2 = list(Q = NULL, R = tcrossprod(matrix(rnorm(20 * 2), 20)), rank = 2),
                Q_one_zero = list(Q = Matrix::Diagonal(x = c(0, rep(1, 14))), R = NULL, rank = 14))
  for (name in names(cases)) {
    cs <- cases[[name]]
    truth <- dense_route(X, cs$Q, cs$R, cs$rank)
    fit <- norvale_fit(X, cs$Q, cs$R, rank = cs$rank, tol = 1e-11)
    expect_true(all(fit$converged), label = name)
    expect_equal(fit$d, truth$d[1:cs$rank], tolerance = 1e-8, label = name)
    expect_error(norvale_fit(X, cs$Q, cs$R, rank = cs$rank + 1),
                 sprintf("fewer than rank = %d directions", cs$rank + 1), label = name)
  }
})

test_that("pairs past the data's own rank are zero and say so", {
  set.seed(1)
  cases <- list(zero_column = cbind(rnorm(5), rnorm(5), 0),
                rank_two = outer(rnorm(8), rnorm(5)) + outer(rnorm(8), rnorm(5)))
  for (name in names(cases)) {
    X <- cases[[name]]
    expect_warning(fit <- norvale_fit(X, rank = 3),
                   "pair 3 came out all zero \\(d = 0\\): the earlier pairs explain the data",
                   label = name)
    expect_equal(fit$d[1:2], svd(X)$d[1:2], tolerance = 1e-10, label = name)
    expect_identical(fit$d[3], 0, label = name)
    expect_true(all(fit$u[, 3] == 0) && all(fit$v[, 3] == 0), label = name)
    expect_equal(crossprod(fit$v[, 1:2]), diag(2), tolerance = 1e-10, label = name)
    expect_equal(fitted(fit), X, tolerance = 1e-10, ignore_attr = TRUE, label = name)
  }
})

test_that("a part of X that R maps to zero and swamps the rest is not passed off as converged", {
  # X R is E R, but the offset's share of the Lanczos vectors drowns E's.
  set.seed(13)
  E <- matrix(rnorm(600), 30)
  R <- grid_operator(20)
  truth <- norvale_fit(E, R = R, rank = 2)
  expect_true(all(truth$converged))
  expect_warning(swamped <- norvale_fit(E + 1e6, R = R, rank = 2),
                 "the Lanczos run's estimate missed the accuracy of .*remove that part from X")
  expect_false(any(swamped$converged))
  expect_gt(max(abs(swamped$d - truth$d)), 1e-3)
})

test_that("the inaccuracy warning names only what the operators given can cause", {
  # Parts of X that a singular operator maps to zero, and subnormal data,
  # each defeat the Lanczos estimate; the null-space advice belongs only to
  # an operator that has a null space.
  set.seed(13)
  E <- matrix(rnorm(600), 30)
  G <- grid_operator(20)
  cases <- list(
    identity_subnormal = list(X = E * 1e-315, Q = NULL, R = NULL,
                              says = "Q = R = I, so no part of X is lost to them; X's entries are subnormal",
                              not = "maps to zero|Laplacian"),
    identity_matrices = list(X = E * 1e-315, Q = diag(30), R = diag(20),
                             says = "Q = R = I, so no part of X is lost to them; X's entries are subnormal",
                             not = "maps to zero|Laplacian"),
    smoother_subnormal = list(X = E * 1e-315, Q = NULL, R = smoothing_operator(G, 3),
                              says = "Q and R are positive definite .*X's entries are subnormal",
                              not = "maps to zero|Laplacian"),
    laplacian_R_offset = list(X = E + 1e6, Q = NULL, R = G,
                              says = "a large part that R maps to zero \\(for a graph Laplacian, its row means\\)",
                              not = "Q maps|column means|subnormal|positive definite"),
    laplacian_Q_offset = list(X = E + 1e6, Q = grid_operator(30), R = NULL,
                              says = "a large part that Q maps to zero \\(for a graph Laplacian, its column means\\)",
                              not = "R maps|row means|subnormal|positive definite"),
    laplacian_subnormal = list(X = E * 1e-315, Q = NULL, R = G,
                               says = "R maps to zero.*; also, X's entries are subnormal",
                               not = "Q maps|positive definite"))
  for (name in names(cases)) {
    cs <- cases[[name]]
    # Subnormal data keep about 9 digits: a tol below that is missed.
    tol <- if (max(abs(cs$X)) < 1e-300) 1e-10 else 1e-6
    said <- warnings_of(fit <- norvale_fit(cs$X, Q = cs$Q, R = cs$R, rank = 2, tol = tol))
    expect_length(said, 1)
    expect_match(said, "the Lanczos run's estimate missed the accuracy", label = name)
    expect_match(said, cs$says, label = name)
    expect_no_match(said, cs$not, label = name)
    expect_false(all(fit$converged), label = name)
  }
  # At the default tol the same subnormal data are fitted to it, and no
  # alarm is raised.
  tiny <- expect_no_warning(norvale_fit(E * 1e-315, rank = 2))
  expect_true(all(tiny$converged))
  expect_equal(tiny$d / 1e-315, norvale_fit(E, rank = 2)$d, tolerance = 1e-6)
})

test_that("a run stops at the first step that meets tol, with the triplets of the dense route", {
  # Strong leading values converge in a few steps, well before the first
  # restart at the basis' 20: the triplets come from the shorter basis.
  set.seed(13)
  n <- 200
  p <- 500
  planted <- qr.Q(qr(matrix(rnorm(n * 3), n))) %*% diag(c(900, 600, 400)) %*%
    t(qr.Q(qr(matrix(rnorm(p * 3), p))))
  X <- planted + matrix(rnorm(n * p), n)
  for (R in list(NULL, 0.2 * Matrix::Diagonal(p) + grid_operator(20, 25))) {
    truth <- dense_route(X, NULL, R, 3)
    Rd <- if (is.null(R)) diag(p) else as.matrix(R)
    for (k in c(1, 3)) {
      for (tol in c(1e-6, 1e-10)) {
        label <- sprintf("%s, rank %d, tol %g", if (is.null(R)) "identity" else "grid", k, tol)
        fit <- norvale_fit(X, R = R, rank = k, tol = tol)
        expect_lt(fit$iterations[1], 20, label = label)
        expect_true(all(fit$change <= tol), label = label)
        expect_equal(fit$d, truth$d[1:k], tolerance = 1e-8, label = label)
        signs <- sign(colSums(fit$u * truth$u[, 1:k, drop = FALSE]))
        expect_equal(fit$u, truth$u[, 1:k, drop = FALSE] %*% diag(signs, k), tolerance = 1e-6,
                     label = label)
        expect_equal(fit$v, truth$v[, 1:k, drop = FALSE] %*% diag(signs, k), tolerance = 1e-6,
                     label = label)
        expect_equal(crossprod(fit$v, Rd %*% fit$v), diag(k), tolerance = 1e-8, label = label)
      }
    }
  }
})

test_that("clustered leading values converge given the steps, and warn with the reason otherwise", {
  set.seed(12)
  n <- 60
  p <- 80
  s <- 1 - 0.0004 * (0:(n - 1))  # sigma_2 / sigma_1 = 0.9996
  X <- qr.Q(qr(matrix(rnorm(n * n), n))) %*% diag(s) %*% t(qr.Q(qr(matrix(rnorm(p * n), p))))
  # One warning, the one that says why: the triplets' inaccuracy is the
  # early stop's, not a part of X that Q = R = I could hide.
  said <- warnings_of(short <- norvale_fit(X, tol = 1e-12, max_iter = 25))
  expect_length(said, 1)
  expect_match(said, "stopped at max_iter = 25 Lanczos steps.*too close together")
  expect_false(short$converged)
  expect_gt(short$change, 1e-12)
  fit <- expect_no_warning(norvale_fit(X, rank = 2, tol = 1e-12, max_iter = 20000))
  expect_true(all(fit$converged))
  expect_equal(fit$d, s[1:2], tolerance = 1e-10)
})

test_that("projection deflation makes the later factors orthogonal in Q and R", {
  set.seed(13)
  n <- 30
  p <- 42
  X <- matrix(rnorm(n * p), n)
  Q <- smooth_operator(n)
  R <- grid_operator(7, 6)
  gram <- function(A, M) crossprod(A, as.matrix(M %*% A))
  off <- function(G) max(abs(G[row(G) != col(G)]))
  # An unpenalised side is exactly orthogonal; subtraction leaves it not.
  for (deflation in c("project", "subtract")) {
    fit_v <- norvale_fit(X, Q, R, rank = 3, lambda_v = 0.05, deflation = deflation, tol = 1e-9)
    fit_u <- norvale_fit(X, Q, R, rank = 3, lambda_u = 0.05, deflation = deflation, tol = 1e-9)
    if (deflation == "project") {
      expect_lt(off(gram(fit_v$u, Q)), 1e-8)
      expect_lt(off(gram(fit_u$v, R)), 1e-8)
    } else {
      expect_gt(off(gram(fit_v$u, Q)), 1e-4)
      expect_gt(off(gram(fit_u$v, R)), 1e-4)
    }
  }
})

test_that("projection past a singular operator's rank gives zero pairs that say why", {
  set.seed(15)
  X <- matrix(rnorm(15 * 25), 15)
  Q <- tcrossprod(matrix(rnorm(15 * 3), 15))
  # Three pairs use up Q's range; the solver once stopped with "no length".
  three <- norvale_fit(X, Q = Q, rank = 3, lambda_v = 0.01, deflation = "project")
  expect_warning(five <- norvale_fit(X, Q = Q, rank = 5, lambda_v = 0.01, deflation = "project"),
                 "pairs 4, 5 came out all zero \\(d = 0\\): the earlier pairs explain the data under Q and R")
  expect_equal(five$d[1:3], three$d)
  expect_identical(five$d[4:5], c(0, 0))
  expect_true(all(five$u[, 4:5] == 0) && all(five$v[, 4:5] == 0))
  path <- NULL
  said <- warnings_of(path <- norvale_path(X, Q = Q, rank = 4, lambda_u = 0, deflation = "project"))
  expect_match(said, "^pair 4 came out all zero \\(d = 0\\): the earlier pairs explain the data",
               all = FALSE)
  expect_identical(path$fit$d[4], 0)
  # Nothing was chosen for v's grid; u's fixed penalty stays as given.
  expect_true(is.na(path$lambda_v[4]))
  expect_identical(path$lambda_u[4], 0)
  # Where the Lanczos start misread the projected rounding as a direction,
  # the solver's "no length" error came instead (17 of 30 seeds of this
  # kind; these three among them).
  for (seed in c(3, 5, 7)) {
    set.seed(seed)
    Y <- matrix(rnorm(25 * 20), 25)
    R <- crossprod(matrix(rnorm(3 * 20), 3))
    expect_warning(four <- norvale_fit(Y, R = R, rank = 4, lambda_u = 0.1, deflation = "project"),
                   "pair 4 came out all zero \\(d = 0\\): the earlier pairs explain", label = seed)
    expect_identical(four$d[4], 0, label = seed)
  }
})

test_that("relax refits on the supports without shrinkage, keeping supports, signs and norms", {
  set.seed(14)
  n <- 40
  p <- 60
  truth_v <- c(seq(1, 2, length.out = 8), -seq(1, 2, length.out = 4), rep(0, p - 12))
  X <- 2 * outer(rnorm(n), truth_v) + matrix(rnorm(n * p), n)
  operators <- list(identity = list(Q = NULL, R = NULL),
                    smooth = list(Q = smooth_operator(n), R = grid_operator(p)))
  for (name in names(operators)) {
    Q <- operators[[name]]$Q
    R <- operators[[name]]$R
    Qd <- if (is.null(Q)) diag(n) else as.matrix(Q)
    Rd <- if (is.null(R)) diag(p) else as.matrix(R)
    penalised <- norvale_fit(X, Q, R, lambda_v = 1.5, tol = 1e-9)
    relaxed <- norvale_fit(X, Q, R, lambda_v = 1.5, tol = 1e-9, relax = TRUE)
    b <- which(penalised$v != 0)
    expect_gt(length(b), 1, label = name)
    expect_lt(length(b), p, label = name)
    expect_equal(which(relaxed$v != 0), b, label = name)
    expect_equal(sign(relaxed$v[b]), sign(penalised$v[b]), label = name)
    expect_equal(drop(crossprod(relaxed$u, Qd %*% relaxed$u)), 1, tolerance = 1e-10)
    expect_equal(drop(crossprod(relaxed$v, Rd %*% relaxed$v)), 1, tolerance = 1e-8)
    # The best pair on that support, by the dense route on the restricted
    # problem: Q^-1/2 (QXR)[, b] R_b^-1/2.
    M <- (Qd %*% X %*% Rd)[, b]
    restricted <- svd(eigen_power(Qd, -0.5) %*% M %*% eigen_power(Rd[b, b], -0.5))
    expect_equal(relaxed$d, restricted$d[1], tolerance = 1e-8, label = name)
    expect_gt(relaxed$d, penalised$d)
    expect_equal(relaxed$d, drop(crossprod(relaxed$u, Qd %*% X %*% Rd %*% relaxed$v)),
                 tolerance = 1e-10)
  }
  # The path relaxes the pair it chose, at the support size it was asked for.
  path <- norvale_path(X, lambda_u = 0, nonzero_v = 12, relax = TRUE)
  expect_equal(sum(path$fit$v != 0), 12)
  expect_equal(path$fit$d, svd(X[, path$fit$v != 0])$d[1], tolerance = 1e-8)
})

test_that("a sign flag keeps the relaxed factor non-negative", {
  # Seeds where the unconstrained refit turns a weak element negative, and
  # where it does not.
  for (seed in c(1, 2)) {
    set.seed(seed)
    n <- 30
    p <- 40
    X <- outer(rnorm(n), c(rep(1, 6), rep(0, p - 6))) + matrix(rnorm(n * p, sd = 0.5), n)
    penalised <- norvale_fit(X, lambda_v = 1, nonneg_v = TRUE, tol = 1e-9, max_iter = 5000)
    fit <- norvale_fit(X, lambda_v = 1, nonneg_v = TRUE, relax = TRUE, tol = 1e-9,
                       max_iter = 5000)
    b <- which(fit$v != 0)
    expect_true(all(fit$v >= 0), label = seed)
    expect_true(all(b %in% which(penalised$v != 0)), label = seed)
    expect_equal(fit$d, svd(X[, b])$d[1], tolerance = 1e-8, label = seed)
  }
})

test_that("the compiled entry names a wrong argument and leaves its arguments alone", {
  set.seed(16)
  X <- matrix(rnorm(12), 4)
  I4 <- list(values = rep(1, 4), start = 0:4, rows = 0:3)
  I3 <- list(values = rep(1, 3), start = 0:3, rows = 0:2)
  call_with <- function(...) {
    args <- modifyList(list(X = X, Q = I4$values, jcQ = I4$start, irQ = I4$rows, sparse_q = 1L,
                            R = I3$values, jcR = I3$start, irR = I3$rows, sparse_r = 1L,
                            rank = 1L, basis = 3L, tol = 1e-8, max_products = 100L,
                            start = NULL), list(...))
    do.call(native, c(list("norvale_gsvd_R"), unname(args)))
  }
  expect_equal(call_with()[[1]], svd(X)$d[1], tolerance = 1e-8)
  cases <- list(
    list(args = list(X = 1:12), message = "'X' must be a double matrix"),
    list(args = list(X = replace(X, 5, NaN)), message = "'X' must not contain NA, NaN or Inf"),
    list(args = list(Q = c(1, Inf, 1, 1)), message = "'Q' must not contain NA, NaN or Inf"),
    list(args = list(rank = 0L), message = "'rank' must lie in \\[1, 3\\]"),
    list(args = list(basis = 4L), message = "'basis' must lie in \\[rank, min\\(n, p\\)\\]"),
    list(args = list(tol = NaN), message = "'tol' must be positive"),
    list(args = list(max_products = 0L), message = "'max_products' must be positive"),
    list(args = list(start = c(1, 2)), message = "'start' must be a double vector of length 3"),
    list(args = list(start = c(1, NA, 2)), message = "'start' must be finite"),
    list(args = list(jcQ = c(0L, 1L, 2L, 3L, 9L)), message = "'irQ' holds 4 row indices"),
    list(args = list(R = c(1, 1)), message = "'R' must have at least 9 elements|'R' holds"),
    list(args = list(R = 1:9, sparse_r = 0L), message = "'R' must be a double vector"))
  for (cs in cases) expect_error(do.call(call_with, cs$args), cs$message)
  start <- c(1, 2, 3)
  copy <- start
  call_with(start = start)
  expect_identical(start, copy)
})

test_that("an interrupt stops the Lanczos run with R's interrupt condition", {
  skip_on_os("windows")
  set.seed(17)
  # Thirty triplets of a 2000 x 2000 Gaussian matrix take the run several
  # seconds (residual estimates reach exactly zero, so a tiny tolerance
  # alone would not keep it busy); the signal comes after 0.3 s.
  m <- 2000L
  Y <- matrix(rnorm(m * m), m)
  I <- list(values = rep(1, m), start = 0:m, rows = seq_len(m) - 1L)
  returned <- FALSE
  # The subshell goes to the background whole: system() ignores SIGINT
  # while its shell runs, so a signal sent from that shell could be lost.
  system(sprintf("(sleep 0.3; kill -INT %d)", Sys.getpid()), wait = FALSE)
  outcome <- tryCatch({
    native("norvale_gsvd_R", Y, I$values, I$start, I$rows, 1L, I$values, I$start, I$rows, 1L,
           30L, 40L, 1e-300, 100000000L, NULL)
    returned <- TRUE
  }, interrupt = function(e) e)
  expect_s3_class(outcome, "interrupt")
  expect_false(returned)
})

test_that("relax and the unpenalised route leave missing entries to the imputation", {
  set.seed(18)
  X <- matrix(rnorm(200), 20)
  X[, 4] <- X[, 4] + 3 * rnorm(20)
  X[3, 4] <- NA
  # Operators that couple entries, and sign flags, are refused around gaps.
  refused <- "'relax' = TRUE around missing or held-out entries needs Q and R"
  expect_error(norvale_fit(X, R = 2 * diag(10), lambda_v = 0.5, missing = "impute", relax = TRUE),
               refused)
  expect_error(norvale_path(X, lambda_u = 0, nonneg_v = TRUE, missing = "impute",
                            relax = TRUE), refused)
  # The relaxed pair is fitted to the observed entries of its supports: at
  # its fixed point the gap holds its own d u v', and the pair is the
  # leading one of its block of the data so filled.
  penalised <- norvale_fit(X, lambda_v = 1.5, missing = "impute", tol = 1e-10, max_iter = 5000)
  relaxed <- norvale_fit(X, lambda_v = 1.5, missing = "impute", relax = TRUE, tol = 1e-10,
                         max_iter = 5000)
  support <- which(relaxed$v[, 1] != 0)
  expect_identical(support, which(penalised$v[, 1] != 0))
  expect_true(4 %in% support && length(support) < 10)
  block <- X[, support]
  block[3, support == 4] <- relaxed$d * relaxed$u[3, 1] * relaxed$v[4, 1]
  expect_equal(relaxed$d, svd(block)$d[1], tolerance = 1e-6)
  expect_gt(relaxed$d, penalised$d)
  via_path <- norvale_path(X, lambda_u = 0, lambda_v = 1.5, missing = "impute", relax = TRUE,
                           tol = 1e-10, max_iter = 5000)
  expect_equal(via_path$fit$d, relaxed$d, tolerance = 1e-8)
  # The identity given as a matrix is the identity.
  for (identity in list(diag(10), Matrix::Diagonal(10))) {
    explicit <- norvale_fit(X, R = identity, lambda_v = 1.5, missing = "impute", relax = TRUE,
                            tol = 1e-10, max_iter = 5000)
    expect_equal(explicit[c("u", "v", "d")], relaxed[c("u", "v", "d")], tolerance = 1e-8)
  }
  # A gap outside the supports leaves the block complete: the ordinary
  # refit of that block, with the gap filled by d u v'.
  complete <- X
  complete[3, 4] <- 0
  outside <- complete
  outside[5, setdiff(1:10, support)[1]] <- NA
  relaxed <- norvale_fit(outside, lambda_v = 1.5, missing = "impute", relax = TRUE, tol = 1e-10,
                         max_iter = 5000)
  kept <- which(relaxed$v[, 1] != 0)
  expect_false(setdiff(1:10, support)[1] %in% kept)
  expect_equal(relaxed$d, svd(complete[, kept])$d[1], tolerance = 1e-8)
  expect_true(relaxed$imputed[5, setdiff(1:10, support)[1]])
  # Without a penalty the gaps still go through the imputation: at its fixed
  # point the gap holds d u v', and the pair is the leading triplet of the
  # data so filled.
  fit <- norvale_fit(X, missing = "impute", tol = 1e-10, max_iter = 5000)
  expect_false(is.null(fit$imputation))
  filled <- X
  filled[3, 4] <- fit$d * fit$u[3, 1] * fit$v[4, 1]
  expect_equal(fit$d, svd(filled)$d[1], tolerance = 1e-6)
})
