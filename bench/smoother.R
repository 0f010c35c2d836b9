# The implicit smoother (I + a L)^-1 of smoothing_operator(): its build
# time at order 4900 (a 70 x 70 grid) and about 10^5 (317 x 317) on both
# routes, and a rank-2 fit on a 40 x 40 x 40 volume (p = 64000, n = 100)
# with two smooth compact blobs, R the implicit smoother (conjugate
# gradients there: the 26-neighbour factor is predicted beyond the default
# budget) and a support target of the blobs' size on v.
#
#   Rscript bench/smoother.R            (make bench runs it)
#   Rscript bench/smoother.R volume     (the volume fit alone; internal)
#
# The volume fit runs in a fresh Rscript process, so that its peak memory
# is its own: the peak resident size during the fit (the smoother's build
# included) minus the resident size just before it, with X already made.
suppressPackageStartupMessages({
  library(Norvale)
  library(Matrix)
})

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(strsplit(trimws(sub(paste0(field, ":"), "", line)), " +")[[1]][1])
}

build_times <- function() {
  grids <- list(c(70, 70), c(317, 317))
  rows <- list()
  for (g in grids) {
    L <- grid_operator(g[1], g[2])
    for (route in c("cholesky", "cg")) {
      best <- Inf
      for (rep in 1:3) {
        t <- system.time(S <- smoothing_operator(L, 10, route = route, max_factor_bytes = Inf))
        best <- min(best, t[["elapsed"]])
      }
      x <- rnorm(nrow(L))
      product <- system.time(y <- smoother_times(S, x))[["elapsed"]]
      residual <- max(abs(as.vector((Diagonal(nrow(L)) + 10 * L) %*% y) - x)) / max(abs(x))
      rows[[length(rows) + 1]] <- data.frame(
        order = nrow(L), grid = paste(g, collapse = " x "), route = route, build_s = best,
        product_s = product, relative_residual = signif(residual, 2),
        factor_MB = if (route == "cholesky") round(12 * S$state$factor_entries / 1e6, 1) else NA)
    }
  }
  do.call(rbind, rows)
}

# Two smooth bumps (1 - r^2 / rad^2)^2 of radius 7 voxels, apart.
blob <- function(centre, radius = 7, side = 40) {
  grid <- expand.grid(x = seq_len(side), y = seq_len(side), z = seq_len(side))
  r2 <- (grid$x - centre[1])^2 + (grid$y - centre[2])^2 + (grid$z - centre[3])^2
  pmax(0, 1 - r2 / radius^2)^2
}

volume_fit <- function() {
  set.seed(2031)
  side <- 40
  n <- 100
  v1 <- blob(c(12, 12, 14))
  v2 <- blob(c(28, 27, 26))
  truth <- list(v1 != 0, v2 != 0)
  # Unit factors with d = 400 and 300, against N(0, 1) noise whose largest
  # singular value is about sqrt(n) + sqrt(p) = 263.
  unit <- function(x) x / sqrt(sum(x^2))
  X <- 400 * outer(unit(rnorm(n)), unit(v1)) + 300 * outer(unit(rnorm(n)), unit(v2)) +
       matrix(rnorm(n * side^3), n)
  invisible(gc())
  base <- status_kb("VmRSS")
  cat("5", file = "/proc/self/clear_refs")
  time <- system.time({
    R <- smoothing_operator(grid_operator(side, side, side), 2)
    path <- norvale_path(X, R = R, rank = 2, lambda_u = 0, nonzero_v = sum(truth[[1]]), tol = 1e-6,
                         progress = FALSE)
  })[["elapsed"]]
  peak_mb <- (status_kb("VmHWM") - base) / 1024
  V <- path$fit$v
  rows <- lapply(1:2, function(k) {
    # Each blob against the pair whose support overlaps it most.
    overlap <- apply(V != 0, 2, function(s) sum(s & truth[[k]]))
    support <- V[, which.max(overlap)] != 0
    data.frame(blob = k, size = sum(truth[[k]]), nonzero = sum(support),
               precision = round(sum(support & truth[[k]]) / max(1, sum(support)), 3),
               recall = round(sum(support & truth[[k]]) / sum(truth[[k]]), 3))
  })
  cat(sprintf("route: %s; time %.1f s; peak beyond X %.0f MB (X is %.0f MB)\n",
              R$state$route, time, peak_mb, 8 * length(X) / 2^20))
  print(do.call(rbind, rows), row.names = FALSE)
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[1] == "volume") {
  volume_fit()
} else {
  cat("Building smoothing_operator(grid_operator(...), 10) (best of 3), one product\n")
  print(build_times(), row.names = FALSE)
  cat("\nRank-2 fit, 40 x 40 x 40 volume (p = 64000), n = 100, two blobs; R = smoother, a = 2\n")
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  status <- system2(file.path(R.home("bin"), "Rscript"), c(script, "volume"))
  if (status != 0) stop("the volume fit failed")
}
