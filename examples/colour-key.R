# The colour key the example pictures share: a blank panel holding a
# vertical bar for `zlim` in `colours`, with ticks, from `bar[1]` to
# `bar[2]` of the panel's height. The panel's user coordinates are [0, 1]
# both ways, so the caller adds its own swatches below the bar.
colour_key_panel <- function(zlim, colours, bar = c(0.4, 0.95)) {
  graphics::plot.new()
  graphics::plot.window(c(0, 1), c(0, 1))
  steps <- seq(bar[1], bar[2], length.out = length(colours) + 1)
  graphics::rect(0.05, steps[-length(steps)], 0.3, steps[-1], col = colours, border = NA)
  graphics::rect(0.05, bar[1], 0.3, bar[2], border = "grey30")
  ticks <- pretty(zlim, n = 6)
  ticks <- ticks[ticks >= zlim[1] & ticks <= zlim[2]]
  at <- bar[1] + (ticks - zlim[1]) / diff(zlim) * diff(bar)
  graphics::segments(0.3, at, 0.36, at)
  graphics::text(0.4, at, format(ticks), adj = 0, cex = 0.75)
}
