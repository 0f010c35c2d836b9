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
#'
#' **How it is solved.** By alternating penalised regressions: with v fixed,
#' x = argmin ½ (y - x)'Q (y - x) + lambda_u |x|_1 (x >= 0 when constrained)
#' for the target y = X R v, then u = x / sqrt(x'Q x); then the same for v
#' with y = X'Q u and R. A diagonal operator gives x in closed form (soft
#' thresholding). Otherwise x comes from accelerated proximal gradient
#' steps (with adaptive restart) of length 1/L, where L is 1.01 times a
#' Lanczos estimate of the operator's largest eigenvalue, doubled whenever a
#' step's curvature shows it too short. Under an operator with M 1 = 0 (a
#' graph Laplacian, as `distance_operator()` builds) only the L1 penalty
#' decides the constant of an unconstrained factor on each connected piece
#' of the graph, so each step also moves the iterate, piece by piece, by
#' minus its median there, the exact minimiser along those constants, which
#' leaves M x as it is. The passes reach such a graph's smooth modes
#' slowly, so while the iterate is nearly all nonzero (at most p/256
#' zeros and one for each piece) every fourth pass is followed by a coarse correction: the Newton
#' step of the subproblem, signs held, within the span of smoothed
#' aggregates of the graph's nodes (built once per fit, when a solve first
#' asks, if its factorisation costs at most 400 products with the operator;
#' a node with no edge is in no aggregate, and its element is zero),
#' taken as far as lowers the objective most,
#' and kept only when it does. A correction counts as one pass (one product
#' with the operator). Each inner solve starts from the
#' previous factor at its best length and stops once its relative
#' proximal-gradient step is below a thousandth of the last outer change (and
#' at most 0.01), so it is only as accurate as the outer loop can use. The
#' data enter only through the products X (R v) and X'(Q u); internally they
#' are divided by a power of two near max |X|, so any magnitude of `X` gives
#' the same factors. The outer steps are accelerated: each plain step
#' starts from the best pair of the span of the last 8 plain steps (the
#' problem restricted to that span is small once the L1 penalties are
#' linear, as they are on the penalised factor's support with its signs;
#' it is solved by Newton's method from the last pair). Such a proposal
#' moves along the slow directions that the plain steps creep along, as a
#' Krylov method moves along a power method's. A proposal is given up, with
#' the history, whenever the step from it does not raise the objective
#' above the last plain step's. Around missing entries (`missing =
#' "impute"`) the data change with every refill, so that span no longer
#' describes the next step's problem; there the proposals are Anderson
#' acceleration of the penalised factor's target (X'Q u for v) over the last
#' 10 steps and refills, with that factor refitted to it, extrapolating
#' along the last move after a rejection until that overshoots in turn.
#' The result is always a plain step's pair, so it is a fixed point of the
#' plain alternation (where the problem has several, the accelerated and
#' the plain loop can end at different ones). A pair is converged when one
#' plain step moves u and v by at most `tol` (the summed Euclidean
#' distances from the pair it started at, each relative to the factor's
#' length, which the operator's scale sets);
#' the relative residuals of the pair's optimality conditions are reported
#' with it.
#'
#' **Operators.** `NULL` is the identity (passed in compressed-column form, so
#' no n x n or p x p work is done). A base matrix is used dense. Any numeric
#' `Matrix` (sparse or dense, symmetric or diagonal) is expanded to a
#' general compressed-column matrix first, so a symmetric matrix that stores
#' one triangle is used whole. Before any fit each operator must be of the
#' right size, free of NA, NaN and Inf, and not all zero. Logical and pattern matrices,
#' base or `Matrix`, are rejected alike: their 0/1 entries are an
#' adjacency, not weights (multiply by 1 if 0/1 weights are meant).
#' Operators must be symmetric and positive semi-definite; one that is not
#' symmetric (whatever its class: a triangular class is not a symmetric
#' operator), has a negative diagonal element or a (Lanczos-proved)
#' negative eigenvalue is named in an error before any fit. No operator
#' needs rescaling: the step comes from the operator. A roughness operator
#' such as [grid_operator()] penalises smooth factors least, so as Q or R it
#' favours rough ones; turn it into a smoother with [smoothing_operator()].
#'
#' **No penalty.** With `lambda_u = lambda_v = 0` and no sign flag the
#' problem is the generalized singular value decomposition of `X` under Q and
#' R: the `rank` leading triplets maximise u'QXRv under u'Qu = v'Rv = 1, and
#' they come from one Lanczos (Golub-Kahan) bidiagonalisation in the Q and R
#' inner products, with thick restarts, that uses only products with X, X',
#' Q and R (no square root of an operator is formed). The factors are
#' Q-orthonormal (u) and R-orthonormal (v), and v = X'Q u / d (pairs past
#' the rank of X under Q and R, whose d is rounding, are zero). Then `tol`
#' bounds the Lanczos estimate of the relative residual ||X'Q u - d v||_R /
#' d_1 of every Ritz triplet (that is `change`); taking v as X'Q u / d
#' moves that residual to the other side, where ||X R v_k - d_k u_k||_Q /
#' d_1 is at most `change` (d_1 / d_k) (1 + `change`). `max_iter` bounds the
#' Lanczos steps (each one product
#' with X and one with X'; checked at restarts, so a run may take a few
#' more), and `iterations` reports the steps of the run. The run checks its
#' triplets after every step whose small SVD costs under a twentieth of the
#' step's products with X, and otherwise at restarts, and stops at the
#' first check they pass. No deflation takes place: both
#' kinds give these same triplets.
#'
#' **Starting factors.** Each penalised pair starts from the leading
#' generalized singular pair of the (deflated) data under Q and R, found by
#' the same Lanczos method to a relative residual of 1e-3 (or the fit's
#' `tol` if larger: the alternating loop takes it from there), without
#' touching the random seed. `u0` and `v0` replace it for the first pair (without a penalty, `v0`,
#' or X'Q `u0`, starts the Lanczos run).
#'
#' **Signs.** When neither factor is constrained, each pair is flipped (u and
#' v together, which leaves d unchanged) so that the element of largest
#' magnitude of v is positive; a relaxed pair keeps its penalised pair's
#' orientation instead (see Relaxed fits). A constrained factor has no
#' negative element.
#'
#' **Rank and deflation.** Pairs after the first are fitted to the deflated
#' data. `deflation = "subtract"` (the default) fits them to X - d u v'; the
#' later factors are then not orthogonal to the earlier ones once the
#' factors are sparse. `deflation = "project"` fits them to
#' (I - u u'Q) X (I - R v v'), which leaves nothing of the earlier u (in Q)
#' or v (in R) for later pairs to find: a later factor on an unpenalised side
#' without a sign flag is exactly Q- (or R-) orthogonal to the earlier ones
#' (a sign flag bends it away from that), and a penalised one
#' is orthogonal before its shrinkage, which can leave a sizeable inner
#' product for a weak pair. Around missing
#' entries the projection is of the data completed by the pair's own fill,
#' and each later pair fills the gaps again, so the orthogonality is then
#' only approximate. With `relax = TRUE` later pairs are fitted to the data
#' deflated by the relaxed pair. `max_iter`
#' bounds the alternating loop and the passes of every inner solve. The
#' result lists the pairs in decreasing d; `fitting_order[j]` is the step at
#' which listed pair j was fitted (a penalised pair can come out smaller
#' than a later one).
#'
#' **Relaxed fits.** `relax = TRUE` refits each penalised pair on the
#' supports it selected, without shrinkage (as the relaxed lasso does): u and
#' v maximise u'QXRv under u'Qu = v'Rv = 1 among vectors that are zero off
#' those supports, by the Lanczos method on the restricted problem. The
#' refit keeps the supports, the norms (u'Qu = v'Rv = 1) and the orientation
#' (v'R v_penalised > 0, or u'Q u_penalised > 0 when only u has a sign
#' flag); it removes the shrinkage bias of d and of the factors' directions.
#' Without a sign flag an element that the penalty had barely kept may come
#' out with the other sign. On a side with a sign flag, elements the refit
#' makes negative leave the support and the refit is repeated, so the flag
#' holds. Q and R restricted to a support that is not the whole index set
#' must be positive definite. `d`, `iterations` (Lanczos steps) and `change`
#' (relative residual) are those of the refit. With missing entries
#' (`missing = "impute"`) the refit is fitted to the observed entries alone,
#' by the same alternating imputation as the penalised fit (the fills are
#' then the refit's d u v'); that needs Q and R the identity (`NULL` or an
#' identity matrix) and no
#' sign flag, and `iterations` and `change` are then those of that fit.
#'
#' **Set-up.** `center` subtracts the column means and `scale` divides each
#' column by its standard deviation (by its root mean square
#' sqrt(sum(x^2) / (n - 1)) when not centred, as [base::scale()] does). Both
#' are recorded and applied again by [predict()]; [fitted()] undoes them.
#'
#' **Zero results.** All-zero data (after centring) and an all-zero `u0` or
#' `v0` are errors, since the fit could only be zero. A penalty so large that
#' a pair comes out all zero gives a warning that names it and the largest
#' useful value: the smallest penalty that zeroes that side's factor with
#' no penalty on the other side, found as [norvale_path()] finds the top of
#' its grid (around missing entries, the smallest at which the zero factor
#' is a fixed point of the imputation; the imputation can still reach a
#' nonzero factor a little above it). It belongs to the fit from its usual
#' start: another start (`u0`, `v0`) can reach a nonzero local optimum
#' above it.
#' With both sides penalised, a pair whose score d - lambda_u |u|_1 -
#' lambda_v |v|_1 comes out negative (each factor optimal given the other,
#' but the pair below the zero pair, which scores 0) is returned as the zero
#' pair, with a warning that says so (paths and cross-validation take such
#' fits as zero too).
#'
#' **Variance explained.** `cpve[k]` is the share of the Q,R-norm of `X`,
#' ||X||^2 = trace(X'Q X R), that lies in the projection of `X` onto the span
#' of the first k left and right factors (projections taken in the Q and R
#' inner products). It is non-decreasing in k and stays within \[0, 1\] for
#' positive semi-definite operators, even for sparse factors that are not
#' orthogonal. With Q = R = I it is the ordinary share of the sum of squares
#' (the Frobenius norm); under other operators it is a share of a different
#' total, so shares from fits with different operators are not comparable.
#' With dense Q and R the total costs two products of `X` with the
#' operators, which under dense kernels take longer than the unpenalised
#' factors themselves: `cpve = FALSE` skips it when only the factors are
#' wanted.
#'
#' **Missing entries.** With `missing = "impute"` each pair is fitted
#' around the gaps by alternating imputation: the missing entries of its
#' (deflated) data are filled, first
#' with the column means of the observed entries, then with the pair's
#' current fit s u v', renewed after every plain step of the alternating
#' loop, until both the pair and the filled values have settled: the fill
#' changes by at most `tol` relative to the size of the data there (the
#' root mean square of the observed entries, times the square root of the
#' number of gaps, so a fill that keeps growing never counts as settled),
#' within `max_iter` iterations in all. The refits and the
#' imputation thus converge together, on one transient copy of the data
#' whose gaps the solver refills. Here s = d - lambda_u |u|_1 - lambda_v |v|_1
#' (d without penalties): a pair maximises u'QXRv - lambda_u |u|_1 -
#' lambda_v |v|_1, which is minimising 1/2 ||X - s u v'||^2_{Q,R} +
#' s (lambda_u |u|_1 + lambda_v |v|_1) over s, u and v, so s u v' is the fit
#' whose residual each refit lowers; at the fixed point the fill equals
#' that fit. With diagonal Q and R (the identity included) the fill is the
#' best one for the current pair, so this is an EM algorithm that
#' minimises the weighted residual over the observed entries. Operators
#' that couple entries weigh each fill by its neighbours too, so the fill
#' s u v' is then only close to the best one: with smoothers the iteration
#' usually settles near the complete-data fit, but with roughness operators
#' (small eigenvalues along smooth directions), and with strong smoothers on
#' small data with many gaps, it can fail to settle or let the fills run far
#' beyond the observed values, and then warns. Column means for
#' `center` are taken over the observed entries. The result's `imputed` is
#' a logical matrix the size of `X` marking the imputed entries (`NULL`
#' without missing entries), and `imputation` gives the fills made
#' (`refits`), the last relative change and s per pair; `cpve` refers to the data imputed by all
#' pairs. Without missing entries the result is the ordinary fit.
#'
#' @param X A numeric matrix (or a numeric data frame, or a dense `Matrix`)
#'   without NaN or Inf. NA marks a missing entry (see `missing`). A sparse
#'   `Matrix` is refused: Norvale fits dense data, so convert it with
#'   `as.matrix()` if it fits in memory.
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
#'   factor's length). Positive.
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
#' @param deflation `"subtract"` or `"project"`: how the data are deflated
#'   between pairs (see Details).
#' @param relax If `TRUE`, refit each penalised pair on its supports without
#'   shrinkage (see Details; around missing entries only with Q and R the
#'   identity and no sign flag).
#' @param cpve If `FALSE`, the variance explained is not computed: `cpve`
#'   and `total` are `NA` (see Details).
#' @return An object of class `norvale_fit`: a list with `u` (n x rank, row
#'   names from the rows of `X`), `v` (p x rank, row names from the columns
#'   of `X`), `d` (decreasing), `iterations` (outer iterations),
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
#'   `scale` (the column means and scales, or `NULL`), `coefficients` (R V,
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
                        missing = c("fail", "impute"), deflation = c("subtract", "project"),
                        relax = FALSE, cpve = TRUE) {
  call <- match.call()
  args <- entry_arguments(X, Q, R, missing, rank, nonneg_u, nonneg_v, tol, max_iter, center,
                          scale, relax, deflation)
  lambda_u <- check_penalty(lambda_u, "lambda_u")
  lambda_v <- check_penalty(lambda_v, "lambda_v")
  cpve <- check_flag(cpve, "cpve")
  u0 <- check_start(u0, args$n, "u0", "nrow(X)")
  v0 <- check_start(v0, args$p, "v0", "ncol(X)")
  prepared <- entry_data(args)
  X <- prepared$X
  gaps <- prepared$gaps
  Qop <- args$Qop
  Rop <- args$Rop
  signed <- args$settings$nonneg_u || args$settings$nonneg_v

  if (lambda_u == 0 && lambda_v == 0 && !signed && is.null(gaps)) {
    lanczos_start <- if (!is.null(v0)) v0
                     else if (!is.null(u0)) drop(crossprod(X, op_times(Qop, u0)))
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
    if (!is.null(u0)) start$u <- u0
    if (!is.null(v0)) start$v <- v0
    start
  }
  # Past the directions a singular Q or R leaves, a projected residual has
  # nothing left (fit_unless_exhausted()).
  projected <- function(problem) problem$pair > 1 && args$deflation == "project"
  fit_one <- function(problem) {
    # Only the first pair's trace is reported, and with gaps it is taken
    # again on the data imputed by all pairs.
    problem$summaries <- if (cpve && problem$pair == 1 && is.null(gaps)) "all" else "residuals"
    pair <- fit_unless_exhausted(projected(problem), problem_fit(problem, lambda_u, lambda_v))
    if (is.null(pair)) return(NULL)
    if (pair$change > tol) warn_unconverged(pair, problem$pair, rank, tol)
    list(pair = pair)
  }
  # The data of the first zero pair give each side's largest useful
  # penalty (later pairs see the same residual), found from their accurate
  # leading pair as in norvale_path().
  close <- function(problem, pair, record) {
    if (!is_zero_pair(pair) || any(vapply(problem$earlier, is_zero_pair, TRUE))) return(NULL)
    problem$start <- leading_pair(problem$residual, Qop, Rop, tol, max_iter)
    bounds <- fit_unless_exhausted(projected(problem), largest_useful_penalties(problem))
    left <- max(abs(problem$residual)) / max(abs(X), na.rm = TRUE)
    # The projection left nothing, as in fit_one().
    if (is.null(bounds)) {
      bounds <- c(u = NA_real_, v = NA_real_)
      left <- 0
    }
    list(bounds = bounds, left = left, outscored = pair$outscored)
  }
  fitted <- fit_pairs(X, gaps, Qop, Rop, rank, args$settings, fit_one, close, start_of,
                      args$deflation, args$relax)

  zero_pairs <- which(vapply(fitted$pairs, is_zero_pair, TRUE))
  if (length(zero_pairs)) {
    # A first zero pair with nothing left to fit has no record.
    first <- fitted$records[[zero_pairs[1]]]
    if (is.null(first)) first <- list(bounds = c(u = NA_real_, v = NA_real_), left = 0)
    warn_zero_pairs(zero_pairs, first$bounds, lambda_u, lambda_v, first$left,
                    max(abs(X), na.rm = TRUE), signed, !is.null(gaps), first$outscored)
  }
  new_fit_with_gaps(X, fitted$pairs, gaps, Qop, Rop, rep(lambda_u, rank), rep(lambda_v, rank),
                    args$settings$nonneg_u, args$settings$nonneg_v, tol, prepared$standard, call,
                    args$data, max_iter, cpve)
}
