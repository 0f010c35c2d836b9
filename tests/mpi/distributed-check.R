# The row-distributed fit against the single-process fit, on every rank of
# an MPI job: run as `mpirun -np 4 Rscript tests/mpi/distributed-check.R`
# (make mpi-check). Each rank holds an uneven block of rows of the same X;
# the fits must agree with norvale_fit() on the whole X (d to 1e-10, the
# factors to 1e-8), and bad input on one rank must raise the same error on
# every rank. Exits non-zero on any rank's failure.
suppressPackageStartupMessages({
  library(Rmpi)
  library(Norvale)
})
rank <- mpi.comm.rank(0)
size <- mpi.comm.size(0)
# Bad input goes to the last rank, and a relaxed fit leaves rank 0 out of
# u's support: both need another rank beside them.
if (size < 2) stop("run this check on at least 2 ranks (mpirun -np 4 ...)")
failures <- character(0)
check <- function(ok, what) if (!isTRUE(ok)) failures <<- c(failures, what)

set.seed(20270103)
n <- 403
p <- 57
truth_u <- rnorm(n)
truth_v <- c(seq(1, 2, length.out = 9), rep(0, p - 9))
X <- 0.4 * tcrossprod(truth_u, truth_v) + matrix(rnorm(n * p), n, p) + 2
# Uneven blocks: rank r holds about (r + 1) / sum parts of the rows.
counts <- diff(round(c(0, cumsum(seq_len(size))) / sum(seq_len(size)) * n))
first <- sum(counts[seq_len(rank)]) + 1
mine <- first:(first + counts[rank + 1] - 1)
rows <- norvale_rows(X[mine, , drop = FALSE])
weights <- 0.5 + (seq_len(n) %% 7) / 7

cases <- list(
  unpenalised = list(rank = 2),
  penalised_v = list(lambda_v = 3),
  penalised_both = list(lambda_u = 0.2, lambda_v = 2, center = TRUE),
  centred_rank_3 = list(rank = 3, lambda_v = 1, center = TRUE),
  scaled = list(lambda_v = 1, center = TRUE, scale = TRUE),
  nonneg = list(lambda_v = 2, nonneg_v = TRUE),
  operators = list(lambda_v = 2, R = grid_operator(p) + diag(p), Q = diag(weights)),
  penalised_u = list(lambda_u = 0.3),
  # Q block-diagonal by rank, each block a dense smoother of its rows.
  block_q = list(lambda_v = 2, Q = as.matrix(Matrix::bdiag(lapply(counts, function(m) {
    as.matrix(smoothing_operator(grid_operator(m), 2, dense = TRUE))
  })))),
  subtract = list(rank = 2, lambda_v = 2, deflation = "subtract"),
  relaxed = list(rank = 2, lambda_v = 3, relax = TRUE, center = TRUE)
)
for (name in names(cases)) {
  a <- c(cases[[name]], list(tol = 1e-12, max_iter = 5000))
  whole <- a
  local <- a
  if (!is.null(a$Q)) local$Q <- a$Q[mine, mine]
  f1 <- do.call(norvale_fit, c(list(X), whole))
  f2 <- do.call(norvale_fit, c(list(rows), local))
  check(max(abs(f1$d - f2$d)) <= 1e-10 * max(1, f1$d), paste(name, "d"))
  check(max(abs(f1$v - f2$v)) <= 1e-8, paste(name, "v"))
  check(max(abs(f1$u[mine, ] - f2$u)) <= 1e-8, paste(name, "u"))
  check(max(abs(f1$cpve - f2$cpve)) <= 1e-8, paste(name, "cpve"))
  # Every rank holds the same v and d, to the bit.
  on_rank_0 <- mpi.bcast(c(f2$v, f2$d) + 0, 2, 0, 0)
  same <- mpi.allreduce(as.integer(all(c(f2$v, f2$d) == on_rank_0)), 1, "min", 0)
  check(same == 1, paste(name, "v and d the same on every rank"))
}

