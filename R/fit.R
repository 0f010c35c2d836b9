#' Penalised rank-one factorisation under two operators
#'
#' Finds factor pairs (u, v) and scales d = u'Q X R v of the data matrix `X`.
#'
#' **The problem.** Each pair solves
#'
#' maximise u'Q X R v - lambda_u |u|_1 - lambda_v |v|_1 subject to
#' u'Q u <= 1 and v'R v <= 1,
#'
#' with u >= 0 when `nonneg_u = TRUE` and v >= 0 when `nonneg_v = TRUE`.
#' It is solved by alternating penalised regressions, one factor given the
#' other, from the leading generalized singular pair of the data (or from
#' `u0`, `v0`); a pair is converged when one step moves u and v by at most
#' `tol`. `vignette("how-it-works", package = "Norvale")` describes the
#' method.
#'
#' **Operators.** `NULL` is the identity. A base matrix is used dense; any
#' numeric `Matrix` (sparse or dense, symmetric or diagonal) is used whole.
#' Operators must be of the right size, symmetric and positive
#' semi-definite, free of NA, NaN and Inf and not all zero; logical and
#' pattern matrices are adjacencies, not weights, and are refused (multiply
#' by 1 if 0/1 weights are meant). An operator that breaks a rule is named
#' in an error before any fit. A roughness operator such as
#' [grid_operator()] favours rough factors as Q or R; turn it into a
#' smoother with [smoothing_operator()].
#'
#' **Structure: the metric form and the constraint form.** Two ways to
#' bring a grid, a spectrum's wavelengths or a map of stations into a fit,
#' which do different things:
#'
#' - *The metric form* (`Q`, `R`): a smoother such as
#'   `R = smoothing_operator(grid_operator(p), a)` reweights the data. The
#'   problem then is maximise u'QXw over the map w = R v with
#'   w'R^-1 w <= 1, so `coef()` = R v is the smooth map (dense), while v
#'   itself is only as smooth as the rows of X: it is not smoothed, and
#'   with a penalty it may be rougher than without the smoother.
#' - *The constraint form* (`roughness_v`, `alpha_v`, and likewise for u):
#'   a roughness operator Omega (symmetric positive semi-definite, such as
#'   [grid_operator()] or [distance_operator()], dense or sparse) enters the
#'   constraint, v'(R + alpha_v Omega_v)v <= 1, while the objective stays
#'   u'QXRv minus the L1 penalties. The penalty makes v sparse and the
#'   roughness makes it smooth on its support: v itself is sparse and
#'   smooth (the sparse-and-functional PCA form with Q = R = I). Its unit
#'   length is in R + alpha_v Omega_v, so v'Rv < 1, and fitted values are
#'   d u v' as always. With `alpha = 0` the fit is the plain one.
#'
#' Choose the weight with [norvale_path()] (BIC) or [norvale_cv()] over a
#' grid such as `alpha_v = c(0, 10^(0:4))`; the fit records it in
#' `alpha_u`, `alpha_v`. The unpenalised problem with a roughness is
#' solved by the alternating solver (the generalized SVD's inner products
#' would be those of Q + alpha Omega, whose inverse it would need). With
#' `relax = TRUE` the refit on the supports keeps the constraint: the
#' leading pair of the supports in the norms of Q + alpha_u Omega_u and
#' R + alpha_v Omega_v (one weight per side, data without gaps). A
#' roughness cannot be combined with an implicit smoother on the same side
#' (give `smoothing_operator(L, strength, dense = TRUE)`). Projection deflation takes off each pair's whole directions
#' whatever the factors' lengths. `vignette("choosing-operators", package =
#' "Norvale")` shows both forms on images, spectra and stations.
#'
#' **No penalty.** With `lambda_u = lambda_v = 0` and no sign flag the
#' pairs are the `rank` leading triplets of the generalized singular value
#' decomposition of `X` under Q and R: u is Q-orthonormal, v R-orthonormal,
#' and `tol` bounds their relative residual (`change`). Pairs past the rank
#' of X under Q and R are zero, with a warning.
#'
#' **Signs.** When neither factor is constrained, each pair is oriented so
#' that the element of largest magnitude of v is positive (a relaxed pair
#' keeps its penalised pair's orientation).
#'
#' **Rank and deflation.** Pairs after the first are fitted to the deflated
#' data: `deflation = "project"` (the default) projects out the earlier u
#' (in Q) and v (in R), so that later factors on an unpenalised side are
#' orthogonal to the earlier ones; `deflation = "subtract"` takes off
#' d u v'. Projection is the default because a penalised pair is shrunk:
#' subtracting it leaves the part of the data along its factors that the
#' shrinkage did not take, and the next pair fits that residue again (on
#' data of exact rank 2, the second pair of a sparse fit can be three
#' times the data's true second value). Where `"subtract"` is asked for, a
#' warning names a pair that owes more than half of its d to that residue
#' (the share of u_k'Q X_k R v_k in the part of X_k that projection would
#' have removed). The result lists the pairs in the order fitted, as the
#' sparse PCA tools do, so that the first k pairs are the first k fitted; a
#' penalised pair can come out smaller than a later one, and `print` says
#' where d increases. `fitting_order` is then `1:rank`.
#'
#' **Relaxed fits.** `relax = TRUE` refits each penalised pair on the
#' supports it selected, without shrinkage (as the relaxed lasso does); the
#' refit keeps the supports, the norms and the orientation, and a sign flag
#' still holds. `d`, `iterations` and `change` are then the refit's. Q and R
#' restricted to a partial support must be positive definite. Around
#' missing entries the refit needs Q and R the identity and no sign flag.
#'
#' **Set-up.** `center` subtracts the column means and `scale` divides each
#' column by its standard deviation (by its root mean square when not
#' centred, as [base::scale()] does). Both are recorded and applied again by
#' [predict()]; [fitted()] undoes them.
#'
#' **Zero results.** All-zero data (after centring) and a start that is
#' zero or that the data map to zero are errors. A penalty so large that a
#' pair comes out all zero gives a warning that names it and the largest
#' useful value (the smallest penalty that zeroes that side's factor with
#' no penalty on the other side, as [norvale_path()] computes the top of
#' its grid). With both sides penalised, a pair that scores below the zero
#' pair (d - lambda_u |u|_1 - lambda_v |v|_1 < 0) is returned as zero, with
#' a warning.
#'
#' **Variance explained.** `cpve[k]` is the share of ||X||^2 =
#' trace(X'Q X R) in the projection of `X` onto the first k left and right
#' factors (in the Q and R inner products): within \[0, 1\] and
#' non-decreasing, also for sparse factors. With Q = R = I it is the
#' ordinary share of the sum of squares; shares under different operators
#' are not comparable. `cpve = FALSE` skips it (it costs two products with
#' dense operators).
#'
#' **Missing entries.** With `missing = "impute"` each pair is fitted to the
#' observed entries by alternating imputation: the gaps are filled with the
#' column means, then with the pair's current penalised fit, until the pair
#' and the fills settle within `tol`. With more than one pair (and without
#' `relax`) that is the start: the gaps are then filled with the sum of all
#' pairs' penalised fits and all pairs refitted to the data so completed,
#' with SQUAREM extrapolation of the fills, until a refit moves them by at
#' most `tol`; so the completed data give the same pairs by an ordinary
#' fit. With diagonal Q and R this is an EM
#' algorithm; operators that couple entries can keep the fills from
#' settling, or let them run far beyond the observed values, and then a
#' warning says so. The result's `imputed` marks the imputed entries and
#' `imputation` gives, per pair, the fills made (`refits`; with several
#' pairs, the joint refits), the last
#' relative change and the scale of the fill; `cpve` refers to the imputed
#' data. The observed entries must be connected (rows and columns linked
#' through observed entries): between unconnected groups no fill is
#' determined, and such data are an error that names the groups. So is a
#' rank k whose groups are linked only through fewer than k rows or columns
#' (tested on the rows and columns with the most observed entries).
#'
#' **Warnings.** A pair that reaches `max_iter` with a change above `tol`,
#' an imputation that does not settle, a penalty that zeroes a pair, pairs
#' left with nothing to fit (the earlier pairs explain the data under Q and
#' R), and a total trace(X'QXR) that overflows a double are each named in a
#' warning with what to change.
#'
#' @param X A numeric matrix (or a numeric data frame, or a dense `Matrix`)
#'   without NaN or Inf. NA marks a missing entry (see `missing`). A sparse
#'   `Matrix` of numbers is fitted as a `dgCMatrix` (other sparse classes are
#'   converted), never expanded: `center` is applied implicitly and
#'   deflation kept as low-rank terms beside it, and a stored NA is a
#'   missing entry, a gap beside the sparse product. This holds for
#'   `norvale_fit()`, `norvale_path()` and `norvale_cv()` (the folds'
#'   held-out entries are gaps too), with `relax` and `scale` (scaling
#'   divides a copy of the stored entries). Under Q or R other than the
#'   identity, trace(X'QXR) (for `cpve` and BIC) takes a product of the
#'   sparse X with a sparse R when Q is the identity, else p (nnz + n)
#'   multiply-adds, a block of R's columns at a time. Data larger than one
#'   machine come as [norvale_rows()], each rank of an MPI job holding its
#'   own rows: see there for what such fits take.
#' @param Q,R Left (n x n) and right (p x p) operators: `NULL` for the
#'   identity, a numeric matrix, or a `Matrix`.
#' @param rank Number of factor pairs, from 1 to min(n, p). Without a
#'   penalty, at most the number of directions singular Q and R leave (an
#'   error names it), and pairs past the rank of X under Q and R come out
#'   zero, with a warning. With one, pairs are fitted to what deflation
#'   leaves; under `deflation = "project"` those past the directions that Q
#'   and R leave come out zero, with a warning.
#' @param lambda_u,lambda_v L1 penalties of u and v: finite, non-negative.
#' @param nonneg_u,nonneg_v Sign constraints: `TRUE` requires that factor to
#'   be non-negative.
#' @param tol Tolerance: a pair is converged when one plain step moves u and
#'   v by at most `tol` (summed Euclidean distances, each relative to the
#'   factor's length). At least `10 * .Machine$double.eps` (about 2.2e-15):
#'   a smaller one lies below the rounding of the change and is refused.
#' @param max_iter Iteration limit per pair (and pass limit per inner
#'   solve): a positive whole number. A pair that reaches it warns.
#' @param u0,v0 Starting factors of the first pair (lengths n and p), or
#'   `NULL` for the default. An all-zero start is refused, and so, for a
#'   penalised or sign-constrained fit, is one that the data map to zero
#'   (X R v0 = 0 or X'Q u0 = 0): the fit could only stay at zero from it.
#' @param center If `TRUE`, subtract the column means of `X` first (means of
#'   the observed entries); they are kept in the result.
#' @param scale If `TRUE`, divide the columns of `X` by their standard
#'   deviations (after centring; over the observed entries); they are kept
#'   in the result.
#' @param missing What to do with missing entries (NA) of `X`: `"fail"` stops
#'   with an error that counts them; `"impute"` fits the observed entries
#'   only, by alternating imputation (see Details).
#' @param deflation `"project"` (the default) or `"subtract"`: how the data
#'   are deflated between pairs (see Details).
#' @param relax If `TRUE`, refit each penalised pair on its supports without
#'   shrinkage (see Details; around missing entries only with Q and R the
#'   identity and no sign flag).
#' @param cpve If `FALSE`, the variance explained is not computed: `cpve`
#'   and `total` are `NA` (see Details).
#' @param roughness_u,roughness_v Roughness operators of the constraint form
#'   (n x n and p x p, symmetric positive semi-definite: [grid_operator()],
#'   [distance_operator()], a numeric matrix or a `Matrix`), or `NULL` for
#'   none (see Details).
#' @param alpha_u,alpha_v Their weights: one finite, non-negative number
#'   each; a positive weight needs its roughness operator.
#' @return An object of class `norvale_fit`: a list with `u` (n x rank, row
#'   names from the rows of `X`), `v` (p x rank, row names from the columns
#'   of `X`), `d` (in the order fitted), `iterations` (outer iterations),
#'   `inner_passes` (the inner solves' proximal-gradient passes),
#'   `converged` (per pair: its change, and around gaps its fill's, at most
#'   `tol`), `change` (the last change of each pair), `residual_u` and
#'   `residual_v` (the largest violation of each factor's optimality
#'   conditions, relative to the larger of its penalty and max |M y|, y its
#'   target), `cpve`, `total` (trace(X'QXR) of the centred and scaled data,
#'   imputed where entries were missing; `Inf`, with `cpve` `NA` and a
#'   warning, where the operators' scales make it overflow a double), the
#'   penalties and sign flags,
#'   `tol`, `max_iter`, `operators` (a description of Q and R), `center` and
#'   `scale` (the column means and scales, or `NULL`), with a roughness
#'   operator `alpha_u`, `alpha_v` (per pair) and `roughness` (a
#'   description), `coefficients` (R V,
#'   see [predict.norvale_fit()]), `fitting_order`, `data` (`X` as given,
#'   as a matrix), `imputed` and `imputation` when entries were missing, and
#'   the `call`.
#' @seealso [norvale_path()] to choose the penalties, [predict.norvale_fit()]
#'   for scores, fitted values and residuals, [grid_operator()],
#'   [distance_operator()] and [smoothing_operator()] for operators.
#' @examples
#' set.seed(1)
#' # 40 time points of 30 series: a smooth course on the first 10 series
#' X <- outer(sin(1:40 / 6), c(rep(1, 10), rep(0, 20))) + matrix(rnorm(1200, sd = 0.3), 40)
#' Q <- smoothing_operator(grid_operator(40), 10)   # smooth in time
#' fit <- norvale_fit(X, Q = Q, lambda_v = 1)
#' fit
#' which(fit$v != 0)                                 # the 10 series
#' @export
norvale_fit <- function(X, Q = NULL, R = NULL, rank = 1, lambda_u = 0, lambda_v = 0,
                        nonneg_u = FALSE, nonneg_v = FALSE, tol = 1e-6, max_iter = 1000,
                        u0 = NULL, v0 = NULL, center = FALSE, scale = FALSE,
                        missing = c("fail", "impute"), deflation = c("project", "subtract"),
                        relax = FALSE, cpve = TRUE, roughness_u = NULL, roughness_v = NULL,
                        alpha_u = 0, alpha_v = 0) {
  call <- match.call()
  rows <- rows_entry(X, Q, R, rank, nonneg_u, nonneg_v, tol, max_iter, center, scale, relax,
                     deflation, missing, same = mget(setdiff(names(formals()), c("X", "Q", "u0"))),
                     u0 = u0, unsupported = c("roughness_u" = !is.null(roughness_u)))
  args <- if (!is.null(rows)) rows$args
          else entry_arguments(X, Q, R, missing, rank, nonneg_u, nonneg_v, tol, max_iter, center,
                               scale, relax, deflation)
  rough <- roughness_arguments(roughness_u, roughness_v, alpha_u, alpha_v, args$n, args$p,
                               grid = FALSE, args$relax, args$Qop, args$Rop,
                               around_gaps = !args$facts$finite)
  if (!is.null(rough)) {
    args$settings <- with_constraints(args$settings, rough, args$Qop, args$Rop, alpha_u, alpha_v)
  }
  lambda_u <- check_penalty(lambda_u, "lambda_u")
  lambda_v <- check_penalty(lambda_v, "lambda_v")
  cpve <- check_flag(cpve, "cpve")
  u0 <- if (!is.null(rows)) args$u0 else check_start(u0, args$n, "u0", "nrow(X)")
  v0 <- check_start(v0, args$p, "v0", "ncol(X)")
  prepared <- if (!is.null(rows)) rows$prepared else entry_data(args)
  X <- prepared$X
  gaps <- prepared$gaps
  Qop <- args$Qop
  Rop <- args$Rop
  signed <- args$settings$nonneg_u || args$settings$nonneg_v

  # Under a roughness the inner products of the unpenalised problem are
  # those of Q + alpha_u Omega_u and R + alpha_v Omega_v, whose inverses a
  # Lanczos run would need: the alternating solver fits it instead.
  smooth <- !is.null(args$settings$constraint_u) || !is.null(args$settings$constraint_v)
  # Row-distributed data have no Lanczos run: the alternating solver fits
  # them without penalties too.
  unpenalised <- lambda_u == 0 && lambda_v == 0 && !signed && is.null(gaps) && !smooth &&
    is.null(rows)
  if (unpenalised) {
    lanczos_start <- if (!is.null(v0)) v0
                     else if (!is.null(u0)) drop(data_crossprod(X, op_times(Qop, u0)))
    pairs <- unpenalised_pairs(X, Qop, Rop, rank, tol, max_iter, lanczos_start)
    return(new_fit(X, pairs, Qop, Rop, rep(0, rank), rep(0, rank), FALSE, FALSE, tol,
                   prepared$standard, call, args$data, max_iter, cpve))
  }

  # The first pair starts from u0 and v0 where they are given.
  start_of <- function(residual, k) {
    if (k > 1) return(leading_pair(residual, Qop, Rop, tol, max_iter, rough = TRUE))
    check_start_direction(residual, Qop, Rop, u0, v0)
    start <- if (!is.null(u0) && !is.null(v0)) list(u = u0, v = v0)
             else leading_pair(residual, Qop, Rop, tol, max_iter, rough = TRUE)
    # The leading pair's sign is arbitrary: the factor it gives beside a
    # given one takes the sign that pairs with it (u'QXRv >= 0), or a sign
    # constraint could leave the fit nothing from a start of either sign.
    if (xor(is.null(u0), is.null(v0))) {
      score <- sum(op_times(Qop, if (is.null(u0)) start$u else u0) *
                     data_times(residual, op_times(Rop, if (is.null(v0)) start$v else v0)))
      if (over_ranks(residual, score) < 0) {
        start$u <- -start$u
        start$v <- -start$v
      }
    }
    if (!is.null(u0)) start$u <- u0
    if (!is.null(v0)) start$v <- v0
    start
  }
  projected <- function(problem) problem$pair > 1 && args$deflation == "project"
  fit_one <- function(problem) {
    # Only the first pair's trace is reported, and with gaps it is taken
    # again on the data imputed by all pairs.
    problem$summaries <- if (cpve && problem$pair == 1 && is.null(gaps)) "all" else "residuals"
    penalised_pair(problem, lambda_u, lambda_v, rank, args$deflation)
  }
  # The data of the first zero pair give each side's largest useful
  # penalty (later pairs see the same residual), found from their accurate
  # leading pair as in norvale_path().
  close <- function(problem, pair, record) {
    if (!is_zero_pair(pair) || any(vapply(problem$earlier, is_zero_pair, TRUE))) return(NULL)
    problem$start <- leading_pair(problem$residual, Qop, Rop, tol, max_iter)
    bounds <- fit_unless_exhausted(projected(problem), largest_useful_penalties(problem))
    left <- data_left(problem, prepared$facts$largest)
    # The projection left nothing, as in fit_one().
    if (is.null(bounds)) {
      bounds <- c(u = NA_real_, v = NA_real_)
      left <- 0
    }
    list(bounds = bounds, left = left, outscored = pair$outscored)
  }
  # Around gaps, more than one pair is imputed jointly (fit_jointly());
  # one pair's own fill is already the joint one.
  fitted <- if (joint_imputation(gaps, rank, args$relax)) {
    fit_jointly(X, gaps, Qop, Rop, rank, args$settings, rep(lambda_u, rank), rep(lambda_v, rank),
                args$deflation, start_of, close)
  } else {
    fit_pairs(X, gaps, Qop, Rop, rank, args$settings, fit_one, close, start_of, args$deflation,
              args$relax)
  }

  zero_pairs <- which(vapply(fitted$pairs, is_zero_pair, TRUE))
  if (length(zero_pairs)) {
    # A first zero pair with nothing left to fit has no record.
    first <- fitted$records[[zero_pairs[1]]]
    if (is.null(first)) first <- list(bounds = c(u = NA_real_, v = NA_real_), left = 0)
    warn_zero_pairs(zero_pairs, first$bounds, lambda_u, lambda_v, first$left,
                    prepared$facts$largest, signed, !is.null(gaps), first$outscored)
  }
  fit <- new_fit_with_gaps(X, fitted$pairs, gaps, Qop, Rop, rep(lambda_u, rank),
                           rep(lambda_v, rank), args$settings$nonneg_u, args$settings$nonneg_v,
                           tol, prepared$standard, call, args$data, max_iter, cpve)
  if (!is.null(rows)) fit <- rows_result(fit, fitted$pairs, prepared)
  record_alphas(fit, rough, rep(alpha_u, rank), rep(alpha_v, rank))
}

