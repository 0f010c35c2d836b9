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
#' **Size.** S is dense even when L is sparse: it is computed by a dense
#' solve and returned as a base matrix while that is affordable, up to order
#' `max_dense` (8 * order^2 bytes: 200 MB at order 5000). Beyond it, give
#' `drop_below`: S is then built from a sparse Cholesky factor of
#' I + strength L, a block of columns at a time, keeping only the entries
#' whose magnitude is at least `drop_below` (the entries of S lie within
#' \[-1, 1\], its largest eigenvalue being at most 1), and is returned as a
#' sparse symmetric matrix. The entries of S
#' decay quickly away from a node's neighbourhood, so a small `drop_below`
#' (1e-6, say) changes little; a larger one makes S sparser and faster but
#' can lose a little of its smoothing and, in the extreme, its positive
#' definiteness: a `drop_below` that leaves no entry, or an S that is not
#' positive definite (tested by its sparse Cholesky factorisation), is an
#' error. The time grows with the order times the fill of the
#' factor, so for very large grids a smaller grid (coarser pixels) is the
#' better remedy.
#'
#' @param L A symmetric roughness operator: a numeric matrix or a `Matrix`,
#'   with no negative diagonal element.
#' @param strength A positive number: how strongly roughness is damped.
#'   Together with L it must leave I + strength L invertible to about 1e-6:
#'   `strength` times the largest absolute column sum of L may be at most
#'   1e10 (the condition number of I + strength L is at most 1 plus that
#'   product), else it is an error.
#' @param drop_below `NULL` for the dense S, or a number in \[0, 1) for a
#'   sparse S without its entries of magnitude below `drop_below`.
#' @param max_dense The largest order for which the dense S is built.
#' @return The smoother S: a base matrix, or a symmetric sparse matrix
#'   (`dsCMatrix`) when `drop_below` is given.
#' @examples
#' L <- grid_operator(50)
#' S <- smoothing_operator(L, 20)
#' range(eigen(S, symmetric = TRUE, only.values = TRUE)$values)
#' # A sparse smoother of a 60 x 60 image grid
#' S2 <- smoothing_operator(grid_operator(60, 60), 20, drop_below = 1e-6)
#' Matrix::nnzero(S2) / prod(dim(S2))
#' @export
smoothing_operator <- function(L, strength, drop_below = NULL, max_dense = 5000) {
  problem <- operator_type_problem(L, "L", null_ok = FALSE)
  if (!is.null(problem)) stop(problem, call. = FALSE)
  if (nrow(L) != ncol(L)) stop(sprintf("'L' must be square, not %d x %d", nrow(L), ncol(L)))
  if (!is.numeric(strength) || length(strength) != 1 || !is.finite(strength) || strength <= 0) {
    stop("'strength' must be one positive finite number", call. = FALSE)
  }
  if (!is.null(drop_below) && (!is.numeric(drop_below) || length(drop_below) != 1 ||
                               !is.finite(drop_below) || drop_below < 0 || drop_below >= 1)) {
    stop("'drop_below' must be NULL or one number in [0, 1)", call. = FALSE)
  }
  max_dense <- check_whole(max_dense, "max_dense", upper = max_dense_order)
  order <- nrow(L)
  if (is.null(drop_below) && order > max_dense) {
    stop(sprintf(paste("a dense smoother of order %d would take %.2g GB; give 'drop_below'",
                       "(e.g. 1e-6) for a sparse one, or raise 'max_dense'"),
                 order, 8 * order^2 / 1e9), call. = FALSE)
  }
  G <- as_general_csc(L)
  if (!all(is.finite(G@x))) stop("'L' must not contain NA, NaN or Inf", call. = FALSE)
  # A graph without edges (a cutoff below every distance, a one-node grid)
  # penalises nothing: S = I.
  if (!length(G@x) || all(G@x == 0)) {
    if (is.null(drop_below)) return(diag(order))
    return(methods::as(Matrix::Diagonal(order), "symmetricMatrix"))
  }
  # The operator checks of a fit: symmetric, no negative diagonal element,
  # no proven negative eigenvalue (G above is the same matrix).
  prepare_operator(L, order, "L")
  check_conditioning(G, strength)
  A <- Matrix::forceSymmetric(Matrix::Diagonal(order) + strength * G)
  if (is.null(drop_below)) {
    S <- solve(as.matrix(A))
    return((S + t(S)) / 2)
  }
  S <- sparse_smoother(A, drop_below)
  check_dropped_smoother(S, drop_below)
  S
}

# A smoother that lost every entry, or its positive definiteness, to
# `drop_below` defines no norm: refused here, where the cause is known,
# rather than by a later fit that could only blame Q or R. A sparse
# Cholesky factor of S costs about what S's own columns did.
check_dropped_smoother <- function(S, drop_below) {
  advice <- "give a smaller 'drop_below' (1e-6, say)"
  if (!length(S@x)) {
    stop(sprintf("'drop_below' = %.3g drops every entry of the smoother; %s", drop_below, advice),
         call. = FALSE)
  }
  definite <- tryCatch({
    Matrix::Cholesky(S, LDL = FALSE, super = FALSE)
    TRUE
  }, warning = function(w) FALSE, error = function(e) FALSE)
  if (!definite) {
    stop(sprintf(paste("'drop_below' = %.3g leaves a smoother that is not positive definite (its",
                       "Cholesky factorisation fails), so it defines no norm; %s"),
                 drop_below, advice), call. = FALSE)
  }
}

# A^{-1} from a sparse Cholesky factor, a block of columns at a time, so
# that only one dense block is held; entries below `drop_below` in
# magnitude are dropped as each block is solved.
sparse_smoother <- function(A, drop_below) {
  order <- nrow(A)
  factor <- Matrix::Cholesky(methods::as(A, "CsparseMatrix"), LDL = FALSE)
  block <- 256L
  starts <- seq(1L, order, by = block)
  i <- j <- x <- vector("list", length(starts))
  for (b in seq_along(starts)) {
    columns <- starts[b]:min(order, starts[b] + block - 1L)
    E <- Matrix::sparseMatrix(i = columns, j = seq_along(columns), x = 1,
                              dims = c(order, length(columns)))
    B <- as.matrix(Matrix::solve(factor, E, system = "A"))
    keep <- which(abs(B) >= drop_below & B != 0, arr.ind = TRUE)
    i[[b]] <- keep[, 1]
    j[[b]] <- columns[keep[, 2]]
    x[[b]] <- B[keep]
  }
  S <- Matrix::sparseMatrix(i = unlist(i), j = unlist(j), x = unlist(x), dims = c(order, order))
  Matrix::forceSymmetric((S + Matrix::t(S)) / 2)
}
