# The checks of the entries' arguments and data, one rule each, raised as
# R errors that name the argument: shared by norvale_fit(), norvale_path(),
# norvale_cv() and the methods of their results.

# One whole number in [lower, upper]. `upper_text` says where the upper
# bound comes from (e.g. "ncol(X) = 30"). Returns an integer when the
# bound allows one, otherwise a double (grid extents are sized later).
check_whole <- function(x, name, lower = 1, upper = Inf, upper_text = format(upper)) {
  if (!is.numeric(x) || length(x) != 1 || !is.finite(x) || x != round(x) ||
      x < lower || x > upper) {
    wanted <- if (is.finite(upper)) {
      sprintf("one whole number from %s to %s", format(lower), upper_text)
    } else if (lower == 1) {
      "one positive whole number"
    } else {
      sprintf("one whole number of at least %s", format(lower))
    }
    shown <- if (is.numeric(x) && length(x) == 1) {
      # 15 digits unless they round a fraction to a whole number.
      text <- sprintf("%.15g", x)
      if (is.finite(x) && x != round(x) && as.double(text) == round(x)) text <- sprintf("%.17g", x)
      sprintf(", not %s", text)
    } else ""
    stop(sprintf("'%s' must be %s%s", name, wanted, shown), call. = FALSE)
  }
  if (upper <= .Machine$integer.max) as.integer(x) else as.double(x)
}

# One of `choices`, as match.arg() takes it (the first for the whole
# default vector, an unambiguous abbreviation for the full name), with an
# error that names the argument.
check_choice <- function(x, choices, name) {
  if (identical(x, choices)) return(choices[1])
  hit <- if (is.character(x) && length(x) == 1 && !is.na(x)) pmatch(x, choices) else NA
  if (is.na(hit)) {
    stop(sprintf("'%s' must be %s", name,
                 paste0("\"", choices, "\"", collapse = " or ")), call. = FALSE)
  }
  choices[hit]
}

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1 || is.na(x)) stop(sprintf("'%s' must be TRUE or FALSE", name))
  x
}

check_penalty <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1 || !is.finite(x) || x < 0) {
    stop(sprintf("'%s' must be one finite, non-negative number", name))
  }
  as.double(x)
}

# The smallest tolerance accepted. A converged fit's change is rounding
# (2 to 4 times the machine epsilon on data from 30 x 20 to 3000 x 2000),
# so a tolerance below this is never met: the fit would run to max_iter
# (for hours at a large max_iter) and then blame max_iter. Refused rather
# than clamped, so that the tolerance a result reports is the one asked for.
smallest_tolerance <- 10 * .Machine$double.eps

# The stopping settings and the rank, shared by the fit and the path.
check_stopping <- function(tol, max_iter, rank, n, p, tol_name = "tol") {
  if (!is.numeric(tol) || length(tol) != 1 || is.na(tol) || tol <= 0) {
    stop(sprintf("'%s' must be one positive number", tol_name))
  }
  if (tol < smallest_tolerance) {
    stop(sprintf(paste("'%s' = %.3g lies below rounding: a fit's change settles at a few times",
                       "the machine epsilon, so it must be at least 10 * .Machine$double.eps =",
                       "%.3g"), tol_name, tol, smallest_tolerance), call. = FALSE)
  }
  check_whole(max_iter, "max_iter", upper = .Machine$integer.max)
  check_whole(rank, "rank", upper = min(n, p),
              upper_text = sprintf("min(nrow(X), ncol(X)) = %d", min(n, p)))
}

check_start <- function(x, length, name, what) {
  if (is.null(x)) return(NULL)
  if (!is.numeric(x) || length(x) != length || !all(is.finite(x))) {
    stop(sprintf("'%s' must be a finite numeric vector of length %s = %d", name, what, length))
  }
  if (all(x == 0)) {
    stop(sprintf("'%s' must not be all zero: a fit started there stays at zero; leave it NULL for the default start", name))
  }
  # Only the direction is a start: at its largest element 1, its products
  # and lengths stay in range whatever scale it was given on.
  as.double(x) / max(abs(x))
}

