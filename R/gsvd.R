# The unpenalised problem: the leading generalized singular triplets of X
# under Q and R (maximise u'QXRv with u'Qu = v'Rv = 1), by the compiled
# Lanczos bidiagonalisation in the Q and R inner products.

# Lanczos vectors kept between restarts for `k` triplets: room for the
# wanted ones and as many again, at least 20 (restarts then cost little
# against the products, and fewer are needed), at most min(n, p).
lanczos_basis <- function(k, n, p) as.integer(min(max(2 * k + 10, 20), n, p))

# `Qop`, `Rop`: operators as prepare_operator() gives them. `start`: a
# starting right vector (length ncol(X)) or NULL for a fixed one. Returns
# d, u (n x k), v (p x k), the Lanczos steps (`products`, one product with X
# and one with X' each), `restarts`, `converged` and the largest relative
# residual ||X'Q u - d v||_R / d_1 of the k triplets. When a singular Q or R
# leaves fewer than k directions it stops with an error, or returns
# NULL if `exhausted_ok`.
generalized_svd <- function(X, Qop, Rop, k, tol, max_iter, start = NULL, exhausted_ok = FALSE) {
  res <- .Call("norvale_gsvd_R", X, Qop$values, Qop$start, Qop$rows, Qop$flag,
               Rop$values, Rop$start, Rop$rows, Rop$flag, as.integer(k),
               lanczos_basis(k, nrow(X), ncol(X)), as.double(tol), as.integer(max_iter),
               start, PACKAGE = "Norvale")
  if (res$exhausted) {
    if (exhausted_ok) return(NULL)
    stop(sprintf(paste("Q and R leave fewer than rank = %d directions for the factors",
                       "(singular operators of low rank): lower 'rank'"), k), call. = FALSE)
  }
  res
}

# The `rank` leading triplets as the fit's pairs, oriented by the fit's sign
# convention (largest |v| element positive), with a warning that says why
# when the run stopped before tol.
unpenalised_pairs <- function(X, Qop, Rop, rank, tol, max_iter, start = NULL) {
  s <- generalized_svd(X, Qop, Rop, rank, tol, max_iter, start)
  check_d_in_range(s$d)
  check_data_direction(s$d[1], X, Qop, Rop)
  if (!s$converged) {
    warning(sprintf(paste("the generalized SVD stopped at max_iter = %d Lanczos steps (%d run)",
                          "with a relative residual of %.3g, above tol = %.3g: the leading",
                          "values are too close together to separate in that many steps;",
                          "increase 'max_iter' or 'tol'"),
                    max_iter, s$products, s$residual, tol), call. = FALSE)
  }
  # Values at rounding against the largest lie past the data's rank under
  # Q and R: their factors are rounding noise, neither orthogonal to the
  # earlier ones nor a direction of the data, so those pairs are zero.
  past_rank <- which(s$d <= 1e-12 * s$d[1])
  if (length(past_rank)) warn_explained(past_rank)
  pairs <- lapply(seq_len(rank), function(k) {
    if (k %in% past_rank) return(zero_pair(nrow(X), ncol(X)))
    u <- s$u[, k]
    v <- s$v[, k]
    if (v[which.max(abs(v))] < 0) {
      u <- -u
      v <- -v
    }
    pair_result(X, Qop, Rop, u, v, s$d[k], s$products, s$residual)
  })
  flag_inaccurate_pairs(pairs, s$d, tol)
}

# The Lanczos estimate can miss when X has a part that Q or R maps to zero
# and that dwarfs the rest (a large constant under a graph Laplacian): its
# vectors lose the rest to rounding. Pairs whose measured optimality
# residuals exceed what tol allows them (by the bound on ||X R v - d u||_Q,
# with a margin of 10; converged fits measure far below it) are then not
# converged: their `change` becomes that residual, and a warning says why.
flag_inaccurate_pairs <- function(pairs, d, tol) {
  residual <- vapply(pairs, function(pair) max(pair$residual_u, pair$residual_v), 1)
  allowed <- 10 * tol * d[1] / pmax(d, .Machine$double.xmin) + 1e-12
  missed <- which(d > 0 & residual > allowed)
  if (!length(missed)) return(pairs)
  for (k in missed) pairs[[k]]$change <- max(pairs[[k]]$change, residual[k])
  warning(sprintf(paste("%s: the Lanczos run's estimate missed the accuracy of %s, whose",
                        "optimality residuals reach %.3g, above what tol = %.3g allows; X",
                        "likely has a large part that Q or R maps to zero (for a graph",
                        "Laplacian, its row or column means), which swamps the rest in floating",
                        "point: remove that part from X, or fit with a penalty"),
                  pairs_text(missed),
                  if (length(missed) == 1) "its triplet" else "their triplets",
                  max(residual[missed]), tol), call. = FALSE)
  pairs
}

# A pair in the form the fit keeps, with the largest violations of its
# stationarity without penalty, M (y - d x) = 0 on the factor's support
# (a and b), relative to max |M y| (y the factor's target), as the
# penalised solver reports its optimality residuals.
pair_result <- function(X, Qop, Rop, u, v, d, iterations, change, a = seq_along(u),
                        b = seq_along(v)) {
  violation <- function(M, y, x, keep) {
    My <- drop(op_times(M, y))
    top <- max(abs(My))
    if (top == 0) return(0)
    max(abs((My - d * drop(op_times(M, x)))[keep])) / top
  }
  list(u = u, v = v, d = d, iterations = as.integer(iterations), change = change,
       inner_passes = 0,
       residual_u = violation(Qop, drop(X %*% op_times(Rop, v)), u, a),
       residual_v = violation(Rop, drop(crossprod(X, op_times(Qop, u))), v, b),
       total = NA_real_, total_scaled = NA_real_, scale = 1)
}

