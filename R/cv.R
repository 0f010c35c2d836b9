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
#' cross-validated instead when given: each size is scored by its least
#' shrunk fit, at the smallest penalty (to within 1%) that gives that many
#' nonzero elements, found in every fold and on all the data by bisection
#' between the grid points that bracket it. The fit at the top of the
#' range of penalties that give a size is far more shrunk, and its held-out
#' error favours larger supports.
#'
#' **Score.** The prediction error of a fold is the mean squared difference
#' between the held-out entries and their prediction: the column means of
#' the fold's training entries (when `center = TRUE`) plus d u v' for each
#' pair. The CV curve is the mean over the folds, with the standard error
#' sd / sqrt(K). Each fold's path starts, as the path on all the data does,
#' from the leading pair of all the data, never from another fold's fits.
#'
#' **Parallel folds.** When the future package is installed and the plan
#' set with `future::plan()` has more than one worker
#' (`future::plan("multisession", workers = 5)`, say), the path on all the
#' data and the folds run on the workers (the calling session fits the last
#' fold itself). The workers load Norvale from the library paths they
#' start with (those of `R_LIBS`, say). The results are identical to those
#' of a sequential run, whatever the plan.
#'
#' **Relaxed scores.** With `relax = TRUE` each fit is scored by its relaxed
#' refit instead (see `relax` in [norvale_fit()]), refitted to the fold's
#' training entries alone, and the refit on all the data is relaxed in the
#' same way. Penalised fits score best with supports that are too dense
#' (they make up for the shrinkage); relaxed refits do not, so with them
#' `rule = "min"` is the choice to use. Relaxed scores need Q and R the
#' identity (`NULL` or an identity matrix) and no sign flag.
#'
#' **Choice.** `lambda_min` minimises the CV error. `lambda_1se` is the
#' sparsest point (fewest nonzero elements in the fit on all the data; the
#' larger penalty on a tie) whose CV error is within one standard error of
#' the minimum, so it is never less sparse than `lambda_min`. `rule` picks
#' the one used for the refit. Around missing entries at rank 2 or more
#' (without `relax`) the refit is [norvale_fit()]'s at the chosen
#' penalties, all pairs imputed jointly.
#'
#' **Rank.** Pairs are chosen one after the other, each on the data deflated
#' by the pairs chosen before it (by `deflation`, as in [norvale_fit()]:
#' projection by default), in every fold and on all the data; a held-out
#' entry is predicted by all the pairs so far.
#'
#' `vignette("how-it-works", package = "Norvale")` says more on the warm
#' starts, the score and the relaxed scores.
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
#'   the data). The held-out errors need far less precision than the refit;
#'   much looser values can let a fold's fit stop at another fixed point.
#'   At least `10 * .Machine$double.eps`, as `tol`.
#' @param rule The choice used for the refit: `"1se"` or `"min"`.
#' @param relax If `TRUE`, score each fit by its relaxed refit on its
#'   supports and relax the refit on all the data (see Details); with it,
#'   `rule = "min"` is the choice to use.
#' @param progress Show a text progress bar (by default in interactive
#'   sessions only). It moves as the path on all the data and each fold are
#'   done; under a parallel plan they come back together, and it moves once
#'   the path on all the data (the longest) is back.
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
#'   zero every fit, when the rule's choice is an end of the grid or of the
#'   sizes asked for (the best point may lie beyond it; not at a penalty of
#'   0 or a support of every element), when the chosen fit on all the data
#'   misses its support size, and when a pair has nothing left to fit (the earlier pairs explain the data under Q
#'   and R): that pair is zero, with an empty curve and NA penalties.
#' @seealso [norvale_path()] for the choice by BIC.
#' @examples
#' set.seed(1)
#' v <- c(rep(1, 5), rep(0, 25))
#' X <- outer(rnorm(40), v) + matrix(rnorm(1200, sd = 0.3), 40)
#' cv <- norvale_cv(X, lambda_u = 0, folds = 4, seed = 1)
#' cv
#' plot(cv)
#' @order 1
#' @export
norvale_cv <- function(X, Q = NULL, R = NULL, lambda_u = 0, lambda_v = NULL, nonzero_u = NULL,
                       nonzero_v = NULL, folds = 5, seed = NULL, n_lambda = 20,
                       lambda_min_ratio = 0.01, rank = 1, nonneg_u = FALSE, nonneg_v = FALSE,
                       tol = 1e-6, fold_tol = 2e-3, max_iter = 1000, center = FALSE,
                       missing = c("fail", "impute"), rule = c("1se", "min"), relax = FALSE,
                       deflation = c("project", "subtract"), progress = interactive(),
                       roughness_u = NULL, roughness_v = NULL, alpha_u = 0, alpha_v = 0) {
  call <- match.call()
  rows <- rows_entry(X, Q, R, rank, nonneg_u, nonneg_v, tol, max_iter, center, FALSE, relax,
                     deflation, missing,
                     same = mget(setdiff(names(formals()), c("X", "Q", "progress"))),
                     unsupported = c("'folds' as a matrix" = is.matrix(folds),
                                     "relax = TRUE" = isTRUE(relax),
                                     "nonzero_u" = !is.null(nonzero_u),
                                     "roughness_u" = !is.null(roughness_u)))
  # The folds always hold entries out.
  args <- if (!is.null(rows)) rows$args
          else entry_arguments(X, Q, R, missing, rank, nonneg_u, nonneg_v, tol, max_iter, center,
                               FALSE, relax, deflation, held_out = TRUE)
  rough <- roughness_arguments(roughness_u, roughness_v, alpha_u, alpha_v, args$n, args$p,
                               grid = TRUE, args$relax, args$Qop, args$Rop, around_gaps = TRUE)
  weights <- if (is.null(rough)) 1 else nrow(alpha_grid(rough))
  grid_u <- check_grid(lambda_u, "lambda_u")
  grid_v <- check_grid(lambda_v, "lambda_v")
  check_grid_settings(n_lambda, lambda_min_ratio)
  sizes_u <- check_sizes(nonzero_u, args$n, "nonzero_u", "nrow(X)")
  sizes_v <- check_sizes(nonzero_v, args$p, "nonzero_v", "ncol(X)")
  side <- cv_side(grid_u, grid_v, sizes_u, sizes_v)
  check_stopping(fold_tol, max_iter, rank, args$n, args$p, "fold_tol")
  rule <- check_choice(rule, c("1se", "min"), "rule")
  progress <- check_flag(progress, "progress")
  if (is.null(rows)) {
    fold_of <- make_folds(folds, observed_entries(args$data), seed)
    n_folds <- max(fold_of, na.rm = TRUE)
    prepared <- entry_data(args)
    data <- args$data
  } else {
    prepared <- rows$prepared
    group <- prepared$X$rows
    fold_of <- row_folds(group, !is.na(as.matrix(X$x)), group$n, group$first_row, folds, seed)
    n_folds <- as.integer(folds)
    # The folds read the raw block, missing entries and all.
    data <- row_data(X$x, NULL, group[c("comm", "rank", "size", "clock")], group$n,
                     group$first_row)
  }

  bar <- progress_bar(rank * weights * (n_folds + 1), progress)
  on.exit(bar$close())
  # What every pair's cross-validation reads. Held-out errors are taken in
  # units of unit^2 and reported on X's scale, so that the choice holds
  # where the squares of huge or tiny data leave the range of doubles.
  cv <- list(side = side, grid = if (side == "u") grid_u else grid_v,
             other = if (side == "u") grid_v else grid_u,
             sizes = if (side == "u") sizes_u else sizes_v, n_lambda = n_lambda,
             ratio = lambda_min_ratio, fold_tol = fold_tol, rule = rule, relax = args$relax,
             data = data, center = args$center, unit = data_unit(prepared$X),
             deflation = args$deflation,
             held = lapply(seq_len(n_folds), function(f) which(fold_of == f)),
             tick = bar$tick)
  # Under a roughness every pair of weights is cross-validated, and the
  # lowest point of its curve picks the weights.
  fit_one <- if (is.null(rough)) function(problem) cv_pair(problem, cv)
             else function(problem) {
               choose_alpha(problem, rough, function(at) cv_pair(at, cv),
                            function(result, at) min(result$record$curve$error),
                            criterion = "cross-validation")
             }
  fitted <- fit_pairs(prepared$X, prepared$gaps, args$Qop, args$Rop, rank, args$settings,
                      fit_one,
                      function(problem, pair, record) cv_close(problem, pair, record, cv),
                      deflation = args$deflation, relax = args$relax)
  bar$close(complete = TRUE)

  # As in the path, a pair with nothing left has nothing to choose a
  # penalty for: an empty curve and NA penalties.
  nothing <- list(curve = data.frame(lambda = numeric(0), nonzero = integer(0),
                                     error = numeric(0), se = numeric(0)),
                  fold_errors = matrix(numeric(0), n_folds, 0),
                  path = path_table(NULL, side, numeric(0), list()), lambda_min = NA_real_,
                  lambda_1se = NA_real_, nonzero_min = 0L, nonzero_1se = 0L,
                  point_min = NA_integer_, point_1se = NA_integer_, stopped = 0, runs = 0)
  records <- lapply(fitted$records, function(record) if (is.null(record)) nothing else record)
  chosen <- vapply(records, `[[`, 1, if (rule == "min") "lambda_min" else "lambda_1se")
  chosen_u <- if (side == "u") chosen else rep(cv$other, rank)
  chosen_v <- if (side == "v") chosen else rep(cv$other, rank)
  fit <- chosen_fit(prepared, args, rank, fitted, chosen_u, chosen_v, rough, records, call)
  warn_choices(fitted$explained, records, "notes",
               "the chosen support sizes were not all reached on all the data:")
  warn_stopped_fits(records, max_iter, "of the cross-validation",
                    sprintf("tol = %.3g on all the data or fold_tol = %.3g in the folds", tol,
                            fold_tol),
                    "its errors and choice", "'max_iter', 'tol' or 'fold_tol'")
  fit <- record_alphas(fit, rough, record_values(records, "alpha_u"),
                       record_values(records, "alpha_v"))
  per_pair <- function(name, type) vapply(records, `[[`, type, name)
  result <- list(fit = fit, side = side, rule = rule, relax = args$relax,
                 lambda_min = per_pair("lambda_min", 1), lambda_1se = per_pair("lambda_1se", 1),
                 nonzero_min = per_pair("nonzero_min", 1L),
                 nonzero_1se = per_pair("nonzero_1se", 1L),
                 point_min = per_pair("point_min", 1L), point_1se = per_pair("point_1se", 1L),
                 curve = lapply(records, `[[`, "curve"),
                 fold_errors = lapply(records, `[[`, "fold_errors"),
                 path = lapply(records, `[[`, "path"), folds = fold_of, call = call)
  if (!is.null(rough)) {
    result$alpha_u <- fit$alpha_u
    result$alpha_v <- fit$alpha_v
    result$alphas <- lapply(records, `[[`, "alphas")
  }
  structure(result, class = "norvale_cv")
}

