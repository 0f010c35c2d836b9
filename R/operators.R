#' Neighbourhood operator of a regular grid
#'
#' Builds the Laplacian-type operator of a 1-, 2- or 3-D grid: a negative
#' weight for every pair of neighbouring nodes (nodes whose coordinates differ
#' by at most one in every dimension: 2, 8 or 26 neighbours inside the grid)
#' and, on the diagonal, a weight proportional to the node's number of
#' neighbours k.
#'
#' **A roughness operator.** For a vector f on the nodes, f' L f is a sum of
#' squared differences between neighbours: zero (or nearly) for a constant
#' f and large for a rough one. Used directly as Q or R of [norvale_fit()] it
#' would favour rough factors; for smooth factors use its smoother
#' (I + a L)^{-1} from [smoothing_operator()].
#'
#' **Weights per dimension.** The rule is chosen by the number of extents
#' given, not by how many exceed 1:
#'
#' | dimensions | off-diagonal | diagonal |
#' |---|---|---|
#' | 1 | -0.25 | k / 4 |
#' | 2 | -0.083333 | k / 12 |
#' | 3 | -0.027777 | k / 36 |
#'
#' The 1-D operator is the graph Laplacian of a path with edge weight 1/4 and
#' its rows sum to exactly zero. In 2-D and 3-D the off-diagonal weights are
#' the six-digit decimals shown, so rows sum to a small positive number (about
#' 3.3e-7 k and 7.8e-7 k): the operator is positive definite, if barely.
#'
#' So `grid_operator(5)` (the 1-D rule: -0.25 between neighbours) and
#' `grid_operator(5, 1)` (a 5 x 1 grid under the 2-D rule: -0.083333) have
#' the same pattern but weights that differ threefold. Give only as many
#' extents as the data have dimensions.
#'
#' Nodes are numbered with the first extent fastest, as R stores an
#' `nx` x `ny` (x `nz`) array: node `x + nx * y + nx * ny * z` (0-based), so
#' `as.vector(A)` of an array `A` matches the operator's rows.
#'
#' @param nx,ny,nz Extents of the grid: positive whole numbers. Leave `ny`
#'   (and `nz`) `NULL` for a 1-D (or 2-D) grid.
#' @return A symmetric sparse matrix (`dsCMatrix`) of order `nx * ny * nz`.
#' @examples
#' grid_operator(4)
#' # Same pattern, 1-D and 2-D weights: about 3 times apart
#' grid_operator(5)[1, 2] / grid_operator(5, 1)[1, 2]
#' L <- grid_operator(32, 32)    # roughness of 32 x 32 images
#' # Rough patterns have a large f'Lf, smooth ones a small one
#' smooth <- as.vector(outer(1:32, 1:32, "+")) / 64
#' rough <- rep(c(1, -1), 512)
#' c(smooth = sum(smooth * (L %*% smooth)), rough = sum(rough * (L %*% rough)))
#' @export
grid_operator <- function(nx, ny = NULL, nz = NULL) {
  if (is.null(nx)) stop("'nx' must be one positive whole number", call. = FALSE)
  if (is.null(ny) && !is.null(nz)) stop("'nz' needs 'ny'")
  extents <- list(nx = nx, ny = ny, nz = nz)
  extents <- extents[!vapply(extents, is.null, logical(1))]
  # Any whole extent passes here; the count of entries then says when the
  # grid is too large.
  for (name in names(extents)) extents[[name]] <- check_whole(extents[[name]], name)
  entries <- prod(3 * vapply(extents, as.double, 1) - 2)
  if (entries > .Machine$integer.max) {
    stop(sprintf("a grid of %s nodes has %s entries, more than the %d a sparse matrix can hold",
                 paste(unlist(extents), collapse = " x "), format(entries, digits = 15),
                 .Machine$integer.max))
  }
  extents <- lapply(extents, as.integer)
  entry <- c("onedlap_R", "twodlap_R", "threedlap_R")[length(extents)]
  t <- do.call(.Call, c(list(entry), unname(extents), PACKAGE = "Norvale"))
  order <- as.integer(prod(unlist(extents)))
  triplets_to_symmetric(t, order)
}

