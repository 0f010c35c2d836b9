# Penalties for a number of nonzero elements: searches in a bracket of
# penalties whose ends give more and fewer.

# The penalty for a support of `target` elements without a grid. The first
# update's scores predict the penalty for any support size; each fit
# predicts again from the scores of the update from its own pair, which
# near the target are much closer to its next fit's, corrected by the ratio
# between the predicted penalties of the wanted size and of the size it
# found (a secant step on the predicted curve), kept inside the bracket of
# fits with more and fewer elements (geometric bisection when it would
# leave it). Each fit is warm started from the fit with the nearest larger
# support. The path lists the fits made, by decreasing penalty.
search_size <- function(problem, side, other, target, top) {
  level <- function(k, q) if (k < 1) top else if (k >= length(q)) 0 else (q[k] + q[k + 1]) / 2
  propose <- function(bracket) {
    if (is.null(bracket$last)) {
      mid <- level(target, bracket$scores)
    } else {
      # The fit's own scores predict better than the start's near the target.
      if (both_nonzero(bracket$last$fit)) {
        bracket$scores <- sorted_scores(problem, side, bracket$last$fit)
      }
      mid <- bracket$last$lambda *
        (level(target, bracket$scores) / level(bracket$last$size, bracket$scores))
    }
    if (!is.finite(mid) || mid <= bracket$lo || mid >= bracket$hi) {
      mid <- if (bracket$lo > 0) geometric_mean(bracket$lo, bracket$hi) else bracket$hi / 2
    }
    bracket$penalty <- mid
    bracket
  }
  # Three misses with no lower end yet: a size that no penalty gives would
  # take 40 halvings to find out; the fit without penalty says.
  on_miss <- function(bracket) {
    bracket$misses <- bracket$misses + 1
    if (is.null(bracket$best) && bracket$misses == 3) {
      bracket <- with_free_fit(bracket, problem, side, other)
      bracket$stop <- nonzero_count(bracket$best, side) < target
    }
    bracket
  }
  bracket <- list(lo = 0, hi = top, lambdas = numeric(0), fits = list(), misses = 0,
                  scores = sorted_scores(problem, side))
  bracket <- search_bracket(problem, side, other, target, bracket, propose, on_miss)
  if (is.null(bracket$best)) {
    bracket$lo <- 0
    bracket <- with_free_fit(bracket, problem, side, other)
  }
  order <- order(bracket$lambdas, decreasing = TRUE)
  list(lambda = bracket$lo, fit = bracket$best,
       path = path_table(problem, side, bracket$lambdas[order], bracket$fits[order]),
       fits = bracket$fits[order], stopped = count_stopped(bracket$fits, problem$tol),
       runs = length(bracket$fits), edge = NULL, jump = bracket$jump)
}

# The magnitudes of update_scores() in decreasing order: over every rank's
# rows for u of row-distributed data (each rank places its own rows in the
# whole u and the ranks' parts are summed).
sorted_scores <- function(problem, side, pair = problem$start) {
  scores <- abs(update_scores(problem, side, pair))
  X <- problem$residual
  if (side == "u" && is_row_data(X)) {
    whole <- numeric(X$rows$n)
    whole[X$rows$first_row + seq_along(scores) - 1] <- scores
    scores <- combine_over_ranks(X$rows, whole)
  }
  sort(scores, decreasing = TRUE)
}

