# The R layer's solver against the compiled entry gpmfSparse on the grid
# cases: 0.5 x sin(2 pi t / 50) x a disc on an s x s grid, plus N(0, 1)
# noise; Q = I, lambda_v = 0.5, rank 1, tol 1e-6, max_iter 1000. R is the
# grid operator, twice it, or the inverse-distance operator of s^2 random
# points (cutoff 2 / s).
#
#   Rscript bench/solver.R                 (make bench runs it)
#   NORVALE_BENCH_THREADS=4 Rscript bench/solver.R   (the kernels' threads;
#                                        default: options(norvale.threads))
#   Rscript bench/solver.R one CASE METHOD MAX_ITER   (one run; internal)
#   Rscript bench/solver.R path CASE                  (one path; internal)
#
# Each run is a fresh Rscript process, so that its peak memory is its own:
# the peak resident size during the fit (start included) minus the resident
# size just before it, with X already made, in units of the size of X. The
# compiled entry runs at the same settings from the same start; on the large
# cases it is stopped at a lower max_iter and its time per iteration is
# shown, since a full run takes many minutes.
suppressPackageStartupMessages({
  library(Norvale)
  library(Matrix)
})

cases <- data.frame(
  name = c("200 x 2500", "200 x 10000", "200 x 40000", "1000 x 10000", "5000 x 10000",
           "200 x 2500, 2 x grid", "200 x 2500, distance", "200 x 40000, distance"),
  n = c(200, 200, 200, 1000, 5000, 200, 200, 200),
  s = c(50, 100, 200, 100, 100, 50, 50, 200),
  operator = c("grid", "grid", "grid", "grid", "grid", "grid2", "distance", "distance"),
  compiled_max_iter = c(1000, 100, 30, 50, 20, 1000, 1000, 20),
  stringsAsFactors = FALSE)

make_data <- function(n, s) {
  set.seed(n + s)
  t <- seq_len(n)
  grid <- expand.grid(x = seq_len(s), y = seq_len(s))
  disc <- as.numeric((grid$x - 0.5 * s)^2 + (grid$y - 0.5 * s)^2 <= (0.3 * s)^2)
  X <- 0.5 * outer(sin(2 * pi * t / 50), disc)
  X + rnorm(length(X))
}

make_operator <- function(kind, s) {
  if (kind == "grid") return(grid_operator(s, s))
  if (kind == "grid2") return(2 * grid_operator(s, s))
  set.seed(s)
  points <- matrix(runif(2 * s * s), ncol = 2)
  # s^2 random points in the unit square, about 12.6 neighbours each.
  cutoff <- 2 / s
  if (s <= 50) return(distance_operator(dist(points), cutoff = cutoff))
  distance_operator(near_pairs(points, cutoff), cutoff = cutoff)
}

# The distances of the pairs of points closer than `cutoff`, as a sparse
# matrix, from the points' cells of side `cutoff` and their eight
# neighbouring cells (dist() of 40000 points would take 6.4 GB).
near_pairs <- function(points, cutoff) {
  cell <- floor(points / cutoff)
  members <- split(seq_len(nrow(points)), paste(cell[, 1], cell[, 2]))
  offsets <- expand.grid(dx = -1:1, dy = -1:1)
  pairs <- lapply(seq_len(nrow(offsets)), function(k) {
    near <- members[paste(cell[, 1] + offsets$dx[k], cell[, 2] + offsets$dy[k])]
    i <- rep(seq_len(nrow(points)), lengths(near))
    j <- unlist(near, use.names = FALSE)
    keep <- i < j
    i <- i[keep]
    j <- j[keep]
    d <- sqrt(rowSums((points[i, , drop = FALSE] - points[j, , drop = FALSE])^2))
    close <- d < cutoff
    cbind(i[close], j[close], d[close])
  })
  e <- do.call(rbind, pairs)
  Matrix::sparseMatrix(i = c(e[, 1], e[, 2]), j = c(e[, 2], e[, 1]), x = c(e[, 3], e[, 3]),
                       dims = rep(nrow(points), 2))
}

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(strsplit(trimws(sub(".*:", "", line)), " +")[[1]][1])
}

# The optimality check of the issue, in plain R, at a returned pair.
check_side <- function(My, f, Mf, d, lambda, nonneg) {
  s <- d - lambda * sum(abs(f))
  g <- My - s * Mf
  on <- f != 0
  target <- if (nonneg) lambda else lambda * sign(f[on])
  viol <- c(abs(g[on] - target), pmax(if (nonneg) g[!on] else abs(g[!on]), lambda) - lambda)
  max(viol, 0) / max(lambda, abs(My))
}
optimality <- function(X, R, u, v, lambda_v) {
  Rv <- drop(R %*% v)
  d <- sum(u * drop(X %*% Rv))
  yv <- drop(crossprod(X, u))
  yu <- drop(X %*% Rv)
  c(u = check_side(yu, u, u, d, 0, FALSE),
    v = check_side(drop(R %*% yv), v, Rv, d, lambda_v, FALSE))
}

# The kernels' threads for every run (the children inherit the variable).
bench_threads <- Sys.getenv("NORVALE_BENCH_THREADS")
if (nzchar(bench_threads)) options(norvale.threads = as.integer(bench_threads))

