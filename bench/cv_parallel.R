# norvale_cv with its folds on 5 workers of a multisession plan
# (future) against the sequential run, on the two cases of the
# goals: 200 x 10000 complete, and 1500 x 3000 with 10 % missing
# (imputing), both planted as in bench/cv.R (c = 3 and 1.6), 5 folds,
# centred. Each case runs once per plan; the machine may be shared, so
# the times are noisy.
#
#   Rscript bench/cv_parallel.R          (make bench runs it)
#   Rscript bench/cv_parallel.R 8        (8 workers)
suppressPackageStartupMessages(library(Norvale))
if (!requireNamespace("future", quietly = TRUE)) {
  cat("future is not installed: nothing to compare\n")
  quit(save = "no")
}
workers <- as.integer(commandArgs(trailingOnly = TRUE)[1])
if (is.na(workers)) workers <- 5L

planted <- function(n, p, c, seed) {
  set.seed(seed)
  u <- rnorm(n)
  u <- u / sqrt(sum(u^2))
  v <- numeric(p)
  v[sample(p, 50)] <- sample(c(-1, 1), 50, replace = TRUE) / sqrt(50)
  c * (n * p)^(1 / 4) * tcrossprod(u, v) + matrix(rnorm(n * p), n)
}
wide <- planted(200, 10000, 3, 1)
gappy <- planted(1500, 3000, 1.6, 2)
set.seed(100)
gappy[sample(length(gappy), 0.1 * length(gappy))] <- NA
cases <- list(
  list(name = "200 x 10000", goal = 2, run = function() {
    norvale_cv(wide, lambda_u = 0, folds = 5, seed = 1, center = TRUE, progress = FALSE)
  }),
  list(name = "1500 x 3000, 10 % missing", goal = 3, run = function() {
    norvale_cv(gappy, lambda_u = 0, folds = 5, seed = 1, center = TRUE, missing = "impute",
               progress = FALSE)
  }))

timed <- function(run) {
  result <- NULL
  seconds <- system.time(result <- run())[["elapsed"]]
  result$call <- NULL
  list(result = result, seconds = seconds)
}
rows <- lapply(cases, function(case) {
  future::plan("sequential")
  sequential <- timed(case$run)
  future::plan("multisession", workers = workers)
  # Starting the workers and loading Norvale on them is paid once per
  # session, not per call: the first call of a session takes it.
  loaded <- lapply(seq_len(workers), function(i) {
    future::future(requireNamespace("Norvale", quietly = TRUE))
  })
  invisible(lapply(loaded, future::value))
  parallel <- timed(case$run)
  future::plan("sequential")
  data.frame(case = case$name, sequential_s = sequential$seconds,
             parallel_s = parallel$seconds,
             speedup = sequential$seconds / parallel$seconds, goal = case$goal,
             identical = identical(sequential$result, parallel$result))
})
table <- do.call(rbind, rows)
cat(sprintf("\nnorvale_cv: sequential against %d multisession workers (one run each)\n", workers))
print(format(table, digits = 3), row.names = FALSE)
cat(sprintf("goals met: %s\n", all(table$speedup >= table$goal & table$identical)))