# A relaxed refit whose u support leaves out rank 0's rows (they hold a
# faint copy of the data), so that rank takes part with none of it.
X_faint <- X
X_faint[seq_len(counts[1]), ] <- 0.01 * X_faint[seq_len(counts[1]), ]
a <- list(lambda_u = 0.5, lambda_v = 2, relax = TRUE, tol = 1e-12, max_iter = 5000)
f1 <- do.call(norvale_fit, c(list(X_faint), a))
f2 <- do.call(norvale_fit, c(list(norvale_rows(X_faint[mine, , drop = FALSE])), a))
empty <- mpi.allreduce(as.integer(all(f2$u == 0)), 1, "sum", 0)
check(empty >= 1 && empty < size, "relaxed: some rank, not all, holds none of u's support")
check(max(abs(f1$d - f2$d)) <= 1e-10 * f1$d && max(abs(f1$v - f2$v)) <= 1e-8 &&
        max(abs(f1$u[mine, ] - f2$u)) <= 1e-8, "relaxed with a rank outside u's support")

# Missing entries imputed, the last rank holding none of them (it takes
# every imputing step with the others all the same).
X_gaps <- X
last_rows <- (n - counts[size] + 1):n
holes <- setdiff(sample(length(X), 400), outer(last_rows, (seq_len(p) - 1) * n, `+`))
X_gaps[holes] <- NA
rows_gaps <- norvale_rows(X_gaps[mine, , drop = FALSE])
check((sum(is.na(X_gaps[mine, ])) == 0) == (rank == size - 1), "the last rank holds no gap")
gapped <- list(plain = list(lambda_v = 2), standardised = list(lambda_v = 1, center = TRUE, scale = TRUE),
               penalised_u = list(lambda_u = 0.3), joint_rank_2 = list(rank = 2, lambda_v = 1),
               operators = list(lambda_v = 2, R = grid_operator(p) + diag(p)))
for (name in names(gapped)) {
  a <- c(gapped[[name]], list(missing = "impute", tol = 1e-12, max_iter = 5000))
  f1 <- do.call(norvale_fit, c(list(X_gaps), a))
  f2 <- do.call(norvale_fit, c(list(rows_gaps), a))
  check(max(abs(f1$d - f2$d)) <= 1e-10 * max(1, f1$d), paste("gaps", name, "d"))
  check(max(abs(f1$v - f2$v)) <= 1e-8 && max(abs(f1$u[mine, ] - f2$u)) <= 1e-8,
        paste("gaps", name, "factors"))
  check(max(abs(fitted(f1)[mine, ] - fitted(f2))) <= 1e-8, paste("gaps", name, "fitted"))
  check(sum(f2$imputed) == sum(is.na(X_gaps[mine, ])), paste("gaps", name, "imputed"))
}
p1 <- suppressWarnings(norvale_path(X_gaps, lambda_u = 0, missing = "impute", tol = 1e-12,
                                    max_iter = 5000, progress = FALSE))
p2 <- suppressWarnings(norvale_path(rows_gaps, lambda_u = 0, missing = "impute", tol = 1e-12,
                                    max_iter = 5000, progress = FALSE))
check(isTRUE(all.equal(p1$lambda_v, p2$lambda_v, tolerance = 1e-8)) &&
        max(abs(p1$path[[1]]$v$bic - p2$path[[1]]$v$bic)) <= 1e-8, "gaps path")

# The path: BIC over a computed grid on each side, and a support target
# on v.
paths <- list(v_grid = list(lambda_u = 0, center = TRUE),
              u_grid = list(lambda_v = 2),
              v_target = list(lambda_u = 0, nonzero_v = 9),
              u_target = list(lambda_v = 2, nonzero_u = 40),
              operators_rank_2 = list(lambda_u = 0, rank = 2, R = grid_operator(p) + diag(p)))
