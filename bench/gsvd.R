# The unpenalised fit (the generalized SVD by Lanczos bidiagonalisation in
# the Q and R inner products) against peers: irlba for the plain leading
# triplet at the same tolerance, and eigen square roots plus irlba for
# generalized triplets under dense kernels; and a compressed grid operator
# of order 40000, where square roots are out of reach. Each timing is the
# range over three runs.
#
#   Rscript bench/gsvd.R     (make bench runs it)
suppressPackageStartupMessages({
  library(Norvale)
  library(Matrix)
})

runs <- 3
# Range of elapsed times over `runs` evaluations; the last value is kept.
timed <- function(expr_fn) {
  times <- numeric(runs)
  for (r in seq_len(runs)) times[r] <- system.time(value <- expr_fn())[["elapsed"]]
  list(value = value, min = min(times), max = max(times))
}
span <- function(t) sprintf("%.3f-%.3f", t$min, t$max)
source("bench/peers.R")
have_irlba <- peers_working("irlba")

tol <- 1e-9
set.seed(1)

# ---- leading triplet, Q = R = I ------------------------------------------------
leading <- lapply(list(c(1000, 1000), c(200, 10000)), function(size) {
  X <- matrix(rnorm(prod(size)), size[1])
  exact <- svd(X, nu = 0, nv = 0)$d[1]
  fit <- timed(function() norvale_fit(X, tol = tol))
  row <- data.frame(size = paste(size, collapse = " x "), norvale_s = span(fit),
                    norvale_steps = fit$value$iterations,
                    norvale_rel_err = abs(fit$value$d - exact) / exact)
  if (have_irlba) {
    ir <- timed(function() irlba::irlba(X, 1, tol = tol))
    row$irlba_s <- span(ir)
    row$irlba_products <- ir$value$mprod
    row$irlba_rel_err <- abs(ir$value$d - exact) / exact
    row$irlba_over_norvale <- sprintf("%.1f", ir$min / fit$min)
  }
  row
})
cat(sprintf("Leading triplet, Q = R = I, tol = %g (seconds: range over %d runs)\n", tol, runs))
print(do.call(rbind, leading), row.names = FALSE)

# ---- leading 5 generalized triplets, dense Gaussian kernels ------------------------
gaussian_kernel <- function(k, width) {
  x <- seq_len(k)
  exp(-outer(x, x, "-")^2 / (2 * width^2)) + 0.01 * diag(k)
}
n <- 1000
p <- 1000
X <- matrix(rnorm(n * p), n)
Q <- gaussian_kernel(n, 10)
R <- gaussian_kernel(p, 20)
# With the variance explained, whose total trace(X'QXR) costs two dense
# 1000^3 products, and without it (cpve = FALSE), which gives what the
# route below gives: the triplets.
fit <- timed(function() norvale_fit(X, Q, R, rank = 5, tol = tol))
factors <- timed(function() norvale_fit(X, Q, R, rank = 5, tol = tol, cpve = FALSE))
row <- data.frame(case = "1000 x 1000, dense Gaussian kernels", norvale_s = span(fit),
                  norvale_no_cpve_s = span(factors), norvale_steps = fit$value$iterations[1])
if (have_irlba) {
  root <- function(M) {
    e <- eigen(M, symmetric = TRUE)
    e$vectors %*% (sqrt(pmax(e$values, 0)) * t(e$vectors))
  }
  route <- timed(function() irlba::irlba(root(Q) %*% X %*% root(R), 5, tol = tol))
  row$roots_irlba_s <- span(route)
  row$max_rel_diff_d <- max(abs(fit$value$d - route$value$d) / route$value$d)
  row$roots_over_norvale <- sprintf("%.1f", route$min / fit$min)
  row$roots_over_no_cpve <- sprintf("%.1f", route$min / factors$min)
}
cat("\nLeading 5 generalized triplets\n")
print(row, row.names = FALSE)

# ---- compressed grid operator, p = 40000 -------------------------------------------
X <- matrix(rnorm(200 * 40000), 200)
R <- grid_operator(200, 200)
Q <- 0.5 * Diagonal(200) + grid_operator(200)
fit <- timed(function() norvale_fit(X, Q, R, rank = 5, tol = tol))
check <- max(abs(crossprod(fit$value$v, as.matrix(R %*% fit$value$v)) - diag(5)))
cat("\nLeading 5 generalized triplets, 200 x 40000, Q = 1-D grid (+ I/2), R = 200 x 200 grid\n")
print(data.frame(norvale_s = span(fit), steps = fit$value$iterations[1],
                 converged = all(fit$value$converged), residual = fit$value$change[1],
                 max_VtRV_error = check), row.names = FALSE)