# Data given as a numeric matrix, data frame or dense Matrix, as a base
# numeric matrix (the fits read X as one dense column-major array); an
# error for anything else. A sparse Matrix is never expanded: with
# `sparse_ok` it comes back as a dgCMatrix (as_sparse_data()), else it is
# refused, as its dense copy may not fit in memory. A base matrix is
# returned as it is, without a copy.
as_data_matrix <- function(X, name, sparse_ok = FALSE) {
  if (is.data.frame(X)) {
    numeric <- vapply(X, is.numeric, logical(1))
    if (!all(numeric)) {
      bad <- which(!numeric)[1]
      stop(sprintf("'%s' must have numeric columns only; column %d%s is a %s", name, bad,
                   if (nzchar(names(X)[bad])) sprintf(" ('%s')", names(X)[bad]) else "",
                   class(X[[bad]])[1]), call. = FALSE)
    }
    return(as.matrix(X))
  }
  if (methods::is(X, "Matrix")) {
    if (methods::is(X, "sparseMatrix")) {
      if (sparse_ok) return(as_sparse_data(X, name))
      stop(sprintf("'%s' is a sparse %s; Norvale fits dense data: pass as.matrix(%s) if its %s x %s entries fit in memory",
                   name, class(X)[1], name, format(nrow(X)), format(ncol(X))), call. = FALSE)
    }
    if (!methods::is(X, "dMatrix")) {
      stop(sprintf("'%s' must hold numbers, not a %s", name, class(X)[1]), call. = FALSE)
    }
    return(as.matrix(X))
  }
  if (!is.matrix(X) || !is.numeric(X)) {
    stop(sprintf("'%s' must be a numeric matrix, data frame or dense Matrix", name), call. = FALSE)
  }
  X
}

check_data <- function(X, missing = "fail") {
  X <- as_data_matrix(X, "X", sparse_ok = TRUE)
  if (nrow(X) < 1 || ncol(X) < 1) {
    stop(sprintf("'X' must have at least one row and one column, not %d x %d", nrow(X), ncol(X)))
  }
  if (methods::is(X, "sparseMatrix")) return(check_sparse_data(X, missing))
  if (!is.double(X)) storage.mode(X) <- "double"
  # One compiled pass, with no n x p temporary; a double X is not copied.
  facts <- data_facts(X)
  if (!facts$finite) check_entries(X, missing)
  list(X = X, facts = facts)
}

check_missing <- function(missing) check_choice(missing, c("fail", "impute"), "missing")

# Whether `missing` asks for imputation (an invalid value does not: its
# error comes from check_missing()).
imputes <- function(missing) {
  identical(tryCatch(check_missing(missing), error = function(e) "fail"), "impute")
}

# The entries of X: NA marks a missing one, which only missing = "impute"
# accepts; NaN and Inf are errors either way (they come from a computation
# gone wrong, not from a gap in the data).
check_entries <- function(X, missing) {
  absent <- is.na(X)
  if (any(is.nan(X) | is.infinite(X))) stop("'X' must not contain NaN or Inf (NA marks a missing entry)")
  check_missing_pattern(sum(absent), rowSums(!absent), colSums(!absent), missing,
                        function() check_connected_entries(absent))
}

# The rule for `count` missing entries whose rows and columns hold
# `observed_rows` and `observed_cols` observed entries: refused unless
# missing = "impute", and then only where every row and column keeps one
# and the observed entries are connected (`check_connected()`).
check_missing_pattern <- function(count, observed_rows, observed_cols, missing, check_connected) {
  if (count == 0) return(invisible())
  if (missing == "fail") {
    stop(sprintf(paste("'X' has %d missing entr%s (NA); set missing = \"impute\" to fit the",
                       "observed entries only, or remove them"),
                 count, if (count == 1) "y" else "ies"))
  }
  empty_rows <- which(observed_rows == 0)
  empty_cols <- which(observed_cols == 0)
  if (length(empty_rows)) {
    stop(sprintf("'X' has no observed entry in row%s %s; remove %s", plural(empty_rows),
                 listing(empty_rows), if (length(empty_rows) == 1) "it" else "them"))
  }
  if (length(empty_cols)) {
    stop(sprintf("'X' has no observed entry in column%s %s; remove %s", plural(empty_cols),
                 listing(empty_cols), if (length(empty_cols) == 1) "it" else "them"))
  }
  check_connected()
  invisible()
}

# Data that are zero (after centring and scaling) give an all-zero fit
# whatever the settings: say so before any fit.
check_nonzero_data <- function(facts, center) {
  # From the data's facts (data_facts()): X == 0 would make an n x p array.
  if (facts$largest == 0) {
    stop(if (center) {
      "'X' is all zero after centring (every column is constant): there is nothing to factorise"
    } else {
      "'X' is all zero: there is nothing to factorise"
    }, call. = FALSE)
  }
}

