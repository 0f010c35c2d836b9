# Penalty choice on planted sparse factors: norvale_cv (5 folds; plain
# scores with the 1-SE rule, and relaxed scores with the minimum), the BIC
# path (norvale_path) and PMA's SPC.cv with its default grid, then the
# Norvale choices again with 10 % of the entries missing at random.
#
#   Rscript bench/cv.R            (make bench runs it)
#   Rscript bench/cv.R norvale    (Norvale only)   Rscript bench/cv.R pma
#
# Planted data: X = d u v' + E with E ~ N(0, 1). u is a standard normal
# vector scaled to unit length (every row carries signal); v has 50 nonzero
# elements at random positions, each +-1/sqrt(50) with a random sign, so
# |v| = 1 and every element of the support is equally hard to find. The
# signal is d = c (n p)^(1/4): c = 3 is strong, c = 1.6 moderate (the
# leading singular vectors of pure noise sit at c = 1).
suppressPackageStartupMessages(library(Norvale))

which_methods <- commandArgs(trailingOnly = TRUE)
if (!length(which_methods)) which_methods <- c("norvale", "pma")
elapsed <- function(expr) system.time(expr)[["elapsed"]]

planted <- function(n, p, c, seed) {
  set.seed(seed)
  u <- rnorm(n)
  u <- u / sqrt(sum(u^2))
  v <- numeric(p)
  support <- sort(sample(p, 50))
  v[support] <- sample(c(-1, 1), 50, replace = TRUE) / sqrt(50)
  d <- c * (n * p)^(1 / 4)
  list(X = d * tcrossprod(u, v) + matrix(rnorm(n * p), n), u = u, v = v, support = support,
       name = sprintf("%d x %d, c = %.1f", n, p, c))
}

scores <- function(v, truth) {
  found <- which(v != 0)
  hits <- sum(found %in% truth$support)
  data.frame(support = length(found), recall = hits / length(truth$support),
             precision = if (length(found)) hits / length(found) else NA,
             cos = abs(sum(v * truth$v)) / sqrt(sum(v^2)))
}

row_of <- function(case, method, seconds, v) {
  cbind(data.frame(case = case$name, method = method, seconds = seconds), scores(v, case))
}

settings <- list(c(200, 10000, 3), c(200, 10000, 1.6), c(1000, 1000, 3), c(1000, 1000, 1.6))
cases <- lapply(seq_along(settings), function(i) planted(settings[[i]][1], settings[[i]][2], settings[[i]][3], i))

pma_rows <- function(case) {
  best <- NULL
  fits <- list()
  seconds <- elapsed({
    set.seed(1)
    best <- PMA::SPC.cv(case$X, nfolds = 5, trace = FALSE)
    fits$min <- PMA::SPC(case$X, sumabsv = best$bestsumabsv, K = 1, trace = FALSE,
                         v = best$v.init)
  })
  fits$one_se <- PMA::SPC(case$X, sumabsv = best$bestsumabsv1se, K = 1, trace = FALSE,
                          v = best$v.init)
  rbind(row_of(case, "SPC.cv, min", seconds, fits$min$v[, 1]),
        row_of(case, "SPC.cv, 1-SE", NA, fits$one_se$v[, 1]))
}

