# Sparse data: the dgCMatrix S as given, with the column means `shift`
# that centring takes off and the low-rank terms that deflation adds
# (`terms`: list(left, right, weights), X = S - 1 shift' + left diag(weights)
# right'), never expanded. The products apply both beside the sparse
# product: (S - 1 shift') v = S v - 1 (shift'v).

#
# Gaps (`gaps`, as gap_positions() gives them) hold `fill` in place of the
# value the rest gives them, beside the product as well.
sparse_data <- function(S, shift = NULL, terms = NULL, gaps = NULL, fill = NULL) {
  structure(list(matrix = S, shift = shift, terms = terms, gaps = gaps, fill = fill),
            class = "norvale_sparse")
}

# The values of sparse data at rows `row` and columns `col` (1-based),
# without their gaps' fills.
sparse_entries <- function(X, row, col) {
  values <- X$matrix[cbind(row, col)]
  if (!is.null(X$shift)) values <- values - X$shift[col]
  terms <- X$terms
  if (!is.null(terms)) {
    values <- values + rowSums(terms$left[row, , drop = FALSE] *
                                 rep(terms$weights, each = length(row)) *
                                 terms$right[col, , drop = FALSE])
  }
  values
}

# The gaps' fills less the values the rest gives them, as a sparse matrix
# (NULL without gaps).
gap_change <- function(X) {
  gaps <- X$gaps
  if (is.null(gaps)) return(NULL)
  Matrix::sparseMatrix(i = gaps$row, j = gaps$col,
                       x = X$fill - sparse_entries(X, gaps$row, gaps$col), dims = dim(X$matrix))
}

# The values of data at their gaps, and the data with `values` there.
gap_values <- function(X, gaps) if (is_sparse_data(X)) X$fill else X[gaps$index]
with_gap_values <- function(X, gaps, values) {
  if (!is_sparse_data(X)) {
    X[gaps$index] <- values
    return(X)
  }
  X$gaps <- gaps[c("index", "row", "col", "dim")]
  X$fill <- rep_len(as.double(values), length(gaps$index))
  X
}

# Sparse data with the rank-one terms weights[k] left[, k] right[, k]' added.
add_terms <- function(X, left, right, weights) {
  terms <- X$terms
  X$terms <- list(left = cbind(terms$left, left), right = cbind(terms$right, right),
                  weights = c(terms$weights, weights))
  # The gaps' values move with the data.
  gaps <- X$gaps
  if (!is.null(gaps)) {
    X$fill <- X$fill + rowSums(as.matrix(left)[gaps$row, , drop = FALSE] *
                                 rep(weights, each = length(gaps$row)) *
                                 as.matrix(right)[gaps$col, , drop = FALSE])
  }
  X
}

is_sparse_data <- function(X) inherits(X, "norvale_sparse")

#' @export
dim.norvale_sparse <- function(x) dim(x$matrix)

#' @export
dimnames.norvale_sparse <- function(x) dimnames(x$matrix)

# The data as the compiled entries read them: a dense matrix as it is, sparse
# data as list(values, col_start, row_index, dim, shift), where a dense block
# of rows (row_data()) stands as list(block, NULL, NULL, dim, shift).
native_data <- function(X) {
  if (!is_sparse_data(X)) return(X)
  S <- X$matrix
  stored <- if (is.matrix(S)) list(S, NULL, NULL, dim(S)) else list(S@x, S@p, S@i, S@Dim)
  if (is.null(X$terms) && is.null(X$gaps)) return(c(stored, list(X$shift)))
  native <- c(stored, list(X$shift, as.double(X$terms$left), as.double(X$terms$right),
                           as.double(X$terms$weights)))
  if (is.null(X$gaps)) return(native)
  c(native, list(as.integer(X$gaps$row - 1L), as.integer(X$gaps$col - 1L), as.double(X$fill)))
}

# max |X| of dense, sparse or row-distributed data (over every rank; a
# gap counts as its fill).
data_largest <- function(X) {
  if (!is_sparse_data(X)) return(data_facts(X)$largest)
  largest <- data_facts(native_data(X))$largest
  if (!is.null(X$fill)) largest <- max(largest, abs(X$fill))
  over_ranks(X, largest, "max")
}

