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
#' **The diagonal** (each point's distance to itself) enters no pair and is
#' ignored, whatever it holds: the small values that great-circle
#' distances leave there, or the NaN of an unclamped haversine. A warning
#' says when it is not small against the distances between points: above
#' 1e-3 of the smallest positive one.
#'
#' Dense input (a matrix, a `dist` object or a dense `Matrix`): distances
#' of zero off the diagonal (coinciding points) give no edge. Sparse input:
#' only the stored entries are pairs, an unstored entry is no pair (not a
#' distance of zero), and a stored zero below the cutoff gives an infinite
#' weight. A positive near distance whose weight 1/d would be infinite
#' (below about 5.6e-309) is an error. A dense D is checked and prepared a
#' block of columns at a time, so it needs about twice its own memory (one
#' working copy, made when its diagonal is not zero or the cutoff not
#' whole), besides the operator.
#'
#' @param D Distances: a square numeric matrix (base or dense `Matrix`), a
#'   `dist` object, or a sparse `Matrix` holding the distances of the
#'   candidate pairs. Distances are
#'   never negative; a negative value, or NA off the diagonal, is an error.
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
    # A stored self-distance would enter as an edge and again in its own
    # diagonal sum: no effect, or NaN for a stored zero. Whatever it holds
    # (NaN included) it enters no pair.
    self <- stored_diagonal(S)
    S <- without_diagonal(S)
    if (anyNA(S@x)) stop("'D' must not contain NA off its diagonal", call. = FALSE)
    check_distances(S@x)
    check_self_distances(self, smallest_positive(S@x))
    # A stored -0 is a distance of zero: its weight is +Inf, as a stored 0's.
    S@x[S@x == 0] <- 0
    symmetric <- Matrix::isSymmetric(S, tol = 0, checkDN = FALSE)
    near <- builder_inputs(S@x, cutoff)
    t <- .Call("kern_sparse_R", near$d, S@i, S@p, near$cutoff, 0L, nrow(S), PACKAGE = "Norvale")
  } else {
    if (!is.matrix(D) || !is.numeric(D)) {
      stop("'D' must be a numeric matrix, a 'dist' object or a sparse Matrix")
    }
    if (nrow(D) != ncol(D)) stop(sprintf("'D' must be square, not %d x %d", nrow(D), ncol(D)))
    check_dense_order(nrow(D))
    near <- dense_builder_inputs(D, cutoff)
    symmetric <- near$symmetric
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
  near <- d[d < cutoff]
  check_near_distances(near)
  if (whole_cutoff(cutoff)) return(list(d = d, cutoff = as.integer(cutoff), scale = 1))
  scale <- distance_scale(max(0, near), smallest_positive(near))
  list(d = far_marked(d, cutoff, scale), cutoff = .Machine$integer.max, scale = scale)
}

whole_cutoff <- function(cutoff) cutoff == round(cutoff) && cutoff <= .Machine$integer.max

# The distances of `d` at or beyond the cutoff as Inf, the rest divided by
# `scale`.
far_marked <- function(d, cutoff, scale) {
  d[d >= cutoff] <- Inf
  if (scale != 1) d <- d / scale
  d
}

# The power of two that brings the largest near distance within 2^30, an
# error when the smallest near one would then leave the doubles.
distance_scale <- function(largest, smallest) {
  scale <- if (largest < 2^30) 1 else 2^ceiling(log2(largest / 2^30))
  if (scale != 1 && (smallest / scale < 2^-1022 || scale / smallest > .Machine$double.xmax)) {
    stop(sprintf(paste("'D' holds near distances from %.3g to %.3g, too wide a range to weigh",
                       "in doubles; lower the cutoff or rescale the distances"),
                 smallest, largest), call. = FALSE)
  }
  scale
}

smallest_positive <- function(d) min(Inf, d[d > 0])

