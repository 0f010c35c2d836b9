#' Penalty paths and selection by BIC
#'
#' Fits a decreasing grid of penalties for each factor side, each fit warm
#' started from the previous one, and chooses the penalty by BIC. Sides are
#' chosen one at a time with the other side's penalty fixed: first u (with
#' v's penalty at its fixed value, or 0 while it is still to be chosen), then
#' v with u's chosen penalty.
#'
#' **Grids.** A side whose penalty is `NULL` gets `n_lambda` values from
#' `lambda_max`, the smallest penalty that zeroes that factor (computed by
#' fits), down to `lambda_min_ratio * lambda_max` on a log scale. A vector
#' gives the grid itself (sorted decreasing); a single number fixes that
#' side's penalty. Each fit is warm started from the previous grid point's.
#'
#' **Criterion.** BIC(lambda) = log(||X - d u v'||^2_{Q,R} / (n p)) +
#' log(n p) / (n p) * df, with df the number of nonzero elements of the
#' factor being penalised.
#'
#' **Support sizes.** `nonzero_u` (or `nonzero_v`) asks for a number of
#' nonzero elements instead: one for every pair, or one per pair. Without a grid of its own that side fits no
#' grid (`n_lambda` and `lambda_min_ratio` are not used): the penalty is
#' searched for directly, and the side's `path` lists the fits made. With a
#' grid, the grid is fitted and the penalty searched between the grid
#' points whose supports bracket the target. Either way the result is the
#' largest penalty found whose factor has at least that many nonzero
#' elements. A target needs a grid on its side: a fixed penalty there (one
#' number) together with a target is an error.
#'
#' **Warnings.** When BIC chooses the smallest or the largest value of a
#' grid, the best penalty may lie beyond it, and a warning says which end
#' and what to change (not for a smallest value of 0, beyond which there is
#' none). When fits on the path stop at `max_iter` with a
#' change above `tol`, one warning gives their count. A support size that
#' the chosen pair misses is named with the size reached: a size no penalty
#' gives (more than the data's nonzero columns, say), or u's size after a
#' penalty chosen for v (by BIC or a target) has moved it (u's penalty is
#' chosen first, with v's at its fixed value or 0). A size that lies
#' inside a jump of the support (it grows past the size within 1 part in
#' 10^4 of the penalty) is named with the sizes on either side. A fixed
#' penalty so large that it zeroes its factor whatever the other side's penalty is
#' named with its largest useful value, as [norvale_fit()] does.
#'
#' **Order and methods.** The chosen fit lists its pairs in the order they
#' were fitted (as [norvale_fit()] does), and `lambda_u`, `lambda_v` and
#' `path` follow that order. [predict()],
#' [fitted()], [residuals()] and [coef()] of a path are those of its fit;
#' `summary()` lists how each side's penalty was set, and
#' `as.data.frame()` gives every grid point as one row.
#'
#' **Deflation and relaxed fits.** `deflation` and `relax` act as in
#' [norvale_fit()]; the penalties are chosen on the penalised fits, and
#' `relax` refits each chosen pair on its supports without shrinkage.
#'
#' **Missing entries.** With `missing = "impute"` every fit on the path is
#' an alternating imputation as in [norvale_fit()], and the criterion takes
#' the residual of the imputed data. At rank 2 or more (without `relax`)
#' the returned fit is [norvale_fit()]'s at the chosen penalties, all pairs
#' imputed jointly, while `path` keeps the pair-by-pair imputed fits the
#' choice was made on.
#'
#' `vignette("how-it-works", package = "Norvale")` describes how the top of
#' a grid is found, the warm starts and the support-size searches.
#'
#' @inheritParams norvale_fit
#' @param lambda_u,lambda_v `NULL` to choose the penalty on a computed grid, a
#'   vector to choose on that grid, or one number to fix it.
#' @param n_lambda Number of grid points of a computed grid (at least 2).
#' @param lambda_min_ratio Smallest grid value as a fraction of `lambda_max`,
#'   in (0, 1).
#' @param nonzero_u,nonzero_v Target numbers of nonzero elements, or `NULL`:
#'   one number for every pair, or one per pair (`rank` of them).
#' @param rank Number of pairs; penalties are chosen pair by pair on the
#'   deflated data.
#' @param progress If `TRUE`, show a text progress bar over the grid fits;
#'   by default only in interactive sessions.
#' @param alpha_u,alpha_v Weights of the roughness operators (see
#'   [norvale_fit()]): a vector is a grid, chosen jointly with the penalties
#'   (by BIC here, by the lowest CV error in [norvale_cv()]).
#'
#'   **Choosing alpha by BIC.** Every pair of weights runs the penalties'
#'   choice; BIC then counts, for each side, the effective degrees of
#'   freedom of its factor smoothed on its support S, tr(S)^2 / tr(S^2)
#'   with S = (B_SS + alpha Omega_SS)^-1 B_SS (B = Q or R): the support's
#'   size at alpha = 0, falling towards the number of smooth shapes the
#'   support allows as alpha grows. A plain count of the support never
#'   rewards smoothing, and tr(S) falls for a scatter of isolated elements
#'   too, which the weight only shrinks evenly; the ratio keeps their full
#'   count there. The residual is that of the pair at its best scale
#'   d / (u'Qu v'Rv), since the weight shortens the factors. The smallest
#'   weights within half a degree of freedom's cost of the lowest BIC are
#'   chosen. `alpha_u`, `alpha_v` of the result and of its fit give the
#'   weights chosen, and `alphas` (per pair) every pair of weights tried
#'   with its support sizes and score.
#' @return An object of class `norvale_path`: `fit` (a `norvale_fit` with the
#'   chosen penalties, one per pair), `lambda_u` and `lambda_v` (the chosen
#'   values), and `path`, a list per pair of data frames `u` and `v` with
#'   one row per grid point: `lambda`, `nonzero_u`, `nonzero_v`, `d`,
#'   `iterations` and `bic`.
#' @examples
#' set.seed(1)
#' v <- c(rep(1, 5), rep(0, 25))
#' X <- outer(rnorm(40), v) + matrix(rnorm(1200, sd = 0.3), 40)
#' path <- norvale_path(X, lambda_u = 0)
#' path$lambda_v
#' sum(path$fit$v != 0)
#' plot(path)
#' @order 1
#' @export
norvale_path <- function(X, Q = NULL, R = NULL, lambda_u = NULL, lambda_v = NULL,
                         n_lambda = 20, lambda_min_ratio = 0.01, nonzero_u = NULL,
                         nonzero_v = NULL, rank = 1, nonneg_u = FALSE, nonneg_v = FALSE,
                         tol = 1e-6, max_iter = 1000, center = FALSE, scale = FALSE,
                         missing = c("fail", "impute"), deflation = c("project", "subtract"),
                         relax = FALSE, progress = interactive(), roughness_u = NULL,
                         roughness_v = NULL, alpha_u = 0, alpha_v = 0) {
  call <- match.call()
  rows <- rows_entry(X, Q, R, rank, nonneg_u, nonneg_v, tol, max_iter, center, scale, relax,
                     deflation, missing,
                     same = mget(setdiff(names(formals()), c("X", "Q", "progress"))),
                     unsupported = c("roughness_u" = !is.null(roughness_u)))
  args <- if (!is.null(rows)) rows$args
          else entry_arguments(X, Q, R, missing, rank, nonneg_u, nonneg_v, tol, max_iter, center,
                               scale, relax, deflation)
  rough <- roughness_arguments(roughness_u, roughness_v, alpha_u, alpha_v, args$n, args$p,
                               grid = TRUE, args$relax, args$Qop, args$Rop,
                               around_gaps = !args$facts$finite)
  weights <- if (is.null(rough)) 1 else nrow(alpha_grid(rough))
  grid_u <- check_grid(lambda_u, "lambda_u")
  grid_v <- check_grid(lambda_v, "lambda_v")
  check_grid_settings(n_lambda, lambda_min_ratio)
  nonzero_u <- check_target(nonzero_u, args$n, "nonzero_u", "nrow(X)", rank)
  nonzero_v <- check_target(nonzero_v, args$p, "nonzero_v", "ncol(X)", rank)
  check_fixed_or_target(grid_u, nonzero_u, "u")
  check_fixed_or_target(grid_v, nonzero_v, "v")
  progress <- check_flag(progress, "progress")
  prepared <- if (!is.null(rows)) rows$prepared else entry_data(args)

  # A support search without a grid takes a few fits: one step of the bar.
  grid_fits <- function(grid, target) {
    if (is.null(grid)) (if (is.null(target)) n_lambda else 1)
    else if (length(grid) == 1) 0 else length(grid)
  }
  bar <- progress_bar(rank * weights * (grid_fits(grid_u, nonzero_u) +
                                        grid_fits(grid_v, nonzero_v)), progress)
  on.exit(bar$close())
  # u first, with v's penalty at its fixed value or 0; then v. A fixed
  # side runs no fit of its own: the last side's fit is the pair.
  fixed_v <- if (length(grid_v) == 1) grid_v else 0
  fit_one <- function(problem) {
    problem$tick <- bar$tick
    k <- problem$pair
    side_u <- choose_side(problem, "u", grid_u, fixed_v, n_lambda, lambda_min_ratio,
                          nonzero_u[k])
    side_v <- choose_side(problem, "v", grid_v, side_u$lambda, n_lambda, lambda_min_ratio,
                          nonzero_v[k])
    pair <- if (!is.null(side_v$fit)) side_v$fit
            else if (!is.null(side_u$fit)) side_u$fit
            else side_fit(problem, "v", side_v$lambda, side_u$lambda)
    list(pair = pair, record = list(u = side_u, v = side_v))
  }
  # Under a roughness, every pair of weights runs the sides' choice, and
  # BIC over both sides picks the weights: the smallest whose BIC is within
  # half a degree of freedom's cost of the lowest, since a scatter of
  # isolated elements is smoothed evenly and ties to rounding.
  if (!is.null(rough)) {
    fit_sides <- fit_one
    cells <- args$n * args$p
    fit_one <- function(problem) {
      choose_alpha(problem, rough, fit_sides,
                   function(result, at) smoothed_criterion(result$pair, at),
                   tolerance = 0.5 * log(cells) / cells)
    }
  }
  close <- function(problem, pair, sides) {
    record <- path_record(problem, pair, sides, grid_u, grid_v, fixed_v, nonzero_u[problem$pair],
                          nonzero_v[problem$pair])
    if (is.null(rough)) record else c(record, sides[c("alpha_u", "alpha_v", "alphas")])
  }
  fitted <- fit_pairs(prepared$X, prepared$gaps, args$Qop, args$Rop, rank, args$settings,
                      fit_one, close, deflation = args$deflation, relax = args$relax)
  bar$close(complete = TRUE)
  # Nothing to choose a penalty for: a fixed penalty stays as given, and
  # nothing was chosen for a grid.
  nothing <- list(lambda_u = if (length(grid_u) == 1 && is.null(nonzero_u)) grid_u else NA_real_,
                  lambda_v = if (length(grid_v) == 1 && is.null(nonzero_v)) grid_v else NA_real_,
                  path = list(u = NULL, v = NULL), stopped = 0, runs = 0)
  records <- lapply(fitted$records, function(record) if (is.null(record)) nothing else record)
  chosen_u <- vapply(records, `[[`, 1, "lambda_u")
  chosen_v <- vapply(records, `[[`, 1, "lambda_v")
  fit <- chosen_fit(prepared, args, rank, fitted, chosen_u, chosen_v, rough, records, call)
  if (!is.null(rows)) fit <- rows_result(fit, fitted$pairs, prepared)
  warn_choices(fitted$explained, records, "edges",
               "the support sizes asked for were not all reached:")
  warn_stopped_fits(records, max_iter, "on the path", sprintf("tol = %.3g", tol),
                    "their supports and BIC", "'max_iter' or 'tol'")
  fit <- record_alphas(fit, rough, record_values(records, "alpha_u"),
                       record_values(records, "alpha_v"))
  result <- list(fit = fit, lambda_u = vapply(records, `[[`, 1, "lambda_u"),
                 lambda_v = vapply(records, `[[`, 1, "lambda_v"),
                 path = lapply(records, `[[`, "path"), call = call)
  if (!is.null(rough)) {
    result$alpha_u <- fit$alpha_u
    result$alpha_v <- fit$alpha_v
    result$alphas <- lapply(records, `[[`, "alphas")
  }
  structure(result, class = "norvale_path")
}

