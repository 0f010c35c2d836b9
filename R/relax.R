# Relaxed refits: a penalised pair refitted on the supports it selected,
# without shrinkage.

# One pair refitted on its supports without penalty, keeping its norms and
# its orientation; a pair with an empty factor is kept. On a side with a
# sign flag, elements the refit makes negative leave the support and the
# refit is repeated, so the flag holds and the support only shrinks.
relax_pair <- function(residual, Qop, Rop, pair, nonneg_u, nonneg_v, tol, max_iter, k,
                       constraint_u = NULL, constraint_v = NULL) {
  a <- which(pair$u != 0)
  b <- which(pair$v != 0)
  # Orientation follows the flagged side when only u has a flag, else v.
  by_u <- nonneg_u && !nonneg_v
  reference <- if (by_u) op_times(Qop, pair$u) else op_times(Rop, pair$v)
  # u's support and its sums go over every rank of row-distributed data.
  over_rows <- function(x) over_ranks(residual, x)
  repeat {
    if (over_rows(length(a)) == 0 || !length(b)) return(pair)
    refit <- restricted_refit(residual, Qop, Rop, a, b, pair$v[b], tol, max_iter, constraint_u,
                              constraint_v)
    u <- numeric(length(pair$u))
    v <- numeric(length(pair$v))
    u[a] <- refit$u
    v[b] <- refit$v
    if ((if (by_u) over_rows(sum(u * reference)) else sum(v * reference)) < 0) {
      u <- -u
      v <- -v
    }
    wrong_u <- nonneg_u & u[a] < 0
    wrong_v <- nonneg_v & v[b] < 0
    if (over_rows(sum(wrong_u)) == 0 && !any(wrong_v)) break
    a <- a[!wrong_u]
    b <- b[!wrong_v]
  }
  relaxed <- pair_result(Qop, Rop, u, v, pair_targets(residual, Qop, Rop, u, v), refit$d,
                         refit$products, refit$residual, a, b,
                         if (is_row_data(residual)) residual$rows, constraint_u, constraint_v)
  if (is_row_data(residual)) {
    relaxed$u_nonzero <- over_rows(sum(u != 0))
    relaxed$u_size <- over_rows(sum(abs(u)))
  }
  # The data are the penalised pair's, and so is their trace.
  relaxed[c("total", "total_scaled", "scale")] <- pair[c("total", "total_scaled", "scale")]
  relaxed
}