run_one <- function(case, method, max_iter) {
  cs <- cases[cases$name == case, ]
  X <- make_data(cs$n, cs$s)
  R <- make_operator(cs$operator, cs$s)
  invisible(gc())
  base <- status_kb("VmRSS")
  cat("5", file = "/proc/self/clear_refs")
  if (method == "new") {
    time <- system.time(fit <- norvale_fit(X, R = R, lambda_v = 0.5, max_iter = max_iter))
    u <- fit$u[, 1]
    v <- fit$v[, 1]
    out <- list(iterations = fit$iterations, passes = fit$inner_passes, d = fit$d,
                reported = c(fit$residual_u, fit$residual_v), change = fit$change)
  } else {
    time <- system.time({
      Rop <- Norvale:::prepare_operator(R, ncol(X), "R")
      Qop <- Norvale:::prepare_operator(NULL, nrow(X), "Q")
      start <- Norvale:::leading_pair(X, Qop, Rop, 1e-6, max_iter, rough = TRUE)
      res <- .Call("gpmfSparse", X, Qop$values, Rop$values, Qop$start, Qop$rows, Rop$start,
                   Rop$rows, Rop$flag, Qop$flag, 0, 0.5, 0L, 0L, 1e-6, as.integer(max_iter),
                   start$u, start$v, PACKAGE = "Norvale")
    })
    u <- drop(res[[1]])
    v <- drop(res[[2]])
    out <- list(iterations = NA, passes = NA, d = res[[3]], reported = c(NA, NA), change = NA)
  }
  peak <- status_kb("VmHWM") - base
  out$time <- time[["elapsed"]]
  out$peak_x <- peak * 1024 / (8 * length(X))
  # The fixed step of the compiled entry diverges on operators with large
  # eigenvalues: a non-finite or zero pair is recorded as such.
  out$failed <- !all(is.finite(c(u, v, out$d))) || all(v == 0)
  out$residual <- if (out$failed) c(NA, NA) else optimality(X, R, u, v, 0.5)
  out$support <- which(v != 0)
  out
}

# A 20-point path over lambda_v (lambda_u = 0) on a grid case, at the
# default tol: its time and the outer iterations of all its fits.
run_path <- function(case) {
  cs <- cases[cases$name == case, ]
  X <- make_data(cs$n, cs$s)
  R <- make_operator(cs$operator, cs$s)
  time <- system.time(path <- suppressWarnings(norvale_path(X, R = R, lambda_u = 0,
                                                            n_lambda = 20)))
  list(time = time[["elapsed"]], iterations = sum(path$path[[1]]$v$iterations),
       fits = length(path$path[[1]]$v$iterations))
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[1] == "path") {
  out <- run_path(args[2])
  cat("RESULT", paste(deparse(out, control = c("keepNA", "keepInteger", "niceNames", "digits17")), collapse = " "), "\n")
  quit(save = "no")
}
if (length(args) && args[1] == "one") {
  out <- run_one(args[2], args[3], as.integer(args[4]))
  cat("RESULT", paste(deparse(out, control = c("keepNA", "keepInteger", "niceNames", "digits17")), collapse = " "), "\n")
  quit(save = "no")
}

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
run_child <- function(case, method, max_iter, mode = "one") {
  lines <- system2(file.path(R.home("bin"), "Rscript"),
                   c(shQuote(script), mode, shQuote(case), method, max_iter),
                   stdout = TRUE, stderr = FALSE)
  line <- grep("^RESULT", lines, value = TRUE)
  eval(parse(text = sub("^RESULT", "", line)))
}

only <- Sys.getenv("NORVALE_BENCH_CASES")
chosen <- if (nzchar(only)) cases[as.integer(strsplit(only, ",")[[1]]), ] else cases
cat(sprintf("The R layer's solver (norvale_fit) against the compiled entry (gpmfSparse); threads: %s\n",
            if (nzchar(bench_threads)) bench_threads else "default"))
rows <- lapply(seq_len(nrow(chosen)), function(i) {
  cs <- chosen[i, ]
  new <- run_child(cs$name, "new", 1000)
  old <- run_child(cs$name, "compiled", cs$compiled_max_iter)
  full <- cs$compiled_max_iter == 1000
  row <- data.frame(case = cs$name, outer = new$iterations,
             passes_per_outer = round(new$passes / new$iterations, 1),
             time_s = new$time, peak_x = round(new$peak_x, 2),
             residual_u = signif(new$residual[1], 2), residual_v = signif(new$residual[2], 2),
             compiled_s = if (full) old$time else NA,
             compiled_s_per_iter = if (full) NA else signif(old$time / cs$compiled_max_iter, 3),
             compiled_peak_x = round(old$peak_x, 2),
             speedup = if (full) round(old$time / new$time, 1) else NA,
             same_support = if (full) identical(new$support, old$support) else NA,
             d_rel_diff = if (full) signif(abs(new$d - old$d) / old$d, 2) else NA,
             compiled_residual_v = if (old$failed) "failed" else format(signif(old$residual[2], 2)))
  message(paste(capture.output(print(row, row.names = FALSE)), collapse = "\n"))
  row
})
print(do.call(rbind, rows), row.names = FALSE)

cat("\nPenalty paths: 20 points over lambda_v, lambda_u = 0, default tol\n")
paths <- lapply(c("200 x 2500", "200 x 10000", "200 x 2500, 2 x grid"), function(case) {
  out <- run_child(case, "", "", mode = "path")
  data.frame(case = case, fits = out$fits, outer_total = out$iterations, time_s = out$time)
})
print(do.call(rbind, paths), row.names = FALSE)
