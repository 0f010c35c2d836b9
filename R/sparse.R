# Sparse data: the dgCMatrix S as given, with the column means `shift`
# that centring takes off (X = S - 1 shift'), never expanded. The products
# apply the shift beside the sparse product: (S - 1 shift') v = S v -
# 1 (shift'v).

sparse_data <- function(S, shift = NULL) {
  structure(list(matrix = S, shift = shift), class = "norvale_sparse")
}

is_sparse_data <- function(X) inherits(X, "norvale_sparse")

#' @export
dim.norvale_sparse <- function(x) dim(x$matrix)

#' @export
dimnames.norvale_sparse <- function(x) dimnames(x$matrix)

# The data as the compiled entries read them: a dense matrix as it is, sparse
# data as list(values, col_start, row_index, dim, shift).
native_data <- function(X) {
  if (!is_sparse_data(X)) return(X)
  S <- X$matrix
  list(S@x, S@p, S@i, S@Dim, X$shift)
}

# X'Y as a base matrix, for dense or sparse data.
data_crossprod <- function(X, Y) {
  if (!is_sparse_data(X)) return(crossprod(X, Y))
  Y <- as.matrix(Y)
  out <- as.matrix(Matrix::crossprod(X$matrix, Y))
  if (!is.null(X$shift)) out <- out - outer(X$shift, colSums(Y))
  out
}

# A sparse Matrix of numbers as a dgCMatrix (triangular, symmetric and
# row- or triplet-compressed forms are converted; nothing is expanded).
as_sparse_data <- function(X, name) {
  if (!methods::is(X, "dMatrix")) {
    stop(sprintf("'%s' must hold numbers, not a %s", name, class(X)[1]), call. = FALSE)
  }
  methods::as(methods::as(X, "CsparseMatrix"), "generalMatrix")
}

# The checks of check_data() for a dgCMatrix X, in one compiled pass over
# its stored values: sparse data with missing entries are refused.
check_sparse_data <- function(S) {
  X <- sparse_data(S)
  facts <- data_facts(native_data(X))
  if (!facts$finite) {
    if (any(is.nan(S@x) | is.infinite(S@x))) {
      stop("'X' must not contain NaN or Inf (NA marks a missing entry)", call. = FALSE)
    }
    not_for_sparse("missing entries (NA)")
  }
  list(X = X, facts = facts)
}

# entry_data() for sparse data: centring is recorded as the shift, never
# applied to the entries.
sparse_entry_data <- function(args) {
  if (args$scale) not_for_sparse("scale = TRUE")
  means <- if (args$center) Matrix::colMeans(args$data$matrix)
  X <- sparse_data(args$data$matrix, means)
  facts <- if (args$center) data_facts(native_data(X)) else args$facts
  check_nonzero_data(facts, args$center)
  list(X = X, standard = list(X = X, center = means, scale = NULL), facts = facts, gaps = NULL)
}

# Scores of the sparse rows Z in a fit's centring and scaling:
# (Z - 1 center') D^-1 C = Z (D^-1 C) - 1 (center' D^-1 C).
sparse_scores <- function(Z, center, scale, coefficients) {
  C <- if (is.null(scale)) coefficients else coefficients / scale
  scores <- as.matrix(Z %*% C)
  if (!is.null(center)) scores <- sweep(scores, 2, drop(crossprod(center, C)))
  dimnames(scores) <- list(rownames(Z), NULL)
  scores
}

# What sparse X does not support yet, as an error that says so.
not_for_sparse <- function(what) {
  stop(sprintf("%s is not supported for sparse X yet: pass as.matrix(X) if its entries fit in memory",
               what), call. = FALSE)
}
