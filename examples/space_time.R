# Space-time example: 120 time points of 32 x 32 images holding two sparse,
# smooth spatial patterns with noisy time courses, plus noise. Fits the
# patterns three ways and reports how well each recovers them:
#   plain      - no operators, no penalty (the leading singular vectors)
#   sparse     - identity operators, an L1 penalty on the spatial factor
#   operators  - smoothing operators built from the time and pixel grids,
#                with a smaller penalty on the spatial factor
# Writes examples/out/space_time.png comparing true and recovered patterns:
# one colour scale for every panel (each pattern scaled to unit length),
# exact zeros in grey, and the true support outlined, so that pixels kept
# outside it (false pixels) show.
#
#   make demo
suppressPackageStartupMessages({
  library(Norvale)
  library(Matrix)
})
source(file.path("examples", "colour-key.R"))
set.seed(2026)
nt <- 120
side <- 32
pixels <- expand.grid(x = 1:side, y = 1:side)
blob <- function(cx, cy, r) {
  pmax(0, 1 - ((pixels$x - cx)^2 + (pixels$y - cy)^2) / r^2)
}
patterns <- cbind(blob(10, 11, 6), blob(23, 21, 7))
time <- seq_len(nt)
courses <- cbind(sin(2 * pi * time / 40), cos(2 * pi * time / 17) * exp(-time / 150)) +
  matrix(rnorm(2 * nt, sd = 0.3), nt)
X <- 2 * courses %*% t(patterns) + matrix(rnorm(nt * side^2), nt)

# Smoothers (I + 50 L)^-1 of the grids' roughness operators: eigenvalues
# in (0, 1].
Q <- smoothing_operator(grid_operator(nt), 50)
R <- smoothing_operator(grid_operator(side, side), 50)

fits <- list(
  plain = norvale_fit(X, rank = 2),
  sparse = norvale_fit(X, rank = 2, lambda_v = 1.5),
  operators = norvale_fit(X, Q = Q, R = R, rank = 2, lambda_v = 0.2, tol = 1e-5))

truth <- patterns != 0
report <- do.call(rbind, lapply(names(fits), function(name) {
  v <- fits[[name]]$v
  match <- apply(abs(cor(v, patterns)), 2, which.max)
  do.call(rbind, lapply(1:2, function(k) {
    found <- v[, match[k]] != 0
    data.frame(fit = name, pattern = k,
               correlation = abs(cor(v[, match[k]], patterns[, k])),
               nonzero = sum(found), true_support = sum(truth[, k]),
               recall = sum(found & truth[, k]) / sum(truth[, k]),
               precision = sum(found & truth[, k]) / max(1, sum(found)))
  }))
}))
cat("Recovery of two 32 x 32 patterns from 120 noisy frames\n")
print(format(report, digits = 3), row.names = FALSE)

dir.create(file.path("examples", "out"), showWarnings = FALSE)
out <- file.path("examples", "out", "space_time.png")
grDevices::png(out, width = 1100, height = 600, res = 110)
colours <- grDevices::hcl.colors(64, "Blue-Red 3")
zero_colour <- "grey70"
outline_colour <- "black"

# Each panel's pattern at unit length (the operators fit's v has unit
# R-norm, not unit length), signed to match the truth.
panels <- list()
for (k in 1:2) {
  panels[[length(panels) + 1]] <- list(f = patterns[, k] / sqrt(sum(patterns[, k]^2)),
                                       title = sprintf("true pattern %d", k), k = k)
  for (name in names(fits)) {
    v <- fits[[name]]$v
    j <- which.max(abs(cor(v, patterns[, k])))
    f <- v[, j] * sign(cor(v[, j], patterns[, k]))
    panels[[length(panels) + 1]] <- list(f = f / sqrt(sum(f^2)), k = k,
                                         title = sprintf("%s, pair %d", name, j))
  }
}
limit <- max(vapply(panels, function(panel) max(abs(panel$f)), 1))
zlim <- c(-limit, limit)

# The edges between pixels in and out of a support, as segments.
outline <- function(inside) {
  m <- matrix(inside, side, side)
  across <- which(m[-side, ] != m[-1, ], arr.ind = TRUE)  # between x and x + 1
  graphics::segments(across[, 1] + 0.5, across[, 2] - 0.5, across[, 1] + 0.5, across[, 2] + 0.5,
                     col = outline_colour, lwd = 1.2)
  down <- which(m[, -side] != m[, -1], arr.ind = TRUE)    # between y and y + 1
  graphics::segments(down[, 1] - 0.5, down[, 2] + 0.5, down[, 1] + 0.5, down[, 2] + 0.5,
                     col = outline_colour, lwd = 1.2)
}
show <- function(panel) {
  inside <- truth[, panel$k]
  kept <- panel$f != 0
  graphics::image(1:side, 1:side, matrix(panel$f, side, side), zlim = zlim, col = colours,
                  axes = FALSE, xlab = "", ylab = "", asp = 1)
  if (any(!kept)) {
    graphics::image(1:side, 1:side, matrix(ifelse(kept, NA, 0), side, side), col = zero_colour,
                    add = TRUE)
  }
  outline(inside)
  graphics::rect(0.5, 0.5, side + 0.5, side + 0.5, border = "grey40")
  graphics::title(panel$title, line = 1.4, cex.main = 1)
  graphics::mtext(sprintf("%d nonzero, %d outside the support", sum(kept), sum(kept & !inside)),
                  side = 3, line = 0.3, cex = 0.7)
}

old <- graphics::par(no.readonly = TRUE)
graphics::layout(matrix(c(1:4, 9, 5:8, 9), 2, byrow = TRUE), widths = c(1, 1, 1, 1, 0.55))
graphics::par(mar = c(0.5, 0.5, 2.6, 0.5))
for (panel in panels) show(panel)

# The key: one colour scale for all panels, the grey of exact zeros, and
# the outline of the true support.
graphics::par(mar = c(0.5, 0.5, 2.6, 0.5))
colour_key_panel(zlim, colours, bar = c(0.42, 0.98))
graphics::title("value", line = 0.8, cex.main = 0.9, font.main = 1)
graphics::rect(0.05, 0.27, 0.3, 0.33, col = zero_colour, border = "grey40")
graphics::text(0.36, 0.30, "exactly 0", adj = 0, cex = 0.8)
graphics::rect(0.05, 0.17, 0.3, 0.23, border = outline_colour, lwd = 1.2)
graphics::text(0.36, 0.20, "true\nsupport", adj = 0, cex = 0.8)
graphics::text(0.05, 0.08, "patterns at\nunit length", adj = 0, cex = 0.75)
graphics::par(old)
invisible(grDevices::dev.off())
cat("wrote", out, "\n")