# relax_pair() around gaps, for identity operators and no sign flag (the
# callers check): the refit of the observed entries alone. Identity
# operators couple no entries, so the refit is the unpenalised fit of the
# block of the supports around the block's gaps, by alternating imputation
# as every fit around gaps (to `tol`, relative to `data_size`, the
# observed_size() of the whole residual). The result fills with d u v'
# (`fill_scale` = d) and is oriented as relax_pair() orients; only with
# `summaries` does it report its residuals (without gaps it always does).
relax_pair_around_gaps <- function(residual, gaps, Qop, Rop, pair, nonneg_u, nonneg_v, tol,
                                   max_iter, k, data_size = NULL, summaries = TRUE,
                                   constraint_u = NULL, constraint_v = NULL) {
  if (is.null(gaps)) return(relax_pair(residual, Qop, Rop, pair, nonneg_u, nonneg_v, tol,
                                       max_iter, k, constraint_u, constraint_v))
  a <- which(pair$u != 0)
  b <- which(pair$v != 0)
  if (!length(a) || !length(b)) return(pair)
  if (is.null(data_size)) data_size <- observed_size(residual, gaps)
  # The block's copy and its gaps, made in one compiled pass.
  block_data <- .Call("norvale_gapped_block_R", residual, gaps$index, a, b, PACKAGE = "Norvale")
  if (is.null(block_data$data)) {
    # No gap in the block: the ordinary refit, which fills with d u v'.
    relaxed <- relax_pair(residual, Qop, Rop, pair, nonneg_u, nonneg_v, tol, max_iter, k)
    relaxed$fill_scale <- relaxed$d
    relaxed$imputation <- c(refits = 0, change = 0)
    return(relaxed)
  }
  block_gaps <- list(index = (block_data$col - 1L) * length(a) + block_data$row,
                     row = block_data$row, col = block_data$col)
  Qb <- prepare_operator(NULL, length(a), "Q")
  Rb <- prepare_operator(NULL, length(b), "R")
  fit_filled <- function(residual, start, gaps) {
    fit_pair(residual, Qb, Rb, 0, 0, FALSE, FALSE, tol, max_iter, start, k, "none", gaps)
  }
  # The start fills as the pair did (penalised fits around gaps record
  # their scale), else with its d u v', the refit's own rule.
  start <- list(u = pair$u[a], v = pair$v[b],
                fill_scale = if (is.null(pair$fill_scale)) pair$d else pair$fill_scale)
  block <- fit_around_gaps(NULL, block_gaps, fit_filled, start, 0, 0, data_size,
                           block_data$data)
  flip <- if (sum(block$v * pair$v[b]) < 0) -1 else 1
  u <- numeric(length(pair$u))
  v <- numeric(length(pair$v))
  u[a] <- flip * block$u
  v[b] <- flip * block$v
  relaxed <- list(u = u, v = v, d = block$d, iterations = block$iterations,
                  change = block$change, fill_scale = block$d, imputation = block$imputation)
  if (summaries) {
    residual[gaps$index] <- pair_values(relaxed, gaps)
    relaxed <- c(pair_result(Qop, Rop, relaxed$u, relaxed$v,
                             pair_targets(residual, Qop, Rop, relaxed$u, relaxed$v), relaxed$d,
                             relaxed$iterations, relaxed$change, which(relaxed$u != 0),
                             which(relaxed$v != 0)),
                 relaxed[c("fill_scale", "imputation")])
    relaxed[c("total", "total_scaled", "scale")] <- pair[c("total", "total_scaled", "scale")]
  }
  relaxed
}

# The leading generalized pair of the problem restricted to supports a and
# b, by the Lanczos method on the restricted data and sub-blocks.
restricted_refit <- function(residual, Qop, Rop, a, b, start, tol, max_iter,
                             constraint_u = NULL, constraint_v = NULL) {
  if (is_row_data(residual)) {
    if (!is.null(constraint_u) || !is.null(constraint_v)) {
      stop("'relax' with a roughness is not supported for row-distributed data yet", call. = FALSE)
    }
    return(restricted_rows_refit(residual, Qop, Rop, a, b, start, tol, max_iter))
  }
  Xs <- restricted_data(residual, Qop, Rop, a, b, constraint_u, constraint_v)
  # The refit's norms are the constraints': Q_a and R_b, or their
  # roughness forms' blocks.
  Mu <- if (is.null(constraint_u)) Qop else constraint_u
  Mv <- if (is.null(constraint_v)) Rop else constraint_v
  Qs <- prepare_operator(if (is.null(Mu$matrix)) NULL else Mu$matrix[a, a, drop = FALSE],
                         length(a), "Q")
  Rs <- prepare_operator(if (is.null(Mv$matrix)) NULL else Mv$matrix[b, b, drop = FALSE],
                         length(b), "R")
  s <- generalized_svd(Xs, Qs, Rs, 1, tol, max_iter, start = start)
  list(u = s$u[, 1], v = s$v[, 1], d = s$d, products = s$products, residual = s$residual)
}

