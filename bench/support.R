# Tuning to a support size on planted rank-one data: norvale_path with and
# without relax against nsprcomp (cardinality k) and PMA's SPC tuned by
# bisection on sumabsv, in one run. Reports time (range over three runs),
# support size and |cos| of the right factor with the truth.
#
#   Rscript bench/support.R     (make bench runs it)
suppressPackageStartupMessages(library(Norvale))

runs <- 3
support <- 50
source("bench/peers.R")
peers <- peers_working(c("nsprcomp", "PMA"))

timed <- function(fn) {
  times <- numeric(runs)
  for (r in seq_len(runs)) times[r] <- system.time(value <- fn())[["elapsed"]]
  list(value = value, time = sprintf("%.2f-%.2f", min(times), max(times)))
}

planted <- function(n, p, c) {
  u <- rnorm(n)
  u <- u / sqrt(sum(u^2))
  v <- numeric(p)
  v[sample(p, support)] <- rnorm(support)
  v <- v / sqrt(sum(v^2))
  d <- c * (n * p)^(1 / 4)
  list(X = d * tcrossprod(u, v) + matrix(rnorm(n * p), n), v = v)
}

cosine <- function(a, b) abs(sum(a * b)) / sqrt(sum(a^2) * sum(b^2))

# SPC's support shrinks as sumabsv does: bisect sumabsv in [1, sqrt(p)]
# for `support` nonzero loadings. SPC starts from the leading right singular
# vector, computed once here and handed to every call (as its
# documentation suggests) rather than by each call, and skips the variance
# explained, which costs it more than the fit.
spc_support <- function(X) {
  lo <- 1
  hi <- sqrt(ncol(X))
  best <- NULL
  v <- svd(X, nu = 0, nv = 1)$v
  for (i in 1:30) {
    mid <- (lo + hi) / 2
    fit <- PMA::SPC(X, sumabsv = mid, K = 1, v = v, center = FALSE, trace = FALSE,
                    compute.pve = FALSE)
    size <- sum(fit$v != 0)
    if (size >= support) {
      hi <- mid
      best <- fit
      if (size == support) break
    } else {
      lo <- mid
    }
  }
  best
}

rows <- list()
set.seed(3)
for (size in list(c(200, 10000), c(1000, 1000))) {
  for (c in c(3, 1.6)) {
    case <- planted(size[1], size[2], c)
    label <- sprintf("%d x %d, c = %.1f", size[1], size[2], c)
    add <- function(method, result, v) {
      rows[[length(rows) + 1]] <<- data.frame(case = label, method = method, time_s = result$time,
                                              support = sum(v != 0), cos = cosine(v, case$v))
    }
    for (relax in c(FALSE, TRUE)) {
      r <- timed(function() norvale_path(case$X, lambda_u = 0, nonzero_v = support,
                                         relax = relax))
      add(if (relax) "norvale_path, relax" else "norvale_path", r, r$value$fit$v)
    }
    if (peers[["nsprcomp"]]) {
      r <- timed(function() nsprcomp::nsprcomp(case$X, ncomp = 1, k = support, center = FALSE,
                                               scale. = FALSE))
      add("nsprcomp", r, r$value$rotation[, 1])
    }
    if (peers[["PMA"]]) {
      r <- timed(function() spc_support(case$X))
      add("PMA SPC (bisection)", r, r$value$v[, 1])
    }
  }
}
cat(sprintf("Tuning to a support of %d, planted rank one, d = c (np)^(1/4)\n", support))
print(format(do.call(rbind, rows), digits = 4), row.names = FALSE)