# The size of the data a zero pair's problem leaves, against max |X|: max
# |residual| / max |X|, or for sparse data, whose deflated entries are not
# formed, the residual's leading d over the bound sqrt(n p) max |X| on it;
# either is at rounding when the earlier pairs explain the data.
data_left <- function(problem, largest) {
  residual <- problem$residual
  if (!is_sparse_data(residual)) return(data_facts(residual)$largest / largest)
  problem$start$d / (sqrt(as.double(nrow(residual)) * ncol(residual)) * largest)
}

# Whether a fit imputes its pairs jointly (fit_jointly()): around gaps
# with more than one pair. A relaxed pair refits the observed entries of
# its block around the gaps, which a refit of the completed data does not
# reproduce, so relaxed fits stay pair by pair.
joint_imputation <- function(gaps, rank, relax) !is.null(gaps) && rank > 1 && !relax

# One pair of `problem` (see fit_pairs()) at its own penalties,
# `lambda_u[k]` and `lambda_v[k]` for the k-th pair (one value stands for
# every pair), as fit_one() of fit_pairs() gives it: NULL where a projected
# residual has nothing left past the directions a singular Q or R leaves
# (fit_unless_exhausted()). `report` warns of a pair that stopped at
# max_iter.
penalised_pair <- function(problem, lambda_u, lambda_v, rank, deflation, report = TRUE) {
  k <- problem$pair
  at <- function(lambda) if (length(lambda) == 1) lambda else lambda[k]
  pair <- fit_unless_exhausted(k > 1 && deflation == "project",
                               problem_fit(problem, at(lambda_u), at(lambda_v)))
  if (is.null(pair)) return(NULL)
  if (report && pair$change > problem$tol) warn_unconverged(pair, k, rank, problem$tol)
  list(pair = pair)
}