#' Inverse-distance graph Laplacian of points closer than a cutoff
#'
#' Every pair of points whose distance d lies strictly below `cutoff` is an
#' edge of weight 1/d. The result is the graph Laplacian of those edges: -1/d
#' off the diagonal and, on the diagonal, the total weight of the node's
#' edges.
#'
#' The compiled builders compare distances with an integer cutoff. A whole
#' `cutoff` up to 2^31 - 1 is passed as it is. For any other cutoff the
#' distances at or beyond it are marked as no pair first, so that nearness is
#' decided on the distances themselves and every weight is exactly 1/d; near
#' distances beyond 2^30 are divided, and their weights afterwards, by a power
#' of two, which is exact unless the near distances span more than the
#' doubles can (an error).
#'
#' Dense input (a matrix, a `dist` object or a dense `Matrix`): the
#' diagonal must be zero (each point's distance to itself), and distances of
#' zero off it (coinciding points) give no edge. Sparse
#' input: only the stored entries are pairs, an unstored entry is no pair
#' (not a distance of zero), and a stored zero below the cutoff gives an
#' infinite weight. Stored diagonal entries are ignored: a point is no
#' neighbour of itself.
#'
#' @param D Distances: a square numeric matrix (base or dense `Matrix`), a
#'   `dist` object, or a sparse `Matrix` holding the distances of the
#'   candidate pairs. Distances are
#'   never negative; a negative value is an error.
#' @param cutoff A positive number: pairs strictly closer than it are edges.
#' @return A sparse matrix: symmetric (`dsCMatrix`) when `D` is symmetric,
#'   general (`dgCMatrix`) otherwise, with the weight of `D[l, k]` at
#'   `[k, l]`.
#' @examples
#' pts <- cbind(c(0, 1, 0, 3), c(0, 0, 1, 3))
#' distance_operator(dist(pts), cutoff = 1.5)   # the fourth point has no edge
#' # A smoother over stations that lie closer than 0.3 apart
#' set.seed(4)
#' stations <- cbind(runif(50), runif(50))
#' S <- smoothing_operator(distance_operator(dist(stations), cutoff = 0.3), 0.05)
#' range(diag(as.matrix(S)))
#' @export
distance_operator <- function(D, cutoff) {
  if (!is.numeric(cutoff) || length(cutoff) != 1 || is.na(cutoff) ||
      !is.finite(cutoff) || cutoff <= 0) {
    stop("'cutoff' must be one positive finite number")
  }
  if (inherits(D, "dist")) {
    # Sized before as.matrix() spends n^2 doubles on it.
    check_dense_order(attr(D, "Size"))
    D <- as.matrix(D)
  }

  if (methods::is(D, "Matrix") && !methods::is(D, "dMatrix")) {
    stop(sprintf("'D' must hold distances (numbers), not a %s", class(D)[1]), call. = FALSE)
  }
  # A dense Matrix holds every distance, as a base matrix does, and obeys
  # the same rules (its diagonal among them).
  if (methods::is(D, "denseMatrix")) {
    check_dense_order(nrow(D))
    D <- as.matrix(D)
  }

  if (methods::is(D, "Matrix")) {
    if (nrow(D) != ncol(D)) stop(sprintf("'D' must be square, not %d x %d", nrow(D), ncol(D)))
    S <- as_general_csc(D)
    if (anyNA(S@x)) stop("'D' must not contain NA")
    check_distances(S@x)
    # A stored -0 is a distance of zero: its weight is +Inf, as a stored 0's.
    S@x[S@x == 0] <- 0
    # A stored self-distance would enter as an edge and again in its own
    # diagonal sum: no effect, or NaN for a stored zero.
    S <- without_diagonal(S)
    symmetric <- Matrix::isSymmetric(S, tol = 0, checkDN = FALSE)
    near <- builder_inputs(S@x, cutoff)
    t <- .Call("kern_sparse_R", near$d, S@i, S@p, near$cutoff, 0L, nrow(S), PACKAGE = "Norvale")
  } else {
    if (!is.matrix(D) || !is.numeric(D)) {
      stop("'D' must be a numeric matrix, a 'dist' object or a sparse Matrix")
    }
    if (nrow(D) != ncol(D)) stop(sprintf("'D' must be square, not %d x %d", nrow(D), ncol(D)))
    check_dense_order(nrow(D))
    if (anyNA(D)) stop("'D' must not contain NA")
    check_distances(D)
    # The builder takes the diagonal as the node's own entry: a nonzero one
    # would drop or misplace the node's total weight.
    self <- diag(D)
    if (any(self != 0)) {
      k <- which(self != 0)[1]
      stop(sprintf("'D' must have a zero diagonal (each point's distance to itself); D[%d, %d] is %.6g",
                   k, k, self[k]), call. = FALSE)
    }
    symmetric <- all(D == t(D))
    near <- builder_inputs(as.double(D), cutoff)
    t <- .Call("distance_lap_R", near$d, near$cutoff, 0L, nrow(D), PACKAGE = "Norvale")
  }
  if (near$scale != 1) t[[3]] <- t[[3]] / near$scale
  if (symmetric) return(triplets_to_symmetric(t, nrow(D)))
  Matrix::sparseMatrix(i = t[[1]] + 1, j = t[[2]] + 1, x = t[[3]], dims = c(nrow(D), nrow(D)))
}

