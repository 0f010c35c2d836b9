# What the fits tell the user: the texts and warnings shared by the fit, the
# path and cross-validation (pairs that came out all zero and why, fits
# that stopped early, imputations that did not settle), and the small
# helpers that list pairs and numbers in them.

plural <- function(x) if (length(x) == 1) "" else "s"

listing <- function(x) {
  if (length(x) > 5) paste(c(x[1:5], "..."), collapse = ", ") else paste(x, collapse = ", ")
}

# "pair 2" or "pairs 2, 3".
pairs_text <- function(pairs) {
  sprintf("%s %s", if (length(pairs) == 1) "pair" else "pairs", paste(pairs, collapse = ", "))
}

# "pairs 2, 3 came out all zero (d = 0)"
zero_pairs_text <- function(pairs) sprintf("%s came out all zero (d = 0)", pairs_text(pairs))

# What print says of pairs (listed in the order fitted) whose d is larger
# than the one before them; NULL when d does not increase.
rising_d_text <- function(d) {
  rises <- which(diff(d) > 0) + 1
  if (!length(rises)) return(NULL)
  sprintf(paste("Pairs are listed in the order fitted; d increases at %s (a penalised pair can",
                "come out smaller than a later one)"), pairs_text(rises))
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

# Under subtraction, the pairs that owe more than half of their d to the
# previous pair's shrinkage residue (`shares`, by step, from
# residue_share()): they restate that pair rather than find a new one.
warn_residue <- function(shares) {
  mostly <- which(!is.na(shares) & shares > 0.5)
  if (!length(mostly)) return(invisible())
  warning(sprintf(paste("%s: %s of d is the residue of the previous pair's shrinkage, which",
                        "deflation = \"subtract\" leaves in the data: the pair restates the",
                        "previous one rather than finding a new component; use",
                        "deflation = \"project\""),
                  pairs_text(mostly), listing(sprintf("%.0f%%", 100 * shares[mostly]))),
          call. = FALSE)
}

warn_unconverged <- function(pair, k, rank, tol) {
  which_pair <- if (rank == 1) "the pair" else sprintf("pair %d", k)
  warning(sprintf(paste("%s stopped after max_iter = %d iterations with a change of %.3g,",
                        "above tol = %.3g; its relative optimality residuals are %.2g (u) and",
                        "%.2g (v): the factors may be inaccurate; increase 'max_iter' or",
                        "'tol', or start from a previous fit (u0, v0)"),
                  which_pair, pair$iterations, pair$change, tol, pair$residual_u, pair$residual_v),
          call. = FALSE)
}

# One warning for the fits that stopped at max_iter, saying what of the
# result they may spoil: `records` are the pairs' records, each with the
# fits it ran (`runs`) and how many of them stopped (`stopped`).
warn_stopped_fits <- function(records, max_iter, where, limit, spoiled, knobs) {
  stopped <- sum(vapply(records, `[[`, 1, "stopped"))
  if (stopped == 0) return(invisible())
  warning(sprintf(paste("%d of %d fits %s stopped at max_iter = %d with a change above %s;",
                        "%s may be inaccurate: increase %s"),
                  stopped, sum(vapply(records, `[[`, 1, "runs")), where, max_iter, limit,
                  spoiled, knobs), call. = FALSE)
}

# The fit and the path warn alike when an imputation stops at max_iter.
warn_imputation <- function(pair, tol) {
  if (is.null(pair$imputation) || pair$imputation[["change"]] <= tol) return(invisible())
  warning(sprintf(paste("the imputation stopped after %d fills with a relative change of %.3g",
                        "in the filled values, above tol = %.3g; increase 'max_iter' or 'tol'",
                        "(unless the fills keep growing: then the imputation does not settle",
                        "under these operators, and fewer gaps or operators that couple fewer",
                        "entries are what helps)"),
                  as.integer(pair$imputation[["refits"]]), pair$imputation[["change"]], tol),
          call. = FALSE)
}

# Fills far beyond every observed value mean an imputation that drifts off
# (too many gaps to pin the factors down, or operators that couple the gaps
# with their neighbours), however small its last change: a step's change
# cannot see a slow drift.
warn_runaway_fill <- function(X, gaps) {
  if (is_sparse_data(X)) {
    # The largest entry without the fills (a gap counts as its stored 0)
    # and the largest fill, over every rank.
    plain <- X
    plain$gaps <- plain$fill <- NULL
    extremes <- c(data_facts(native_data(plain))$largest, max(abs(X$fill), 0))
    extremes <- over_ranks(X, extremes, "max")
    observed <- extremes[1]
    filled <- extremes[2]
  } else {
    observed <- max(abs(X[-gaps$index]))
    filled <- max(abs(X[gaps$index]))
  }
  if (!(observed > 0) || !(filled > 10 * observed)) return(invisible())
  warning(sprintf(paste("the imputed values reach %.3g times the largest observed magnitude:",
                        "the imputation is drifting off (too many gaps, or operators that",
                        "couple them with their neighbours), and the fit is not to be",
                        "trusted"), filled / observed), call. = FALSE)
}

# What to say when a side's fixed positive penalty (a grid of one value)
# zeroes the pair at any penalty on the other side: the largest useful
# value, as norvale_fit() gives it; NULL otherwise.
fixed_penalty_zeroes <- function(problem, pair, grid_u, grid_v) {
  if (!is_zero_pair(pair)) return(NULL)
  fixed <- c(u = if (length(grid_u) == 1) grid_u else 0,
             v = if (length(grid_v) == 1) grid_v else 0)
  fixed <- fixed[fixed > 0]
  if (!length(fixed)) return(NULL)
  bounds <- largest_useful_penalties(problem)[names(fixed)]
  above <- names(fixed)[is.finite(bounds) & fixed >= bounds]
  if (!length(above)) return(NULL)
  side <- above[1]
  sprintf(paste("the fixed lambda_%s = %.4g zeroes %s (penalties of %.4g or more do, with no",
                "penalty on %s), so every fit came out all zero; use a smaller 'lambda_%s'"),
          side, fixed[[side]], side, bounds[[side]], setdiff(c("u", "v"), side), side)
}

# The targets of `pair` (the k-th) that its factors miss, as text;
# `v_moved_from` is the v penalty of u's search when v's penalty was then
# chosen away from it (else NULL); `jumps` the jumps in support each side's
# search found around its target (see search_bracket()).
missed_targets <- function(pair, k, nonzero_u, nonzero_v, v_moved_from = NULL,
                           jumps = list()) {
  targets <- list(u = nonzero_u, v = nonzero_v)
  unlist(lapply(names(targets), function(side) {
    target <- targets[[side]]
    got <- sum(pair[[side]] != 0)
    if (is.null(target) || got == target) return(NULL)
    jump <- jumps[[side]]
    sprintf("pair %d: %d nonzero elements in %s, not %d%s", k, got, side, target,
            if (!is.null(jump) && !(side == "u" && !is.null(v_moved_from))) {
              sprintf(paste(" (%d lies inside a jump: the support goes from %d to %d",
                            "elements as lambda_%s goes from %.6g down to %.6g, less than 1 part",
                            "in 10^4; no penalty between gives another size)"), target,
                      jump$sizes[1], jump$sizes[2], side, jump$lambdas[2], jump$lambdas[1])
            } else if (side == "u" && !is.null(v_moved_from)) {
              sprintf(paste(" (u's penalty is chosen first, with lambda_v = %.4g; v's penalty,",
                            "chosen after it, moved it)"), v_moved_from)
            } else if (got < target) {
              " (no penalty the search tried gives that many)"
            } else "")
  }))
}

flags_zero_text <- function(side) {
  sprintf(paste("%s is all zero without any penalty: from the data's leading pair the fits",
                "found no pair that keeps the sign flags with u'QXRv > 0; drop a flag, or flip",
                "the sign of X if its signal is negative"), side)
}

# What to say when every value of a given grid zeroes this side: where the
# useful penalties end (BIC can only choose among equal zero fits).
grid_zeroes <- function(problem, side, other) {
  bound <- lambda_max(problem, side, other)
  if (bound == 0) return(flags_zero_text(side))
  sprintf(paste("every value of the grid of lambda_%s zeroes %s (penalties of %.4g or more",
                "do): give a grid that reaches below that"), side, side, bound)
}

# What to say when BIC chooses an end of the grid, where the best penalty
# may lie beyond it; NULL otherwise.
grid_edge <- function(grid, best, side, bic) {
  if (length(grid) < 2 || (best > 1 && best < length(grid))) return(NULL)
  if (best == length(grid)) {
    if (grid[best] == 0) return(NULL)
    return(sprintf(paste("BIC chose lambda_%s = %.4g, the smallest value of the grid; a smaller",
                         "penalty may be better: lower 'lambda_min_ratio' or give a grid that",
                         "reaches lower"), side, grid[best]))
  }
  sprintf(paste("BIC chose lambda_%s = %.4g, the largest value of the grid, where %s is sparsest",
                "(all zero, or nearly so around gaps, on a computed grid): no smaller penalty",
                "improved the criterion, so the data may hold no sparse signal on this side;",
                "give a grid that reaches higher if its top value keeps nonzero elements"),
          side, grid[best], side)
}

# What to say when cross-validation's choice (`chosen`, by `rule`) is an
# end of its curve, where the best point may lie beyond it: a penalty grid
# (`grid`, decreasing) or support sizes (`sizes`, increasing, out of
# `length` elements); NULL otherwise, and at a penalty of 0 or a size of
# every element, beyond which there is nothing.
curve_edge <- function(grid, sizes, chosen, side, rule, length) {
  points <- if (is.null(sizes)) length(grid) else length(sizes)
  if (points < 2 || (chosen > 1 && chosen < points)) return(NULL)
  what <- if (rule == "min") "the minimum CV error" else "the 1-SE rule"
  if (!is.null(sizes)) {
    if (chosen == points && sizes[chosen] == length) return(NULL)
    return(sprintf(paste("%s chose nonzero_%s = %d, the %s size asked for; a %s support may be",
                         "better: give sizes that reach %s"), what, side, sizes[chosen],
                   if (chosen == 1) "smallest" else "largest",
                   if (chosen == 1) "sparser" else "denser",
                   if (chosen == 1) "lower" else "higher"))
  }
  if (chosen == points) {
    if (grid[chosen] == 0) return(NULL)
    return(sprintf(paste("%s chose lambda_%s = %.4g, the smallest value of the grid; a smaller",
                         "penalty may be better: lower 'lambda_min_ratio' or give a grid that",
                         "reaches lower"), what, side, grid[chosen]))
  }
  sprintf(paste("%s chose lambda_%s = %.4g, the largest value of the grid, where %s is sparsest",
                "(all zero on a computed grid): no smaller penalty predicted the held-out",
                "entries better, so the data may hold no signal on this side; give a grid",
                "that reaches higher if its top value keeps nonzero elements"),
          what, side, grid[chosen], side)
}

# The warnings of the path and cross-validation that name pairs: the pairs
# with nothing left (the steps `explained`), and from the pairs' `records`
# the notes on the penalties chosen (their field `notes`) and the support
# sizes missed (`misses`, under `missed_heading`), each note and miss
# beginning "pair k:".
warn_choices <- function(explained, records, notes, missed_heading) {
  if (length(explained)) warn_explained(explained)
  notes <- unlist(lapply(records, `[[`, notes))
  misses <- unlist(lapply(records, `[[`, "misses"))
  if (length(notes)) warning(paste(notes, collapse = "\n"), call. = FALSE)
  if (length(misses)) warning(paste(c(missed_heading, misses), collapse = "\n"), call. = FALSE)
}
