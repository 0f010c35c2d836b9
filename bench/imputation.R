# Imputation of a rank-2 matrix with most entries missing: the default
# norvale_fit(missing = "impute") and one with a penalty on v, against an
# independent rank-2 fit of the observed entries alone (alternating least
# squares, in plain R below, run to a relative change of 1e-10).
#
#   Rscript bench/imputation.R          (make bench runs it)
#
# Data: 1000 x 400, 3 a1 b1' + 2 a2 b2' with standard normal a and b, plus
# noise N(0, 1); 60 % and 65 % of the entries missing at random. The
# imputation error is the root mean square over the missing entries of the
# imputed value minus the complete data (noise included), and minus the
# planted signal; "vs ref" is the fit's error over the reference's, less 1.
suppressPackageStartupMessages(library(Norvale))

simulate <- function(missing_share, seed = 1) {
  set.seed(seed)
  n <- 1000
  p <- 400
  signal <- 3 * outer(rnorm(n), rnorm(p)) + 2 * outer(rnorm(n), rnorm(p))
  complete <- signal + matrix(rnorm(n * p), n)
  gappy <- complete
  gappy[sample(n * p, round(missing_share * n * p))] <- NA
  list(signal = signal, complete = complete, gappy = gappy)
}

# Rank-2 least squares over the observed entries: each row's pair of
# coefficients solves its 2 x 2 normal equations given B, then each
# column's given A, vectorised over rows and columns.
observed_least_squares <- function(Y, tol = 1e-10, max_sweeps = 5000) {
  observed <- !is.na(Y)
  W <- observed * 1
  Y0 <- ifelse(observed, Y, 0)
  solve_pairs <- function(W, Y0, B) {
    g11 <- drop(W %*% B[, 1]^2)
    g12 <- drop(W %*% (B[, 1] * B[, 2]))
    g22 <- drop(W %*% B[, 2]^2)
    r1 <- drop(Y0 %*% B[, 1])
    r2 <- drop(Y0 %*% B[, 2])
    det <- g11 * g22 - g12^2
    cbind((g22 * r1 - g12 * r2) / det, (g11 * r2 - g12 * r1) / det)
  }
  B <- svd(Y0, 2, 2)$v
  previous <- NULL
  for (sweep in seq_len(max_sweeps)) {
    A <- solve_pairs(W, Y0, B)
    B <- solve_pairs(t(W), t(Y0), A)
    fit <- tcrossprod(A, B)
    if (!is.null(previous) && sqrt(sum((fit - previous)^2) / sum(fit^2)) < tol) break
    previous <- fit
  }
  list(fit = fit, sweeps = sweep)
}

rmse <- function(a, b) sqrt(mean((a - b)^2))

cat(sprintf("%-8s %-16s %8s %12s %7s %9s %9s %8s %9s %s\n", "missing", "fit", "time s",
            "iterations", "fills", "err data", "err sig", "vs ref", "converged", "warnings"))
for (share in c(0.60, 0.65)) {
  data <- simulate(share)
  gaps <- is.na(data$gappy)
  started <- proc.time()[["elapsed"]]
  reference <- observed_least_squares(data$gappy)
  ref_time <- proc.time()[["elapsed"]] - started
  ref_error <- rmse(reference$fit[gaps], data$complete[gaps])
  cat(sprintf("%-8s %-16s %8.2f %12s %7s %9.5f %9.5f %8s %9s %s\n", sprintf("%.0f %%", 100 * share),
              "reference (ALS)", ref_time, reference$sweeps, "", ref_error,
              rmse(reference$fit[gaps], data$signal[gaps]), "", "", ""))
  for (lambda_v in c(0, 0.5)) {
    said <- character(0)
    started <- proc.time()[["elapsed"]]
    fit <- withCallingHandlers(
      norvale_fit(data$gappy, rank = 2, lambda_v = lambda_v, missing = "impute"),
      warning = function(w) {
        said <<- c(said, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    elapsed <- proc.time()[["elapsed"]] - started
    imputed <- fitted(fit)[gaps]
    error <- rmse(imputed, data$complete[gaps])
    cat(sprintf("%-8s %-16s %8.2f %12s %7s %9.5f %9.5f %7.2f%% %9s %d%s\n",
                sprintf("%.0f %%", 100 * share), sprintf("lambda_v = %g", lambda_v), elapsed,
                paste(fit$iterations, collapse = "+"), paste(fit$imputation$refits, collapse = "+"),
                error, rmse(imputed, data$signal[gaps]), 100 * (error / ref_error - 1),
                all(fit$converged), length(said),
                if (length(said)) paste0(": ", substr(said[1], 1, 60)) else ""))
  }
}