# What the path keeps of a pair (the k-th) whose sides were chosen
# (`sides`, the u and v results of choose_side()): the chosen penalties,
# the paths, the warnings to give (`edges`: a fixed penalty that zeroes its
# side, else the grid ends BIC chose; `misses`: support sizes missed) and
# how many fits ran and stopped at max_iter.
path_record <- function(problem, pair, sides, grid_u, grid_v, fixed_v, nonzero_u, nonzero_v) {
  k <- problem$pair
  # A fixed penalty that zeroes its side leaves the grid nothing to
  # choose from: that, not the grid's end, is what to say.
  zeroed <- fixed_penalty_zeroes(problem, pair, grid_u, grid_v)
  edges <- if (!is.null(zeroed)) sprintf("pair %d: %s", k, zeroed)
           else sprintf("pair %d: %s", k, c(sides$u$edge, sides$v$edge))
  # u's size is met with v's penalty as u's search had it; a penalty then
  # chosen for v can move it.
  v_moved_from <- if (sides$v$lambda != fixed_v) fixed_v
  misses <- if (is.null(zeroed)) {
    missed_targets(pair, k, nonzero_u, nonzero_v, v_moved_from,
                   list(u = sides$u$jump, v = sides$v$jump))
  }
  own_fit <- is.null(sides$u$fit) && is.null(sides$v$fit)
  list(lambda_u = sides$u$lambda, lambda_v = sides$v$lambda,
       path = list(u = sides$u$path, v = sides$v$path), edges = edges, misses = misses,
       stopped = sum(sides$u$stopped) + sum(sides$v$stopped) + (own_fit && !settled(pair, problem$tol)),
       runs = sides$u$runs + sides$v$runs + own_fit)
}

