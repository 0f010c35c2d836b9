# Missing entries of X, fitted around by alternating imputation: fill the
# gaps with the current pair's fit, refit warm started, and repeat until
# the filled values settle. Pairs after the first are fitted the same way
# to the deflated data.
#
# The fit that fills the gaps is s u v' with s = d - lambda_u |u|_1 -
# lambda_v |v|_1, not d u v'. A pair maximises u'QXRv - lambda_u |u|_1 -
# lambda_v |v|_1, which is the same as minimising
# 1/2 ||X - s u v'||^2_{Q,R} + s (lambda_u |u|_1 + lambda_v |v|_1), and s is
# the minimising scale. Filling with that fit makes each refit lower this
# penalised residual of the filled matrix (an EM step), and at the fixed
# point the fill is the fit, so what is left is the residual over the
# observed entries. Filling with d u v' instead feeds back: the fill of a
# column raises that column's weight, which raises its fill, and on small
# supports the iteration walks away to fits that do not match the observed
# entries. Without penalties s = d.

check_missing <- function(missing) {
  if (!is.character(missing) || length(missing) < 1 || is.na(missing[1]) ||
      !missing[1] %in% c("fail", "impute")) {
    stop("'missing' must be \"fail\" or \"impute\"")
  }
  missing[1]
}

# The entries of X: NA marks a missing one, which only missing = "impute"
# accepts; NaN and Inf are errors either way (they come from a computation
# gone wrong, not from a gap in the data).
check_entries <- function(X, missing) {
  absent <- is.na(X)
  if (any(is.nan(X) | is.infinite(X))) stop("'X' must not contain NaN or Inf (NA marks a missing entry)")
  count <- sum(absent)
  if (count == 0) return(invisible())
  if (missing == "fail") {
    stop(sprintf(paste("'X' has %d missing entr%s (NA); set missing = \"impute\" to fit the",
                       "observed entries only, or remove them"),
                 count, if (count == 1) "y" else "ies"))
  }
  empty_rows <- which(rowSums(!absent) == 0)
  empty_cols <- which(colSums(!absent) == 0)
  if (length(empty_rows)) {
    stop(sprintf("'X' has no observed entry in row%s %s; remove %s", plural(empty_rows),
                 listing(empty_rows), if (length(empty_rows) == 1) "it" else "them"))
  }
  if (length(empty_cols)) {
    stop(sprintf("'X' has no observed entry in column%s %s; remove %s", plural(empty_cols),
                 listing(empty_cols), if (length(empty_cols) == 1) "it" else "them"))
  }
  invisible()
}

plural <- function(x) if (length(x) == 1) "" else "s"
listing <- function(x) {
  if (length(x) > 5) paste(c(x[1:5], "..."), collapse = ", ") else paste(x, collapse = ", ")
}

# The positions of the NA entries of X (linear index, row and column), or
# NULL when there are none: every fitting step tests for NULL, so complete
# data take exactly the ordinary route. The gaps are in column order;
# those of column j are gaps col_start[j] + 1 to col_start[j + 1].
gap_positions <- function(X) {
  # anyNA() allocates nothing; is.na(X) an n x p array.
  if (!anyNA(X)) return(NULL)
  index <- which(is.na(X))
  if (!length(index)) return(NULL)
  col <- (index - 1L) %/% nrow(X) + 1L
  list(index = index, row = (index - 1L) %% nrow(X) + 1L, col = col,
       col_start = c(0L, cumsum(tabulate(col, ncol(X)))), dim = dim(X))
}

# The first fill of a pair's residual: each gap gets the mean of the
# observed entries of its column (0 for a column with none left).
fill_gaps <- function(residual, gaps) {
  if (is.null(gaps)) return(residual)
  residual[gaps$index] <- NA
  means <- colMeans(residual, na.rm = TRUE)
  means[!is.finite(means)] <- 0
  residual[gaps$index] <- means[gaps$col]
  residual
}

