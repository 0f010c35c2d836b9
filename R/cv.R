#' Penalties chosen by cross-validation over the entries of X
#'
#' Chooses one side's penalty (the other side's is fixed) by K-fold
#' cross-validation over the entries of `X`: the observed entries are split
#' into folds, each fold's entries are held out as missing, the penalty path
#' is fitted around them by alternating imputation (as `missing = "impute"`
#' does in [norvale_fit()]), and the fits predict the held-out entries.
#'
#' **Grid.** The penalty path on all the data comes first (as in
#' [norvale_path()], with its BIC); its grid is then used in every fold. A
#' grid of support sizes (`nonzero_v = c(10, 20, 50)`, say) is
#' cross-validated instead when given: each fold finds the penalty for each
#' size by bisection between the grid points that bracket it.
#'
#' **Warm starts.** Along the path each fit starts as in [norvale_path()]
#' around gaps: from the factors predicted by the previous two fits, with
#' the previous fill's scale. Each fold's path starts from the first
#' nonzero fit of the previous fold's path (the first fold from that of the
#' full data), whose fit also gives the held-out entries their first fill.
#'
#' **Score.** The prediction error of a fold is the mean squared difference
#' between the held-out entries and their prediction: the column means of
#' the fold's training entries (when `center = TRUE`) plus d u v' for each
#' pair, with d = u'QXRv as the fit reports it. The penalty chooses the
#' factors; d, the least-squares scale on them, predicts. (The imputation
#' fills with the shrunk s u v', see [norvale_fit()]; scored by it, the
#' shrinkage bias of large penalties favours supports that are too dense.)
#' It is plain squared error, not the Q,R-norm: that norm couples entries,
#' and is not defined on a scattered set of them. The CV curve is the mean
#' over the folds, with the standard error sd / sqrt(K).
#'
#' **Relaxed scores.** With `relax = TRUE` each fit is scored by its relaxed
#' refit instead (see `relax` in [norvale_fit()]): refitted without penalty
#' on its supports to the fold's training entries alone, by alternating
#' imputation (the held-out entries take the refit's d u v' until those
#' values settle to `fold_tol`), and the refit on all the data is relaxed in
#' the same way. Scored as penalised fits, larger supports make up for the
#' shrinkage of the right ones, so the minimum is too dense; scored as
#' refits, the extra elements only fit noise. On the planted cases of
#' `bench/cv.R` the relaxed minimum came within 20 % of the planted support
#' on every case, where the plain minimum was up to 4 times too dense and,
#' on one case, the plain one-standard-error choice was the zero factor.
#' The refits make cross-validation 1.3 to 1.6 times slower there. Relaxed
#' scores need Q and R the identity (`NULL` or an identity matrix) and no
#' sign flag.
#'
#' **Choice.** `lambda_min` minimises the CV error. `lambda_1se` is the
#' sparsest point (fewest nonzero elements in the fit on all the data; the
#' larger penalty on a tie) whose CV error is within one standard error of
#' the minimum, so it is never less sparse than `lambda_min`. `rule` picks
#' the one used for the refit.
#'
#' **Rank.** Pairs are chosen one after the other, each on the data deflated
#' by the pairs chosen before it, in every fold and on all the data; a
#' held-out entry is predicted by all the pairs so far.
#'
#' @inheritParams norvale_path
#' @param lambda_u,lambda_v One side is cross-validated: its penalty is
#'   `NULL` (a computed grid) or a vector (that grid); the other side's is
#'   one number, fixed.
#' @param nonzero_u,nonzero_v Support sizes to cross-validate instead of a
#'   grid of penalties, for the side being chosen, or `NULL`.
#' @param folds The number of folds (at least 2), or a matrix the size of `X`
#'   that gives the fold of each entry: whole numbers from 1, `NA` for
#'   entries never held out. Missing entries of `X` are never held out. A
#'   number gives a random split of balanced folds in which every fold
#'   leaves each row and column an entry to train on: an entry that is its
#'   row's or column's only observed one is never held out, and entries
#'   trade folds where one fold would hold all of a row's or column's
#'   entries.
#' @param seed `NULL` to draw the folds from R's random number generator as
#'   it stands (so [set.seed()] makes them reproducible), or one number to
#'   draw them from that seed and leave the generator's state untouched.
#' @param fold_tol Tolerance of the fits in the folds, for both their
#'   alternating loop and their imputation (`tol` is that of the fits on all
#'   the data). The held-out errors need far less precision than the refit,
#'   and each fold imputes a fifth of the entries or so, which takes a
#'   refit per digit or so. On the planted cases of `bench/cv.R` (plain and
#'   relaxed, with and without 10 % missing) and five more seeds of each
#'   moderate case, 2e-3 moved the CV curves by at most 0.016 standard
#'   errors from those of 1e-3 and left every choice the same. 3e-3 was
#'   faster still, but on one of those seeds a fold's fit stopped early
#'   enough to end at another fixed point, which moved the relaxed minimum
#'   from 52 elements to 78.
#' @param rule The choice used for the refit: `"1se"` or `"min"`.
#' @param relax If `TRUE`, score each fit by its relaxed refit on its
#'   supports and relax the refit on all the data (see Details); with it,
#'   `rule = "min"` is the choice to use.
#' @param progress Show a text progress bar (by default in interactive
#'   sessions only).
#' @return An object of class `norvale_cv`: `fit` (the refit on all the
#'   data, a `norvale_fit`), `side`, `rule`, `relax`, per pair `lambda_min`,
#'   `lambda_1se`, `nonzero_min` and `nonzero_1se` (supports of the fits on
#'   all the data), `point_min` and `point_1se` (the chosen rows of the
#'   curve), `curve` (a list per pair of data frames with `lambda`
#'   (`NA` for a grid of sizes), `nonzero` (for a grid of sizes, the size
#'   asked for), `error`, `se`), `fold_errors`
#'   (a list per pair of matrices: the error of each fold, a row, at each
#'   point of the curve, a column), `path` (a list
#'   per pair: the full-data path, with `bic`), `folds` (the fold matrix)
#'   and the `call`.
#'
#'   It warns, once for all of them, when fits stop at `max_iter` (with the
#'   count), when the refit's imputation has not settled, when the other
#'   side's fixed penalty, the sign flags or every value of a given grid
#'   zero every fit, when the chosen fit on all the data misses its support
#'   size, and when a pair has nothing left to fit (the earlier pairs explain the data under Q
#'   and R): that pair is zero, with an empty curve and NA penalties.
#' @seealso [norvale_path()] for the choice by BIC.
#' @examples
#' set.seed(1)
#' v <- c(rep(1, 5), rep(0, 25))
#' X <- outer(rnorm(40), v) + matrix(rnorm(1200, sd = 0.3), 40)
#' cv <- norvale_cv(X, lambda_u = 0, folds = 4, seed = 1)
#' cv
#' plot(cv)
#' @export
norvale_cv <- function(X, Q = NULL, R = NULL, lambda_u = 0, lambda_v = NULL, nonzero_u = NULL,
                       nonzero_v = NULL, folds = 5, seed = NULL, n_lambda = 20,
                       lambda_min_ratio = 0.01, rank = 1, nonneg_u = FALSE, nonneg_v = FALSE,
                       tol = 1e-6, fold_tol = 2e-3, max_iter = 1000, center = FALSE,
                       missing = c("fail", "impute"), rule = c("1se", "min"), relax = FALSE,
                       progress = interactive()) {
  call <- match.call()
  inputs <- prepare_inputs(X, Q, R, check_missing(missing))
  X <- inputs$X
  n <- nrow(X)
  p <- ncol(X)
  grid_u <- check_grid(lambda_u, "lambda_u")
  grid_v <- check_grid(lambda_v, "lambda_v")
  check_grid_settings(n_lambda, lambda_min_ratio)
  sizes_u <- check_sizes(nonzero_u, n, "nonzero_u", "nrow(X)")
  sizes_v <- check_sizes(nonzero_v, p, "nonzero_v", "ncol(X)")
  side <- cv_side(grid_u, grid_v, sizes_u, sizes_v)
  grid <- if (side == "u") grid_u else grid_v
  other <- if (side == "u") grid_v else grid_u
  sizes <- if (side == "u") sizes_u else sizes_v
  settings <- list(nonneg_u = check_flag(nonneg_u, "nonneg_u"),
                   nonneg_v = check_flag(nonneg_v, "nonneg_v"), tol = tol, max_iter = max_iter)
  check_stopping(tol, max_iter, rank, n, p)
  check_stopping(fold_tol, max_iter, rank, n, p, "fold_tol")
  center <- check_flag(center, "center")
  rule <- check_choice(rule, c("1se", "min"), "rule")
  relax <- check_flag(relax, "relax")
  # The folds always hold entries out.
  check_relax(relax, TRUE, inputs$Qop, inputs$Rop, settings$nonneg_u, settings$nonneg_v)
  progress <- check_flag(progress, "progress")
  fold_of <- make_folds(folds, !is.na(X), seed)
  n_folds <- max(fold_of, na.rm = TRUE)

  centred <- standardise_columns(X, center, FALSE)
  check_nonzero_data(centred$X, center)
  full <- list(residual = centred$X, gaps = gap_positions(centred$X))
  # Held-out errors are taken in units of unit^2 and reported on X's scale,
  # so that the choice holds where the squares of huge or tiny data leave
  # the range of doubles.
  unit <- data_unit(centred$X)
  parts <- lapply(seq_len(n_folds), function(f) fold_part(X, fold_of, f, center))

  bar <- progress_bar(rank * (n_folds + 1), progress)
  on.exit(bar$close())
  pairs <- vector("list", rank)
  curves <- paths <- fold_errors <- vector("list", rank)
  lambda_min <- lambda_1se <- numeric(rank)
  nonzero_min <- nonzero_1se <- point_min <- point_1se <- integer(rank)
  stopped <- fits_run <- 0
  zeroed <- misses <- character(0)
  explained <- integer(0)
  for (k in seq_len(rank)) {
    full$residual <- fill_gaps(full$residual, full$gaps)
    problem <- c(list(residual = full$residual, Qop = inputs$Qop, Rop = inputs$Rop,
                      start = leading_pair(full$residual, inputs$Qop, inputs$Rop, tol, max_iter),
                      pair = k, gaps = full$gaps,
                      data_size = observed_size(full$residual, full$gaps),
                      gapped = gapped_data(full$residual, full$gaps)), settings)
    if (k == 1) check_data_direction(problem$start$d, full$residual, inputs$Qop, inputs$Rop)
    earlier_d <- vapply(pairs[seq_len(k - 1)], `[[`, 1, "d")
    if (is.null(full$gaps) && nothing_left(problem$start, earlier_d)) {
      # As in the path: nothing to choose a penalty for, a zero pair with an
      # empty curve, which deflates nothing.
      pairs[[k]] <- zero_pair(n, p)
      curves[[k]] <- data.frame(lambda = numeric(0), nonzero = integer(0), error = numeric(0),
                                se = numeric(0))
      fold_errors[[k]] <- matrix(numeric(0), n_folds, 0)
      paths[[k]] <- path_table(problem, side, numeric(0), list())
      lambda_min[k] <- lambda_1se[k] <- NA_real_
      point_min[k] <- point_1se[k] <- NA_integer_
      explained <- c(explained, k)
      bar$tick()
      next
    }
    on_full <- choose_side(problem, side, grid, other, n_lambda, lambda_min_ratio, NULL)
    stopped <- stopped + sum(on_full$stopped)
    fits_run <- fits_run + on_full$runs
    if (!is.null(on_full$flags_zero)) {
      zeroed <- c(zeroed, sprintf("pair %d: %s", k, on_full$flags_zero))
    }
    # A given grid whose every value zeroes the factor: said below unless
    # the other side's fixed penalty is what zeroes it.
    grid_text <- if (is.null(on_full$flags_zero) && all_zero_on(on_full$fits, side)) on_full$edge
    path_grid <- on_full$path$lambda
    paths[[k]] <- on_full$path
    bar$tick()

    start <- first_nonzero(on_full$fits, path_grid, side, other, problem$start)
    errors <- matrix(NA_real_, n_folds, if (is.null(sizes)) length(path_grid) else length(sizes))
    fold_fits <- vector("list", n_folds)
    for (f in seq_len(n_folds)) {
      residual <- fill_gaps(fold_residual(X, parts[[f]], center), parts[[f]]$gaps)
      fold_problem <- problem
      fold_problem$residual <- residual
      fold_problem$gaps <- parts[[f]]$gaps
      fold_problem$gapped <- gapped_data(residual, parts[[f]]$gaps)
      fold_problem$data_size <- observed_size(residual, parts[[f]]$gaps)
      fold_problem$start <- start
      fold_problem$tol <- fold_tol
      # Only held-out errors are taken from the folds' fits, so none of
      # them needs its optimality residuals or the trace of its data.
      fold_problem$summaries <- "none"
      on_fold <- choose_side(fold_problem, side, path_grid, other, n_lambda, lambda_min_ratio,
                             NULL, as_grid = TRUE)
      stopped <- stopped + sum(on_fold$stopped)
      fits_run <- fits_run + on_fold$runs
      fits <- on_fold$fits
      if (!is.null(sizes)) {
        for (i in seq_along(sizes)) {
          chosen <- fit_for_size(fold_problem, side, other, sizes[i], path_grid, on_fold$fits)
          fits[[i]] <- chosen$fit
          stopped <- stopped + chosen$stopped
          fits_run <- fits_run + chosen$runs
        }
        fits <- fits[seq_along(sizes)]
      }
      if (relax) {
        fits <- lapply(fits, function(fit) {
          relax_pair_around_gaps(fold_problem$residual, fold_problem$gaps, inputs$Qop,
                                 inputs$Rop, fit, settings$nonneg_u, settings$nonneg_v,
                                 fold_tol, max_iter, k, fold_problem$data_size,
                                 summaries = FALSE)
        })
        stopped <- stopped + count_stopped(fits, fold_tol)
        fits_run <- fits_run + length(fits)
      }
      # What the pairs before this one leave of the held-out entries.
      left <- parts[[f]]$truth - parts[[f]]$prediction
      errors[f, ] <- vapply(fits, function(fit) {
        miss <- (left - heldout_values(fit, parts[[f]])) / unit
        sum(miss * miss) / length(miss)
      }, 1)
      fold_fits[[f]] <- fits
      start <- first_nonzero(on_fold$fits, path_grid, side, other, start)
      bar$tick()
    }

    error <- colMeans(errors)
    se <- apply(errors, 2, stats::sd) / sqrt(n_folds)
    support <- if (is.null(sizes)) {
      vapply(on_full$fits, function(fit) sum(factor_of(fit, side) != 0), 1L)
    } else sizes
    best <- which.min(error)
    within <- which(error <= error[best] + se[best])
    sparse <- within[which.min(support[within])]
    curves[[k]] <- data.frame(lambda = if (is.null(sizes)) path_grid else NA_real_,
                              nonzero = support, error = error * unit^2, se = se * unit^2)
    fold_errors[[k]] <- errors * unit^2

    # The fits on all the data at both choices; the rule's one is the pair.
    at <- function(i) {
      if (is.null(sizes)) return(list(lambda = path_grid[i], fit = on_full$fits[[i]]))
      fit_for_size(problem, side, other, sizes[i], path_grid, on_full$fits)
    }
    choice_min <- at(best)
    choice_1se <- if (sparse == best) choice_min else at(sparse)
    lambda_min[k] <- choice_min$lambda
    lambda_1se[k] <- choice_1se$lambda
    nonzero_min[k] <- sum(factor_of(choice_min$fit, side) != 0)
    nonzero_1se[k] <- sum(factor_of(choice_1se$fit, side) != 0)
    point_min[k] <- best
    point_1se[k] <- sparse
    chosen <- if (rule == "min") best else sparse
    pairs[[k]] <- if (rule == "min") choice_min$fit else choice_1se$fit
    if (!is.null(sizes)) {
      targets <- list(u = NULL, v = NULL)
      targets[[side]] <- sizes[chosen]
      misses <- c(misses, missed_targets(pairs[[k]], k, targets$u, targets$v))
    }
    if (relax) {
      pairs[[k]] <- relax_pair_around_gaps(full$residual, full$gaps, inputs$Qop, inputs$Rop,
                                           pairs[[k]], settings$nonneg_u, settings$nonneg_v,
                                           tol, max_iter, k, problem$data_size)
    }

    warn_imputation(pairs[[k]], tol)
    fixed <- if (side == "u") list(u = NULL, v = other) else list(u = other, v = NULL)
    zero_text <- fixed_penalty_zeroes(problem, pairs[[k]], fixed$u, fixed$v)
    if (is.null(zero_text)) zero_text <- grid_text
    if (!is.null(zero_text)) zeroed <- c(zeroed, sprintf("pair %d: %s", k, zero_text))

    full$residual <- deflate(full$residual, pairs[[k]])
    for (f in seq_len(n_folds)) {
      fit <- fold_fits[[f]][[chosen]]
      parts[[f]]$prediction <- parts[[f]]$prediction + heldout_values(fit, parts[[f]])
      parts[[f]]$deflations <- c(parts[[f]]$deflations, list(fit[c("d", "u", "v")]))
    }
  }

  bar$close(complete = TRUE)
  penalties_u <- if (side == "u") (if (rule == "min") lambda_min else lambda_1se) else rep(other, rank)
  penalties_v <- if (side == "v") (if (rule == "min") lambda_min else lambda_1se) else rep(other, rank)
  fit <- new_fit_with_gaps(centred$X, pairs, full$gaps, inputs$Qop, inputs$Rop, penalties_u,
                           penalties_v, settings$nonneg_u, settings$nonneg_v, tol, centred,
                           call, X, max_iter)
  # The fit lists its pairs in decreasing d; so do the choices per pair and
  # the warnings' pair numbers.
  order <- fit$fitting_order
  if (length(explained)) warn_explained(sort(match(explained, order)))
  if (length(zeroed)) warning(paste(listed_pairs(zeroed, order), collapse = "\n"), call. = FALSE)
  if (length(misses)) {
    warning(paste(c("the chosen support sizes were not all reached on all the data:",
                    listed_pairs(misses, order)), collapse = "\n"), call. = FALSE)
  }
  warn_stopped_fits(stopped, fits_run, max_iter, "of the cross-validation",
                    sprintf("tol = %.3g on all the data or fold_tol = %.3g in the folds", tol,
                            fold_tol),
                    "its errors and choice", "'max_iter', 'tol' or 'fold_tol'")
  structure(list(fit = fit, side = side, rule = rule, relax = relax,
                 lambda_min = lambda_min[order],
                 lambda_1se = lambda_1se[order], nonzero_min = nonzero_min[order],
                 nonzero_1se = nonzero_1se[order], point_min = point_min[order],
                 point_1se = point_1se[order], curve = curves[order],
                 fold_errors = fold_errors[order], path = paths[order], folds = fold_of,
                 call = call),
            class = "norvale_cv")
}

side_penalties <- function(side, lambda, other) if (side == "u") c(lambda, other) else c(other, lambda)

# The first fit with both factors nonzero on a path (the start for the next
# fold), given the scale of its fill; `fallback` when the path has none.
first_nonzero <- function(fits, grid, side, other, fallback) {
  for (g in seq_along(fits)) {
    fit <- fits[[g]]
    if (both_nonzero(fit)) {
      penalties <- side_penalties(side, grid[g], other)
      fit$fill_scale <- fill_scale(fit, penalties[1], penalties[2])
      return(fit)
    }
  }
  fallback
}
