# norvale_fit against the same algorithm in plain R (BLAS products, X R and
# X'Q formed once) on the factorisation benchmark's cases, and, for identity
# operators without penalty, against svd() and irlba::irlba() for the
# leading triplet.
#
#   Rscript bench/fit.R     (make bench runs it)
suppressPackageStartupMessages({
  library(Norvale)
  library(Matrix)
})
source("bench/peers.R")

elapsed <- function(expr) system.time(expr)[["elapsed"]]

soft <- function(z, t) sign(z) * pmax(abs(z) - t, 0)

# The same alternating algorithm, as efficiently as plain R allows.
plain_fit <- function(X, Q, R, lambda_u, lambda_v, tol, max_iter, u, v) {
  XR <- as.matrix(X %*% R)
  XtQ <- as.matrix(crossprod(X, Q))
  update <- function(y, M, lambda, x) {
    if (sum(abs(y)) == 0) return(0 * y)
    if (lambda == 0) {
      x <- y
    } else if (isDiagonal(M)) {
      x <- soft(y, lambda / diag(M))
    } else {
      for (k in seq_len(max_iter)) {
        prev <- x
        x <- soft(x + drop(M %*% (y - x)) / 1.1, lambda / 1.1)
        if (!(sqrt(sum((prev - x)^2)) / sqrt(sum(x^2)) > tol)) break
      }
    }
    x / sqrt(sum(x * drop(M %*% x)))
  }
  for (it in seq_len(max_iter)) {
    u_old <- u
    v_old <- v
    u <- update(drop(XR %*% v), Q, lambda_u, u)
    v <- update(drop(XtQ %*% u), R, lambda_v, v)
    if (!(sqrt(sum((u - u_old)^2)) + sqrt(sum((v - v_old)^2)) > tol)) break
  }
  list(u = u, v = v, d = sum(u * drop(Q %*% (XR %*% v))), iterations = it)
}

set.seed(1)
kernel <- function(k) {
  K <- exp(-abs(outer(1:k, 1:k, "-")) / 3)
  0.5 * diag(k) + 0.5 * K / max(rowSums(K))
}
cases <- list(
  list(name = "(a) 1000 x 1000, dense Q and R, 50 iterations",
       X = matrix(rnorm(1e6), 1000), Q = kernel(1000), R = kernel(1000),
       lambda_u = 0.5, lambda_v = 0.5, tol = 1e-8, max_iter = 50),
  list(name = "(b) 200 x 10000, identity Q, grid R",
       X = matrix(rnorm(2e6), 200), Q = Diagonal(200), R = grid_operator(100, 100),
       lambda_u = 0, lambda_v = 0.02, tol = 1e-4, max_iter = 50))

rows <- lapply(cases, function(cs) {
  start_u <- rep(1, nrow(cs$X))
  start_v <- rep(1, ncol(cs$X))
  fit <- NULL
  t_fit <- elapsed(fit <- suppressWarnings(
    norvale_fit(cs$X, cs$Q, cs$R, lambda_u = cs$lambda_u, lambda_v = cs$lambda_v,
                tol = cs$tol, max_iter = cs$max_iter, u0 = start_u, v0 = start_v)))
  plain <- NULL
  t_plain <- elapsed(plain <- plain_fit(cs$X, cs$Q, cs$R, cs$lambda_u, cs$lambda_v, cs$tol,
                                        cs$max_iter, start_u, start_v))
  data.frame(case = cs$name, norvale_s = t_fit, plain_R_s = t_plain,
             plain_vs_norvale = t_plain / t_fit, iterations = fit$iterations,
             d_norvale = fit$d, d_plain = plain$d)
})
cat("norvale_fit against the same algorithm in plain R (start: ones)\n")
print(format(do.call(rbind, rows), digits = 4), row.names = FALSE)

# Leading triplet with identity operators and no penalty. irlba is a
# suggested peer (`bash tools/install-deps.sh bench` installs it); without
# it its columns are NA.
have_irlba <- peers_working("irlba")
leading <- lapply(list(c(1000, 1000), c(200, 10000)), function(size) {
  X <- matrix(rnorm(prod(size)), size[1])
  reference <- NULL
  t_svd <- elapsed(reference <- svd(X, nu = 1, nv = 1))
  fit <- NULL
  # A tolerance this tight may take more than max_iter iterations; the
  # table says whether it was met.
  t_fit <- elapsed(fit <- suppressWarnings(norvale_fit(X, tol = 1e-9)))
  ir <- list(d = NA_real_)
  t_irlba <- if (have_irlba) elapsed(ir <- irlba::irlba(X, 1, tol = 1e-9)) else NA_real_
  data.frame(size = paste(size, collapse = " x "), svd_s = t_svd, norvale_s = t_fit,
             irlba_s = t_irlba,
             norvale_rel_err = abs(fit$d - reference$d[1]) / reference$d[1],
             irlba_rel_err = abs(ir$d - reference$d[1]) / reference$d[1],
             norvale_iterations = fit$iterations, norvale_converged = fit$converged)
})
cat("\nLeading singular triplet, identity operators, no penalty\n")
print(format(do.call(rbind, leading), digits = 3), row.names = FALSE)

# A 20-point penalty path on case (b) against 20 independent cold fits at
# the same penalties, under three stopping settings: tolerances the fits
# meet (1e-2), one near what the inexact inner solves allow on this case
# (1e-3: some fits stop at the limit), and case (b)'s own (1e-4 with 50
# iterations: every fit stops at the limit, so warm starts can only make
# the iterations cheaper, not fewer).
cs <- cases[[2]]
settings <- list(c(tol = 1e-2, max_iter = 300), c(tol = 1e-3, max_iter = 300),
                 c(tol = 1e-4, max_iter = 50))
paths <- lapply(settings, function(set) {
  tol <- set[["tol"]]
  max_iter <- set[["max_iter"]]
  path <- NULL
  t_path <- elapsed(path <- suppressWarnings(
    norvale_path(cs$X, cs$Q, cs$R, lambda_u = 0, n_lambda = 20, tol = tol, max_iter = max_iter)))
  grid <- path$path[[1]]$v$lambda
  t_given <- elapsed(suppressWarnings(
    norvale_path(cs$X, cs$Q, cs$R, lambda_u = 0, lambda_v = grid, tol = tol,
                 max_iter = max_iter)))
  cold_iterations <- 0
  t_cold <- elapsed(for (lambda in grid) {
    fit <- suppressWarnings(norvale_fit(cs$X, cs$Q, cs$R, lambda_v = lambda, tol = tol,
                                        max_iter = max_iter))
    cold_iterations <- cold_iterations + fit$iterations
  })
  data.frame(tol = tol, max_iter = max_iter, path_s = t_path, given_grid_s = t_given,
             cold_fits_s = t_cold, cold_vs_path = t_cold / t_path,
             cold_vs_given_grid = t_cold / t_given,
             path_iterations = sum(path$path[[1]]$v$iterations),
             cold_iterations = cold_iterations)
})
cat("\nPenalty path, case (b), 20 points, against 20 cold fits\n")
print(format(do.call(rbind, paths), digits = 3), row.names = FALSE)
