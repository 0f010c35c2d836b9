# Spatial example: 150 stations on a 10 x 10 km plane, 60 daily values at
# each. An episode covers the stations within 3 km of (3, 7) and follows a
# smooth course in time; the rest is noise. Penalties are chosen by BIC
# twice: without operators, and with a smoother over neighbouring stations
# as R. Writes examples/out/stations.png: the true footprint and both fits'
# station factors on one colour scale (each at unit length, zeros as open
# rings, the footprint's edge drawn), and their courses over the days.
#
#   R_LIBS=.lib Rscript examples/stations.R
library(Norvale)
source(file.path("examples", "colour-key.R"))
set.seed(42)
stations <- cbind(east = runif(150, 0, 10), north = runif(150, 0, 10))
days <- 60
distance <- sqrt((stations[, 1] - 3)^2 + (stations[, 2] - 7)^2)
footprint <- pmax(0, 1 - (distance / 3)^2)
course <- sin(pi * seq_len(days) / days)^2
X <- 2 * outer(course, footprint) + matrix(rnorm(days * 150), days)
colnames(X) <- sprintf("st%03d", 1:150)

# Roughness over stations closer than 2 km (edge weights 1 / distance), and
# its smoother (I + L)^-1 as the operator over stations.
L <- distance_operator(dist(stations), cutoff = 2)
R <- smoothing_operator(L, strength = 1)

paths <- list(plain = norvale_path(X, lambda_u = 0, center = TRUE),
              smoothed = norvale_path(X, R = R, lambda_u = 0, center = TRUE, tol = 1e-5))
truth <- footprint > 0
for (name in names(paths)) {
  v <- paths[[name]]$fit$v[, 1]
  cat(sprintf("%-8s lambda_v = %.3g: %2d stations kept, %2d of the %d in the footprint, |cor| %.2f\n",
              name, paths[[name]]$lambda_v, sum(v != 0), sum(v != 0 & truth), sum(truth),
              abs(cor(v, footprint))))
}

dir.create(file.path("examples", "out"), showWarnings = FALSE)
out <- file.path("examples", "out", "stations.png")
grDevices::png(out, width = 1100, height = 760, res = 110)
colours <- grDevices::hcl.colors(64, "Blue-Red 3")
unit <- function(x) x / sqrt(sum(x^2))
maps <- list(list(f = unit(footprint), title = "true footprint"))
for (name in names(paths)) {
  fit <- paths[[name]]$fit
  maps[[length(maps) + 1]] <- list(
    f = unit(fit$v[, 1]),
    title = sprintf("%s fit: v (lambda_v = %.2g)", name, paths[[name]]$lambda_v))
}
limit <- max(vapply(maps, function(map) max(abs(map$f)), 1))
zlim <- c(-limit, limit)
edge <- seq(0, 2 * pi, length.out = 200)

show_map <- function(map) {
  kept <- map$f != 0
  slot <- pmin(length(colours), pmax(1, ceiling((map$f - zlim[1]) / diff(zlim) * length(colours))))
  graphics::plot(stations, type = "n", asp = 1, xlim = c(0, 10), ylim = c(0, 10),
                 xlab = "east (km)", ylab = "north (km)")
  graphics::lines(3 + 3 * cos(edge), 7 + 3 * sin(edge), lty = 2)
  graphics::points(stations[!kept, , drop = FALSE], pch = 21, col = "grey60", bg = "white")
  graphics::points(stations[kept, , drop = FALSE], pch = 21, col = "grey30",
                   bg = colours[slot[kept]], cex = 1.3)
  graphics::title(map$title, line = 1.5, cex.main = 0.95)
  graphics::mtext(sprintf("%d stations nonzero, %d outside the footprint", sum(kept),
                          sum(kept & !truth)), side = 3, line = 0.4, cex = 0.7)
}

old <- graphics::par(no.readonly = TRUE)
graphics::layout(matrix(c(1:4, 5, 5, 5, 5), 2, byrow = TRUE), widths = c(1, 1, 1, 0.42),
                 heights = c(1.45, 1))
graphics::par(mar = c(4, 4, 3, 0.8), mgp = c(2.2, 0.7, 0))
for (map in maps) show_map(map)

# The key of the three maps.
graphics::par(mar = c(4, 0.3, 3, 0.3))
colour_key_panel(zlim, colours, bar = c(0.36, 0.95))
graphics::points(0.175, 0.25, pch = 21, col = "grey60", bg = "white")
graphics::text(0.36, 0.25, "exactly 0", adj = 0, cex = 0.75)
graphics::segments(0.05, 0.16, 0.3, 0.16, lty = 2)
graphics::text(0.36, 0.16, "footprint\nedge", adj = 0, cex = 0.75)
graphics::text(0.02, 0.04, "at unit length", adj = 0, cex = 0.7)

# The courses over the days: u of each fit against the true course,
# centred as the fits centre each station's column, at unit length.
graphics::par(mar = c(4, 4, 3, 10))
true_course <- unit(course - mean(course))
courses <- sapply(paths, function(path) {
  u <- path$fit$u[, 1]
  unit(u) * sign(sum(u * true_course))
})
graphics::matplot(seq_len(days), cbind(true_course, courses), type = "l", lty = c(1, 1, 1),
                  lwd = c(2.5, 1, 1.5), col = c("grey50", "darkorange", "navy"),
                  xlab = "day", ylab = "u (unit length)")
graphics::abline(h = 0, col = "grey80")
graphics::title("course over the days", line = 1.5, cex.main = 0.95)
usr <- graphics::par("usr")
graphics::legend(usr[2] + 0.02 * diff(usr[1:2]), mean(usr[3:4]), yjust = 0.5,
                 c("true (centred)", "plain fit", "smoothed fit"), lwd = c(2.5, 1, 1.5),
                 col = c("grey50", "darkorange", "navy"), bg = "white", box.col = "grey40",
                 cex = 0.8, xpd = NA)
graphics::par(old)
invisible(grDevices::dev.off())
cat("wrote", out, "\n")
