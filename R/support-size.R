# Penalties for a number of nonzero elements: searches in a bracket of
# penalties whose ends give more and fewer.

# The penalty for a support of `target` elements without a grid. The first
# update's scores predict the penalty for any support size; each fit
# predicts again from the scores of the update from its own pair, which
# near the target are much closer to its next fit's, corrected by the ratio
# between the predicted penalties of the wanted size and of the size it
# found (a secant step on the predicted curve), kept inside the bracket of
# fits with more and fewer elements
# (geometric bisection when it would leave it). Each fit is warm started
# from the fit with the nearest larger support. The path lists the fits
# made, by decreasing penalty.
search_size <- function(problem, side, other, target, top) {
  q <- sort(abs(update_scores(problem, side)), decreasing = TRUE)
  level <- function(k) if (k < 1) top else if (k >= length(q)) 0 else (q[k] + q[k + 1]) / 2
  lo <- 0
  hi <- top
  best <- NULL
  lambdas <- numeric(0)
  fits <- list()
  mid <- level(target)
  misses <- 0
  for (i in 1:40) {
    if (!is.finite(mid) || mid <= lo || mid >= hi) mid <- if (lo > 0) geometric_mean(lo, hi) else hi / 2
    fit <- side_fit(problem, side, mid, other, if (is.null(best)) problem$start else best)
    lambdas <- c(lambdas, mid)
    fits[[length(fits) + 1]] <- fit
    size <- sum(factor_of(fit, side) != 0)
    if (size >= target) {
      lo <- mid
      best <- fit
      if (size == target) break
    } else {
      hi <- mid
      # Three misses with no lower end yet: a size that no penalty gives
      # would take 40 halvings to find out; the fit without penalty says.
      misses <- misses + 1
      if (is.null(best) && misses == 3) {
        free <- side_fit(problem, side, 0, other)
        lambdas <- c(lambdas, 0)
        fits[[length(fits) + 1]] <- free
        best <- free
        if (sum(factor_of(free, side) != 0) < target) break
      }
    }
    if (hi - lo <= 1e-8 * hi) break
    # The fit's own scores predict better than the start's near the target.
    if (both_nonzero(fit)) q <- sort(abs(update_scores(problem, side, fit)), decreasing = TRUE)
    mid <- mid * (level(target) / level(size))
  }
  if (is.null(best)) {
    lo <- 0
    best <- side_fit(problem, side, 0, other)
    lambdas <- c(lambdas, 0)
    fits[[length(fits) + 1]] <- best
  }
  order <- order(lambdas, decreasing = TRUE)
  list(lambda = lo, fit = best, path = path_table(problem, side, lambdas[order], fits[order]),
       fits = fits[order], stopped = count_stopped(fits, problem$tol), runs = length(fits),
       edge = NULL)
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
  sizes <- vapply(fits, function(fit) sum(factor_of(fit, side) != 0), 1L)
  exact <- which(sizes == target)
  if (length(exact)) {
    return(list(lambda = grid[exact[1]], fit = fits[[exact[1]]], stopped = 0, runs = 0))
  }
  searched <- list()
  above <- which(sizes > target)
  if (length(above)) {
    lo <- grid[above[1]]
    best <- fits[[above[1]]]
    hi <- if (above[1] > 1) grid[above[1] - 1] else top
    size_hi <- if (above[1] > 1) sizes[above[1] - 1] else 0
  } else {
    lo <- 0
    best <- side_fit(problem, side, 0, other)
    searched <- list(best)
    hi <- grid[length(grid)]
    size_hi <- sizes[length(sizes)]
  }
  size_lo <- sum(factor_of(best, side) != 0)
  for (i in 1:40) {
    mid <- if (lo > 0) {
      share <- (size_lo - target) / (size_lo - size_hi)
      exp(log(lo) + min(max(share, 0.1), 0.9) * (log(hi) - log(lo)))
    } else {
      hi / 2
    }
    fit <- side_fit(problem, side, mid, other, best)
    searched[[length(searched) + 1]] <- fit
    size <- sum(factor_of(fit, side) != 0)
    if (size >= target) {
      lo <- mid
      best <- fit
      size_lo <- size
      if (size == target) break
    } else {
      hi <- mid
      size_hi <- size
    }
    if (hi - lo <= 1e-8 * hi) break
  }
  list(lambda = lo, fit = best, stopped = count_stopped(searched, problem$tol),
       runs = length(searched))
}

# The fit for a support size, found between the grid points that bracket
# it (the path's rule); lambda_max() only when the first grid point is
# already larger.
fit_for_size <- function(problem, side, other, size, grid, fits) {
  first <- sum(factor_of(fits[[1]], side) != 0)
  top <- if (first > size) lambda_max(problem, side, other) else NA_real_
  lambda_for_size(problem, side, other, size, grid, fits, top)
}
