# Fits of row-distributed data over MPI on 1, 2 and 4 ranks of this
# machine: 200000 x 2000 and 20000 x 20000 (3.2 GB each), a planted sparse
# v (50 of p elements), penalised rank 1, one kernel thread per rank so
# that the ranks, not the threads, share the cores. Each rank generates
# its own rows (the same X on any number of ranks: rows come in blocks of
# 1000, each from its own seed). Reported per case and number of ranks:
# the fit's time (the slowest rank's), the speed-up over 1 rank, the share
# of the time spent in sums over ranks, the number of sums (start and fit),
# the fit's outer iterations, and
# whether d and v equal the 1-rank fit's (to 1e-8).
#
#   Rscript bench/distributed.R              (make bench runs it; it starts
#                                            mpirun itself)
#   Rscript bench/distributed.R 1 2 4 8      (other numbers of ranks)
#
# Under mpirun the same script is one rank's worker (NORVALE_BENCH_WORKER).
suppressPackageStartupMessages(library(Norvale))

cases <- list(
  list(name = "200000 x 2000", n = 200000, p = 2000, lambda_v = 20),
  list(name = "20000 x 20000", n = 20000, p = 20000, lambda_v = 20)
)

# Rows first..last of case `k`'s X: s u v' + noise, block by block.
case_rows <- function(case, first, last) {
  set.seed(7)
  v <- numeric(case$p)
  v[sample(case$p, 50)] <- sample(c(-1, 1), 50, replace = TRUE) / sqrt(50)
  s <- 3 * (case$n * case$p)^(1 / 4)
  blocks <- seq((first - 1) %/% 1000, (last - 1) %/% 1000)
  X <- matrix(0, last - first + 1, case$p)
  for (b in blocks) {
    rows <- (b * 1000 + 1):min((b + 1) * 1000, case$n)
    set.seed(1000 + b)
    u <- rnorm(length(rows)) / sqrt(case$n)
    block <- s * tcrossprod(u, v) + matrix(rnorm(length(rows) * case$p), length(rows))
    keep <- rows >= first & rows <= last
    X[rows[keep] - first + 1, ] <- block[keep, ]
  }
  X
}

worker <- function(out) {
  suppressPackageStartupMessages(library(Rmpi))
  rank <- mpi.comm.rank(0)
  size <- mpi.comm.size(0)
  options(norvale.threads = 1)
  for (case in cases) {
    counts <- diff(round(seq(0, case$n, length.out = size + 1)))
    first <- sum(counts[seq_len(rank)]) + 1
    rows <- norvale_rows(case_rows(case, first, first + counts[rank + 1] - 1))
    gc()
    mpi.barrier(0)
    seconds <- system.time(fit <- norvale_fit(rows, lambda_v = case$lambda_v, cpve = FALSE))[[3]]
    slowest <- mpi.allreduce(seconds, 2, "max", 0)
    sums <- mpi.allreduce(fit$distributed$sum_seconds, 2, "max", 0)
    if (rank == 0) {
      saveRDS(list(case = case$name, ranks = size, seconds = slowest, sum_seconds = sums,
                   sums = fit$distributed$sums, iterations = sum(fit$iterations),
                   inner = sum(fit$inner_passes), d = fit$d, v = drop(fit$v),
                   nonzero_v = sum(fit$v != 0)),
              sprintf("%s-%s-%d.rds", out, gsub("[^0-9]+", "_", case$name), size))
    }
    rm(rows, fit)
    gc()
  }
  # One sum over ranks (reduce and broadcast) of 5 numbers and of p of
  # them: the communication the 16-64 node estimate in bench/README.md
  # builds on.
  group <- list(comm = 0L, rank = rank, size = size, clock = new.env())
  group$clock$count <- group$clock$seconds <- 0
  per_sum <- sapply(c(5, 2000, 20000), function(len) {
    x <- rnorm(len)
    mpi.barrier(0)
    seconds <- system.time(for (i in 1:200) Norvale:::combine_over_ranks(group, x))[[3]] / 200
    mpi.allreduce(seconds, 2, "max", 0)
  })
  if (rank == 0) saveRDS(list(ranks = size, per_sum = per_sum), sprintf("%s-sums-%d.rds", out, size))
  invisible(mpi.finalize())
}

if (nzchar(Sys.getenv("NORVALE_BENCH_WORKER"))) {
  worker(Sys.getenv("NORVALE_BENCH_WORKER"))
  quit(save = "no")
}

# Loading Rmpi here would make this process an MPI singleton, whose
# environment the mpirun below would inherit and trip over.
if (!nzchar(system.file(package = "Rmpi")) || !nzchar(Sys.which("mpirun"))) {
  cat("Rmpi or mpirun is missing (bash tools/install-deps.sh bench installs them): nothing to time\n")
  quit(save = "no")
}
ranks <- as.integer(commandArgs(trailingOnly = TRUE))
if (!length(ranks)) ranks <- c(1L, 2L, 4L)
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
out <- tempfile("distributed")
# The ranks load Norvale from where this process did.
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
root <- if (identical(Sys.info()[["effective_user"]], "root")) "--allow-run-as-root"
for (k in ranks) {
  status <- system2("mpirun", c(root, "--oversubscribe", "-np", k, "-x",
                                paste0("NORVALE_BENCH_WORKER=", out), "-x", "R_LIBS",
                                file.path(R.home("bin"), "Rscript"), script))
  if (status != 0) stop(sprintf("mpirun -np %d failed", k))
}
files <- list.files(dirname(out), paste0("^", basename(out)), full.names = TRUE)
sums <- lapply(grep("-sums-", files, value = TRUE), readRDS)
results <- lapply(grep("-sums-", files, value = TRUE, invert = TRUE), readRDS)
table <- do.call(rbind, lapply(results, function(r) {
  one <- Filter(function(x) x$case == r$case && x$ranks == 1, results)[[1]]
  data.frame(case = r$case, ranks = r$ranks, seconds = r$seconds,
             speedup = one$seconds / r$seconds,
             sum_share = r$sum_seconds / r$seconds,
             sums = r$sums, iterations = r$iterations,
             nonzero_v = r$nonzero_v,
             same_as_1_rank = abs(r$d - one$d) <= 1e-8 * one$d && max(abs(r$v - one$v)) <= 1e-8)
}))
table <- table[order(table$case, table$ranks), ]
print(table, row.names = FALSE, digits = 3)
cat("\nOne sum over ranks (reduce to rank 0 and broadcast), microseconds per call:\n")
print(data.frame(ranks = vapply(sums, `[[`, 1, "ranks"),
                 numbers_5 = vapply(sums, function(s) 1e6 * s$per_sum[1], 1),
                 numbers_2000 = vapply(sums, function(s) 1e6 * s$per_sum[2], 1),
                 numbers_20000 = vapply(sums, function(s) 1e6 * s$per_sum[3], 1)),
      row.names = FALSE, digits = 3)
