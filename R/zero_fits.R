# What to tell the user when a pair of a fit comes out all zero: which
# penalty was too large and the largest value that keeps a nonzero factor.

# For each side, the smallest penalty that zeroes its factor with no
# penalty on the other side (the path's lambda_max); NA for both when the
# products overflow.
largest_useful_penalties <- function(problem) {
  rough <- c(u = first_zero_bound(problem, "u"), v = first_zero_bound(problem, "v"))
  if (!all(is.finite(rough))) return(c(u = NA_real_, v = NA_real_))
  c(u = lambda_max(problem, "u", 0), v = lambda_max(problem, "v", 0))
}

# "pairs 2, 3 came out all zero (d = 0)"
zero_pairs_text <- function(pairs) sprintf("%s came out all zero (d = 0)", pairs_text(pairs))

# "pair 2" or "pairs 2, 3".
pairs_text <- function(pairs) {
  sprintf("%s %s", if (length(pairs) == 1) "pair" else "pairs", paste(pairs, collapse = ", "))
}

# Pairs with nothing left to fit (nothing_left()): in fits, paths and
# cross-validation alike.
warn_explained <- function(pairs) {
  warning(sprintf("%s: the earlier pairs explain the data under Q and R; use a smaller 'rank'",
                  zero_pairs_text(pairs)), call. = FALSE)
  invisible()
}

# A warning for pairs that came out all zero, naming the penalties that
# zeroed them and the largest useful value of each (`bounds`, from
# largest_useful_penalties()). `left` is the size of the data left for the
# first zero pair relative to the data's largest magnitude `size` (0 when
# nothing is left under Q and R, whatever its size). Around gaps a bound is
# where zero becomes a fixed point of the imputation, which says less.
# `outscored` is the score of a first zero pair that lost to zero.
warn_zero_pairs <- function(zero_pairs, bounds, lambda_u, lambda_v, left, size, signed = FALSE,
                            around_gaps = FALSE, outscored = NULL) {
  if (left <= 1e-12) return(warn_explained(zero_pairs))
  which_pairs <- zero_pairs_text(zero_pairs)
  if (!all(is.finite(bounds))) {
    warning(sprintf(paste("%s: the products of the fit overflowed at the size of the data",
                          "(largest magnitude %.3g); divide X by a constant"), which_pairs, size),
            call. = FALSE)
    return(invisible())
  }
  lambdas <- c(u = lambda_u, v = lambda_v)
  penalised <- names(lambdas)[lambdas > 0]
  # A side whose penalty is above its bound is the cause; otherwise name
  # every penalised side.
  above <- penalised[lambdas[penalised] >= bounds[penalised]]
  if (!is.null(outscored) && !length(above)) {
    warning(sprintf(paste("%s: the best pair found scored d - lambda_u |u|_1 - lambda_v |v|_1 =",
                          "%.4g, below the zero pair's 0: the two penalties together are too",
                          "large (alone, lambda_u = %.4g or lambda_v = %.4g zeroes its factor);",
                          "use smaller ones, or choose them with norvale_path()"),
                    which_pairs, outscored, bounds[["u"]], bounds[["v"]]), call. = FALSE)
    return(invisible())
  }
  # A bound of 0: no penalty keeps the factor, so the penalty is not the cause.
  if (signed && length(penalised) && (!length(above) || all(bounds[penalised] == 0))) {
    # Penalties below their bounds did not zero it: the sign flags did.
    warning(sprintf(paste("%s: from its start the fit found no pair that keeps the sign flags",
                          "with u'QXRv > 0, whatever the penalty (one may exist elsewhere: start",
                          "near it with u0, v0); drop a flag, or flip the sign of X if its signal",
                          "is negative"), which_pairs), call. = FALSE)
    return(invisible())
  }
  if (!length(penalised)) {
    warning(if (signed) {
      # Zero is then the constrained answer, as when X has no positive
      # entry under Q = R = I and both flags are set.
      sprintf(paste("%s without any penalty: from its start the fit found no pair that keeps",
                    "the sign flags with u'QXRv > 0 (one may exist elsewhere: start near it",
                    "with u0, v0); drop a flag, or flip the sign of X if its signal is",
                    "negative"), which_pairs)
    } else {
      sprintf(paste("%s without any penalty, though the data left are not zero: the fit",
                    "lost the factor, which can happen at the size of the data (largest",
                    "magnitude %.3g); divide X by a constant"), which_pairs, size)
    }, call. = FALSE)
    return(invisible())
  }
  blamed <- if (length(above)) above else penalised
  details <- vapply(blamed, function(side) {
    sprintf(if (around_gaps) {
      paste("lambda_%s = %.4g (from %.4g on the zero %s is a fixed point of the imputation,",
            "with no penalty on %s)")
    } else "lambda_%s = %.4g (penalties of %.4g or more zero %s, with no penalty on %s)",
    side, lambdas[[side]], bounds[[side]], side, setdiff(c("u", "v"), side))
  }, character(1))
  warning(sprintf(paste("%s: the penalty is too large: %s; use a smaller %s, or choose it",
                        "with norvale_path()"),
                  which_pairs, paste(details, collapse = " and "),
                  paste(sprintf("'lambda_%s'", blamed), collapse = " or ")),
          call. = FALSE)
  invisible()
}

# Messages that begin "pair k:" with k the step a pair was fitted at, with
# k replaced by the pair's number in the result, which lists its pairs in
# decreasing d (`order`, the fit's fitting_order: the step of each listed
# pair).
listed_pairs <- function(messages, order) {
  step <- as.integer(sub("^pair ([0-9]+):.*$", "\\1", messages))
  paste0("pair ", match(step, order), substring(messages, nchar(paste0("pair ", step)) + 1))
}
