pair_table <- function(x) {
  data.frame(pair = seq_along(x$d), d = x$d, nonzero_u = colSums(x$u != 0),
             nonzero_v = colSums(x$v != 0), iterations = x$iterations,
             inner_passes = x$inner_passes, converged = x$converged,
             residual = pmax(x$residual_u, x$residual_v), cpve = x$cpve)
}

#' Show a factorisation
#'
#' `print` shows the size, the penalties and a line per pair; `summary` adds
#' the same table as a data frame (`$pairs`) for further use.
#'
#' @param x,object A `norvale_fit` object.
#' @param digits Significant digits to show.
#' @param ... Ignored.
#' @return `print` returns `x` invisibly; `summary` an object of class
#'   `summary.norvale_fit` with the `pairs` table.
#' @examples
#' fit <- norvale_fit(matrix(rnorm(60), 10), rank = 2)
#' fit
#' summary(fit)$pairs
#' @export
print.norvale_fit <- function(x, digits = 4, ...) {
  cat(sprintf("Norvale fit: %d pair%s of a %d x %d matrix%s\n", length(x$d),
              if (length(x$d) == 1) "" else "s", nrow(x$u), nrow(x$v),
              if (is.null(x$center)) "" else " (columns centred)"))
  cat(sprintf("penalties: lambda_u = %s, lambda_v = %s%s\n",
              paste(format(unique(x$lambda_u), digits = digits), collapse = ", "),
              paste(format(unique(x$lambda_v), digits = digits), collapse = ", "),
              if (x$nonneg_u || x$nonneg_v) {
                sprintf("; non-negative: %s",
                        paste(c("u", "v")[c(x$nonneg_u, x$nonneg_v)], collapse = " and "))
              } else ""))
  print(format(pair_table(x), digits = digits), row.names = FALSE)
  if (!is.null(x$imputed)) cat(sprintf("%d missing entries imputed\n", sum(x$imputed)))
  invisible(x)
}

#' @rdname print.norvale_fit
#' @export
summary.norvale_fit <- function(object, ...) {
  structure(list(call = object$call, n = nrow(object$u), p = nrow(object$v),
                 pairs = pair_table(object)),
            class = "summary.norvale_fit")
}

#' @rdname print.norvale_fit
#' @export
print.summary.norvale_fit <- function(x, digits = 4, ...) {
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  cat(sprintf("Data: %d x %d\n", x$n, x$p))
  print(format(x$pairs, digits = digits), row.names = FALSE)
  if (!all(x$pairs$converged)) {
    cat("Pairs", paste(x$pairs$pair[!x$pairs$converged], collapse = ", "),
        "did not converge.\n")
  }
  invisible(x)
}

#' Plot the factors of a fit
#'
#' Draws each pair's left and right factors side by side: as images when
#' grid dimensions are given (a factor of length nx * ny, numbered with the
#' first extent fastest, as [grid_operator()] numbers its nodes), otherwise
#' as needle plots against the index.
#'
#' @param x A `norvale_fit` object.
#' @param pairs Which pairs to draw.
#' @param dims_u,dims_v Grid dimensions `c(nx, ny)` of u and of v, or `NULL`.
#' @param ... Passed to [graphics::image()] or [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' X <- outer(sin(1:20 / 3), as.vector(outer(1:8, 1:8, function(a, b) a + b > 10)))
#' fit <- norvale_fit(X + rnorm(length(X), sd = 0.1), lambda_v = 0.2)
#' plot(fit, dims_v = c(8, 8))
#' @export
plot.norvale_fit <- function(x, pairs = seq_along(x$d), dims_u = NULL, dims_v = NULL, ...) {
  check_dims(dims_u, nrow(x$u), "dims_u")
  check_dims(dims_v, nrow(x$v), "dims_v")
  old <- graphics::par(mfrow = c(length(pairs), 2), mar = c(2.5, 2.5, 2, 1))
  on.exit(graphics::par(old))
  for (k in pairs) {
    draw_factor(x$u[, k], dims_u, sprintf("u, pair %d", k), ...)
    draw_factor(x$v[, k], dims_v, sprintf("v, pair %d (d = %.3g)", k, x$d[k]), ...)
  }
  invisible(x)
}

draw_factor <- function(f, dims, title, ...) {
  if (is.null(dims)) {
    graphics::plot(f, type = "h", main = title, xlab = "", ylab = "", ...)
    graphics::abline(h = 0, col = "grey")
  } else {
    limit <- max(abs(f), .Machine$double.eps)
    graphics::image(matrix(f, dims[1], dims[2]), main = title, axes = FALSE,
                    zlim = c(-limit, limit), col = grDevices::hcl.colors(64, "Blue-Red 3"), ...)
  }
}

check_dims <- function(dims, length, name) {
  if (is.null(dims)) return(invisible())
  if (!is.numeric(dims) || length(dims) != 2 || prod(dims) != length) {
    stop(sprintf("'%s' must be two numbers whose product is %d", name, length))
  }
}