# The penalty for a number of nonzero elements: a grid point with exactly
# that many, or else a search between the two grid points whose supports
# bracket it (between 0 and the smallest grid value when no point has that
# many), each fit warm started from the end with more. A step interpolates
# the support size linearly in log(lambda) between the ends, kept within the
# bracket's middle 80% (plain bisection while the lower end is 0). Returns
# the largest penalty found whose factor has at least `target` nonzero
# elements, the fits the search ran (`runs`) and how many of them stopped
# at max_iter.
lambda_for_size <- function(problem, side, other, target, grid, fits, top) {
  sizes <- vapply(fits, function(fit) nonzero_count(fit, side), 1L)
  exact <- which(sizes == target)
  if (length(exact)) {
    return(list(lambda = grid[exact[1]], fit = fits[[exact[1]]], stopped = 0, runs = 0))
  }
  above <- which(sizes > target)
  bracket <- list(lambdas = numeric(0), fits = list())
  if (length(above)) {
    bracket$lo <- grid[above[1]]
    bracket$best <- fits[[above[1]]]
    bracket$hi <- if (above[1] > 1) grid[above[1] - 1] else top
    bracket$size_hi <- if (above[1] > 1) sizes[above[1] - 1] else 0
  } else {
    bracket$lo <- 0
    bracket <- with_free_fit(bracket, problem, side, other)
    bracket$hi <- grid[length(grid)]
    bracket$size_hi <- sizes[length(sizes)]
  }
  bracket$size_lo <- nonzero_count(bracket$best, side)
  bracket <- search_bracket(problem, side, other, target, bracket,
                            function(bracket) log_interpolation(bracket, target))
  list(lambda = bracket$lo, fit = bracket$best, stopped = count_stopped(bracket$fits, problem$tol),
       runs = length(bracket$fits), jump = bracket$jump)
}

# The step of a bracket search between fits of sizes `size_lo` (at `lo`)
# and `size_hi` (at `hi`) towards the size `aim`: linear in log(lambda),
# kept within the bracket's middle 80%; plain bisection while `lo` is 0.
log_interpolation <- function(bracket, aim) {
  lo <- bracket$lo
  hi <- bracket$hi
  bracket$penalty <- if (lo > 0) {
    share <- (bracket$size_lo - aim) / (bracket$size_lo - bracket$size_hi)
    exp(log(lo) + min(max(share, 0.1), 0.9) * (log(hi) - log(lo)))
  } else {
    hi / 2
  }
  bracket
}

# The search both of the above run: it narrows a bracket of penalties `lo`
# < `hi` (a list that also holds the fits made, `lambdas` and `fits`, and
# `best`, the fit at `lo`, if any). Each step fits at the penalty that
# `propose(bracket)` sets (`penalty`), warm started from `best` (else the
# problem's start); a fit with at least `target` nonzero elements is the new
# lower end (`size_lo` its size) and `best`, one with fewer the new upper
# end (`size_hi`, its fit `fit_hi`), after which `on_miss(bracket)` may act
# and set `stop`. The last fit is `last` (its lambda, fit and size). When
# the same end has moved twice running, the step is a bisection instead
# (geometric once the lower end is positive): an interpolating step that
# keeps landing on one side of a jump in the support would otherwise
# creep towards it. It ends at a fit with exactly `target` elements (unless
# `exact` is FALSE), or a bracket narrower than `width` of its upper end:
# then, with sizes on both sides of the target, the target lies inside a
# jump (`jump`: the sizes and penalties at its ends). At most 40 fits.
search_bracket <- function(problem, side, other, target, bracket, propose, on_miss = NULL,
                           width = jump_width, exact = TRUE) {
  moved <- character(0)
  for (i in 1:40) {
    bracket <- propose(bracket)
    if (length(moved) >= 2 && moved[1] == moved[2]) {
      bracket$penalty <- if (bracket$lo > 0) geometric_mean(bracket$lo, bracket$hi)
                         else bracket$hi / 2
    }
    lambda <- bracket$penalty
    fit <- side_fit(problem, side, lambda, other,
                    if (is.null(bracket$best)) problem$start else bracket$best)
    size <- nonzero_count(fit, side)
    bracket$lambdas <- c(bracket$lambdas, lambda)
    bracket$fits[[length(bracket$fits) + 1]] <- fit
    bracket$last <- list(lambda = lambda, fit = fit, size = size)
    if (size >= target) {
      bracket$lo <- lambda
      bracket$size_lo <- size
      bracket$best <- fit
      moved <- c("lo", moved)
      if (exact && size == target) break
    } else {
      bracket$hi <- lambda
      bracket$size_hi <- size
      bracket$fit_hi <- fit
      moved <- c("hi", moved)
      if (!is.null(on_miss)) {
        bracket <- on_miss(bracket)
        if (isTRUE(bracket$stop)) break
      }
    }
    if (bracket$hi - bracket$lo <= width * bracket$hi) break
  }
  if (bracket$hi - bracket$lo <= width * bracket$hi && isTRUE(bracket$size_lo > target) &&
      isTRUE(bracket$size_hi < target - (!exact))) {
    bracket$jump <- list(sizes = c(bracket$size_hi, bracket$size_lo),
                         lambdas = c(bracket$lo, bracket$hi))
  }
  bracket
}