# Runs one side's path and picks its penalty; a fixed side (one value, no
# target, unless `as_grid` says it is a grid of one) returns it without a
# fit. `edge` is what to say of the choice (a grid end, or `flags_zero`:
# the sign flags zero the factor whatever the penalty). A support target on
# a computed grid searches for its penalty directly instead. `top` is the
# side's lambda_max() when the caller has it already.
choose_side <- function(problem, side, grid, other, n_lambda, ratio, target, as_grid = FALSE,
                        top = NULL) {
  if (length(grid) == 1 && is.null(target) && !as_grid) {
    return(list(lambda = grid, fit = NULL, path = NULL, fits = list(), stopped = 0, runs = 0,
                edge = NULL))
  }
  # A search for a support size needs only an upper end with no support.
  if (!is.null(target) && is.null(grid)) {
    searched <- search_size(problem, side, other, target,
                            first_zero_bound(zero_filled(problem), side))
    if (!is.null(problem$tick)) problem$tick()
    return(searched)
  }
  given <- !is.null(grid)
  if (is.null(top) && (is.null(grid) || !is.null(target))) top <- lambda_max(problem, side, other)
  unreachable <- is.null(grid) && top == 0
  if (is.null(grid)) grid <- computed_grid(top, n_lambda, ratio)
  fits <- vector("list", length(grid))
  for (g in seq_along(grid)) {
    fit <- side_fit(problem, side, grid[g], other,
                    path_start(fits, grid, g, problem$start, problem$nonneg_u, problem$nonneg_v))
    if (!is.null(problem$tick)) problem$tick()
    fits[[g]] <- fit
  }
  stopped <- count_stopped(fits, problem$tol)
  path <- path_table(problem, side, grid, fits)
  if (!is.null(target)) {
    chosen <- lambda_for_size(problem, side, other, target, grid, fits, top)
    return(list(lambda = chosen$lambda, fit = chosen$fit, path = path, fits = fits,
                stopped = stopped + chosen$stopped, runs = length(fits) + chosen$runs,
                edge = NULL, jump = chosen$jump))
  }
  best <- which.min(path$bic)
  # Unreachable without sign flags, the other side's fixed penalty zeroed
  # the pair, which the caller reports.
  flags_zero <- if (unreachable && (problem$nonneg_u || problem$nonneg_v)) flags_zero_text(side)
  edge <- if (unreachable) flags_zero
          else if (given && !as_grid && all_zero_on(fits, side)) grid_zeroes(problem, side, other)
          else grid_edge(grid, best, side, path$bic)
  list(lambda = grid[best], fit = fits[[best]], path = path, fits = fits, stopped = stopped,
       runs = length(fits), edge = edge, flags_zero = flags_zero)
}