for (name in names(paths)) {
  a <- c(paths[[name]], list(tol = 1e-12, max_iter = 5000, progress = FALSE))
  # The grid's edge warnings are the same for both.
  p1 <- suppressWarnings(do.call(norvale_path, c(list(X), a)))
  p2 <- suppressWarnings(do.call(norvale_path, c(list(rows), a)))
  check(isTRUE(all.equal(p1$lambda_u, p2$lambda_u, tolerance = 1e-8)) &&
          isTRUE(all.equal(p1$lambda_v, p2$lambda_v, tolerance = 1e-8)),
        paste("path", name, "penalties"))
  check(max(abs(p1$fit$v - p2$fit$v)) <= 1e-8 && max(abs(p1$fit$u[mine, ] - p2$fit$u)) <= 1e-8,
        paste("path", name, "factors"))
  for (k in seq_along(p1$path)) {
    for (side in c("u", "v")) {
      t1 <- p1$path[[k]][[side]]
      t2 <- p2$path[[k]][[side]]
      check(identical(is.null(t1), is.null(t2)) &&
              (is.null(t1) || (identical(t1$nonzero_u, t2$nonzero_u) &&
                                 max(abs(t1$bic - t2$bic)) <= 1e-8)),
            paste("path", name, "table", k, side))
    }
  }
}

# Bad input on one rank: every rank raises the same error, naming it.
bad <- size - 1
same_error <- function(expr, pattern, what) {
  message <- tryCatch({
    expr
    "no error"
  }, error = function(e) conditionMessage(e))
  check(grepl(pattern, message), sprintf("%s (got: %s)", what, message))
}
block <- X[mine, , drop = FALSE]
same_error(norvale_rows(if (rank == bad) block[, -1] else block),
           sprintf("rank %d: 'X_local' has %d columns where rank 0's has %d", bad, p - 1, p),
           "a rank with a different p")
same_error(norvale_rows(if (rank == bad) block[0, ] else block),
           sprintf("rank %d: 'X_local' has no rows", bad), "a rank with no rows")
same_error(norvale_fit(rows, R = if (rank == bad) 2 * diag(p) else diag(p), lambda_v = 1),
           sprintf("rank %d: 'R' differs from rank 0's", bad), "a mismatched R")
gappy <- block
if (rank == bad) gappy[1, 1] <- NA
same_error(norvale_fit(norvale_rows(gappy), lambda_v = 1),
           sprintf("rank %d: 'X' has 1 missing entry \\(NA\\); set missing = \"impute\"", bad),
           "NA on one rank without missing = \"impute\"")
same_error(norvale_fit(rows, lambda_v = if (rank == bad) -1 else 1),
           sprintf("rank %d: 'lambda_v' differs from rank 0's", bad),
           "a penalty that differs on one rank")
same_error(norvale_fit(rows, lambda_v = -1), "'lambda_v' must be one finite, non-negative number",
           "a bad penalty on every rank")
same_error(norvale_fit(rows, Q = if (rank == bad) diag(2) else NULL, lambda_v = 1),
           sprintf("rank %d: ", bad), "a Q block of the wrong order")

# Cross-validation: the folds come from each entry's place in the whole X,
# so 4 ranks and one process holding all of X draw the same ones.
for (name in c("complete", "gaps")) {
  data <- if (name == "complete") X else X_gaps
  a <- list(folds = 4, seed = 3, center = TRUE, rule = "min", tol = 1e-12, fold_tol = 1e-12,
            max_iter = 5000, progress = FALSE, missing = "impute")
  c1 <- suppressWarnings(do.call(norvale_cv, c(list(norvale_rows(data, comm = NULL)), a)))
  c2 <- suppressWarnings(do.call(norvale_cv, c(list(norvale_rows(data[mine, , drop = FALSE])), a)))
  check(identical(c1$folds[mine, ], c2$folds), paste("cv", name, "folds"))
  e1 <- as.data.frame(c1)
  e2 <- as.data.frame(c2)
  check(max(abs(e1$error - e2$error)) <= 1e-8 * max(e1$error) &&
          isTRUE(all.equal(c1$lambda_min, c2$lambda_min, tolerance = 1e-8)) &&
          max(abs(c1$fit$v - c2$fit$v)) <= 1e-8, paste("cv", name))
}

failed <- mpi.allreduce(length(failures), 1, "sum", 0)
if (length(failures)) cat(sprintf("rank %d: FAILED %s\n", rank, failures), sep = "")
if (rank == 0) {
  cat(sprintf("distributed check on %d ranks: %s\n", size,
              if (failed == 0) "all fits agree with the single process and every error is collective"
              else sprintf("%d failures", failed)))
}
invisible(mpi.finalize())
quit(status = if (failed == 0) 0 else 1, save = "no")