# Penalties closer than this, relative to the larger, count as one: a
# support size found only between them lies inside a jump.
jump_width <- 1e-4

# The bracket with the fit without penalty on this side added to its fits,
# as its best.
with_free_fit <- function(bracket, problem, side, other) {
  free <- side_fit(problem, side, 0, other)
  bracket$lambdas <- c(bracket$lambdas, 0)
  bracket$fits[[length(bracket$fits) + 1]] <- free
  bracket$best <- free
  bracket
}

# The fit cross-validation scores for a support size: the least shrunk one,
# at (within 1% above) the smallest penalty that gives `size` nonzero
# elements. The fit at the top of the range of penalties that give a size
# is heavily shrunk, and held-out errors of such fits favour larger
# supports. The search narrows the bracket between the grid points whose
# fits have at most `size` and more than `size` elements; where no penalty
# gives exactly `size` (a jump), the largest penalty with more stands in,
# as lambda_for_size() gives it.
fit_for_size <- function(problem, side, other, size, grid, fits) {
  sizes <- vapply(fits, function(fit) nonzero_count(fit, side), 1L)
  top <- function() lambda_max(problem, side, other)
  if (size >= length(factor_of(fits[[1]], side))) {
    free <- with_free_fit(list(lambdas = numeric(0), fits = list()), problem, side, other)
    return(list(lambda = 0, fit = free$best, stopped = count_stopped(free$fits, problem$tol),
                runs = 1))
  }
  above <- which(sizes > size)
  bracket <- list(lambdas = numeric(0), fits = list())
  if (length(above)) {
    bracket$lo <- grid[above[1]]
    bracket$best <- fits[[above[1]]]
  } else {
    bracket$lo <- 0
    bracket <- with_free_fit(bracket, problem, side, other)
  }
  bracket$size_lo <- nonzero_count(bracket$best, side)
  if (bracket$size_lo <= size) {
    # Not even the fit without penalty has more: it is the least shrunk.
    return(list(lambda = 0, fit = bracket$best, stopped = count_stopped(bracket$fits, problem$tol),
                runs = length(bracket$fits)))
  }
  first <- if (length(above)) above[1] else length(grid) + 1
  if (first > 1) {
    bracket$hi <- grid[first - 1]
    bracket$fit_hi <- fits[[first - 1]]
    bracket$size_hi <- sizes[first - 1]
  } else {
    bracket$hi <- top()
    bracket$size_hi <- 0L
  }
  bracket <- search_bracket(problem, side, other, size + 1L, bracket,
                            function(bracket) log_interpolation(bracket, size + 0.5),
                            width = 0.01, exact = FALSE)
  stopped <- count_stopped(bracket$fits, problem$tol)
  runs <- length(bracket$fits)
  if (!is.null(bracket$fit_hi) && nonzero_count(bracket$fit_hi, side) == size) {
    return(list(lambda = bracket$hi, fit = bracket$fit_hi, stopped = stopped, runs = runs))
  }
  first_size <- sizes[1]
  chosen <- lambda_for_size(problem, side, other, size, grid, fits,
                            if (first_size > size) top() else NA_real_)
  chosen$stopped <- chosen$stopped + stopped
  chosen$runs <- chosen$runs + runs
  chosen
}
