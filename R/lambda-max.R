# The largest useful penalty of a side: the smallest that zeroes its
# factor, the top of a computed grid and the bound that warnings name.

# The smallest penalty that zeroes the side's factor, to a relative
# precision of 1e-2. The first-update bound is an upper end once a fit
# there is zero (else it is doubled until one is); the alternation can
# still reach zero below it, so steps down by a factor 0.8 find a lower end
# whose fit is not zero, and geometric bisection closes the bracket.
lambda_max <- function(problem, side, other) {
  problem <- zero_filled(problem)
  hi <- first_zero_bound(problem, side)
  if (hi == 0) return(0)
  zeroes <- function(lambda) nonzero_count(side_fit(problem, side, lambda, other), side) == 0
  # The first target moves a little from the starting one: widen
  # until the fit is zero; a penalty that did not zero it is the lower end.
  lo <- 0
  for (i in 1:60) {
    if (zeroes(hi)) break
    lo <- hi
    hi <- 2 * hi
  }
  if (lo == 0) {
    lo <- 0.8 * hi
    nonzero_found <- FALSE
    for (i in 1:60) {
      if (!zeroes(lo)) {
        nonzero_found <- TRUE
        break
      }
      hi <- lo
      lo <- 0.8 * lo
    }
    # Zero down to 1e-6 of the first bound: sign flags can zero the factor
    # at every penalty, and then no penalty is useful.
    if (!nonzero_found && zeroes(0)) return(0)
  }
  while (hi - lo > 1e-2 * hi) {
    mid <- geometric_mean(lo, hi)
    if (zeroes(mid)) hi <- mid else lo <- mid
  }
  hi
}

# The penalty bound at which the first update from the start is zero:
# max |M y|, with a margin for the start's residual (at most
# start_tolerance) when the other side's update returns the start.
first_zero_bound <- function(problem, side) {
  largest <- max(abs(update_scores(problem, side)))
  # u's scores of row-distributed data are this rank's rows of them.
  if (side == "u") largest <- over_ranks(problem$residual, largest, "max")
  largest * (1 + 10 * start_tolerance)
}

# The magnitudes that decide the side's update from a pair (by default the
# start): that update keeps the elements of |M y| (M y for a sign-flagged
# side) above the penalty.
update_scores <- function(problem, side, pair = problem$start) {
  target <- if (side == "u") {
    drop(data_times(problem$residual, op_times(problem$Rop, pair$v)))
  } else {
    drop(data_crossprod(problem$residual, op_times(problem$Qop, pair$u)))
  }
  drop(op_times(if (side == "u") problem$Qop else problem$Rop, target))
}

# For each side, the smallest penalty that zeroes its factor with no
# penalty on the other side (the path's lambda_max); NA for both when the
# products overflow.
largest_useful_penalties <- function(problem) {
  rough <- c(u = first_zero_bound(problem, "u"), v = first_zero_bound(problem, "v"))
  if (!all(is.finite(rough))) return(c(u = NA_real_, v = NA_real_))
  c(u = lambda_max(problem, "u", 0), v = lambda_max(problem, "v", 0))
}

# sqrt(lo * hi) without forming the product, which under- or overflows for
# the penalties of tiny or huge data (a bisection there would not move).
geometric_mean <- function(lo, hi) sqrt(lo) * sqrt(hi)