# One pair's cross-validation (the fitting step of fit_pairs()): the path on
# all the data, the same grid in every fold, the curve of held-out errors
# and the choices on it. The pair is the fit on all the data at the rule's
# choice; its record keeps the curve and choices, the warnings to give, the
# fits run and stopped, and each fold's fit at the choice (`fold_pairs`),
# which the later pairs take off that fold's data.
cv_pair <- function(problem, cv) {
  k <- problem$pair
  paths <- cv_paths(problem, cv)
  on_full <- paths$on_full
  folds <- paths$folds
  choice <- cv_choice(problem, on_full, folds$errors, cv)
  pair <- choice$fit
  misses <- NULL
  if (!is.null(cv$sizes)) {
    targets <- list(u = NULL, v = NULL)
    targets[[cv$side]] <- cv$sizes[choice$chosen]
    misses <- missed_targets(pair, k, targets$u, targets$v)
  }
  choice$fit <- NULL
  record <- c(choice, list(
    notes = if (!is.null(on_full$flags_zero)) sprintf("pair %d: %s", k, on_full$flags_zero),
    # A given grid whose every value zeroes the factor: said in cv_close()
    # unless the other side's fixed penalty is what zeroes it.
    grid_text = if (is.null(on_full$flags_zero) && all_zero_on(on_full$fits, cv$side)) on_full$edge,
    misses = misses, stopped = sum(on_full$stopped) + folds$stopped,
    runs = on_full$runs + folds$runs,
    fold_pairs = lapply(folds$fits,
                        function(fits) fits[[choice$chosen]][c("d", "u", "v", "fill_scale")])))
  list(pair = pair, record = record)
}

