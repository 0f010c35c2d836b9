# Spatial example: 150 stations on a 10 x 10 km plane, 60 daily values at
# each. An episode covers the stations within 3 km of (3, 7) and follows a
# smooth course in time; the rest is noise. Penalties are chosen by BIC
# twice: without operators, and with a smoother over neighbouring stations
# as R. Writes examples/out/stations.png.
#
#   R_LIBS=.lib Rscript examples/stations.R
library(Norvale)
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
grDevices::png(out, width = 1000, height = 480, res = 110)
plot(paths$smoothed$fit, coords = stations)
invisible(grDevices::dev.off())
cat("wrote", out, "\n")
