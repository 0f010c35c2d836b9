# Space-time example: 120 time points of 32 x 32 images holding two sparse,
# smooth spatial patterns with noisy time courses, plus noise. Fits the
# patterns three ways and reports how well each recovers them:
#   plain      - no operators, no penalty (the leading singular vectors)
#   sparse     - identity operators, an L1 penalty on the spatial factor
#   operators  - smoothing operators built from the time and pixel grids,
#                with a smaller penalty on the spatial factor
# Writes examples/out/space_time.png comparing true and recovered patterns.
#
#   make demo
suppressPackageStartupMessages({
  library(Norvale)
  library(Matrix)
})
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
grDevices::png(out, width = 1000, height = 520, res = 110)
old <- graphics::par(mfrow = c(2, 4), mar = c(0.5, 0.5, 2, 0.5))
show <- function(f, title) {
  limit <- max(abs(f))
  graphics::image(matrix(f, side, side), axes = FALSE, main = title, zlim = c(-limit, limit),
                  col = grDevices::hcl.colors(64, "Blue-Red 3"))
}
for (k in 1:2) {
  show(patterns[, k], sprintf("true pattern %d", k))
  for (name in names(fits)) {
    v <- fits[[name]]$v
    j <- which.max(abs(cor(v, patterns[, k])))
    show(v[, j] * sign(cor(v[, j], patterns[, k])), sprintf("%s, pair %d", name, j))
  }
}
graphics::par(old)
invisible(grDevices::dev.off())
cat("wrote", out, "\n")