# The record of a pair kept (after any relaxed refit), with what to say
# (`notes`) when a fixed penalty or the grid zeroes it, else when the
# choice sits at an end of the curve.
cv_close <- function(problem, pair, record, cv) {
  fixed <- if (cv$side == "u") list(u = NULL, v = cv$other) else list(u = cv$other, v = NULL)
  zero_text <- fixed_penalty_zeroes(problem, pair, fixed$u, fixed$v)
  if (is.null(zero_text)) zero_text <- record$grid_text
  if (is.null(zero_text) && is.null(record$notes)) zero_text <- record$edge
  if (!is.null(zero_text)) {
    record$notes <- c(record$notes, sprintf("pair %d: %s", problem$pair, zero_text))
  }
  record
}

# The path on all the data (`on_full`) and every fold's fits on its grid,
# with the folds' held-out errors (a row per fold, a column per point of
# the curve). They share only the grid (whose top is found first) and the
# start, the leading pair of all the data (`problem$start`), so each is a
# task of run_tasks(), the path on all the data first: it is the longest.
# No fold starts from another's fits, so the order they run in does not
# matter.
cv_paths <- function(problem, cv) {
  top <- if (is.null(cv$grid)) lambda_max(problem, cv$side, cv$other)
  path_grid <- if (is.null(cv$grid)) computed_grid(top, cv$n_lambda, cv$ratio) else cv$grid
  # What every task reads: not the data (the path's task carries what is
  # left of them, a fold X), nor the records of the pairs before, of which
  # a fold needs only its own fits.
  base <- problem
  base[c("residual", "gaps", "gapped", "data_size", "earlier", "records")] <- list(NULL)
  shared <- list(problem = base, grid = path_grid, top = top,
                 cv = cv[setdiff(names(cv), c("data", "held", "tick"))])
  # The compiled gapped data hold an address, valid only in the session
  # that made them: the path's task makes its own.
  on_full <- list(on_full = problem[c("residual", "gaps", "data_size")])
  folds <- lapply(seq_along(cv$held), function(f) {
    list(X = cv$data, held = cv$held[[f]], pairs = fold_pairs(problem$records, f))
  })
  # Row-distributed data fit every task on every rank together.
  done <- run_tasks(c(list(on_full), folds), "cv_task", shared, cv$tick,
                    here = is_row_data(problem$residual))
  on_folds <- done[-1]
  list(on_full = done[[1]],
       folds = list(errors = do.call(rbind, lapply(on_folds, `[[`, "errors")),
                    fits = lapply(on_folds, `[[`, "fits"),
                    stopped = sum(vapply(on_folds, `[[`, 1, "stopped")),
                    runs = sum(vapply(on_folds, `[[`, 1, "runs"))))
}