# Data that Q and R map to zero (Q X R = 0, so that the leading generalized
# value `d` is 0, or rounding against the largest the data could have under
# these operators) give an all-zero fit whatever the settings, as zero data
# do. `data_largest` is max |X| of the n x p data, which the Lanczos run that
# gave d reports (generalized_svd()).
check_data_direction <- function(d, data_largest, n, p, Qop, Rop) {
  largest <- function(op) if (is.null(op$facts)) 1 else op$facts$largest_ritz
  # On the scale of max |X|, where huge and tiny data stay in range.
  size <- sqrt(as.double(n) * p) * sqrt(largest(Qop)) * sqrt(largest(Rop))
  if (isTRUE(d / data_largest <= 1e-12 * size)) {
    stop(paste("'X' has no direction under Q and R (Q X R = 0): there is nothing to factorise;",
               "check that Q and R are the operators meant"), call. = FALSE)
  }
}

# A start the data map to zero gives the alternating fit a zero target,
# and so a zero pair, whatever the penalties: refused like an all-zero one.
# `X` is the data as the first fit sees them (gaps filled).
check_start_direction <- function(X, Qop, Rop, u0, v0) {
  if (!is.null(v0) && no_direction(X, data_times(X, op_times(Rop, v0)))) {
    stop(paste("'v0' lies where X R has no direction (X R v0 = 0), so a fit started there stays",
               "at zero; give another start or leave it NULL"), call. = FALSE)
  }
  if (!is.null(u0) && all(data_crossprod(X, op_times(Qop, u0)) == 0)) {
    stop(paste("'u0' lies where X'Q has no direction (X'Q u0 = 0), so a fit started there stays",
               "at zero; give another start or leave it NULL"), call. = FALSE)
  }
}

# Whether the product X R v0 is all zero: on every rank's rows for
# row-distributed data.
no_direction <- function(X, product) {
  over_ranks(X, any(product != 0), "max") == 0
}

# The factors of data near the largest double are found on the data's
# scale, but d itself may lie beyond it, and nothing built from an infinite
# d (fitted values, held-out errors) would mean anything.
check_d_in_range <- function(d) {
  if (any(d == Inf)) {
    stop(paste("d = u'QXRv exceeds the largest double for these data and operators; divide X",
               "(or Q or R) by a constant"), call. = FALSE)
  }
}

# The refit works on the data as they are; around missing entries
# relax_pair_around_gaps() refits the fill with it.
check_relax <- function(relax, around_gaps, Qop, Rop, nonneg_u, nonneg_v) {
  if (relax && around_gaps &&
      (!is_identity(Qop) || !is_identity(Rop) || nonneg_u || nonneg_v)) {
    stop(paste("'relax' = TRUE around missing or held-out entries needs Q and R the identity",
               "(NULL, or an identity matrix) and no sign flag: the refit is fitted to the",
               "observed entries alone, in the plain inner products"), call. = FALSE)
  }
}

check_grid <- function(x, name) {
  if (is.null(x)) return(NULL)
  if (!is.numeric(x) || length(x) < 1 || !all(is.finite(x)) || any(x < 0)) {
    stop(sprintf("'%s' must be NULL or finite, non-negative numbers", name))
  }
  sort(unique(as.double(x)), decreasing = TRUE)
}

# The size of a computed grid, shared by the path and cross-validation.
check_grid_settings <- function(n_lambda, lambda_min_ratio) {
  check_whole(n_lambda, "n_lambda", lower = 2)
  if (!is.numeric(lambda_min_ratio) || length(lambda_min_ratio) != 1 ||
      is.na(lambda_min_ratio) || lambda_min_ratio <= 0 || lambda_min_ratio >= 1) {
    stop("'lambda_min_ratio' must be one number in (0, 1)")
  }
}

# Support targets of a path: one for every pair, or one per pair; the
# targets for pairs 1 to `rank`.
check_target <- function(x, length, name, what, rank) {
  if (is.null(x)) return(NULL)
  if (is.numeric(x) && !(length(x) %in% c(1, rank))) {
    stop(sprintf(paste("'%s' must be NULL, one target for every pair or one per pair (rank = %d",
                       "of them), not %d numbers"), name, rank, length(x)), call. = FALSE)
  }
  targets <- vapply(x, check_whole, 1, name = name, upper = length,
                    upper_text = sprintf("%s = %d", what, length))
  rep_len(as.integer(targets), rank)
}

check_fixed_or_target <- function(grid, target, side) {
  if (length(grid) == 1 && !is.null(target)) {
    stop(sprintf(paste("'lambda_%s' = %.4g fixes the penalty of %s, and 'nonzero_%s' asks for a",
                       "support size: give one of them (or a grid of lambda_%s values with the",
                       "target)"), side, grid, side, side, side), call. = FALSE)
  }
}