norvale_rows <- function(case) {
  bic <- cv <- bic_gaps <- cv_gaps <- NULL
  t_bic <- elapsed(bic <- norvale_path(case$X, lambda_u = 0, center = TRUE))
  t_cv <- elapsed(cv <- norvale_cv(case$X, lambda_u = 0, folds = 5, seed = 1, center = TRUE))
  at_min <- norvale_fit(case$X, lambda_v = cv$lambda_min, center = TRUE)
  t_relaxed <- elapsed(relaxed <- norvale_cv(case$X, lambda_u = 0, folds = 5, seed = 1,
                                             center = TRUE, relax = TRUE, rule = "min"))
  set.seed(100)
  X_gaps <- case$X
  X_gaps[sample(length(X_gaps), 0.1 * length(X_gaps))] <- NA
  t_bic_gaps <- elapsed(bic_gaps <- norvale_path(X_gaps, lambda_u = 0, center = TRUE,
                                                 missing = "impute"))
  t_cv_gaps <- elapsed(cv_gaps <- norvale_cv(X_gaps, lambda_u = 0, folds = 5, seed = 1,
                                             center = TRUE, missing = "impute"))
  t_relaxed_gaps <- elapsed(relaxed_gaps <- norvale_cv(X_gaps, lambda_u = 0, folds = 5,
                                                       seed = 1, center = TRUE,
                                                       missing = "impute", relax = TRUE,
                                                       rule = "min"))
  rbind(row_of(case, "BIC path", t_bic, bic$fit$v[, 1]),
        row_of(case, "norvale_cv, 1-SE", t_cv, cv$fit$v[, 1]),
        row_of(case, "norvale_cv, min", NA, at_min$v[, 1]),
        row_of(case, "norvale_cv, relaxed, min", t_relaxed, relaxed$fit$v[, 1]),
        row_of(case, "BIC path, 10 % missing", t_bic_gaps, bic_gaps$fit$v[, 1]),
        row_of(case, "norvale_cv, 1-SE, 10 % missing", t_cv_gaps, cv_gaps$fit$v[, 1]),
        row_of(case, "norvale_cv, relaxed, min, 10 % missing", t_relaxed_gaps,
               relaxed_gaps$fit$v[, 1]))
}

source("bench/peers.R")
has_pma <- "pma" %in% which_methods && peers_working("PMA")
rows <- list()
for (case in cases) {
  found <- rbind(if ("norvale" %in% which_methods) norvale_rows(case),
                 if (has_pma) pma_rows(case))
  print(format(found, digits = 3), row.names = FALSE)
  rows[[case$name]] <- found
}
table <- do.call(rbind, rows)
cat("\nPenalty choice on planted sparse factors (support 50; seconds include the refit)\n")
print(format(table, digits = 3), row.names = FALSE)

# The goals: CV against SPC.cv's time, supports within 20 % of the truth,
# and recall and |cos| with 10 % missing against the complete data.
if (!"norvale" %in% which_methods) quit(save = "no")
goals <- do.call(rbind, lapply(rows, function(r) {
  pick <- function(method, column) r[r$method == method, column]
  data.frame(case = r$case[1],
             cv_seconds = pick("norvale_cv, 1-SE", "seconds"),
             relaxed_seconds = pick("norvale_cv, relaxed, min", "seconds"),
             spc_seconds = if (has_pma) pick("SPC.cv, min", "seconds") else NA,
             cv_support_1se = pick("norvale_cv, 1-SE", "support"),
             relaxed_support_min = pick("norvale_cv, relaxed, min", "support"),
             bic_support = pick("BIC path", "support"),
             recall_change_cv = pick("norvale_cv, 1-SE, 10 % missing", "recall") -
               pick("norvale_cv, 1-SE", "recall"),
             cos_change_cv = pick("norvale_cv, 1-SE, 10 % missing", "cos") -
               pick("norvale_cv, 1-SE", "cos"),
             recall_change_relaxed = pick("norvale_cv, relaxed, min, 10 % missing", "recall") -
               pick("norvale_cv, relaxed, min", "recall"),
             cos_change_relaxed = pick("norvale_cv, relaxed, min, 10 % missing", "cos") -
               pick("norvale_cv, relaxed, min", "cos"),
             recall_change_bic = pick("BIC path, 10 % missing", "recall") -
               pick("BIC path", "recall"),
             cos_change_bic = pick("BIC path, 10 % missing", "cos") - pick("BIC path", "cos"))
}))
cat("\nGoals: time ratio, supports (truth 50), changes with 10 % missing\n")
goals$spc_over_cv <- goals$spc_seconds / goals$cv_seconds
goals$spc_over_relaxed <- goals$spc_seconds / goals$relaxed_seconds
print(format(goals, digits = 3), row.names = FALSE)