# The size of the data at the gaps that the imputation's change is
# measured against: the root mean square of the observed entries of
# `residual`, times the square root of the number of gaps.
observed_size <- function(residual, gaps) {
  if (is.null(gaps)) return(NULL)
  observed <- residual[-gaps$index]
  sqrt(sum(observed^2) / length(observed) * length(gaps$index))
}

# The scale s of a pair's penalised fit s u v' (see above), never below 0.
fill_scale <- function(fit, lambda_u, lambda_v) {
  s <- fit$d - lambda_u * sum(abs(fit$u)) - lambda_v * sum(abs(fit$v))
  if (is.finite(s) && s > 0) s else 0
}

# The values s u v' of a pair fitted around gaps, at the gaps.
pair_values <- function(fit, gaps) {
  if (fit$fill_scale == 0) return(numeric(length(gaps$index)))
  fit$fill_scale * fit$u[gaps$row] * fit$v[gaps$col]
}

# The same fill kept sparse: the gaps `at` (positions in gaps$index, in
# increasing order) where it is nonzero, and its values there. Only the
# gaps in the columns where v is nonzero are visited, so a sparse v costs
# a fraction of a pass over the gaps.
fill_entries <- function(fit, gaps) {
  if (fit$fill_scale == 0) return(list(at = integer(0), values = numeric(0)))
  cols <- which(fit$v != 0)
  first <- gaps$col_start[cols]
  at <- sequence(gaps$col_start[cols + 1L] - first, from = first + 1L)
  values <- fit$fill_scale * fit$u[gaps$row[at]] * fit$v[gaps$col[at]]
  keep <- values != 0
  list(at = at[keep], values = values[keep])
}

# The Euclidean distance between two sparse fills of `count` gaps, from
# the differences themselves (a difference of squared norms would cancel
# near convergence). Fills that cover much of the gaps are compared in
# full, which is quicker than matching their positions.
fill_distance <- function(a, b, count) {
  if (length(a$at) + length(b$at) > count / 8) {
    difference <- numeric(count)
    difference[a$at] <- a$values
    difference[b$at] <- difference[b$at] - b$values
    return(sqrt(sum(difference^2)))
  }
  common <- match(a$at, b$at)
  shared <- !is.na(common)
  sqrt(sum((a$values[shared] - b$values[common[shared]])^2) + sum(a$values[!shared]^2) +
         sum(if (any(shared)) b$values[-common[shared]]^2 else b$values^2))
}

# One pair fitted to `residual` (its gaps already filled) around the gaps,
# with penalties `lambda_u` and `lambda_v` on the scale of `residual`.
# `fit_filled(filled, start)` is the ordinary fit of a complete matrix;
# without gaps it is called once, as it is. Otherwise a start that is a
# previous fit around the same gaps also gives the first fill, and each
# refit starts from the one before. Stops when the change of the filled
# values is at most `tol` relative to the size of the data there (the root
# mean square of the observed entries; the fill itself when it is larger),
# or after `max_iter` refits; the fit records both, and its `fill_scale`.
# Relative to the fill alone, a fill that decays towards zero, as it does
# near the penalty that zeroes the factor, never settles: each step
# changes it by the same fraction. A path fits many penalties to one
# residual, so it passes `data_size` (observed_size()) once instead of a
# pass over the whole matrix per fit (NULL computes it here), and `work`,
# an environment whose `filled` copy of the residual its fits fill in place
# (NULL: none), instead of a copy of the matrix per fit. The fills are
# kept sparse (fill_entries()), and `work` also records the one left in
# `filled`, so that each refit rewrites only the gaps whose fill changes.
fit_around_gaps <- function(residual, gaps, fit_filled, start, tol, max_iter, lambda_u,
                            lambda_v, data_size = NULL, work = NULL) {
  if (is.null(gaps)) return(fit_filled(residual, start))
  if (is.null(data_size)) data_size <- observed_size(residual, gaps)
  # Taken out of `work` while it is filled, so that R writes in place.
  filled <- if (is.null(work$filled)) residual else work$filled
  # What `filled` holds at the gaps: unknown for a fresh copy.
  left <- if (is.null(work$filled)) NULL else work$fill
  if (!is.null(work)) work$filled <- NULL
  fill <- if (!is.null(start$fill_scale)) fill_entries(start, gaps)
          else list(at = seq_along(gaps$index), values = residual[gaps$index])
  # Written here, not in a helper, so that R changes `filled` in place.
  filled[if (is.null(left)) gaps$index else gaps$index[left$at]] <- 0
  filled[gaps$index[fill$at]] <- fill$values
  for (refit in seq_len(max_iter)) {
    fit <- fit_filled(filled, start)
    fit$fill_scale <- fill_scale(fit, lambda_u, lambda_v)
    new_fill <- fill_entries(fit, gaps)
    size <- max(sqrt(sum(new_fill$values^2)), sqrt(sum(fill$values^2)), data_size)
    change <- if (size > 0) fill_distance(new_fill, fill, length(gaps$index)) / size else 0
    filled[gaps$index[fill$at]] <- 0
    filled[gaps$index[new_fill$at]] <- new_fill$values
    fill <- new_fill
    start <- fit
    if (change <= tol) break
  }
  if (!is.null(work)) {
    work$filled <- filled
    work$fill <- fill
  }
  fit$imputation <- c(refits = refit, change = change)
  fit
}


