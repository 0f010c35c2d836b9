# Support sizes chosen by cross-validation on planted rank-one data: how
# often each rule picks the planted size, over 10 data seeds, scoring each
# size by its least shrunk penalised fit (the default) and by its relaxed
# refit (relax = TRUE).
#
#   Rscript bench/cv_support.R          (make bench runs it)
#
# Small case: 30 x 20, u standard normal, v = 1 on columns 1-6, noise of
# sd 0.3; sizes c(2, 6, 12) and 1:20, 4 folds. Large case: 200 x 2000, u of
# unit length, v +-1/sqrt(50) on 50 random columns, d = 3 (n p)^(1/4),
# noise N(0, 1); sizes c(25, 40, 50, 60, 100), 5 folds.
suppressPackageStartupMessages(library(Norvale))

small <- function(seed) {
  set.seed(seed)
  outer(rnorm(30), c(rep(1, 6), rep(0, 14))) + matrix(rnorm(600, sd = 0.3), 30)
}
large <- function(seed) {
  set.seed(seed)
  n <- 200
  p <- 2000
  u <- rnorm(n)
  u <- u / sqrt(sum(u^2))
  v <- numeric(p)
  v[sample(p, 50)] <- sample(c(-1, 1), 50, replace = TRUE) / sqrt(50)
  3 * (n * p)^(1 / 4) * tcrossprod(u, v) + matrix(rnorm(n * p), n)
}
cases <- list(
  list(name = "30 x 20, sizes c(2, 6, 12)", data = small, sizes = c(2, 6, 12), folds = 4,
       planted = 6),
  list(name = "30 x 20, sizes 1:20", data = small, sizes = 1:20, folds = 4, planted = 6),
  list(name = "200 x 2000, sizes c(25, 40, 50, 60, 100)", data = large,
       sizes = c(25, 40, 50, 60, 100), folds = 5, planted = 50))
seeds <- 1:10

rows <- list()
for (case in cases) {
  for (relax in c(FALSE, TRUE)) {
    chosen_min <- chosen_1se <- integer(length(seeds))
    time <- system.time(for (s in seeds) {
      cv <- suppressWarnings(norvale_cv(case$data(s), lambda_u = 0, nonzero_v = case$sizes,
                                        folds = case$folds, seed = 1, relax = relax,
                                        progress = FALSE))
      chosen_min[s] <- cv$nonzero_min
      chosen_1se[s] <- cv$nonzero_1se
    })[["elapsed"]]
    rows[[length(rows) + 1]] <- data.frame(
      case = case$name, scores = if (relax) "relaxed" else "least shrunk",
      planted_min = sprintf("%d/10", sum(chosen_min == case$planted)),
      planted_1se = sprintf("%d/10", sum(chosen_1se == case$planted)),
      min_sizes = paste(chosen_min, collapse = " "), se1_sizes = paste(chosen_1se, collapse = " "),
      seconds = round(time, 1))
  }
}
cat("Support size chosen by norvale_cv (data seeds 1-10, fold seed 1)\n")
print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
