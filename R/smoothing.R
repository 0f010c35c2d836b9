#' Smoothing operator from a roughness operator
#'
#' Builds S = (I + strength L)^{-1} from a roughness operator L, such as
#' [grid_operator()] or [distance_operator()]. For a positive semi-definite
#' L, S is symmetric positive definite with eigenvalues in (0, 1]: 1 for
#' the smoothest patterns (those L does not penalise) and towards 0 for
#' rough ones. As Q or R of [norvale_fit()], S makes the fit favour factors
#' that are smooth over the grid or the neighbourhood graph; a larger
#' `strength` smooths more. An L with no nonzero entry (a graph without
#' edges, a one-node grid) penalises nothing, and S is the identity.
#'
#' **Form.** S is dense even when L is sparse, so by default it is never
#' formed: the result is an implicit smoother, an object that applies S by
#' solving with I + strength L. Its memory is that of a sparse Cholesky
#' factor of I + strength L in a nested-dissection order, or, where that
#' factor would take more than `max_factor_bytes` (predicted before any
#' work), that of L itself: products are then solved by conjugate
#' gradients preconditioned by a diagonal incomplete Cholesky factor
#' of I + strength L on its own pattern, to a relative residual of
#' 1e-12, so fits agree with the factor's and with the dense S to about
#' 1e-8. The object serves as Q or R wherever an operator is taken;
#' `as.matrix()` gives the dense S, `S %*% A` is written `S[, j]` or
#' [smoother_times()], and `dim()`, `print()` and subsetting work. It keeps
#' L and `strength`, so a copy restored by `readRDS()` rebuilds itself at
#' its first use. Building it and every product with it can be
#' interrupted.
#'
#' `dense = TRUE` returns the dense S as a base matrix instead, up to order
#' `max_dense` (8 * order^2 bytes: 200 MB at order 5000).
#'
#' @param L A symmetric roughness operator: a numeric matrix or a `Matrix`,
#'   with no negative diagonal element.
#' @param strength A positive number: how strongly roughness is damped.
#'   Together with L it must leave I + strength L invertible to about 1e-6:
#'   `strength` times the largest absolute column sum of L may be at most
#'   1e10 (the condition number of I + strength L is at most 1 plus that
#'   product), else it is an error.
#' @param dense `TRUE` for the dense S as a base matrix.
#' @param route How products are solved: `"auto"` takes the Cholesky factor
#'   when its predicted size is within `max_factor_bytes` and conjugate
#'   gradients otherwise; `"cholesky"` and `"cg"` force one (a forced factor
#'   beyond `max_factor_bytes` is an error).
#' @param max_factor_bytes The largest Cholesky factor, in bytes, that the
#'   automatic route builds.
#' @param drop_below Deprecated and ignored, with a warning: the sparse S it
#'   gave dropped entries that S needs (at 0.9 none were left, at 0.03 S was
#'   indefinite). The implicit smoother replaces it.
#' @param max_dense The largest order for which `dense = TRUE` builds S.
#' @return The implicit smoother (class `norvale_smoother`), or the dense S
#'   for `dense = TRUE`. An L without a nonzero entry gives the identity: a
#'   sparse diagonal matrix (a base matrix for `dense = TRUE`).
#' @seealso [smoother_times()]
#' @examples
#' L <- grid_operator(50)
#' S <- smoothing_operator(L, 20)
#' S
#' range(eigen(as.matrix(S), symmetric = TRUE, only.values = TRUE)$values)
#' # The smoother of a 128 x 128 image, never formed
#' S2 <- smoothing_operator(grid_operator(128, 128), 20)
#' y <- smoother_times(S2, rnorm(128^2))
#' @export
smoothing_operator <- function(L, strength, dense = FALSE, route = c("auto", "cholesky", "cg"),
                               max_factor_bytes = 2^28, drop_below = NULL, max_dense = 5000) {
  problem <- operator_type_problem(L, "L", null_ok = FALSE)
  if (!is.null(problem)) stop(problem, call. = FALSE)
  if (nrow(L) != ncol(L)) stop(sprintf("'L' must be square, not %d x %d", nrow(L), ncol(L)))
  if (!is.numeric(strength) || length(strength) != 1 || !is.finite(strength) || strength <= 0) {
    stop("'strength' must be one positive finite number", call. = FALSE)
  }
  if (!isTRUE(dense) && !isFALSE(dense)) stop("'dense' must be TRUE or FALSE", call. = FALSE)
  route <- match.arg(route)
  if (!is.numeric(max_factor_bytes) || length(max_factor_bytes) != 1 ||
      is.na(max_factor_bytes) || max_factor_bytes < 0) {
    stop("'max_factor_bytes' must be one non-negative number", call. = FALSE)
  }
  if (!is.null(drop_below)) {
    warning(paste("'drop_below' is deprecated and ignored: smoothing_operator() now returns an",
                  "implicit smoother, which applies (I + strength L)^-1 exactly without forming",
                  "it"), call. = FALSE)
  }
  max_dense <- check_whole(max_dense, "max_dense", upper = max_dense_order)
  order <- nrow(L)
  if (dense && order > max_dense) {
    stop(sprintf(paste("a dense smoother of order %d would take %.2g GB; use the implicit one",
                       "(dense = FALSE), or raise 'max_dense'"),
                 order, 8 * order^2 / 1e9), call. = FALSE)
  }
  G <- as_general_csc(L)
  if (!all(is.finite(G@x))) stop("'L' must not contain NA, NaN or Inf", call. = FALSE)
  # A graph without edges (a cutoff below every distance, a one-node grid)
  # penalises nothing: S = I.
  if (!length(G@x) || all(G@x == 0)) {
    if (dense) return(diag(order))
    return(Matrix::Diagonal(order))
  }
  # The operator checks of a fit: symmetric, no negative diagonal element,
  # no proven negative eigenvalue (G above is the same matrix).
  prepare_operator(L, order, "L")
  check_conditioning(G, strength)
  if (dense) {
    S <- solve(as.matrix(Matrix::Diagonal(order) + strength * G))
    return((S + t(S)) / 2)
  }
  S <- structure(list(L = G, strength = strength, route = route,
                      max_factor_bytes = as.double(max_factor_bytes), state = new.env()),
                 class = "norvale_smoother")
  build_smoother(S)
  S
}