# The `rank` pairs of X around its gaps, imputed jointly (impute_jointly())
# at the penalties `lambda_u[k]`, `lambda_v[k]` of the k-th pair, from the
# pairs each imputed with its own fill (fit_pairs()), started by
# `start_of` (by default the leading pair of each residual). The fit of
# norvale_fit() and the chosen fits of norvale_path() and norvale_cv() come
# from here, so a path's fit is norvale_fit()'s at its penalties.
# `at_pair(problem)` gives a pair's problem its own settings (the weights
# of a roughness chosen per pair); `close` is fit_pairs()'s, run on the
# last fit only. Returns fit_pairs()'s value.
fit_jointly <- function(X, gaps, Qop, Rop, rank, settings, lambda_u, lambda_v, deflation,
                        start_of = NULL, close = NULL, at_pair = identity) {
  tol <- settings$tol
  max_iter <- settings$max_iter
  if (is.null(start_of)) {
    start_of <- function(residual, k) leading_pair(residual, Qop, Rop, tol, max_iter, rough = TRUE)
  }
  # The trace is taken again on the data imputed by all pairs.
  fit_one <- function(problem, report) {
    problem <- at_pair(problem)
    problem$summaries <- "residuals"
    penalised_pair(problem, lambda_u, lambda_v, rank, deflation, report)
  }
  first <- fit_pairs(X, gaps, Qop, Rop, rank, settings, function(problem) fit_one(problem, FALSE),
                     NULL, start_of, deflation, warn = FALSE)
  # The refits between fills are closer than tol: each fill is a
  # refit's, and a refit that stops at tol from a warm start barely
  # moves, so its fill would carry an error as large as the fill's own
  # steps, which the extrapolation magnifies.
  inner_settings <- settings
  inner_settings$tol <- max(tol / 100, smallest_tolerance)
  fit_completed <- function(data, starts, report) {
    fit_pairs(data, NULL, Qop, Rop, rank, if (report) settings else inner_settings,
              function(problem) fit_one(problem, report), if (report) close,
              warm_starts(starts, Qop, Rop, tol, max_iter), deflation, warn = report)
  }
  scale_of <- function(pair, k) fill_scale(pair, lambda_u[k], lambda_v[k])
  fitted <- impute_jointly(X, gaps, first, fit_completed, scale_of, tol, max_iter)
  warn_imputation(fitted$pairs[[1]], tol)
  fitted
}

