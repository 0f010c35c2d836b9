# The implicit smoother (I + strength L)^-1 of smoothing_operator(): its
# compiled object behind an external pointer, rebuilt from L and strength
# when a restored copy has lost it, its products and the methods that let it
# stand where a matrix would.

smoother_routes <- c(auto = -1L, cholesky = 0L, cg = 1L)

# Builds the compiled smoother into S's state; an interrupt while the factor
# is built goes on as R's interrupt condition.
build_smoother <- function(S) {
  G <- S$L
  res <- .Call("norvale_smoother_R", G@x, G@p, G@i, nrow(G), as.double(S$strength),
               smoother_routes[[S$route]], S$max_factor_bytes, PACKAGE = "Norvale")
  if (res$interrupted) raise_interrupt()
  S$state$handle <- res$handle
  S$state$route <- names(smoother_routes)[match(res$route, smoother_routes)]
  S$state$factor_entries <- res$factor_entries
  invisible(res$handle)
}

# The compiled smoother, rebuilt when S was restored from a file (an
# external pointer comes back from readRDS() as a null one).
smoother_handle <- function(S) {
  handle <- S$state$handle
  if (is.null(handle) || identical(handle, methods::new("externalptr"))) handle <- build_smoother(S)
  handle
}

#' Products with an implicit smoother
#'
#' S A for the implicit smoother S of [smoothing_operator()], by a solve
#' per column of A; interruptible between columns.
#'
#' @param S An implicit smoother from [smoothing_operator()].
#' @param A A numeric vector of length `nrow(S)` or a matrix of `nrow(S)`
#'   rows.
#' @return S A, a matrix (a vector for a vector A).
#' @examples
#' S <- smoothing_operator(grid_operator(30, 30), 5)
#' y <- smoother_times(S, rnorm(900))
#' @export
smoother_times <- function(S, A) {
  if (!inherits(S, "norvale_smoother")) {
    stop("'S' must be an implicit smoother from smoothing_operator()", call. = FALSE)
  }
  order <- nrow(S$L)
  vector_in <- is.null(dim(A))
  A <- as.matrix(A)
  if (!is.numeric(A) || nrow(A) != order) {
    stop(sprintf("'A' must be numeric with %d rows, not %d", order, nrow(A)), call. = FALSE)
  }
  if (!all(is.finite(A))) stop("'A' must not contain NA, NaN or Inf", call. = FALSE)
  storage.mode(A) <- "double"
  res <- .Call("norvale_smoother_times_R", smoother_handle(S), A, PACKAGE = "Norvale")
  if (res$interrupted) raise_interrupt()
  if (vector_in) drop(res$product) else res$product
}

#' @export
dim.norvale_smoother <- function(x) dim(x$L)

#' @export
as.matrix.norvale_smoother <- function(x, ...) {
  order <- nrow(x$L)
  S <- smoother_times(x, diag(order))
  (S + t(S)) / 2
}

#' @export
`[.norvale_smoother` <- function(x, i, j, drop = TRUE) {
  order <- nrow(x$L)
  all_i <- missing(i)
  all_j <- missing(j)
  # S is symmetric: its rows are its columns, so only the side given is
  # solved for.
  if (all_j && !all_i) {
    rows <- t(x[, i, drop = FALSE])
    return(if (drop) drop(rows) else rows)
  }
  columns <- if (all_j) seq_len(order) else seq_len(order)[j]
  E <- matrix(0, order, length(columns))
  E[cbind(columns, seq_along(columns))] <- 1
  block <- smoother_times(x, E)
  if (!all_i) block <- block[i, , drop = FALSE]
  if (drop) drop(block) else block
}

#' @export
t.norvale_smoother <- function(x) x

#' @export
isSymmetric.norvale_smoother <- function(object, ...) TRUE

#' @export
print.norvale_smoother <- function(x, ...) {
  handle <- smoother_handle(x)
  info <- .Call("norvale_smoother_info_R", handle, PACKAGE = "Norvale")
  how <- if (info$route == 0L) {
    sprintf("a Cholesky factor with %.0f entries (%.3g MB)", info$factor_entries,
            12 * info$factor_entries / 1e6)
  } else {
    preconditioner <- if (info$preconditioner == 0L) {
      "a diagonal incomplete Cholesky factor"
    } else {
      "symmetric Gauss-Seidel"
    }
    paste("conjugate gradients preconditioned by", preconditioner)
  }
  cat(sprintf("Implicit smoother (I + %s L)^-1 of order %d, applied by %s\n",
              format(x$strength, digits = 6), info$order, how))
  invisible(x)
}