# ---- relaxed refits -------------------------------------------------------------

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

# Whether an operator is exactly the identity, given as NULL or as a matrix.
is_identity <- function(op) {
  is.null(op$matrix) || (isTRUE(op$facts$diagonal) && all(Matrix::diag(op$matrix) == 1))
}

# Restricting u to the support a and v to b turns the problem into one of
# the same kind: maximise x'M y with M = (QXR)[a, b] under x'Q_a x = 1 and
# y'R_b y = 1, which is the problem of the data Q_a^-1 M R_b^-1 under the
# sub-blocks Q_a and R_b. A full support needs no inverse (Q_a^-1 Q X = X
# in the Q inner product), so only a partial support's block must be
# positive definite.
restricted_data <- function(X, Qop, Rop, a, b) {
  full_a <- length(a) == nrow(X)
  full_b <- length(b) == ncol(X)
  M <- if (full_b) X
       else if (is.null(Rop$matrix)) X[, b, drop = FALSE]
       else as.matrix(X %*% Rop$matrix[, b, drop = FALSE])
  if (!full_a) {
    QM <- if (is.null(Qop$matrix)) M[a, , drop = FALSE]
          else as.matrix(Qop$matrix[a, , drop = FALSE] %*% M)
    M <- if (is.null(Qop$matrix)) QM else solve_block(Qop$matrix[a, a, drop = FALSE], QM, "Q", "u")
  }
  if (!full_b && !is.null(Rop$matrix)) {
    M <- t(solve_block(Rop$matrix[b, b, drop = FALSE], t(M), "R", "v"))
  }
  M
}

solve_block <- function(block, rhs, name, side) {
  tryCatch(as.matrix(solve(block, rhs)), error = function(e) {
    stop(sprintf(paste("relax = TRUE: '%s' restricted to the support of %s is singular; the",
                       "refit needs it positive definite"), name, side), call. = FALSE)
  })
}

# One pair refitted on its supports without penalty, keeping its norms and
# its orientation; a pair with an empty factor is kept. On a side with a
# sign flag, elements the refit makes negative leave the support and the
# refit is repeated, so the flag holds and the support only shrinks.
relax_pair <- function(residual, Qop, Rop, pair, nonneg_u, nonneg_v, tol, max_iter, k) {
  a <- which(pair$u != 0)
  b <- which(pair$v != 0)
  # Orientation follows the flagged side when only u has a flag, else v.
  by_u <- nonneg_u && !nonneg_v
  reference <- if (by_u) op_times(Qop, pair$u) else op_times(Rop, pair$v)
  repeat {
    if (!length(a) || !length(b)) return(pair)
    refit <- restricted_refit(residual, Qop, Rop, a, b, pair$v[b], tol, max_iter)
    u <- numeric(length(pair$u))
    v <- numeric(length(pair$v))
    u[a] <- refit$u
    v[b] <- refit$v
    if (sum((if (by_u) u else v) * reference) < 0) {
      u <- -u
      v <- -v
    }
    wrong_u <- nonneg_u & u[a] < 0
    wrong_v <- nonneg_v & v[b] < 0
    if (!any(wrong_u) && !any(wrong_v)) break
    a <- a[!wrong_u]
    b <- b[!wrong_v]
  }
  relaxed <- pair_result(residual, Qop, Rop, u, v, refit$d, refit$products, refit$residual, a, b)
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
                                   max_iter, k, data_size = NULL, summaries = TRUE) {
  if (is.null(gaps)) return(relax_pair(residual, Qop, Rop, pair, nonneg_u, nonneg_v, tol,
                                       max_iter, k))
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
    relaxed <- c(pair_result(residual, Qop, Rop, relaxed$u, relaxed$v, relaxed$d,
                             relaxed$iterations, relaxed$change, which(relaxed$u != 0),
                             which(relaxed$v != 0)),
                 relaxed[c("fill_scale", "imputation")])
    relaxed[c("total", "total_scaled", "scale")] <- pair[c("total", "total_scaled", "scale")]
  }
  relaxed
}

# The leading generalized pair of the problem restricted to supports a and
# b, by the Lanczos method on the restricted data and sub-blocks.
restricted_refit <- function(residual, Qop, Rop, a, b, start, tol, max_iter) {
  Xs <- restricted_data(residual, Qop, Rop, a, b)
  Qs <- prepare_operator(if (is.null(Qop$matrix)) NULL else Qop$matrix[a, a, drop = FALSE],
                         length(a), "Q")
  Rs <- prepare_operator(if (is.null(Rop$matrix)) NULL else Rop$matrix[b, b, drop = FALSE],
                         length(b), "R")
  s <- generalized_svd(Xs, Qs, Rs, 1, tol, max_iter, start = start)
  list(u = s$u[, 1], v = s$v[, 1], d = s$d, products = s$products, residual = s$residual)
}
