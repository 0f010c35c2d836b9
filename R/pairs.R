# Pairs one after the other: each starts from the leading generalized pair
# of the data the pairs before it leave, and deflates those data for the
# next.

# Deterministic starting factors: the leading generalized singular pair of
# X under Q and R, to the fit's tolerance or 1e-6 if that is smaller (the
# Lanczos steps cost little against the alternating iterations a rough
# start would cost, and lambda_max in norvale_path relies on it). Tiny
# problems whose singular operators leave the Lanczos basis too few
# directions start from svd(X).
#
# A penalised fit's start (`rough`) is only where its alternating loop
# begins, and that loop moves it further than the start's own error. From
# a start to 1e-3 every case of bench/solver.R reaches the fixed point it
# reaches from 1e-4 (the same supports): 14, 16 and 21 Lanczos steps on
# the grid cases with n = 200 instead of 20, 21 and 29 (the run stops at
# the first step that meets its tolerance), for 62, 62, 94 and 49 outer
# iterations on 200 x 2500, 200 x 10000, 200 x 40000 and the 2 x grid
# case instead of 64, 64, 89 and 48: up to 10 % less time, none more.
# (Under a stopping rule on absolute moves, 200 x 40000 took 101.) A
# basis of fewer Lanczos vectors led 200 x 10000 to another fixed point
# (d 85.12 against 84.99).
start_tolerance <- 1e-6

rough_start_tolerance <- 1e-3

leading_pair <- function(X, Qop, Rop, tol, max_iter, rough = FALSE) {
  start_tol <- if (rough) max(tol, rough_start_tolerance) else min(tol, start_tolerance)
  s <- generalized_svd(X, Qop, Rop, 1, start_tol, max_iter, exhausted_ok = TRUE)
  # No direction left under Q and R: d = 0, and X's own pair is the start.
  if (is.null(s)) return(c(svd(X, nu = 1, nv = 1)[c("u", "v")], d = 0))
  list(u = s$u[, 1], v = s$v[, 1], d = s$d[1])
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
deflate <- function(residual, pair, Qop, Rop, deflation = "subtract", gaps = NULL) {
  if (deflation == "subtract") return(residual - pair$d * tcrossprod(pair$u, pair$v))
  if (!is.null(gaps)) residual[gaps$index] <- pair_values(pair, gaps)
  Qu <- op_times(Qop, pair$u)
  residual <- residual - tcrossprod(pair$u, crossprod(residual, Qu))
  residual - tcrossprod(residual %*% op_times(Rop, pair$v), pair$v)
}
