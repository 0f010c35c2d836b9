# Rules shared by every entry point of the R layer: the whole-number check,
# the coercion of a Matrix to the compressed-column form the compiled
# entries read, and the R-side checks of an operator (its type, size and
# values) before any fit.

# The largest order of a dense matrix whose order^2 entries a compiled
# entry can count in an int (46340^2 < 2^31 - 1 < 46341^2).
max_dense_order <- 46340L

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

# Data given as a numeric matrix, data frame or dense Matrix, as a base
# numeric matrix (the fits read X as one dense column-major array); an
# error for anything else. A sparse Matrix is refused rather than
# expanded: its dense copy may not fit in memory, and the user should
# decide that. A base matrix is returned as it is, without a copy.
as_data_matrix <- function(X, name) {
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

# Any Matrix as a general compressed-column double matrix: a symmetric
# class stores one triangle and a diagonal class none, so both are
# expanded before their slots are read.
as_general_csc <- function(M) {
  # The coercions are Matrix's, there only once its namespace is loaded: a
  # base matrix may come before any Matrix has (loading it with the package
  # instead would slow every allocation-heavy fit by its objects' GC).
  loadNamespace("Matrix")
  methods::as(methods::as(methods::as(M, "generalMatrix"), "CsparseMatrix"), "dMatrix")
}

# The R-side checks of an operator of the given order: its size and values.
# `M` is a base numeric matrix or a Matrix, `G` the same as a general
# compressed-column matrix (NULL for a base matrix). Symmetry and
# definiteness are the compiled operator facts' rule (prepare_operator).
check_operator <- function(M, G, order, name) {
  if (nrow(M) != order || ncol(M) != order) {
    stop(sprintf("'%s' must be %d x %d to match X, not %d x %d", name, order, order,
                 nrow(M), ncol(M)), call. = FALSE)
  }
  values <- if (is.null(G)) M else G@x
  if (!all(is.finite(values))) {
    stop(sprintf("'%s' must not contain NA, NaN or Inf", name), call. = FALSE)
  }
  # A zero operator gives every factor norm 0 and every pair d = 0.
  if (!length(values) || (min(values) == 0 && max(values) == 0)) {
    stop(sprintf("'%s' is all zero, so it cannot define a norm", name), call. = FALSE)
  }
  invisible()
}

# The reason a matrix cannot serve as an operator because of its type, or
# NULL when it can. Logical and pattern matrices are rejected alike, base
# or Matrix: 0/1 entries are an adjacency, not the weights of an operator.
operator_type_problem <- function(M, name, null_ok = TRUE) {
  if ((is.matrix(M) && is.logical(M)) || methods::is(M, "lMatrix") || methods::is(M, "nMatrix")) {
    return(sprintf(paste("'%s' must hold numbers: a logical or pattern matrix is an adjacency,",
                         "not an operator; build one with distance_operator() or",
                         "grid_operator(), or use %s * 1 if 0/1 weights are meant"),
                   name, name))
  }
  if (!(is.matrix(M) && is.numeric(M)) && !methods::is(M, "Matrix")) {
    return(sprintf("'%s' must be %sa numeric matrix or a Matrix", name,
                   if (null_ok) "NULL, " else ""))
  }
  NULL
}

# Data that are zero (after centring and scaling) give an all-zero fit
# whatever the settings: say so before any fit.
check_nonzero_data <- function(X, center) {
  # min and max allocate nothing, where X == 0 would make an n x p array.
  if (min(X, na.rm = TRUE) == 0 && max(X, na.rm = TRUE) == 0) {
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
# do.
check_data_direction <- function(d, X, Qop, Rop) {
  largest <- function(op) if (is.null(op$facts)) 1 else op$facts$largest_ritz
  # On the scale of max |X|, where huge and tiny data stay in range.
  size <- sqrt(as.double(nrow(X)) * ncol(X)) * sqrt(largest(Qop)) * sqrt(largest(Rop))
  if (isTRUE(d / max(abs(X), na.rm = TRUE) <= 1e-12 * size)) {
    stop(paste("'X' has no direction under Q and R (Q X R = 0): there is nothing to factorise;",
               "check that Q and R are the operators meant"), call. = FALSE)
  }
}
