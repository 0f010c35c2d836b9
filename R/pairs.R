# Pairs one after the other, as the fit, the path and cross-validation all
# fit them: each is fitted to the data the pairs before it leave, from the
# leading generalized pair of those data, and deflates them for the next.

# Deterministic starting factors: the leading generalized singular pair of
# X under Q and R, to the fit's tolerance or 1e-6 if that is smaller
# (lambda_max() relies on an accurate start). Tiny problems whose singular
# operators leave the Lanczos basis too few directions start from svd(X).
# A penalised fit's start (`rough`) is only where its alternating loop
# begins, and that loop moves it further than the start's own error, so
# 1e-3 is enough there: it reaches the same fixed points for fewer Lanczos
# steps.
start_tolerance <- 1e-6

rough_start_tolerance <- 1e-3

leading_pair <- function(X, Qop, Rop, tol, max_iter, rough = FALSE) {
  if (is_row_data(X)) return(row_leading_pair(X, Qop, Rop, tol, max_iter, rough))
  start_tol <- if (rough) max(tol, rough_start_tolerance) else min(tol, start_tolerance)
  s <- generalized_svd(X, Qop, Rop, 1, start_tol, max_iter, exhausted_ok = TRUE)
  # No direction left under Q and R: d = 0, and X's own pair is the start.
  if (is.null(s)) {
    # Sparse data are not expanded for a start that only stands in.
    if (is_sparse_data(X)) return(list(u = rep(1, nrow(X)) / sqrt(nrow(X)),
                                       v = rep(1, ncol(X)) / sqrt(ncol(X)), d = 0))
    return(c(svd(X, nu = 1, nv = 1)[c("u", "v")], d = 0))
  }
  list(u = s$u[, 1], v = s$v[, 1], d = s$d[1], largest = s$largest)
}

# Whether the earlier pairs leave nothing of the data under Q and R: the
# leading generalized value of what is left (`start$d`, from leading_pair())
# is rounding against the largest d of the earlier pairs. Projection
# deflation under a singular Q or R of rank r leaves exactly that after r
# pairs, where the solver could find no factor with a length.
nothing_left <- function(start, earlier_d) {
  !is.null(start$d) && length(earlier_d) && max(earlier_d) > 0 && start$d <= 1e-12 * max(earlier_d)
}

# Whether a fit has converged: its change is at most tol and, around gaps,
# so is its fill's.
settled <- function(fit, tol) {
  isTRUE(fit$change <= tol) &&
    (is.null(fit$imputation) || isTRUE(fit$imputation[["change"]] <= tol))
}

# The all-zero pair, in the form fit_pair() returns.
zero_pair <- function(n, p) {
  list(u = numeric(n), v = numeric(p), d = 0, iterations = 0L, change = 0, inner_passes = 0,
       residual_u = 0, residual_v = 0, total = NA_real_, total_scaled = NA_real_, scale = 1,
       refills = 0, fill_change = 0)
}

# The data left for the next pair: X - d u v', or (I - u u'Q) X (I - R v v'),
# which leaves X R v = 0 and u'Q X = 0. A projection mixes the entries, so
# around gaps it projects the data the pair is a fixed point of: the gaps
# filled with the pair's own fill s u v' (subtracting leaves the gaps to be
# filled afresh, entry by entry).
deflate <- function(residual, pair, Qop, Rop, deflation, gaps = NULL) {
  if (deflation == "subtract" && !is_sparse_data(residual)) {
    return(residual - pair$d * tcrossprod(pair$u, pair$v))
  }
  if (!is.null(gaps) && deflation == "project") {
    residual <- with_gap_values(residual, gaps, pair_values(pair, gaps))
  }
  if (is_sparse_data(residual)) return(deflate_sparse(residual, pair, Qop, Rop, deflation))
  # The projections are onto the pair's directions whatever the factors'
  # lengths: unit under Q and R, but under Q + alpha Omega in the
  # constraint form, where u'Qu < 1.
  Qu <- op_times(Qop, pair$u)
  Rv <- op_times(Rop, pair$v)
  residual <- residual - tcrossprod(along(pair$u, Qu), crossprod(residual, Qu))
  residual - tcrossprod(residual %*% Rv, along(pair$v, Rv))
}

