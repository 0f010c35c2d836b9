# Helpers the methods of the three classes share: drawing a factor (as
# needles, an image or points at coordinates, with a colour key), panels
# and legends, text and tables within the console's width, and binding the
# rows of a table.

draw_factor <- function(f, dims, coords, title, ...) {
  extra <- list(...)
  limit <- max(abs(f), .Machine$double.eps)
  # The colour scale of images and points: the caller's, else blue-white-red
  # symmetric about zero. Needles have no colour scale.
  zlim <- if (is.null(extra$zlim)) c(-limit, limit) else extra$zlim
  colours <- if (is.null(extra$col)) factor_colours() else extra$col
  extra$zlim <- NULL
  if (!is.null(coords)) {
    extra$col <- NULL
    share <- (pmin(pmax(f, zlim[1]), zlim[2]) - zlim[1]) / diff(zlim)
    index <- pmin(length(colours), pmax(1, ceiling(share * length(colours))))
    draw_with(graphics::plot, list(x = coords[, 1], y = coords[, 2], type = "n", main = title,
                                   asp = 1, xlab = colnames(coords)[1],
                                   ylab = colnames(coords)[2]), extra)
    zero <- f == 0
    graphics::points(coords[zero, 1], coords[zero, 2], pch = 21, col = "grey60", bg = "white")
    graphics::points(coords[!zero, 1], coords[!zero, 2], pch = 21, col = "grey30",
                     bg = colours[index[!zero]], cex = 1.3)
    draw_key(zlim, colours)
  } else if (!is.null(dims)) {
    extra$col <- NULL
    draw_with(graphics::image, list(x = seq_len(dims[1]), y = seq_len(dims[2]),
                                    z = matrix(f, dims[1], dims[2]), main = title,
                                    xlab = "first index (fastest)", ylab = "second index",
                                    zlim = zlim, col = colours), extra)
    draw_key(zlim, colours)
  } else {
    draw_with(graphics::plot, list(x = f, type = "h", main = title, xlab = "element",
                                   ylab = "value"), extra)
    graphics::abline(h = 0, col = "grey")
  }
}

# The graphics call with the caller's arguments (`...` of plot()) in place
# of the defaults they name.
draw_with <- function(draw, defaults, extra) {
  do.call(draw, c(defaults[setdiff(names(defaults), names(extra))], extra))
}

# A vertical colour key in the right margin of the current plot.
draw_key <- function(zlim, colours) {
  usr <- graphics::par("usr")
  width <- diff(usr[1:2])
  left <- usr[2] + 0.04 * width
  right <- left + 0.05 * width
  breaks <- seq(usr[3], usr[4], length.out = length(colours) + 1)
  old <- graphics::par(xpd = NA)
  on.exit(graphics::par(old))
  graphics::rect(left, breaks[-length(breaks)], right, breaks[-1], col = colours, border = NA)
  graphics::rect(left, usr[3], right, usr[4], border = "grey30")
  labels <- pretty(zlim, n = 4)
  labels <- labels[labels >= zlim[1] & labels <= zlim[2]]
  at <- usr[3] + (labels - zlim[1]) / diff(zlim) * diff(usr[3:4])
  graphics::segments(right, at, right + 0.015 * width, at)
  graphics::text(right + 0.02 * width, at, format(labels), adj = 0, cex = 0.75)
}

factor_colours <- function() grDevices::hcl.colors(64, "Blue-Red 3")

# A line of a print method, wrapped at the console's width (continuations
# indented).
say <- function(...) {
  cat(strwrap(paste0(...), width = getOption("width"), exdent = 2), sep = "\n")
}

# The call of a result, wrapped at the console's width between its words
# (deparse() breaks only between arguments, which may be too wide).
say_call <- function(call) say("Call: ", paste(deparse(call, width.cutoff = 500L), collapse = " "))

# A table printed within the console's width: the columns in `drop_first`
# are left out, in that order, until the rest fits, and a line names them.
# (print.data.frame would wrap it into blocks that lose the pairs' rows.)
print_table <- function(table, digits, drop_first) {
  shown <- format(table, digits = digits)
  # Without row names each column takes its widest entry or name, plus a
  # separating space.
  widths <- vapply(names(shown), function(name) {
    max(nchar(name), nchar(as.character(shown[[name]]))) + 1
  }, 1)
  left_out <- character(0)
  for (name in drop_first) {
    if (sum(widths[setdiff(names(shown), left_out)]) <= getOption("width")) break
    left_out <- c(left_out, name)
  }
  print(shown[setdiff(names(shown), left_out)], row.names = FALSE)
  if (length(left_out)) {
    say(sprintf("(left out to fit the width: %s)", paste(left_out, collapse = ", ")))
  }
}

# Data frames bound by rows, numbered afresh.
bind_rows <- function(rows) {
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}
