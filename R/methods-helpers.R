# Helpers the methods of the three classes share: drawing a factor (as
# needles, an image or points at coordinates, with a colour key), panels
# and legends, text and tables within the console's width, and binding the
# rows of a table.

draw_factor <- function(f, dims, coords, title, index, ...) {
  extra <- list(...)
  limit <- max(abs(f), .Machine$double.eps)
  # The colour scale of images and points: the caller's, else blue-white-red
  # symmetric about zero. Needles have no colour scale.
  zlim <- if (is.null(extra$zlim)) c(-limit, limit) else extra$zlim
  colours <- if (is.null(extra$col)) factor_colours() else extra$col
  extra$zlim <- NULL
  zero <- f == 0
  if (!is.null(coords)) {
    extra$col <- NULL
    share <- (pmin(pmax(f, zlim[1]), zlim[2]) - zlim[1]) / diff(zlim)
    slot <- pmin(length(colours), pmax(1, ceiling(share * length(colours))))
    draw_with(graphics::plot, list(x = coords[, 1], y = coords[, 2], type = "n", main = title,
                                   asp = 1, xlab = colnames(coords)[1],
                                   ylab = colnames(coords)[2]), extra)
    graphics::points(coords[zero, 1], coords[zero, 2], pch = 21, col = "grey60", bg = "white")
    graphics::points(coords[!zero, 1], coords[!zero, 2], pch = 21, col = "grey30",
                     bg = colours[slot[!zero]], cex = 1.3)
    draw_key(zlim, colours, zero = "point")
  } else if (!is.null(dims)) {
    extra$col <- NULL
    x <- seq_len(dims[1])
    y <- seq_len(dims[2])
    draw_with(graphics::image, list(x = x, y = y, z = matrix(f, dims[1], dims[2]), main = title,
                                    xlab = "first index (fastest)", ylab = "second index",
                                    zlim = zlim, col = colours), extra)
    # Exact zeros in grey, apart from the near-white of small values.
    if (any(zero)) {
      graphics::image(x, y, matrix(ifelse(zero, 0, NA), dims[1], dims[2]), col = zero_colour,
                      add = TRUE)
    }
    draw_key(zlim, colours, zero = "fill")
  } else {
    draw_with(graphics::plot, list(x = f, type = "h", main = title, xlab = index,
                                   ylab = "value"), extra)
    graphics::abline(h = 0, col = "grey")
  }
}

zero_colour <- "grey70"

# The graphics call with the caller's arguments (`...` of plot()) in place
# of the defaults they name.
draw_with <- function(draw, defaults, extra) {
  do.call(draw, c(defaults[setdiff(names(defaults), names(extra))], extra))
}

# A vertical colour key in the right margin of the current plot, sized in
# inches so that it fits the margin whatever the panel's width, with a
# swatch below it for the exact zeros (`zero`: "fill" for a grey cell,
# "point" for an open point, "none").
draw_key <- function(zlim, colours, zero = "none") {
  usr <- graphics::par("usr")
  per_inch <- diff(usr[1:2]) / graphics::par("pin")[1]
  left <- usr[2] + 0.12 * per_inch
  right <- left + 0.15 * per_inch
  height <- diff(usr[3:4])
  bottom <- if (zero == "none") usr[3] else usr[3] + 0.14 * height
  breaks <- seq(bottom, usr[4], length.out = length(colours) + 1)
  old <- graphics::par(xpd = NA)
  on.exit(graphics::par(old))
  graphics::rect(left, breaks[-length(breaks)], right, breaks[-1], col = colours, border = NA)
  graphics::rect(left, bottom, right, usr[4], border = "grey30")
  labels <- pretty(zlim, n = 4)
  labels <- labels[labels >= zlim[1] & labels <= zlim[2]]
  at <- bottom + (labels - zlim[1]) / diff(zlim) * (usr[4] - bottom)
  graphics::segments(right, at, right + 0.05 * per_inch, at)
  graphics::text(right + 0.07 * per_inch, at, format(labels), adj = 0, cex = 0.75)
  if (zero == "none") return(invisible())
  middle <- usr[3] + 0.04 * height
  if (zero == "fill") {
    graphics::rect(left, usr[3], right, usr[3] + 0.08 * height, col = zero_colour,
                   border = "grey30")
  } else {
    graphics::points((left + right) / 2, middle, pch = 21, col = "grey60", bg = "white")
  }
  graphics::text(right + 0.07 * per_inch, middle, "= 0", adj = 0, cex = 0.75)
}

factor_colours <- function() grDevices::hcl.colors(64, "Blue-Red 3")

# Sets a plot method's panels up: its own arrangement (`arrange()`, when
# `layout` is TRUE) or the caller's figure array, in which the panels are
# drawn in turn; then its margins. Returns the par() to restore on exit:
# all of it after its own arrangement (the caller's next plot starts a new
# page); only the margins in the caller's, whose arrangement then carries on
# past the panels drawn.
start_panels <- function(layout, arrange, mar) {
  check_flag(layout, "layout")
  if (!layout) return(graphics::par(mar = mar, mgp = c(1.8, 0.6, 0)))
  old <- graphics::par(no.readonly = TRUE)
  arrange()
  graphics::par(mar = mar, mgp = c(1.8, 0.6, 0))
  old
}