# Restricting u to the support a and v to b turns the problem into one of
# the same kind: maximise x'M y with M = (QXR)[a, b] under x'Q_a x = 1 and
# y'R_b y = 1, which is the problem of the data Q_a^-1 M R_b^-1 under the
# sub-blocks Q_a and R_b. A full support needs no inverse (Q_a^-1 Q X = X
# in the Q inner product), so only a partial support's block must be
# positive definite. Under a roughness the constraints' operators
# (`constraint_u`, `constraint_v`: Q + alpha_u Omega_u, R + alpha_v
# Omega_v) take the place of Q_a and R_b in the norms, and even a full
# support needs their inverse.
restricted_data <- function(X, Qop, Rop, a, b, constraint_u = NULL, constraint_v = NULL) {
  full_a <- length(a) == nrow(X) && is.null(constraint_u)
  full_b <- length(b) == ncol(X) && is.null(constraint_v)
  if (is_sparse_data(X)) {
    if (!is.null(constraint_u) || !is.null(constraint_v)) {
      not_for_sparse("'relax' with a roughness operator")
    }
    return(restricted_sparse_data(X, Qop, Rop, a, b))
  }
  block_of <- function(op, constraint, keep) {
    if (!is.null(constraint)) return(constraint$matrix[keep, keep, drop = FALSE])
    if (is.null(op$matrix)) NULL else op$matrix[keep, keep, drop = FALSE]
  }
  M <- if (full_b) X
       else if (is.null(Rop$matrix)) X[, b, drop = FALSE]
       else as.matrix(X %*% Rop$matrix[, b, drop = FALSE])
  if (!full_a) {
    QM <- if (is.null(Qop$matrix)) M[a, , drop = FALSE]
          else as.matrix(Qop$matrix[a, , drop = FALSE] %*% M)
    A <- block_of(Qop, constraint_u, a)
    M <- if (is.null(A)) QM else solve_block(A, QM, "Q", "u")
  }
  B <- if (!full_b) block_of(Rop, constraint_v, b)
  if (!is.null(B)) M <- t(solve_block(B, t(M), "R", "v"))
  M
}

solve_block <- function(block, rhs, name, side) {
  tryCatch(as.matrix(solve(block, rhs)), error = function(e) {
    stop(sprintf(paste("relax = TRUE: '%s' restricted to the support of %s is singular; the",
                       "refit needs it positive definite"), name, side), call. = FALSE)
  })
}

# restricted_refit() of row-distributed data: each rank restricts its own
# rows to its part of u's support (Q is block-diagonal by rank, so its
# restriction is too), and the restricted data, again spread over the
# ranks, are fitted by the alternating solver without penalties (there is
# no Lanczos run over ranks). A rank without support rows takes part with
# one row that the data give nothing (the shift's own values, 0 once
# centred), whose factor element is 0 and is dropped.
restricted_rows_refit <- function(residual, Qop, Rop, a, b, start, tol, max_iter) {
  rows <- residual$rows
  empty <- !length(a)
  Xs <- restricted_data(residual, Qop, Rop, if (empty) 1L else a, b)
  if (!is_sparse_data(Xs)) Xs <- sparse_data(Xs)
  if (empty) {
    Xs <- sparse_data(matrix(if (is.null(Xs$shift)) numeric(length(b)) else Xs$shift, 1), Xs$shift,
                      if (!is.null(Xs$terms)) within(Xs$terms, left[] <- 0))
  }
  counts <- as.vector(gather_rows(rows, length(a)))
  Xs$rows <- rows
  Xs$rows$n <- sum(pmax(counts, 1))
  Xs$rows$first_row <- sum(pmax(counts, 1)[seq_len(rows$rank)]) + 1
  plain <- Xs
  plain$rows <- NULL
  facts <- row_facts(rows, data_facts(native_data(plain)))
  Xs$rows$scale <- facts$unit
  Qs <- prepare_operator(if (is.null(Qop$matrix) || empty) NULL else Qop$matrix[a, a, drop = FALSE],
                         max(length(a), 1), "Q")
  Rs <- prepare_operator(if (is.null(Rop$matrix)) NULL else Rop$matrix[b, b, drop = FALSE],
                         length(b), "R")
  v0 <- start / max(abs(start))
  u0 <- drop(data_times(Xs, op_times(Rs, v0)))
  fit <- fit_pair(Xs, Qs, Rs, 0, 0, FALSE, FALSE, tol, max_iter, list(u = u0, v = v0), 1L,
                  summaries = "none")
  list(u = if (empty) numeric(0) else fit$u, v = fit$v, d = fit$d, products = fit$iterations,
       residual = fit$change)
}