# One task of cv_paths(): the path on all the data when the task carries
# them, else a fold: its fits on the grid and their held-out errors.
cv_task <- function(task, shared) {
  cv <- shared$cv
  problem <- shared$problem
  if (!is.null(task$on_full)) {
    problem[names(task$on_full)] <- task$on_full
    problem$gapped <- gapped_data(problem$residual, problem$gaps)
    return(choose_side(problem, cv$side, cv$grid, cv$other, cv$n_lambda, cv$ratio, NULL,
                       top = shared$top))
  }
  part <- fold_part(task$X, task$held, cv$center, task$pairs)
  residual <- fold_residual(part, problem$Qop, problem$Rop, cv$deflation)
  part$training <- NULL
  on_fold <- fold_fits(problem, part, residual, shared$grid, cv)
  # What the pairs before this one leave of the held-out entries.
  left <- part$truth - part$prediction
  errors <- vapply(on_fold$scored, function(fit) {
    miss <- (left - heldout_values(fit, part)) / cv$unit
    # Over every rank's held-out entries for row-distributed data.
    totals <- over_ranks(task$X, c(sum(miss * miss), length(miss)))
    totals[1] / totals[2]
  }, 1)
  list(errors = errors, fits = on_fold$scored, stopped = on_fold$stopped, runs = on_fold$runs)
}

