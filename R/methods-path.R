# Methods for norvale_path: print, summary, as.data.frame and plot; predict,
# fitted, residuals and coef are those of its chosen fit.

#' @rdname norvale_path
#' @order 2
#' @param x A `norvale_path` object.
#' @param pair Which pair's path to draw.
#' @param ... Ignored.
#' @export
print.norvale_path <- function(x, ...) {
  say(sprintf("Norvale path: %d pair%s; chosen lambda_u = %s, lambda_v = %s",
              length(x$lambda_u), if (length(x$lambda_u) == 1) "" else "s",
              paste(format(x$lambda_u, digits = 4), collapse = ", "),
              paste(format(x$lambda_v, digits = 4), collapse = ", ")))
  print(x$fit)
  invisible(x)
}

#' @rdname norvale_path
#' @order 3
#' @param object A `norvale_path` object.
#' @export
summary.norvale_path <- function(object, ...) {
  structure(list(call = object$call, choices = path_choices(object),
                 fit = summary(object$fit)),
            class = "summary.norvale_path")
}

#' @rdname norvale_path
#' @order 4
#' @export
print.summary.norvale_path <- function(x, ...) {
  say_call(x$call)
  say("Penalties chosen per pair and side (grid range, chosen value, nonzero elements):")
  print_table(x$choices, 4, c("grid_points", "how", "grid_min", "grid_max"))
  cat("\nChosen fit:\n")
  print(x$fit)
  invisible(x)
}

# One row per pair and side: how its penalty was set and where it lies on
# the side's grid.
path_choices <- function(object) {
  rows <- list()
  for (k in seq_along(object$path)) {
    for (side in c("u", "v")) {
      grid <- object$path[[k]][[side]]
      chosen <- object[[paste0("lambda_", side)]][k]
      rows[[length(rows) + 1]] <- data.frame(
        pair = k, side = side, how = if (is.null(grid)) "fixed" else "chosen",
        grid_points = if (is.null(grid)) 0L else nrow(grid),
        grid_min = if (is.null(grid)) NA_real_ else min(grid$lambda),
        grid_max = if (is.null(grid)) NA_real_ else max(grid$lambda),
        lambda = chosen,
        nonzero = if (side == "u") fit_support_u(object$fit)[k]
                  else sum(object$fit$v[, k] != 0))
    }
  }
  do.call(rbind, rows)
}

#' @rdname norvale_path
#' @order 5
#' @param row.names,optional Ignored; present for the generic.
#' @return `as.data.frame` gives one row per grid point of every pair and
#'   side: `pair`, `side`, the grid point's `lambda`, `nonzero_u`,
#'   `nonzero_v`, `d`, `iterations`, `bic`, and `chosen` (whether the
#'   path's penalty for that pair and side is this point).
#' @export
as.data.frame.norvale_path <- function(x, row.names = NULL, optional = FALSE, ...) {
  rows <- list()
  for (k in seq_along(x$path)) {
    for (side in c("u", "v")) {
      grid <- x$path[[k]][[side]]
      if (is.null(grid)) next
      rows[[length(rows) + 1]] <- cbind(
        data.frame(pair = k, side = side), grid,
        chosen = grid$lambda == x[[paste0("lambda_", side)]][k])
    }
  }
  if (!length(rows)) {
    return(data.frame(pair = integer(0), side = character(0), lambda = numeric(0),
                      nonzero_u = integer(0), nonzero_v = integer(0), d = numeric(0),
                      iterations = integer(0), bic = numeric(0), chosen = logical(0)))
  }
  bind_rows(rows)
}

#' @rdname norvale_path
#' @order 6
#' @param layout For `plot`: `TRUE` arranges the panels on a page of their
#'   own (BIC above the support size, a column per side chosen on a grid)
#'   and restores every [par()] setting on exit; `FALSE` draws them in turn
#'   into the caller's figure array, which carries on after them.
#' @details `plot` draws, per side, the BIC and the number of nonzero
#'   elements along the grid, with the chosen penalty as a labelled dashed
#'   line. The BIC axis covers the fits that kept something: an all-zero fit
#'   at the large end of the grid, whose BIC lies far above, is marked at the
#'   axis' top edge (and says so in the legend).
#' @export
plot.norvale_path <- function(x, pair = 1, layout = TRUE, ...) {
  pair <- check_pair(pair, length(x$path))
  sides <- Filter(Negate(is.null), x$path[[pair]])
  if (!length(sides)) stop("no penalty was chosen on a grid for this pair")
  old <- start_panels(layout, function() graphics::par(mfrow = c(2, length(sides))),
                      mar = c(4, 4, 2, 1))
  on.exit(graphics::par(old))
  chosen <- c(u = x$lambda_u[pair], v = x$lambda_v[pair])
  for (what in c("bic", "nonzero")) {
    for (side in names(sides)) {
      path <- sides[[side]]
      name <- sprintf("lambda_%s", side)
      nonzero <- path[[paste0("nonzero_", side)]]
      if (what == "bic") {
        off_axis <- draw_bic(path$lambda, path$bic, nonzero > 0, name,
                             sprintf("BIC of pair %d along %s", pair, name))
      } else {
        off_axis <- list(drawn = list(list(x = path$lambda, y = nonzero)))
        graphics::plot(path$lambda, nonzero, log = if (all(path$lambda > 0)) "x" else "",
                       type = "b", pch = 20, xlab = name,
                       ylab = sprintf("nonzero elements of %s", side),
                       main = sprintf("nonzero elements of %s, pair %d", side, pair))
      }
      graphics::abline(v = chosen[[side]], col = "red", lty = 2)
      corner_legend(off_axis$drawn,
                    legend = c(sprintf("chosen %s = %s", name, format(chosen[[side]], digits = 3)),
                               off_axis$text),
                    col = c("red", off_axis$col), lty = c(2, off_axis$lty),
                    pch = c(NA, off_axis$pch), pt.bg = c(NA, off_axis$pt.bg))
    }
  }
  invisible(x)
}

#' @rdname norvale_methods
#' @order 10
#' @export
predict.norvale_path <- function(object, newdata = NULL, ...) predict(object$fit, newdata)

#' @rdname norvale_methods
#' @order 11
#' @export
fitted.norvale_path <- function(object, ...) fitted(object$fit)

#' @rdname norvale_methods
#' @order 12
#' @export
residuals.norvale_path <- function(object, ...) residuals(object$fit)

#' @rdname norvale_methods
#' @order 13
#' @export
coef.norvale_path <- function(object, ...) coef(object$fit)