# A computed grid: n_lambda penalties from `top` (lambda_max()) down to
# ratio * top on a log scale. A factor zero without any penalty (the sign
# flags' doing) has one penalty to fit: 0.
computed_grid <- function(top, n_lambda, ratio) {
  if (top == 0) 0 else top * exp(seq(0, log(ratio), length.out = n_lambda))
}

# The start of the path's fit at grid point g: the latest earlier fit with
# both factors nonzero (`fallback` when there is none) or, for fits around
# gaps when the two points before g have such fits, the secant prediction
# of the factors from them, x1 + t (x1 - x0) with t the ratio of the steps
# in log lambda (1 on a computed grid; at most 1). Around gaps the
# prediction saves outer iterations; without them the solver's own
# proposals carry on from a plain warm start better.
path_start <- function(fits, grid, g, fallback, nonneg_u, nonneg_v) {
  k <- g - 1
  while (k >= 1 && !both_nonzero(fits[[k]])) k <- k - 1
  if (k < 1) return(fallback)
  last <- fits[[k]]
  if (is.null(last$fill_scale) || k != g - 1 || k < 2 || !both_nonzero(fits[[k - 1]])) {
    return(last)
  }
  before <- fits[[k - 1]]
  steps <- if (grid[g] > 0) log(grid[c(g - 2, g - 1)] / grid[c(g - 1, g)])
           else grid[c(g - 2, g - 1)] - grid[c(g - 1, g)]
  t <- min(steps[2] / steps[1], 1)
  # Orient the older fit like the newer one: a fit's sign follows its
  # largest element, which may change along the path.
  if (sum(before$v * last$v) < 0) {
    before$u <- -before$u
    before$v <- -before$v
  }
  u <- last$u + t * (last$u - before$u)
  v <- last$v + t * (last$v - before$v)
  if (nonneg_u) u <- pmax(u, 0)
  if (nonneg_v) v <- pmax(v, 0)
  size_u <- sqrt(sum(u^2))
  size_v <- sqrt(sum(v^2))
  if (!(size_u > 0 && size_v > 0)) return(last)
  # Around gaps the start fills with the last fit's scale s on the
  # predicted factors: predicting s as well can send a fit near the penalty
  # where the support jumps to a worse fixed point.
  # The factors keep the last fit's lengths: it has unit length under Q
  # and R, which the fill's scale s assumes (unit Euclidean lengths put the
  # fill off by |u| |v|, a factor of sqrt(c) under R = c I).
  start <- last
  start$u <- u * (sqrt(sum(last$u^2)) / size_u)
  start$v <- v * (sqrt(sum(last$v^2)) / size_v)
  start
}

