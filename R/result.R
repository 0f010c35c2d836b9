# The fit object: pairs in the order fitted, with the variance they explain
# and what predict(), fitted() and residuals() need.

# The fit object: pairs in the order fitted (a penalised pair can come out
# smaller than a later one, but "the first k pairs" must mean the first k
# fitted, whose deflations the later ones build on), the dimnames of the
# data on u and v, and what predict(), fitted() and residuals() need. `X` is the standardised data
# the pairs were fitted to, `data` the data as given.
new_fit <- function(X, pairs, Qop, Rop, lambda_u, lambda_v, nonneg_u, nonneg_v, tol, standard,
                    call, data, max_iter, cpve = TRUE) {
  d <- vapply(pairs, `[[`, 1, "d")
  U <- vapply(pairs, `[[`, numeric(nrow(X)), "u")
  V <- vapply(pairs, `[[`, numeric(ncol(X)), "v")
  dim(U) <- c(nrow(X), length(pairs))
  dim(V) <- c(ncol(X), length(pairs))
  rownames(U) <- rownames(data)
  rownames(V) <- colnames(data)
  # trace(X'QXR) of the data, from the first pair's solver run (on the
  # scale X / scale) or, where no run had it, computed here once; without
  # `cpve` neither it nor the shares are computed.
  first <- pairs[[1]]
  total <- first[c("total_scaled", "scale")]
  shares <- rep(NA_real_, length(pairs))
  if (cpve) {
    if (is.na(total$total_scaled)) total <- data_total(X, Qop, Rop)
    if (is.finite(total$total_scaled)) {
      shares <- variance_explained(X, U, V, Qop, Rop, total$total_scaled, total$scale)
    } else {
      # X is on its own scale, the operators are not: their scales
      # multiply in the trace.
      total$total_scaled <- Inf
      warning(paste("trace(X'QXR) overflows a double for these operators, so 'cpve' is NA;",
                    "divide Q or R by a constant to have it"), call. = FALSE)
    }
  } else {
    total$total_scaled <- NA_real_
  }
  coefficients <- op_times(Rop, V)
  dimnames(coefficients) <- list(colnames(data), NULL)
  change <- vapply(pairs, `[[`, 1, "change")
  structure(list(u = U, v = V, d = d,
                 iterations = vapply(pairs, `[[`, 1L, "iterations"),
                 inner_passes = vapply(pairs, `[[`, 1, "inner_passes"),
                 converged = vapply(pairs, settled, TRUE, tol = tol),
                 change = change, residual_u = vapply(pairs, `[[`, 1, "residual_u"),
                 residual_v = vapply(pairs, `[[`, 1, "residual_v"),
                 cpve = shares,
                 total = total$total_scaled * total$scale^2, lambda_u = lambda_u,
                 lambda_v = lambda_v, nonneg_u = nonneg_u, nonneg_v = nonneg_v,
                 tol = tol, max_iter = max_iter,
                 operators = c(Q = describe_operator(Qop), R = describe_operator(Rop)),
                 center = standard$center, scale = standard$scale,
                 coefficients = coefficients, fitting_order = seq_along(pairs),
                 data = if (is_sparse_data(data)) data$matrix else data,
                 call = call),
            class = "norvale_fit")
}

# new_fit() for data that may have gaps: the variance explained is taken on
# the imputed data, and the result records which entries were imputed
# (`imputed`, a logical matrix the size of X) and, per pair, the refits,
# the last relative change and the scale s of the fill (`imputation`).
new_fit_with_gaps <- function(X, pairs, gaps, ...) {
  if (is.null(gaps)) return(new_fit(X, pairs, ...))
  X <- with_imputed(X, pairs, gaps)
  warn_runaway_fill(X, gaps)
  # The driver's trace belongs to the first pair's last fill, not to the
  # fully imputed data: recompute it.
  pairs[[1]]$total <- NA_real_
  pairs[[1]]$total_scaled <- NA_real_
  pairs[[1]]$scale <- 1
  fit <- new_fit(X, pairs, ...)
  fit$imputed <- imputed_entries(X, gaps)
  fit$imputation <- data.frame(pair = seq_along(pairs),
                               refits = vapply(pairs, function(f) f$imputation[["refits"]], 1),
                               change = vapply(pairs, function(f) f$imputation[["change"]], 1),
                               fill_scale = vapply(pairs, `[[`, 1, "fill_scale"))
  fit
}

# The data with each gap set to the fills of all pairs: the matrix whose
# Q,R-norm the variance explained refers to.
with_imputed <- function(X, pairs, gaps) {
  if (is.null(gaps)) return(X)
  with_gap_values(X, gaps, Reduce(`+`, lapply(pairs, pair_values, gaps = gaps)))
}

# Which entries were imputed: a logical matrix the size of X, sparse for
# data read through the interface (whose rows are this rank's).
imputed_entries <- function(X, gaps) {
  if (is_sparse_data(X)) {
    return(Matrix::sparseMatrix(i = gaps$row, j = gaps$col, x = TRUE, dims = gaps$dim))
  }
  imputed <- matrix(FALSE, gaps$dim[1], gaps$dim[2])
  imputed[gaps$index] <- TRUE
  imputed
}

describe_operator <- function(op) {
  if (is.null(op$matrix)) return("identity")
  if (inherits(op$matrix, "norvale_smoother")) {
    return(sprintf("implicit smoother %d x %d", nrow(op$matrix), ncol(op$matrix)))
  }
  sprintf("%s %d x %d", if (is.matrix(op$matrix)) "dense matrix" else "sparse matrix",
          nrow(op$matrix), ncol(op$matrix))
}

# Share of trace(X'QXR) in the Q,R-projection of X onto the first k pairs.
# `total` is trace(X'QXR) / scale^2, on the scale of X / scale, where huge
# and tiny data stay in range.
variance_explained <- function(X, U, V, Qop, Rop, total, scale) {
  if (total == 0) return(rep(0, ncol(U)))
  QU <- op_times(Qop, U)
  RV <- op_times(Rop, V)
  M <- crossprod(data_crossprod(X, QU), RV) / scale  # U'Q X R V
  UQU <- if (is_row_data(X)) rows_crossprod(X$rows, U, QU) else crossprod(U, QU)
  vapply(seq_len(ncol(U)), function(k) {
    keep <- seq_len(k)
    A <- pseudo_inverse(UQU[keep, keep, drop = FALSE])
    B <- pseudo_inverse(crossprod(V[, keep, drop = FALSE], RV[, keep, drop = FALSE]))
    Mk <- M[keep, keep, drop = FALSE]
    sum(diag(B %*% t(Mk) %*% A %*% Mk)) / total
  }, numeric(1))
}

pseudo_inverse <- function(S) {
  s <- svd(S)
  keep <- s$d > max(dim(S)) * max(s$d, 0) * .Machine$double.eps
  if (!any(keep)) return(matrix(0, ncol(S), nrow(S)))
  s$v[, keep, drop = FALSE] %*% (t(s$u[, keep, drop = FALSE]) / s$d[keep])
}