# deflate() of sparse data, as low-rank terms beside the sparse matrix:
# - d u v' for subtraction; for the projection, -a (X'Q u)' and then
# -(X_1 R v) b', with a and b the factors along() their operators and X_1
# the data after the first.
deflate_sparse <- function(residual, pair, Qop, Rop, deflation) {
  if (deflation == "subtract") return(add_terms(residual, pair$u, pair$v, -pair$d))
  Qu <- op_times(Qop, pair$u)
  Rv <- op_times(Rop, pair$v)
  residual <- add_terms(residual, along(pair$u, Qu, residual$rows), data_crossprod(residual, Qu),
                        -1)
  add_terms(residual, data_times(residual, Rv), along(pair$v, Rv), -1)
}

# f / (f'M f), given M f: with Mf, the projector (f / f'Mf) (Mf)' onto f; a
# zero factor projects nothing. A u split over ranks (`rows`, a row_data()
# group) takes its length over all of them.
along <- function(f, Mf, rows = NULL) {
  length2 <- combine_over_ranks(rows, sum(f * Mf))
  if (length2 > 0) f / length2 else f
}

# Fits `rank` pairs one after the other, each to the data the pairs before
# it leave (`X`, its `gaps` filled afresh with column means for each pair).
# Pair k's problem holds its data, the operators, `settings` (the sign
# flags, tol and max_iter), its start (`start_of(residual, k)`, by default
# the accurate leading pair of the data), the pairs before it (`earlier`)
# and the records kept of them (`records`, NULL where nothing was left).
# `fit_one(problem)` fits the pair: it returns list(pair, record), or NULL
# when there is nothing left to fit. A pair with nothing left (also when
# the earlier pairs leave no direction) is the zero pair, which deflates
# nothing; any other is relaxed when asked, warned about when its
# imputation did not settle, and given with its problem and record to
# `close(problem, pair, record)`, whose value is the record kept. Returns
# the pairs, the records and the steps that had nothing left (`explained`).
# `warn = FALSE` drops the warnings and the residue shares, for the
# intermediate refits of a joint imputation (impute_jointly()).
fit_pairs <- function(X, gaps, Qop, Rop, rank, settings, fit_one, close = NULL,
                      start_of = NULL, deflation, relax = FALSE, warn = TRUE) {
  pairs <- records <- vector("list", rank)
  explained <- integer(0)
  residue <- numeric(0)
  residual <- X
  before <- NULL
  for (k in seq_len(rank)) {
    residual <- fill_gaps(residual, gaps)
    start <- if (is.null(start_of)) {
      leading_pair(residual, Qop, Rop, settings$tol, settings$max_iter)
    } else start_of(residual, k)
    if (k == 1) {
      largest <- if (is.null(start$largest)) data_largest(residual) else start$largest
      check_data_direction(start$d, largest, nrow(residual), ncol(residual), Qop, Rop)
    }
    problem <- c(list(residual = residual, Qop = Qop, Rop = Rop, start = start, pair = k,
                      gaps = gaps, data_size = observed_size(residual, gaps),
                      gapped = gapped_data(residual, gaps), earlier = pairs[seq_len(k - 1)],
                      records = records[seq_len(k - 1)]),
                 settings)
    earlier_d <- vapply(problem$earlier, `[[`, 1, "d")
    fitted <- if (is.null(gaps) && nothing_left(start, earlier_d)) NULL else fit_one(problem)
    if (is.null(fitted)) {
      pairs[[k]] <- zero_pair(nrow(X), ncol(X))
      explained <- c(explained, k)
      next
    }
    pair <- fitted$pair
    if (relax) {
      pair <- relax_pair_around_gaps(residual, gaps, Qop, Rop, pair, settings$nonneg_u,
                                     settings$nonneg_v, settings$tol, settings$max_iter, k,
                                     problem$data_size, constraint_u = settings$constraint_u,
                                     constraint_v = settings$constraint_v)
    }
    # The imputation of the pair kept: the relaxed one's when relaxed.
    if (warn) warn_imputation(pair, settings$tol)
    if (warn && deflation == "subtract" && k > 1) {
      residue[[k]] <- residue_share(before, pairs[[k - 1]], pair, Qop, Rop)
    }
    pairs[[k]] <- pair
    records[k] <- list(if (is.null(close)) fitted$record else close(problem, pair, fitted$record))
    if (k < rank) {
      before <- residual
      residual <- deflate(residual, pair, Qop, Rop, deflation, gaps)
    }
  }
  if (warn) warn_residue(residue)
  list(pairs = pairs, records = records, explained = explained)
}