# The fit a path or cross-validation returns at the penalties `lambda_u`,
# `lambda_v` chosen per pair (`fitted`: fit_pairs()'s value of the choice,
# `records` its records, with the weights chosen under a roughness
# `rough`). Around gaps at rank > 1 (unless relaxed) its pairs are
# norvale_fit()'s at those choices, imputed jointly (fit_jointly()); the
# choice itself stays that of the pairs each imputed with its own fill. A
# pair with nothing left to choose for (NA) leaves the pairs as fitted.
chosen_fit <- function(prepared, args, rank, fitted, lambda_u, lambda_v, rough, records, call) {
  pairs <- chosen_pairs(prepared, args, rank, fitted, lambda_u, lambda_v, rough, records)
  new_fit_with_gaps(prepared$X, pairs, prepared$gaps, args$Qop, args$Rop, lambda_u, lambda_v,
                    args$settings$nonneg_u, args$settings$nonneg_v, args$settings$tol,
                    prepared$standard, call, args$data, args$settings$max_iter)
}

chosen_pairs <- function(prepared, args, rank, fitted, lambda_u, lambda_v, rough, records) {
  alpha_u <- if (!is.null(rough)) record_values(records, "alpha_u")
  alpha_v <- if (!is.null(rough)) record_values(records, "alpha_v")
  if (!joint_imputation(prepared$gaps, rank, args$relax) ||
      anyNA(c(lambda_u, lambda_v, alpha_u, alpha_v))) {
    return(fitted$pairs)
  }
  at_pair <- if (is.null(rough)) identity else function(problem) {
    k <- problem$pair
    problem_at(problem, rough, list(alpha_u = alpha_u[k], alpha_v = alpha_v[k]))
  }
  fit_jointly(prepared$X, prepared$gaps, args$Qop, args$Rop, rank, args$settings, lambda_u,
              lambda_v, args$deflation, at_pair = at_pair)$pairs
}