# What the builders, which compare with an integer cutoff, read for
# `cutoff`: the distances `d`, the integer cutoff and the power of two that
# divides the distances (and afterwards the weights). A whole cutoff within
# an integer is used as it is. Otherwise the distances at or beyond the
# cutoff become Inf, which is near under no cutoff, and the builders run at
# the largest integer, so nearness is decided on the distances themselves;
# only near distances beyond that integer need the power of two.
builder_inputs <- function(d, cutoff) {
  if (cutoff == round(cutoff) && cutoff <= .Machine$integer.max) {
    return(list(d = d, cutoff = as.integer(cutoff), scale = 1))
  }
  near <- d < cutoff
  d[!near] <- Inf
  largest <- max(0, d[near])
  scale <- if (largest < 2^30) 1 else 2^ceiling(log2(largest / 2^30))
  if (scale != 1) {
    small <- d[near & d > 0]
    if (any(small / scale < 2^-1022 | scale / small > .Machine$double.xmax)) {
      stop(sprintf(paste("'D' holds near distances from %.3g to %.3g, too wide a range to weigh",
                         "in doubles; lower the cutoff or rescale the distances"),
                   min(small), largest), call. = FALSE)
    }
    d <- d / scale
  }
  list(d = d, cutoff = .Machine$integer.max, scale = scale)
}

# The general compressed-column S without its stored diagonal entries (its
# stored zeros elsewhere stay: they are pairs).
without_diagonal <- function(S) {
  column <- rep(seq_len(ncol(S)) - 1L, diff(S@p))
  keep <- S@i != column
  if (all(keep)) return(S)
  S@p <- c(0L, cumsum(tabulate(column[keep] + 1L, ncol(S))))
  S@i <- S@i[keep]
  S@x <- S@x[keep]
  S
}

# A symmetric operator from its full triplet list (0-based indices): the
# upper triangle is kept, repeated pairs are summed, in compressed columns
# built in one pass (sparseMatrix() took several copies of the triplets).
triplets_to_symmetric <- function(t, order) {
  csc <- .Call("norvale_upper_columns_R", t[[1]], t[[2]], t[[3]], as.integer(order),
               PACKAGE = "Norvale")
  loadNamespace("Matrix")
  methods::new("dsCMatrix", p = csc[[1]], i = csc[[2]], x = csc[[3]],
               Dim = c(as.integer(order), as.integer(order)), uplo = "U")
}