# A near distance whose weight 1/d is not finite (below about 5.6e-309)
# would give infinite weights: refused. A stored zero is a coinciding pair
# (the documented infinite weight of sparse input), not checked here.
check_near_distances <- function(near) {
  tiny <- smallest_positive(near)
  if (tiny < 1 / .Machine$double.xmax) {
    stop(sprintf(paste("'D' holds a near distance of %.3g, whose weight 1/d is beyond the largest",
                       "double; rescale the distances (and the cutoff)"), tiny), call. = FALSE)
  }
}

# A point's distance to itself enters no pair, so the diagonal is ignored:
# great-circle distances leave 1e-5 or so there, an unclamped haversine
# NaN. One that is not small against the distances between points (above
# 1e-3 of the smallest positive one) suggests D is not what it seems, and
# warns.
self_distance_share <- 1e-3
check_self_distances <- function(self, smallest) {
  largest <- suppressWarnings(max(abs(self), na.rm = TRUE))
  if (is.finite(largest) && largest > self_distance_share * smallest) {
    warning(sprintf(paste("'D' has self-distances up to %.3g on its diagonal, more than %g of its",
                          "smallest distance between points (%.3g); the diagonal is ignored, but",
                          "check that D holds distances"), largest, self_distance_share, smallest),
            call. = FALSE)
  }
}

# The dense D checked and made ready for the builder a block of columns at
# a time, so that besides D only one working copy and one block's
# temporaries are held (full-size comparisons took several copies of D).
# The builder reads the diagonal as the node's own entry, so the copy has a
# zero diagonal; it is made only when D's diagonal is not already zero, or
# when the cutoff is not whole (the far distances then become Inf).
dense_builder_inputs <- function(D, cutoff) {
  n <- nrow(D)
  if (!is.double(D)) storage.mode(D) <- "double"
  on_diagonal <- seq.int(1, by = n + 1, length.out = n)
  self <- D[on_diagonal]
  blocks <- split(seq_len(n), ceiling(seq_len(n) / max(1L, 2^20 %/% n)))
  stats <- list(smallest = Inf, largest_near = 0, smallest_near = Inf, symmetric = TRUE)
  for (cols in blocks) {
    block <- D[, cols, drop = FALSE]
    block[cbind(cols, seq_along(cols))] <- 0
    if (anyNA(block)) stop("'D' must not contain NA off its diagonal", call. = FALSE)
    check_distances(block)
    near <- block[block < cutoff]
    check_near_distances(near)
    stats$smallest <- min(stats$smallest, smallest_positive(block))
    stats$largest_near <- max(stats$largest_near, near)
    stats$smallest_near <- min(stats$smallest_near, smallest_positive(near))
    if (stats$symmetric) stats$symmetric <- mirrors_block(D, cols, block)
    # The block's temporaries are garbage now; R would let them pile up to
    # its collection threshold, which grows with D, before reusing them.
    rm(block, near)
    gc(FALSE, full = FALSE)
  }
  check_self_distances(self, stats$smallest)
  whole <- whole_cutoff(cutoff)
  if (whole) {
    if (anyNA(self) || any(self != 0)) D[on_diagonal] <- 0
    return(list(d = D, cutoff = as.integer(cutoff), scale = 1, symmetric = stats$symmetric))
  }
  scale <- distance_scale(stats$largest_near, stats$smallest_near)
  D[on_diagonal] <- 0
  for (cols in blocks) {
    D[, cols] <- far_marked(D[, cols, drop = FALSE], cutoff, scale)
    gc(FALSE, full = FALSE)
  }
  list(d = D, cutoff = .Machine$integer.max, scale = scale, symmetric = stats$symmetric)
}

# Whether the columns `cols` of D (`block`, its diagonal zeroed) equal the
# same rows of D, transposed.
mirrors_block <- function(D, cols, block) {
  mirror <- t(D[cols, , drop = FALSE])
  mirror[cbind(cols, seq_along(cols))] <- 0
  all(block == mirror)
}

# The stored diagonal entries of the general compressed-column S.
stored_diagonal <- function(S) {
  column <- rep(seq_len(ncol(S)) - 1L, diff(S@p))
  S@x[S@i == column]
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