# X'Y as a base matrix, for dense, sparse or row-distributed data (whose
# sum over rows takes in every rank's).
data_crossprod <- function(X, Y) {
  if (!is_sparse_data(X)) return(crossprod(X, Y))
  if (is_row_data(X)) {
    block <- X
    block$rows <- NULL
    out <- data_crossprod(block, Y)
    return(array(combine_over_ranks(X$rows, out), dim(out)))
  }
  Y <- as.matrix(Y)
  out <- as.matrix(Matrix::crossprod(X$matrix, Y))
  if (!is.null(X$shift)) out <- out - outer(X$shift, colSums(Y))
  terms <- X$terms
  if (!is.null(terms)) out <- out + terms$right %*% (terms$weights * crossprod(terms$left, Y))
  change <- gap_change(X)
  if (!is.null(change)) out <- out + as.matrix(Matrix::crossprod(change, Y))
  out
}

# X V as a base matrix, for dense or sparse data.
data_times <- function(X, V) {
  if (!is_sparse_data(X)) return(X %*% V)
  V <- as.matrix(V)
  out <- as.matrix(X$matrix %*% V)
  if (!is.null(X$shift)) out <- sweep(out, 2, drop(crossprod(X$shift, V)))
  terms <- X$terms
  if (!is.null(terms)) out <- out + terms$left %*% (terms$weights * crossprod(terms$right, V))
  change <- gap_change(X)
  if (!is.null(change)) out <- out + as.matrix(change %*% V)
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
# its stored values (a stored NA marks a missing entry).
check_sparse_data <- function(S, missing = "fail") {
  X <- sparse_data(S)
  facts <- data_facts(native_data(X))
  if (!facts$finite) {
    if (any(is.nan(S@x) | is.infinite(S@x))) {
      stop("'X' must not contain NaN or Inf (NA marks a missing entry)", call. = FALSE)
    }
    absent <- sparse_absent(S)
    observed_rows <- ncol(S) - tabulate(absent$row, nrow(S))
    observed_cols <- nrow(S) - tabulate(absent$col, ncol(S))
    check_missing_pattern(length(absent$row), observed_rows, observed_cols, missing, function() {
      # A row and a column with no gap link every observed entry (each
      # meets that column through its row and that row through its column);
      # otherwise the pattern is tested as the dense one, where it fits.
      if (any(observed_rows == ncol(S)) && any(observed_cols == nrow(S))) return(invisible())
      if (as.double(nrow(S)) * ncol(S) > 1e7) {
        stop("'X' (sparse) has gaps in every row or in every column: too many to impute",
             " beside the sparse product; pass fewer missing entries", call. = FALSE)
      }
      check_connected_entries(as.matrix(is.na(S)))
    })
  }
  list(X = X, facts = facts)
}

# check_linked_entries() for the sparse S with gaps: rank rows and rank
# columns without a gap link every group whatever rank - 1 of them are
# left out; otherwise the pattern is tested as the dense one, where it
# fits.
check_sparse_links <- function(S, rank) {
  if (rank < 2) return(invisible())
  absent <- sparse_absent(S)
  if (enough_full_lines(sum(tabulate(absent$row, nrow(S)) == 0),
                        sum(tabulate(absent$col, ncol(S)) == 0), rank)) {
    return(invisible())
  }
  if (as.double(nrow(S)) * ncol(S) > 1e7) {
    stop(sprintf(paste("'X' (sparse) has gaps in all but fewer than %d rows or columns: too many",
                       "to check that a fit of rank %d is determined by its observed entries;",
                       "lower 'rank' or pass fewer missing entries"), rank, rank), call. = FALSE)
  }
  check_linked_entries(as.matrix(is.na(S)), rank)
}

# Whether `rank` rows and `rank` columns are without gaps (given how many
# rows and columns have none), which links every group of observed
# entries whatever rank - 1 of them a fit of that rank might lose.
enough_full_lines <- function(full_rows, full_columns, rank) {
  full_rows >= rank && full_columns >= rank
}

# The rows and columns (1-based) of the stored NA of the sparse S, and
# their positions among its stored values.
sparse_absent <- function(S) {
  stored <- which(is.na(S@x))
  list(stored = stored, row = S@i[stored] + 1L,
       col = rep.int(seq_len(ncol(S)), diff(S@p))[stored])
}

# entry_data() for sparse data: centring is recorded as the shift, never
# applied to the entries; scaling divides the stored entries (a copy of
# them, not of X) and the shift.
sparse_entry_data <- function(args) {
  S <- args$data$matrix
  gaps <- NULL
  if (!args$facts$finite) {
    absent <- sparse_absent(S)
    gaps <- sparse_gaps(absent, dim(S))
    # The gaps' stored values become 0 in a copy of the stored values:
    # products read their fill beside them.
    S@x[absent$stored] <- 0
  }
  observed <- nrow(S) - tabulate(as.integer(gaps$col), ncol(S))
  means <- if (args$center) Matrix::colSums(S) / pmax(observed, 1)
  scales <- if (args$scale) sparse_column_scales(S, means, args$facts$unit, gaps)
  shift <- means
  if (!is.null(scales)) {
    refuse_flat_columns(scales, S, args$center)
    S@x <- S@x / rep(scales, diff(S@p))
    if (!is.null(means)) shift <- means / scales
  }
  X <- sparse_data(S, shift)
  facts <- if (args$center || args$scale || !is.null(gaps)) data_facts(native_data(X))
           else args$facts
  check_nonzero_data(facts, args$center)
  list(X = X, standard = list(X = X, center = means, scale = scales), facts = facts, gaps = gaps)
}

# The gaps (as gap_positions() gives them) at the 1-based `row` and `col`
# of `absent` in data of dimensions `dim`.
sparse_gaps <- function(absent, dim) {
  if (!length(absent$row)) return(NULL)
  order <- order(absent$col, absent$row)
  row <- absent$row[order]
  col <- absent$col[order]
  list(index = (col - 1) * dim[1] + row, row = row, col = col, dim = dim)
}

# column_scales() of the sparse S (centred by `means` unless NULL): each
# column's observed stored entries and its n - nnz implicit zeros over its
# observed count (the gaps, stored as 0, left out), the squares in units
# of the data's `unit`.
sparse_column_scales <- function(S, means, unit, gaps = NULL) {
  column <- rep.int(seq_len(ncol(S)), diff(S@p))
  centre <- if (is.null(means)) numeric(ncol(S)) else means
  squares <- ((S@x - centre[column]) / unit)^2
  stored <- tapply_sum(squares, column, ncol(S)) -
    tapply_sum((centre[gaps$col] / unit)^2, as.integer(gaps$col), ncol(S))
  implicit <- (nrow(S) - diff(S@p)) * (centre / unit)^2
  count <- nrow(S) - tabulate(as.integer(gaps$col), ncol(S))
  stats::setNames(unit * sqrt((stored + implicit) / pmax(count - 1, 1)), colnames(S))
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

# data_total() of sparse data, which come here under identity operators
# only (the entries refuse the rest): ||A + L W R'||^2 = ||A||^2 +
# 2 tr(W R'A'L) + tr(W L'L W R'R) for the centred sparse part A (its sum of
# squares from the facts' pass) and the low-rank terms L W R'. Deflated
# data near zero lose digits to the cancellation; the criteria that use
# the total floor it at rounding.
sparse_total <- function(X) {
  if (!is.null(X$gaps)) {
    # The gaps' fills in place of their values.
    plain <- X
    plain$gaps <- plain$fill <- NULL
    total <- sparse_total(plain)
    base <- sparse_entries(plain, X$gaps$row, X$gaps$col) / total$scale
    change <- over_ranks(X, sum((X$fill / total$scale)^2) - sum(base^2))
    total$total_scaled <- max(total$total_scaled + change, 0)
    return(total)
  }
  A <- sparse_data(X$matrix, X$shift)
  A$rows <- X$rows
  facts <- data_facts(native_data(A))
  if (is_row_data(X)) facts <- row_facts(X$rows, facts)
  terms <- X$terms
  if (is.null(terms)) return(list(total_scaled = facts$squares, scale = facts$unit))
  w <- terms$weights
  cross <- sum(w * diag(crossprod(terms$right, data_crossprod(A, terms$left))))
  left_gram <- if (is_row_data(X)) rows_crossprod(X$rows, terms$left) else crossprod(terms$left)
  own <- sum(outer(w, w) * left_gram * crossprod(terms$right))
  list(total_scaled = max(facts$squares + (2 * cross + own) / facts$unit^2, 0),
       scale = facts$unit)
}

# data_total() of sparse data under Q or R: trace(X'QXR) = sum_j (X'Q X
# R)_jj, a block of R's columns at a time: W = X R_J (dense, n x |J|,
# about 32 MB), then the J columns of X'Q W, whose diagonal entries add
# up. It takes p (nnz + n) multiply-adds and never forms X, on the scale
# of the data's unit (its shift and terms enter through the products).
sparse_operator_total <- function(X, Qop, Rop) {
  if (is.null(Qop$matrix) && is.null(X$gaps) && methods::is(Rop$matrix, "sparseMatrix")) {
    return(sparse_pattern_total(X, Rop))
  }
  unit <- data_unit(X)
  p <- ncol(X)
  width <- max(1, min(p, floor(2^22 / max(nrow(X), 1))))
  total <- 0
  for (first in seq(1, p, by = width)) {
    J <- first:min(p, first + width - 1)
    columns <- if (is.null(Rop$matrix)) {
      Matrix::sparseMatrix(i = J, j = seq_along(J), x = 1, dims = c(p, length(J)))
    } else Rop$matrix[, J, drop = FALSE]
    W <- op_times(Qop, data_times(X, as.matrix(columns)) / unit)
    XtQW <- data_crossprod(X, W) / unit
    total <- total + sum(XtQW[cbind(J, seq_along(J))])
  }
  list(total_scaled = max(total, 0), scale = unit)
}

# sparse_operator_total() under Q = I and a sparse R, without gaps:
# trace(X'XR) = sum of X * (X R) over the entries (R symmetric), with X =
# A + L W T' (A = S - 1 shift', the low-rank terms L W T'). For the sparse
# part, with c = R shift and the column sums s1 = 1'S,
#   sum A * (A R) = sum S * (S R) - c's1 - shift'(R s1) + n shift'c,
# where S R is as sparse as S times R's bandwidth; the terms add
#   2 sum_t w_t L_t'(A R T_t) + sum((L'L) * (W T'R T W)).
sparse_pattern_total <- function(X, Rop) {
  S <- X$matrix
  unit <- data_unit(X)
  R <- Rop$matrix
  SR <- S %*% R
  total <- sum(S * SR) / unit^2
  if (!is.null(X$shift)) {
    shift <- X$shift / unit
    sums <- Matrix::colSums(S) / unit
    c <- drop(as.matrix(R %*% shift))
    total <- total - sum(c * sums) - sum(shift * drop(as.matrix(R %*% sums))) +
      nrow(S) * sum(shift * c)
  }
  terms <- X$terms
  if (!is.null(terms)) {
    A <- X
    A$terms <- NULL
    RT <- as.matrix(R %*% terms$right) / unit
    ART <- data_times(A, RT) / unit
    total <- total + 2 * sum(terms$weights * colSums(terms$left * ART)) +
      sum(crossprod(terms$left) * (terms$weights * crossprod(terms$right / unit, RT) *
                                     rep(terms$weights, each = length(terms$weights))))
  }
  list(total_scaled = max(total, 0), scale = unit)
}

# Sparse data restricted to the rows a and the columns b, still sparse.
restricted_sparse <- function(X, a, b) {
  terms <- X$terms
  if (!is.null(terms)) {
    terms <- list(left = terms$left[a, , drop = FALSE], right = terms$right[b, , drop = FALSE],
                  weights = terms$weights)
  }
  sparse_data(X$matrix[a, b, drop = FALSE], X$shift[b], terms)
}

# restricted_data() of sparse data: sparse where an operator does not
# enter (the identity, or a full support), else the support's block, dense
# (rows a by columns b, never all of X).
restricted_sparse_data <- function(X, Qop, Rop, a, b) {
  all_rows <- seq_len(nrow(X))
  plain_q <- is.null(Qop$matrix) || length(a) == nrow(X)
  plain_r <- is.null(Rop$matrix) || length(b) == ncol(X)
  if (plain_q && plain_r) return(restricted_sparse(X, a, b))
  if (!plain_r) {
    M <- data_times(restricted_sparse(X, if (plain_q) a else all_rows, seq_len(ncol(X))),
                    Rop$matrix[, b, drop = FALSE])
    M <- t(solve_block(Rop$matrix[b, b, drop = FALSE], t(M), "R", "v"))
    if (plain_q) return(M)
    return(solve_block(Qop$matrix[a, a, drop = FALSE],
                       as.matrix(Qop$matrix[a, , drop = FALSE] %*% M), "Q", "u"))
  }
  QX <- t(data_crossprod(restricted_sparse(X, all_rows, b),
                         t(as.matrix(Qop$matrix[a, , drop = FALSE]))))
  solve_block(Qop$matrix[a, a, drop = FALSE], QX, "Q", "u")
}

# fill_gaps() of sparse data: each gap gets the mean of its column's
# observed entries (0 for a column with none).
sparse_fill_gaps <- function(X, gaps) {
  # With 0 in the gaps, the column sums are the observed entries' sums.
  X <- with_gap_values(X, gaps, 0)
  sums <- drop(data_crossprod(X, rep(1, nrow(X))))
  count <- data_rows(X) - gap_counts(X, gaps$col, ncol(X))
  means <- ifelse(count > 0, sums / pmax(count, 1), 0)
  with_gap_values(X, gaps, means[gaps$col])
}

# How many gaps each of the `size` columns holds (over every rank for
# row-distributed data).
gap_counts <- function(X, col, size) {
  over_ranks(X, tabulate(col, size))
}

tapply_sum <- function(x, group, size) {
  out <- numeric(size)
  if (!length(x)) return(out)
  sums <- rowsum(x, group)
  out[as.integer(rownames(sums))] <- sums[, 1]
  out
}

# observed_size() of sparse data: the observed entries' sum of squares is
# the whole's less the gaps' (each taken without the fills).
sparse_observed_size <- function(X, gaps) {
  plain <- X
  plain$gaps <- plain$fill <- NULL
  total <- sparse_total(plain)
  base <- sparse_entries(plain, gaps$row, gaps$col) / total$scale
  sums <- over_ranks(X, c(sum(base^2), length(gaps$index)))
  observed <- max(total$total_scaled - sums[1], 0)
  count <- data_rows(X) * ncol(X) - sums[2]
  total$scale * sqrt(observed / count * sums[2])
}

# A fold's training data of sparse X: the held-out entries as gaps (their
# fill to come), centred by the training entries' column means.
sparse_fold_training <- function(X, held, center) {
  S <- X$matrix
  # The missing entries (stored NA) are gaps of every fold, beside its own.
  absent <- sparse_absent(S)
  S@x[absent$stored] <- 0
  index <- sort(c(held, (absent$col - 1) * nrow(S) + absent$row))
  gaps <- list(index = index, row = (index - 1L) %% nrow(S) + 1L,
               col = (index - 1L) %/% nrow(S) + 1L, dim = dim(S))
  means <- NULL
  if (center) {
    sums <- Matrix::colSums(S) - tapply_sum(S[cbind(gaps$row, gaps$col)], gaps$col, ncol(S))
    means <- sums / pmax(nrow(S) - tabulate(gaps$col, ncol(S)), 1)
  }
  list(X = with_gap_values(sparse_data(S, means), gaps, 0), center = means, gaps = gaps)
}

# What sparse X does not support yet, as an error that says so.
not_for_sparse <- function(what) {
  stop(sprintf("%s is not supported for sparse X yet: pass as.matrix(X) if its entries fit in memory",
               what), call. = FALSE)
}