check_sizes <- function(x, length, name, what) {
  if (is.null(x)) return(NULL)
  if (!is.numeric(x) || length(x) < 1 || any(is.na(x)) || any(x < 1) || any(x > length) ||
      any(x != round(x))) {
    stop(sprintf("'%s' must be NULL or whole numbers from 1 to %s = %d", name, what, length))
  }
  sort(unique(as.integer(x)))
}

# Which side is cross-validated: the one whose penalty is not one fixed
# number, or that has support sizes.
cv_side <- function(grid_u, grid_v, sizes_u, sizes_v) {
  if (!is.null(sizes_u) && length(grid_u) == 1) {
    stop("'lambda_u' must be NULL or a grid when 'nonzero_u' gives support sizes")
  }
  if (!is.null(sizes_v) && length(grid_v) == 1) {
    stop("'lambda_v' must be NULL or a grid when 'nonzero_v' gives support sizes")
  }
  varies <- c(u = length(grid_u) != 1, v = length(grid_v) != 1)
  if (all(varies)) {
    stop(paste("norvale_cv chooses one side's penalty at a time: give 'lambda_u' or 'lambda_v'",
               "as one number, the penalty that stays fixed"))
  }
  if (!any(varies)) {
    stop(paste("nothing to cross-validate: give 'lambda_u' or 'lambda_v' as NULL or a grid,",
               "or 'nonzero_u' or 'nonzero_v' as support sizes"))
  }
  names(varies)[varies]
}

# New rows as a double matrix with the fit's columns, in the fit's order.
check_newdata <- function(newdata, coefficients) {
  # One new row may come as a plain vector.
  if (is.numeric(newdata) && is.null(dim(newdata))) {
    newdata <- matrix(newdata, 1, dimnames = list(NULL, names(newdata)))
  }
  newdata <- as_data_matrix(newdata, "newdata", sparse_ok = TRUE)
  wanted <- rownames(coefficients)
  # Names match columns only when they tell them apart; else by position.
  distinct <- function(names) {
    !is.null(names) && !anyNA(names) && all(nzchar(names)) && !anyDuplicated(names)
  }
  if (distinct(wanted) && !is.null(colnames(newdata))) {
    missing <- setdiff(wanted, colnames(newdata))
    if (length(missing)) {
      stop(sprintf("'newdata' lacks the fit's column%s %s", if (length(missing) > 1) "s" else "",
                   paste(sprintf("'%s'", utils::head(missing, 3)), collapse = ", ")),
           call. = FALSE)
    }
    newdata <- newdata[, wanted, drop = FALSE]
  }
  if (ncol(newdata) != nrow(coefficients)) {
    stop(sprintf("'newdata' must have the fit's %d columns, not %d", nrow(coefficients),
                 ncol(newdata)), call. = FALSE)
  }
  # NA marks a gap, which predict() fills; NaN and Inf are errors.
  if (methods::is(newdata, "sparseMatrix")) {
    if (!all(is.finite(newdata@x))) not_for_sparse("sparse 'newdata' with NA, NaN or Inf")
    return(newdata)
  }
  if (any(is.nan(newdata) | is.infinite(newdata))) {
    stop("'newdata' must not contain NaN or Inf (NA marks a missing entry)", call. = FALSE)
  }
  storage.mode(newdata) <- "double"
  newdata
}

check_coords <- function(coords, n, p) {
  if (is.data.frame(coords)) coords <- as.matrix(coords)
  if (!is.matrix(coords) || !is.numeric(coords) || ncol(coords) != 2 ||
      !nrow(coords) %in% c(n, p) || !all(is.finite(coords))) {
    stop(sprintf(paste("'coords' must be a finite two-column numeric matrix with one row per",
                       "element of v (%d rows) or of u (%d rows)"), p, n), call. = FALSE)
  }
  if (is.null(colnames(coords))) colnames(coords) <- c("x", "y")
  coords
}

check_dims <- function(dims, length, name) {
  if (is.null(dims)) return(invisible())
  if (!is.numeric(dims) || length(dims) != 2 || !all(is.finite(dims)) || any(dims < 1) ||
      any(dims != round(dims)) || prod(dims) != length) {
    stop(sprintf("'%s' must be two positive whole numbers whose product is %d", name, length),
         call. = FALSE)
  }
}

# The pair a plot method draws: one of the result's `count` pairs.
check_pair <- function(pair, count) {
  check_whole(pair, "pair", upper = count, upper_text = sprintf("the number of pairs, %d", count))
}
