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
# residual ||X'Q u - d v||_R / d_1 of the k triplets, with each triplet's
# targets X R v (`u_targets`, n x k) and X'Q u (`v_targets`, p x k) and the
# facts of X from the run's pass over it: max |X| (`largest`) and
# sum (X / unit)^2 (`squares`), unit the power of two the run scales X by.
# When a singular Q or R leaves fewer than k directions it stops with an
# error, or returns NULL if `exhausted_ok`.
generalized_svd <- function(X, Qop, Rop, k, tol, max_iter, start = NULL, exhausted_ok = FALSE) {
  use_kernel_threads()
  res <- .Call("norvale_gsvd_R", native_data(X), Qop$values, Qop$start, Qop$rows, Qop$flag,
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
  check_data_direction(s$d[1], s$largest, nrow(X), ncol(X), Qop, Rop)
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
    # Oriented by the fit's convention; the targets turn with the factors.
    sign <- if (s$v[which.max(abs(s$v[, k])), k] < 0) -1 else 1
    u <- sign * s$u[, k]
    v <- sign * s$v[, k]
    targets <- list(u = sign * s$u_targets[, k], v = sign * s$v_targets[, k])
    pair_result(Qop, Rop, u, v, targets, s$d[k], s$products, s$residual)
  })
  # Under identity operators trace(X'QXR) is the sum of squares, which the
  # run's pass over X gave: the variance explained needs no other pass.
  if (is.null(Qop$matrix) && is.null(Rop$matrix)) {
    pairs[[1]]$total_scaled <- s$squares
    pairs[[1]]$scale <- s$unit
    pairs[[1]]$total <- s$squares * s$unit^2
  }
  # A run that stopped short has said so above: its triplets are inaccurate
  # for that reason, and a second warning would guess at another.
  flag_inaccurate_pairs(pairs, s$d, tol, if (s$converged) inaccuracy_cause(X, Qop, Rop))
}

# The Lanczos estimate can miss when X has a part that Q or R maps to zero
# (or nearly) and that dwarfs the rest (a large constant under a graph
# Laplacian): its vectors lose the rest to rounding. Pairs whose measured
# optimality residuals exceed what tol allows them (by the bound on
# ||X R v - d u||_Q, with a margin of 10; converged fits measure far below
# it) are then not converged: their `change` becomes that residual, and a
# warning gives `cause` (NULL: no warning).
flag_inaccurate_pairs <- function(pairs, d, tol, cause) {
  residual <- vapply(pairs, function(pair) max(pair$residual_u, pair$residual_v), 1)
  # Over d itself, not a floor at the smallest normal double: subnormal d
  # (data near 1e-315) give the ratio well enough, and a floor would allow
  # them only 1e-12.
  allowed <- 10 * tol * d[1] / d + 1e-12
  missed <- which(d > 0 & residual > allowed)
  if (!length(missed)) return(pairs)
  for (k in missed) pairs[[k]]$change <- max(pairs[[k]]$change, residual[k])
  if (is.null(cause)) return(pairs)
  warning(sprintf(paste("%s: the Lanczos run's estimate missed the accuracy of %s, whose",
                        "optimality residuals reach %.3g, above what tol = %.3g allows; %s"),
                  pairs_text(missed),
                  if (length(missed) == 1) "its triplet" else "their triplets",
                  max(residual[missed]), tol, cause), call. = FALSE)
  pairs
}

# Why the products lost accuracy, as far as the operators and the data
# tell: only an operator with a null space (or nearly one) can hide a part
# of X from the rest; subnormal entries lose digits whatever the operators;
# without either, rounding of entries far apart in size is what is left.
inaccuracy_cause <- function(X, Qop, Rop) {
  # Q acts on the columns of X, so its null space under a graph Laplacian
  # is the part constant down each column: the column means; R's the row
  # means.
  spread <- c(Q = eigenvalue_ratio(Qop), R = eigenvalue_ratio(Rop))
  means <- c(Q = "column means", R = "row means")
  low <- names(spread)[spread <= 1e-8]
  size <- data_facts(native_data(X))$largest
  subnormal <- if (size < .Machine$double.xmin) {
    sprintf(paste("X's entries are subnormal (largest magnitude %.3g), where doubles hold fewer",
                  "digits: multiply X by a constant that brings them near 1"), size)
  }
  if (length(low)) {
    singular <- low[spread[low] <= 1e-12]
    cause <- sprintf(paste("X likely has a large part that %s maps %s (for a graph Laplacian,",
                           "its %s), which swamps the rest in floating point: remove that part",
                           "from X, or fit with a penalty"),
                     paste(low, collapse = " or "),
                     if (length(singular) == length(low)) "to zero" else "to zero or nearly",
                     paste(means[low], collapse = " or "))
    return(if (is.null(subnormal)) cause else paste0(cause, "; also, ", subnormal))
  }
  given <- if (is_identity(Qop) && is_identity(Rop)) "Q = R = I" else
    "Q and R are positive definite and well conditioned"
  sprintf("%s, so no part of X is lost to them; %s", given,
          if (is.null(subnormal)) {
            "rounding lost the accuracy, likely from entries of X far apart in size"
          } else subnormal)
}

# An operator's smallest eigenvalue against its largest, as its compiled
# facts estimate them (1 for the identity).
eigenvalue_ratio <- function(op) {
  if (is.null(op$facts)) return(1)
  max(op$facts$smallest_ritz, 0) / op$facts$largest_ritz
}

# A pair in the form the fit keeps, with the largest violations of its
# stationarity without penalty, M (y - d x) = 0 on the factor's support
# (a and b), relative to max |M y| (y the factor's target, from `targets`
# as pair_targets() gives them), as the penalised solver reports its
# optimality residuals.
pair_result <- function(Qop, Rop, u, v, targets, d, iterations, change, a = seq_along(u),
                        b = seq_along(v), rows = NULL, constraint_u = NULL, constraint_v = NULL) {
  # u of row-distributed data (`rows`, its group) takes its maxima over
  # every rank. Under a roughness the factor's norm is the constraint's:
  # M y = d C x on the support, C = M + alpha Omega.
  violation <- function(M, y, x, keep, rows = NULL, C = NULL) {
    if (is.null(C)) C <- M
    My <- drop(op_times(M, y))
    extremes <- c(max(abs(My), 0), max(abs((My - d * drop(op_times(C, x)))[keep]), 0))
    if (!is.null(rows)) extremes <- combine_over_ranks(rows, extremes, "max")
    if (extremes[1] == 0) return(0)
    extremes[2] / extremes[1]
  }
  list(u = u, v = v, d = d, iterations = as.integer(iterations), change = change,
       inner_passes = 0,
       residual_u = violation(Qop, targets$u, u, a, rows, constraint_u),
       residual_v = violation(Rop, targets$v, v, b, NULL, constraint_v),
       total = NA_real_, total_scaled = NA_real_, scale = 1)
}

# The targets of the pair (u, v) in the data X: X R v for u, X'Q u for v.
pair_targets <- function(X, Qop, Rop, u, v) {
  list(u = drop(data_times(X, op_times(Rop, v))), v = drop(data_crossprod(X, op_times(Qop, u))))
}