# The share of a pair's d that the previous pair's shrinkage left behind
# under subtraction. With B the data the previous pair (d, u, v) was fitted
# to, subtraction leaves B - d u v' and projection (I - u u'Q) B (I - R v
# v'); their difference, u a' + b v' - (c + d) u v' with a = B'Q u, b = B R
# v and c = u'Q B R v, is the data along u (or v) that the shrunk other
# factor did not take. The share is the pair's u_k'Q (that difference) R v_k
# over its d_k; NA when either pair is zero.
residue_share <- function(before, previous, pair, Qop, Rop) {
  if (is_zero_pair(previous) || is_zero_pair(pair) || !(pair$d > 0)) return(NA_real_)
  Qu <- op_times(Qop, previous$u)
  a <- drop(data_crossprod(before, Qu))
  b <- drop(data_times(before, op_times(Rop, previous$v)))
  c <- sum(Qu * b)
  Qu_k <- op_times(Qop, pair$u)
  Rv_k <- op_times(Rop, pair$v)
  on_u <- sum(Qu_k * previous$u)
  on_v <- sum(previous$v * Rv_k)
  (on_u * sum(a * Rv_k) + sum(Qu_k * b) * on_v - (c + previous$d) * on_u * on_v) / pair$d
}

# One pair of `problem` (see fit_pairs()) at the penalties `lambda_u` and
# `lambda_v`, from `start` (a list, or a fit, with u and v), around the gaps
# of the residual when it has any. Unless the problem says which summaries
# its fits need, each has its optimality residuals, and around gaps also
# the trace of its own filled data; without gaps the data's trace is one
# for every fit, taken once where it is needed (path_table(), new_fit()).
problem_fit <- function(problem, lambda_u, lambda_v, start = problem$start) {
  summaries <- if (!is.null(problem$summaries)) problem$summaries
               else if (is.null(problem$gaps)) "residuals" else "all"
  fit_filled <- function(residual, start, gaps) {
    fit_pair(residual, problem$Qop, problem$Rop, lambda_u, lambda_v, problem$nonneg_u,
             problem$nonneg_v, problem$tol, problem$max_iter, start, problem$pair,
             summaries, gaps, problem$constraint_u, problem$constraint_v)
  }
  fit_around_gaps(problem$residual, problem$gaps, fit_filled, start, lambda_u, lambda_v,
                  problem$data_size, problem$gapped)
}

# problem_fit() with this side's penalty `lambda` and the other side's
# `other`.
side_fit <- function(problem, side, lambda, other, start = problem$start) {
  if (side == "u") problem_fit(problem, lambda, other, start)
  else problem_fit(problem, other, lambda, start)
}

# Whether a pair has a factor that is all zero.
is_zero_pair <- function(pair) nonzero_count(pair, "u") == 0 || nonzero_count(pair, "v") == 0

# The number of nonzero elements of a fit's factor on `side`: for u of
# row-distributed data, over every rank's rows (the count fit_pair()
# records, `u_nonzero`), so that every rank takes the same decisions.
nonzero_count <- function(fit, side) {
  if (side == "u" && !is.null(fit$u_nonzero)) fit$u_nonzero else sum(factor_of(fit, side) != 0)
}
