# The checks of operators, given to the fits or to the operator builders:
# their type, size and values, and the sizes and values the builders can
# take.

# The largest order of a dense matrix whose order^2 entries a compiled
# entry can count in an int (46340^2 < 2^31 - 1 < 46341^2).
max_dense_order <- 46340L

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

check_dense_order <- function(order) {
  if (order > max_dense_order) {
    stop(sprintf("a dense 'D' may have at most %d rows; pass a sparse Matrix", max_dense_order))
  }
}

# A distance below zero would enter the Laplacian as a negative weight
# and make the operator indefinite.
check_distances <- function(values) {
  if (any(values < 0)) {
    stop(sprintf("'D' must hold distances, which are never negative; its smallest value is %.3g",
                 min(values)), call. = FALSE)
  }
}

# I + strength L has eigenvalues from 1 to 1 + strength lambda_max(L), and
# lambda_max is at most the largest absolute row sum: beyond a condition of
# 1e10 its inverse could not be trusted to 1e-6 (at 1e15 the dense solve
# was off by 7 % on a two-node graph and the sparse one failed).
check_conditioning <- function(G, strength) {
  bound <- max(Matrix::colSums(abs(G)))
  if (strength * bound > 1e10) {
    # Digits enough to tell the strength from the limit.
    stop(sprintf(paste("'strength' = %s is too large to invert I + strength L accurately:",
                       "its condition number may reach %.3g; use a strength of at most %s"),
                 format(strength, digits = 15), 1 + strength * bound,
                 format(1e10 / bound, digits = 15)), call. = FALSE)
  }
}