# A boxed legend on a white ground, in the corner of the plot region that
# covers least of what is drawn: `drawn` is a list of polylines list(x, y)
# in data units (a point is a polyline of one).
corner_legend <- function(drawn, ...) {
  traced <- lapply(drawn, function(line) trace_polyline(line$x, line$y))
  x <- unlist(lapply(traced, `[[`, "x"))
  y <- unlist(lapply(traced, `[[`, "y"))
  corners <- c("topright", "topleft", "bottomright", "bottomleft")
  covered <- vapply(corners, function(corner) {
    # (the box comes in the axes' own units, logarithms on a log axis)
    box <- graphics::legend(corner, ..., inset = 0.02, cex = 0.8, plot = FALSE)$rect
    sum(x >= box$left & x <= box$left + box$w & y <= box$top & y >= box$top - box$h)
  }, 1)
  graphics::legend(corners[which.min(covered)], ..., inset = 0.02, bg = "white",
                   box.col = "grey40", cex = 0.8)
}

# Points along a polyline in the axes' own units, at most 1/200 of the
# plot region apart (a steep segment crosses a legend's box between its
# ends), without those outside the region (clipped, so not drawn).
trace_polyline <- function(x, y) {
  if (graphics::par("xlog")) x <- log10(x)
  if (graphics::par("ylog")) y <- log10(y)
  usr <- graphics::par("usr")
  if (length(x) > 1) {
    traced <- lapply(seq_len(length(x) - 1), function(k) {
      span <- max(abs(x[k + 1] - x[k]) / diff(usr[1:2]), abs(y[k + 1] - y[k]) / diff(usr[3:4]))
      step <- seq(0, 1, length.out = min(2 + ceiling(200 * span), 4000))
      if (!is.finite(span)) step <- 0
      cbind(x[k] + step * (x[k + 1] - x[k]), y[k] + step * (y[k + 1] - y[k]))
    })
    traced <- do.call(rbind, traced)
    x <- traced[, 1]
    y <- traced[, 2]
  }
  inside <- is.finite(x) & is.finite(y) & x >= usr[1] & x <= usr[2] & y >= usr[3] & y <= usr[4]
  list(x = x[inside], y = y[inside])
}

# BIC against the penalty, with the axis scaled to the fits that kept
# something (`kept`): an all-zero fit's BIC, far above, would flatten the
# rest. Points above the axis are marked at its top edge. Returns what was
# drawn (`drawn`, for corner_legend()) and the legend entry for that mark
# (`text`, `pch`, ...; NULL when nothing lies off the axis).
draw_bic <- function(lambda, bic, kept, xlab, main) {
  shown <- if (any(kept)) bic[kept] else bic
  margin <- 0.04 * max(diff(range(shown)), abs(mean(shown)) * 1e-6, 1e-12)
  ylim <- range(shown) + c(-margin, margin)
  graphics::plot(lambda, bic, ylim = ylim, type = "b", pch = 20,
                 log = if (all(lambda > 0)) "x" else "", xlab = xlab, ylab = "BIC", main = main)
  above <- bic > ylim[2]
  drawn <- list(list(x = lambda, y = bic))
  if (!any(above)) return(list(drawn = drawn))
  top <- rep(graphics::par("usr")[4], sum(above))
  graphics::points(lambda[above], top, pch = 24, bg = "grey60", xpd = NA)
  list(drawn = c(drawn, list(list(x = lambda[above], y = top))),
       text = "all-zero fit: BIC above the axis", pch = 24, lty = NA, col = "black",
       pt.bg = "grey60")
}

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

# The size of each pair's u support: over every rank's rows for a fit of
# row-distributed data, which records it.
fit_support_u <- function(fit) {
  as.integer(if (!is.null(fit$nonzero_u)) fit$nonzero_u else unname(colSums(fit$u != 0)))
}

# The data's number of rows: over every rank for a fit of row-distributed
# data, whose u holds this rank's rows only.
fit_rows <- function(fit) if (is.null(fit$distributed)) nrow(fit$u) else fit$distributed$n

distributed_statement <- function(fit) {
  rows <- fit$distributed
  sprintf("rows distributed over %d rank%s: u holds rank %d's rows %.0f to %.0f", rows$ranks,
          if (rows$ranks == 1) "" else "s", rows$rank, rows$first_row,
          rows$first_row + nrow(fit$u) - 1)
}

# The positions (linear, column-major) of a fit's imputed entries: its
# `imputed` is a logical matrix, sparse for sparse data.
imputed_index <- function(fit) {
  imputed <- fit$imputed
  if (!methods::is(imputed, "Matrix")) return(which(imputed))
  triplets <- methods::as(imputed, "TsparseMatrix")
  sort(as.double(triplets@j) * nrow(imputed) + triplets@i + 1)
}

# The values a fit gives its imputed entries at `index` (linear positions):
# the imputation's own fill sum_k s_k u_k v_k', on the data's own scale.
fitted_at <- function(fit, index) {
  n <- nrow(fit$u)
  row <- (index - 1) %% n + 1
  col <- (index - 1) %/% n + 1
  fill <- fit$imputation$fill_scale
  values <- rowSums(fit$u[row, , drop = FALSE] * (fit$v[col, , drop = FALSE] *
                                                    rep(fill, each = length(col))))
  if (!is.null(fit$scale)) values <- values * fit$scale[col]
  if (!is.null(fit$center)) values <- values + fit$center[col]
  values
}