# One fold's fits: the grid fitted to the fold's training entries (to
# fold_tol, its `residual` from fold_residual()), from the start of the
# path on all the data, and the fits it scores (`scored`): those at the
# grid points or, for support sizes, the fit found for each size; relaxed
# when asked.
fold_fits <- function(problem, part, residual, path_grid, cv) {
  residual <- fill_gaps(residual, part$gaps)
  fold_problem <- problem
  fold_problem$residual <- residual
  fold_problem$gaps <- part$gaps
  fold_problem$gapped <- gapped_data(residual, part$gaps)
  fold_problem$data_size <- observed_size(residual, part$gaps)
  fold_problem$tol <- cv$fold_tol
  # Only held-out errors are taken from the folds' fits, so none of them
  # needs its optimality residuals or the trace of its data.
  fold_problem$summaries <- "none"
  on_fold <- choose_side(fold_problem, cv$side, path_grid, cv$other, cv$n_lambda, cv$ratio,
                         NULL, as_grid = TRUE)
  stopped <- sum(on_fold$stopped)
  runs <- on_fold$runs
  fits <- on_fold$fits
  if (!is.null(cv$sizes)) {
    for (i in seq_along(cv$sizes)) {
      chosen <- fit_for_size(fold_problem, cv$side, cv$other, cv$sizes[i], path_grid,
                             on_fold$fits)
      fits[[i]] <- chosen$fit
      stopped <- stopped + chosen$stopped
      runs <- runs + chosen$runs
    }
    fits <- fits[seq_along(cv$sizes)]
  }
  if (cv$relax) {
    fits <- lapply(fits, function(fit) {
      relax_pair_around_gaps(residual, part$gaps, problem$Qop, problem$Rop, fit,
                             problem$nonneg_u, problem$nonneg_v, cv$fold_tol, problem$max_iter,
                             problem$pair, fold_problem$data_size, summaries = FALSE)
    })
    stopped <- stopped + count_stopped(fits, cv$fold_tol)
    runs <- runs + length(fits)
  }
  list(scored = fits, stopped = stopped, runs = runs)
}

# A pair's curve (the mean held-out error over the folds, with its standard
# error sd / sqrt(K)) and both choices on it: the minimum and the sparsest
# point within one standard error of it, with the fits on all the data
# there; the rule's choice (`chosen`) gives the pair (`fit`).
cv_choice <- function(problem, on_full, errors, cv) {
  side <- cv$side
  sizes <- cv$sizes
  path_grid <- on_full$path$lambda
  error <- colMeans(errors)
  se <- apply(errors, 2, stats::sd) / sqrt(nrow(errors))
  support <- if (is.null(sizes)) {
    vapply(on_full$fits, function(fit) as.integer(nonzero_count(fit, side)), 1L)
  } else sizes
  best <- which.min(error)
  within <- which(error <= error[best] + se[best])
  sparse <- within[which.min(support[within])]
  at <- function(i) {
    if (is.null(sizes)) return(list(lambda = path_grid[i], fit = on_full$fits[[i]]))
    fit_for_size(problem, side, cv$other, sizes[i], path_grid, on_full$fits)
  }
  choice_min <- at(best)
  choice_1se <- if (sparse == best) choice_min else at(sparse)
  list(curve = data.frame(lambda = if (is.null(sizes)) path_grid else NA_real_,
                          nonzero = support, error = error * cv$unit^2, se = se * cv$unit^2),
       fold_errors = errors * cv$unit^2, path = on_full$path,
       lambda_min = choice_min$lambda, lambda_1se = choice_1se$lambda,
       nonzero_min = sum(factor_of(choice_min$fit, side) != 0),
       nonzero_1se = sum(factor_of(choice_1se$fit, side) != 0),
       point_min = best, point_1se = sparse,
       chosen = if (cv$rule == "min") best else sparse,
       edge = curve_edge(if (is.null(sizes)) path_grid else NULL, sizes,
                         if (cv$rule == "min") best else sparse, side, cv$rule,
                         length(factor_of(on_full$fits[[1]], side))),
       fit = if (cv$rule == "min") choice_min$fit else choice_1se$fit)
}

# Fold f's own fits of the pairs chosen before (each record's
# `fold_pairs`; a NULL record had nothing left).
fold_pairs <- function(records, f) {
  lapply(Filter(Negate(is.null), records), function(record) record$fold_pairs[[f]])
}
