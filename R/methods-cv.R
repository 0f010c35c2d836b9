# Methods for norvale_cv: print, as.data.frame and plot; predict, fitted,
# residuals and coef are those of its refit.

#' @rdname norvale_cv
#' @order 2
#' @param x A `norvale_cv` object.
#' @param pair Which pair's curves to draw.
#' @param ... Ignored.
#' @export
print.norvale_cv <- function(x, ...) {
  sizes <- all(is.na(x$curve[[1]]$lambda))
  say(sprintf("Norvale cross-validation%s: %d folds of the entries, %s; lambda_%s = %s",
              if (isTRUE(x$relax)) " of relaxed refits" else "", max(x$folds, na.rm = TRUE),
              if (sizes) sprintf("%d support sizes of %s", nrow(x$curve[[1]]), x$side)
              else sprintf("%d values of lambda_%s", nrow(x$curve[[1]]), x$side),
              if (x$side == "u") "v" else "u",
              format(if (x$side == "u") x$fit$lambda_v[1] else x$fit$lambda_u[1], digits = 4)))
  for (k in seq_along(x$lambda_min)) {
    if (!nrow(x$curve[[k]])) {
      say(sprintf("pair %d: all zero, the earlier pairs explain the data", k))
      next
    }
    say(sprintf("pair %d: minimum at lambda_%s = %s (%d nonzero), 1-SE at %s (%d nonzero)", k,
                x$side, format(x$lambda_min[k], digits = 4), as.integer(x$nonzero_min[k]),
                format(x$lambda_1se[k], digits = 4), as.integer(x$nonzero_1se[k])))
  }
  say(sprintf("refit on all the data with the %s choice:",
              if (x$rule == "min") "minimum" else "1-SE"))
  print(x$fit)
  invisible(x)
}

#' @rdname norvale_cv
#' @order 3
#' @param row.names,optional Ignored; present for the generic.
#' @return `as.data.frame` gives the CV curves, one row per point of every
#'   pair's curve: `pair`, `lambda`, `nonzero`, `error`, `se`, and `min`
#'   and `1se` (whether the point is that choice).
#' @export
as.data.frame.norvale_cv <- function(x, row.names = NULL, optional = FALSE, ...) {
  rows <- lapply(seq_along(x$curve), function(k) {
    points <- seq_len(nrow(x$curve[[k]]))
    data.frame(pair = rep(k, length(points)), x$curve[[k]], min = points == x$point_min[k],
               `1se` = points == x$point_1se[k], check.names = FALSE)
  })
  bind_rows(rows)
}

#' @rdname norvale_cv
#' @order 4
#' @param layout For `plot`: `TRUE` puts the two panels (the CV curve, the
#'   BIC on all the data) side by side on a page of their own and restores
#'   every [par()] setting on exit; `FALSE` draws them in turn into the
#'   caller's figure array, which carries on after them.
#' @export
plot.norvale_cv <- function(x, pair = 1, layout = TRUE, ...) {
  pair <- check_pair(pair, length(x$curve))
  if (!nrow(x$curve[[pair]])) {
    stop(sprintf("pair %d is all zero (the earlier pairs explain the data): no curve to draw",
                 pair), call. = FALSE)
  }
  curve <- x$curve[[pair]]
  path <- x$path[[pair]]
  sizes <- all(is.na(curve$lambda))
  name <- sprintf("lambda_%s", x$side)
  marks <- c(x$lambda_min[pair], x$lambda_1se[pair])
  old <- start_panels(layout, function() graphics::par(mfrow = c(1, 2)), mar = c(4, 4, 2, 1))
  on.exit(graphics::par(old))

  at <- if (sizes) curve$nonzero else curve$lambda
  low <- curve$error - curve$se
  high <- curve$error + curve$se
  graphics::plot(at, curve$error, ylim = range(low, high), type = "b", pch = 20,
                 log = if (!sizes && all(at > 0)) "x" else "",
                 xlab = if (sizes) sprintf("nonzero elements of %s", x$side) else name,
                 ylab = "CV error (held-out mean square)",
                 main = sprintf("pair %d, %s: cross-validation", pair, x$side))
  graphics::segments(at, low, at, high, col = "grey40")
  choice_at <- if (sizes) c(x$nonzero_min[pair], x$nonzero_1se[pair]) else marks
  graphics::abline(v = choice_at, col = c("red", "blue"), lty = c(1, 2))
  bars <- lapply(seq_along(at), function(i) list(x = at[c(i, i)], y = c(low[i], high[i])))
  corner_legend(c(list(list(x = at, y = curve$error)), bars), legend = c("minimum", "1-SE"),
                col = c("red", "blue"), lty = c(1, 2))

  # BIC against the penalty in both cases: the sizes' penalties are marked.
  off_axis <- draw_bic(path$lambda, path$bic, path[[paste0("nonzero_", x$side)]] > 0, name,
                       sprintf("pair %d, %s: BIC on all the data", pair, x$side))
  best <- which.min(path$bic)
  graphics::points(path$lambda[best], path$bic[best], pch = 1, cex = 2)
  graphics::abline(v = marks, col = c("red", "blue"), lty = c(1, 2))
  corner_legend(off_axis$drawn,
                legend = c("CV minimum", "CV 1-SE", "BIC choice", off_axis$text),
                col = c("red", "blue", "black", off_axis$col), lty = c(1, 2, NA, off_axis$lty),
                pch = c(NA, NA, 1, off_axis$pch), pt.bg = c(NA, NA, NA, off_axis$pt.bg))
  invisible(x)
}

#' @rdname norvale_methods
#' @order 20
#' @export
predict.norvale_cv <- function(object, newdata = NULL, ...) predict(object$fit, newdata)

#' @rdname norvale_methods
#' @order 21
#' @export
fitted.norvale_cv <- function(object, ...) fitted(object$fit)

#' @rdname norvale_methods
#' @order 22
#' @export
residuals.norvale_cv <- function(object, ...) residuals(object$fit)

#' @rdname norvale_methods
#' @order 23
#' @export
coef.norvale_cv <- function(object, ...) coef(object$fit)
