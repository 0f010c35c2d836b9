# The unpenalised fit (the generalized SVD by Lanczos bidiagonalisation in
# the Q and R inner products) against peers: irlba for the plain leading
# triplet at the same tolerance, and eigen square roots plus irlba for
# generalized triplets under dense kernels; and a compressed grid operator
# of order 40000, where square roots are out of reach; the leading 5
# triplets of spiked and pure-noise data against irlba at its defaults, on
# one thread and on four; and the peak memory of unpenalised fits beyond
# X. Each timing is the range over three runs.
#
#   Rscript bench/gsvd.R     (make bench runs it)
#   NORVALE_BENCH_THREADS=4 Rscript bench/gsvd.R   (the kernels' threads
#                            outside the irlba table, which sets its own)
#   Rscript bench/gsvd.R memory N P   (one fit's peak memory; internal)
suppressPackageStartupMessages({
  library(Norvale)
  library(Matrix)
})

# The peak resident size during an unpenalised rank-5 fit of an N x P
# Gaussian X (start included) minus the size just before it, in units of
# the size of X, in a fresh process so that the peak is the fit's own.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[1] == "memory") {
  status_kb <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(strsplit(trimws(sub(".*:", "", line)), " +")[[1]][1])
  }
  set.seed(1)
  X <- matrix(rnorm(as.double(args[2]) * as.double(args[3])), as.integer(args[2]))
  invisible(gc())
  base <- status_kb("VmRSS")
  cat("5", file = "/proc/self/clear_refs")
  fit <- norvale_fit(X, rank = 5)
  cat("RESULT", (status_kb("VmHWM") - base) * 1024 / (8 * length(X)), "\n")
  quit(save = "no")
}

bench_threads <- Sys.getenv("NORVALE_BENCH_THREADS")
if (nzchar(bench_threads)) options(norvale.threads = as.integer(bench_threads))
cat(sprintf("Threads: %s\n", if (nzchar(bench_threads)) bench_threads else "default"))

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

# ---- leading 5 triplets, Q = R = I, against irlba at its defaults -----------------
# Spiked: five values well above the noise (10, 8, 6, 5, 4 times sqrt(n) +
# sqrt(p), about the noise's largest); noise: Gaussian alone, whose leading
# values crowd together. The residual is max_i (|X'u_i - d_i v_i|, |X v_i -
# d_i u_i|) / d_1; Norvale runs at its default tol and at a tol whose
# residuals reach irlba's.
if (have_irlba) {
  residual_of <- function(X, u, v, d) {
    max(sqrt(colSums((crossprod(X, u) - v %*% diag(d))^2)),
        sqrt(colSums((X %*% v - u %*% diag(d))^2))) / d[1]
  }
  five <- list()
  for (size in list(c(2000, 2000), c(20000, 2000))) for (kind in c("spiked", "noise")) {
    set.seed(2)
    n <- size[1]
    p <- size[2]
    X <- matrix(rnorm(n * p), n)
    if (kind == "spiked") {
      U <- qr.Q(qr(matrix(rnorm(n * 5), n)))
      V <- qr.Q(qr(matrix(rnorm(p * 5), p)))
      X <- X + U %*% (c(10, 8, 6, 5, 4) * (sqrt(n) + sqrt(p)) * t(V))
    }
    ir <- timed(function() irlba::irlba(X, 5))
    ir_residual <- residual_of(X, ir$value$u, ir$value$v, ir$value$d)
    for (tol in c(1e-6, 1e-12)) for (threads in c(1, 4)) {
      old <- options(norvale.threads = threads)
      fit <- timed(function() norvale_fit(X, rank = 5, tol = tol, cpve = FALSE))
      options(old)
      five[[length(five) + 1]] <- data.frame(
        case = sprintf("%d x %d %s", n, p, kind), irlba_s = span(ir),
        irlba_residual = signif(ir_residual, 2), tol = tol, threads = threads,
        norvale_s = span(fit), steps = fit$value$iterations[1],
        residual = signif(residual_of(X, fit$value$u, fit$value$v, fit$value$d), 2),
        norvale_over_irlba = sprintf("%.2f", fit$min / ir$min))
    }
  }
  cat("\nLeading 5 triplets, Q = R = I, against irlba::irlba(X, 5) (seconds: range over 3 runs)\n")
  print(do.call(rbind, five), row.names = FALSE)
}

# ---- peak memory beyond X ------------------------------------------------------------
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
memory <- lapply(list(c(2000, 2000), c(20000, 2000), c(100000, 500)), function(size) {
  lines <- system2(file.path(R.home("bin"), "Rscript"),
                   c(shQuote(script), "memory", size[1], size[2]), stdout = TRUE, stderr = FALSE)
  peak <- as.numeric(sub("^RESULT", "", grep("^RESULT", lines, value = TRUE)))
  data.frame(case = sprintf("%d x %d, rank 5", size[1], size[2]), peak_beyond_x = round(peak, 2))
})
cat("\nPeak memory of an unpenalised fit beyond X, in units of the size of X\n")
print(do.call(rbind, memory), row.names = FALSE)