# One row per fit, in the order given: penalty, supports, d, iterations and
# BIC.
path_table <- function(problem, side, lambdas, fits) {
  fit_total <- function(fit) fit[c("total_scaled", "scale")]
  with_total <- Filter(function(fit) !is.na(fit$total_scaled), fits)
  # A table without fits (`problem` may then be NULL) needs no total.
  total <- if (length(with_total)) fit_total(with_total[[1]])
           else if (length(fits)) data_total(problem$residual, problem$Qop, problem$Rop)
  n <- data_rows(problem$residual)
  p <- ncol(problem$residual)
  # With gaps each fit has its own filled data, and so its own total: the
  # solver's, or for data read through their interface (whose trace the
  # solver leaves to the caller) that of the data with the fit's fill.
  own_total <- function(fit) {
    if (is.null(problem$gaps)) return(total)
    if (!is.na(fit$total_scaled)) return(fit_total(fit))
    if (!is_sparse_data(problem$residual)) return(total)
    filled <- with_gap_values(problem$residual, problem$gaps, pair_values(fit, problem$gaps))
    data_total(filled, problem$Qop, problem$Rop)
  }
  data.frame(lambda = lambdas,
             nonzero_u = vapply(fits, function(fit) as.integer(nonzero_count(fit, "u")), 1L),
             nonzero_v = vapply(fits, function(fit) as.integer(nonzero_count(fit, "v")), 1L),
             d = vapply(fits, `[[`, 1, "d"),
             iterations = vapply(fits, function(fit) as.integer(fit$iterations), 1L),
             bic = vapply(fits, function(fit) {
               if (has_constraint(problem)) smoothed_criterion(fit, problem, side, own_total(fit))
               else criterion(fit, side, own_total(fit), n, p)
             }, 1))
}

# BIC from the data's trace as data_total() gives it, on its scale, where
# the squares of huge or tiny data stay in range.
criterion <- function(fit, side, total, n, p) {
  d <- fit$d / total$scale
  rss <- max(total$total_scaled - d^2, total$total_scaled * .Machine$double.eps)
  df <- nonzero_count(fit, side)
  log(rss / (n * p)) + 2 * log(total$scale) + log(n * p) / (n * p) * df
}

# How many of the fits stopped at max_iter with a change above tol, in the
# pair or, around gaps, in its fill.
count_stopped <- function(fits, tol) sum(!vapply(fits, settled, TRUE, tol = tol))

factor_of <- function(fit, side) if (side == "u") fit$u else fit$v

# Whether a fit has both factors: a zero one is no start for the next fit.
both_nonzero <- function(fit) nonzero_count(fit, "u") > 0 && nonzero_count(fit, "v") > 0

# Whether every fit zeroes this side's factor.
all_zero_on <- function(fits, side) {
  all(vapply(fits, function(fit) nonzero_count(fit, side) == 0, TRUE))
}