# A zero fit fills the gaps with 0, so zero is a fixed point of the
# imputation exactly when the ordinary fit of the residual with 0 in the
# gaps is zero: the smallest penalty that zeroes a factor around gaps is
# found on that matrix, by ordinary fits. (Imputing near that penalty
# converges very slowly.)
zero_filled <- function(problem) {
  if (is.null(problem$gaps)) return(problem)
  problem$residual[problem$gaps$index] <- 0
  problem$gaps <- NULL
  problem
}

# The data with each gap set to the fills of all pairs: the matrix whose
# Q,R-norm the variance explained refers to.
with_imputed <- function(X, pairs, gaps) {
  if (is.null(gaps)) return(X)
  X[gaps$index] <- Reduce(`+`, lapply(pairs, pair_values, gaps = gaps))
  X
}

# new_fit() for data that may have gaps: the variance explained is taken on
# the imputed data, and the result records which entries were imputed
# (`imputed`, a logical matrix the size of X) and, per pair, the refits,
# the last relative change and the scale s of the fill (`imputation`).
new_fit_with_gaps <- function(X, pairs, gaps, ...) {
  if (is.null(gaps)) return(new_fit(X, pairs, ...))
  X <- with_imputed(X, pairs, gaps)
  # The driver's trace belongs to the first pair's last fill, not to the
  # fully imputed data: recompute it.
  pairs[[1]]$total <- NA_real_
  pairs[[1]]$total_scaled <- NA_real_
  pairs[[1]]$scale <- 1
  fit <- new_fit(X, pairs, ...)
  imputed <- matrix(FALSE, gaps$dim[1], gaps$dim[2])
  imputed[gaps$index] <- TRUE
  fit$imputed <- imputed
  fit$imputation <- data.frame(pair = seq_along(pairs),
                               refits = vapply(pairs, function(f) f$imputation[["refits"]], 1),
                               change = vapply(pairs, function(f) f$imputation[["change"]], 1),
                               fill_scale = vapply(pairs, `[[`, 1, "fill_scale"))
  fit
}

# The fit and the path warn alike when an imputation stops at max_iter.
warn_imputation <- function(pair, tol) {
  if (is.null(pair$imputation) || pair$imputation[["change"]] <= tol) return(invisible())
  warning(sprintf(paste("the imputation stopped after %d refits with a relative change of %.3g",
                        "in the filled values, above tol = %.3g; increase 'max_iter' or 'tol'"),
                  as.integer(pair$imputation[["refits"]]), pair$imputation[["change"]], tol),
          call. = FALSE)
}
