# Structure on images, volumes and spectra: three forms of one sparse fit
# compared at the same support size.
#
#   none        no operator: sparse PCA
#   metric      R = smoothing_operator(grid, strength): the data reweighted
#   constraint  roughness_v = grid, alpha_v: v'(I + alpha Omega)v <= 1
#
# Planted smooth compact blobs in a 2-D image and in 3-D volumes: support
# precision and recall of each blob (the pair that overlaps it most), the
# roughness of v (the sum of squared first differences along the grid's
# axes of the unit v) against the truth's, time and peak memory beyond X.
# Then the gasoline NIR spectra of pls (60 x 401), with the same measures
# where they apply, the number of runs of non-zero elements of v and the
# share of variance explained.
#
#   R_LIBS=.lib Rscript bench/structure.R
suppressMessages({
  library(Norvale)
  library(Matrix)
})

# Order beyond which a dense smoother is not built: forming (I + aL)^-1
# densely takes minutes there, and an implicit smoother is needed.
dense_smoother_limit <- 2000

# Whether smoothing_operator() can return an implicit smoother (one that
# never forms the inverse): it then takes `dense`.
implicit_smoother <- "dense" %in% names(formals(smoothing_operator))

# A smooth compact blob on a grid of dimensions `dims`: a raised cosine of
# radius `radius` around `centre`, zero outside.
blob <- function(dims, centre, radius) {
  axes <- lapply(dims, seq_len)
  grid <- as.matrix(expand.grid(axes))
  r <- sqrt(rowSums(sweep(grid, 2, centre)^2)) / radius
  ifelse(r < 1, (1 + cos(pi * r)) / 2, 0)
}

# Sum of squared first differences along each axis of the unit v.
roughness <- function(v, dims) {
  if (!any(v != 0)) return(NA_real_)
  a <- array(v / sqrt(sum(v^2)), dims)
  total <- 0
  for (k in seq_along(dims)) {
    if (dims[k] < 2) next
    lo <- lapply(dims, seq_len)
    hi <- lo
    lo[[k]] <- seq_len(dims[k] - 1)
    hi[[k]] <- seq_len(dims[k])[-1]
    total <- total + sum((do.call(`[`, c(list(a), hi)) - do.call(`[`, c(list(a), lo)))^2)
  }
  total
}

# The least roughness a unit vector supported on `support` can have: the
# smallest eigenvalue of the difference operator above restricted to it
# (the differences to the zeros outside count). A support of a compact blob
# in 2-D or 3-D has a floor near the truth's own roughness, which bounds how
# much smoother than the plain fit any fit on that support can be.
roughness_floor <- function(support, dims) {
  axis <- function(k) {
    parts <- lapply(dims, function(m) Diagonal(m))
    parts[[k]] <- diff(Diagonal(dims[k]))
    Reduce(function(a, b) kronecker(b, a), parts)
  }
  D <- do.call(rbind, lapply(which(dims > 1), axis))
  G <- crossprod(D)[support, support]
  min(eigen(as.matrix(G), symmetric = TRUE, only.values = TRUE)$values)
}

# Runs of consecutive non-zero elements of a vector.
runs <- function(v) sum(rle(v != 0)$values)

# Elapsed seconds and peak R heap beyond what was in use before (the
# compiled core's workspace is R-allocated, so it counts).
measured <- function(expr) {
  invisible(gc(reset = TRUE))
  before <- sum(gc()[, 2])
  t0 <- proc.time()[["elapsed"]]
  value <- force(expr)
  seconds <- proc.time()[["elapsed"]] - t0
  peak <- sum(gc()[, 6]) - before
  list(value = value, seconds = seconds, peak_mb = peak)
}

# Planted data: rank(blobs) pairs with the blobs as right factors.
planted <- function(dims, blobs, n, d, seed) {
  set.seed(seed)
  V <- vapply(blobs, function(b) b / sqrt(sum(b^2)), numeric(prod(dims)))
  U <- matrix(rnorm(n * length(blobs)), n)
  X <- U %*% (d * t(V)) + matrix(rnorm(n * prod(dims)), n)
  list(X = X, V = V)
}

# Precision and recall of each blob's support by the pair overlapping it
# most, and the roughness of that pair's v.
recovery <- function(fit, truth, dims) {
  rows <- lapply(seq_len(ncol(truth)), function(k) {
    true <- truth[, k] != 0
    overlap <- colSums(fit$v[true, , drop = FALSE] != 0)
    j <- which.max(overlap)
    found <- fit$v[, j] != 0
    data.frame(blob = k, nonzero = sum(found),
               precision = if (any(found)) sum(found & true) / sum(found) else NA,
               recall = sum(found & true) / sum(true), rough_v = roughness(fit$v[, j], dims),
               rough_truth = roughness(truth[, k], dims),
               rough_floor = roughness_floor(which(true), dims))
  })
  do.call(rbind, rows)
}

# The three forms at the truth's support size (the blobs of a case are of
# one size); `forms` names those to run.
compare_forms <- function(case, X, V, dims, L, strength, alpha, forms) {
  target <- round(mean(colSums(V != 0)))
  rank <- ncol(V)
  fit_form <- function(form) {
    switch(form,
      none = norvale_path(X, lambda_u = 0, nonzero_v = target, rank = rank, progress = FALSE),
      metric = norvale_path(X, R = smoothing_operator(L, strength), lambda_u = 0,
                            nonzero_v = target, rank = rank, progress = FALSE),
      constraint = norvale_path(X, lambda_u = 0, nonzero_v = target, rank = rank,
                                roughness_v = L, alpha_v = alpha, progress = FALSE))
  }
  rows <- lapply(forms, function(form) {
    run <- measured(fit_form(form))
    fit <- run$value$fit
    cbind(case = case, form = form, recovery(fit, V, dims), seconds = run$seconds,
          peak_mb = run$peak_mb)
  })
  do.call(rbind, rows)
}

# Forms that can run at order p: the metric form needs a dense smoother
# below the limit, or an implicit one.
forms_for <- function(p) {
  if (p <= dense_smoother_limit || implicit_smoother) return(c("none", "metric", "constraint"))
  message(sprintf(paste("order %d: the metric form is skipped, since smoothing_operator() here",
                        "forms the dense inverse (beyond order %d it takes minutes)"),
                  p, dense_smoother_limit))
  c("none", "constraint")
}

print_table <- function(title, table) {
  cat("\n", title, "\n", sep = "")
  print(format(table, digits = 3), row.names = FALSE)
}

# ---- 1-D: a bump over 45 of 150 elements, one pair -----------------------------
set.seed(3)
bump <- numeric(150)
bump[50:94] <- sin(seq(0, pi, length.out = 47)[2:46])
line <- list(X = 3 * outer(rnorm(40), bump / sqrt(sum(bump^2))) + matrix(rnorm(40 * 150), 40),
             V = matrix(bump / sqrt(sum(bump^2))))
line_table <- compare_forms("line 150", line$X, line$V, 150, grid_operator(150),
                            strength = 100, alpha = 100, forms_for(150))
print_table("1-D bump, p = 150, n = 40, rank 1, at the truth's support:", line_table)

# ---- 2-D image: 30 x 30, two blobs ----------------------------------------------
dims2 <- c(30, 30)
image <- planted(dims2, list(blob(dims2, c(9, 10), 6), blob(dims2, c(21, 20), 6)), n = 100,
                 d = c(60, 45), seed = 1)
L2 <- grid_operator(30, 30)
image_table <- compare_forms("image 30x30", image$X, image$V, dims2, L2, strength = 10,
                             alpha = 10, forms_for(prod(dims2)))
print_table("2-D image, 30 x 30 (p = 900), n = 100, two blobs, rank 2, at the truth's supports:",
            image_table)

# BIC's choice of alpha on the image, at the same support sizes.
chosen <- norvale_path(image$X, lambda_u = 0, nonzero_v = round(mean(colSums(image$V != 0))), rank = 2,
                       roughness_v = L2, alpha_v = c(0, 1, 10, 100), progress = FALSE)
cat(sprintf("BIC's choice of alpha_v from c(0, 1, 10, 100) on the image: %s\n",
            paste(chosen$alpha_v, collapse = ", ")))

# ---- 3-D volume: 12 x 12 x 12, two blobs ----------------------------------------
dims3 <- c(12, 12, 12)
small <- planted(dims3, list(blob(dims3, c(4, 4, 4), 3.5), blob(dims3, c(9, 8, 8), 3.5)),
                 n = 100, d = c(50, 40), seed = 2)
L3 <- grid_operator(12, 12, 12)
small_table <- compare_forms("volume 12^3", small$X, small$V, dims3, L3, strength = 10,
                             alpha = 10, forms_for(prod(dims3)))
print_table("3-D volume, 12 x 12 x 12 (p = 1728), n = 100, two blobs, rank 2:", small_table)

# ---- signal-to-noise: the image and the small volume with weaker signals ----------
# Per-entry SNR: the rms of the planted signal on a blob's support over the
# noise's sd (1). At the levels above the plain fit's roughness is already
# near the truth's; weaker signals give the recall of 0.6-0.8 that plain
# sparse loadings have on real data. Every level tried is printed.
snr <- function(data, d) {
  vapply(seq_along(d), function(k) d[k] * sqrt(mean(data$V[data$V[, k] != 0, k]^2)), 1)
}
sweep_case <- function(case, dims, blobs, d, seed, L) {
  rows <- lapply(c(0.5, 0.25, 0.18), function(scale) {
    data <- planted(dims, blobs, n = 100, d = scale * d, seed = seed)
    table <- compare_forms(case, data$X, data$V, dims, L, strength = 10, alpha = 10,
                           forms_for(prod(dims)))
    cbind(scale = scale, snr = rep(snr(data, scale * d), length.out = nrow(table)), table)
  })
  do.call(rbind, rows)
}
print_table("2-D image 30 x 30 at weaker signals (d scaled from 60, 45):",
            sweep_case("image 30x30", dims2, list(blob(dims2, c(9, 10), 6), blob(dims2, c(21, 20), 6)),
                       c(60, 45), 1, L2))
print_table("3-D volume 12^3 at weaker signals (d scaled from 50, 40):",
            sweep_case("volume 12^3", dims3, list(blob(dims3, c(4, 4, 4), 3.5), blob(dims3, c(9, 8, 8), 3.5)),
                       c(50, 40), 2, L3))

# ---- 3-D volume at image scale: 40 x 40 x 40 ------------------------------------
dims4 <- c(40, 40, 40)
large <- planted(dims4, list(blob(dims4, c(12, 12, 12), 7), blob(dims4, c(28, 27, 26), 7)),
                 n = 100, d = c(80, 60), seed = 3)
L4 <- grid_operator(40, 40, 40)
large_table <- compare_forms("volume 40^3", large$X, large$V, dims4, L4, strength = 10,
                             alpha = 10, forms_for(prod(dims4)))
print_table("3-D volume, 40 x 40 x 40 (p = 64000), n = 100, two blobs, rank 2:", large_table)
cat(sprintf("per-entry SNR of the blobs: %s\n", paste(format(snr(large, c(80, 60)), digits = 3),
                                                      collapse = ", ")))
# One rank-2 fit at the penalty the constraint form's search found.
searched <- norvale_path(large$X, lambda_u = 0, nonzero_v = round(mean(colSums(large$V != 0))), rank = 2,
                         roughness_v = L4, alpha_v = 10, progress = FALSE)
single <- measured(norvale_fit(large$X, rank = 2, lambda_v = searched$lambda_v[1],
                               roughness_v = L4, alpha_v = 10))
cat(sprintf(paste("one rank-2 fit with the roughness constraint at p = 64000 (lambda_v = %.4g):",
                  "%.1f s, peak memory beyond X %.0f MB (X itself %.0f MB)\n"),
            searched$lambda_v[1], single$seconds, single$peak_mb,
            object.size(large$X) / 2^20))
print(format(recovery(single$value, large$V, dims4), digits = 3), row.names = FALSE)
rm(large)

# ---- public spectra: gasoline and yarn NIR (pls) --------------------------------
# Rank 1 and 2, supports of 20, 40 and 80, alpha_v fixed at 0, 10, 100 and
# 1000 and chosen by BIC from those at the same support ("bic"); then BIC
# choosing the support and alpha together. cpve_vs_none is the share of
# variance explained against alpha = 0 at the same rank and support.
if (!requireNamespace("pls", quietly = TRUE)) {
  message("pls is not installed (tools/install-deps.sh bench installs it): the spectra are skipped")
} else {
  data("gasoline", package = "pls", envir = environment())
  data("yarn", package = "pls", envir = environment())
  sets <- list(gasoline = unclass(gasoline$NIR), yarn = unclass(yarn$NIR))
  joined <- function(values) paste(values, collapse = "/")
  describe <- function(fit, setting) {
    data.frame(setting, nonzero = joined(colSums(fit$v != 0)), runs = joined(apply(fit$v, 2, runs)),
               rough_v = joined(format(apply(fit$v, 2, roughness, dims = nrow(fit$v)), digits = 2)),
               cpve = fit$cpve[ncol(fit$v)])
  }
  for (name in names(sets)) {
    S <- scale(sets[[name]], center = TRUE, scale = FALSE)
    L1 <- grid_operator(ncol(S))
    rows <- list()
    for (rank in 1:2) for (target in c(20, 40, 80)) {
      base <- list(S, lambda_u = 0, nonzero_v = target, rank = rank, progress = FALSE)
      block <- lapply(list(0, 10, 100, 1000, "bic"), function(alpha) {
        args <- if (identical(alpha, 0)) base
                else c(base, list(roughness_v = L1,
                                  alpha_v = if (identical(alpha, "bic")) c(0, 10, 100, 1000) else alpha))
        run <- measured(suppressWarnings(do.call(norvale_path, args)))
        label <- if (identical(alpha, "bic")) paste0("bic:", joined(run$value$alpha_v)) else alpha
        cbind(describe(run$value$fit, data.frame(rank = rank, target = target, alpha = label)),
              seconds = run$seconds)
      })
      block <- do.call(rbind, block)
      block$cpve_vs_none <- block$cpve / block$cpve[1]
      rows[[length(rows) + 1]] <- block
    }
    print_table(sprintf("%s NIR spectra (pls), %d x %d, centred, at fixed supports:", name,
                        nrow(S), ncol(S)), do.call(rbind, rows))
    chosen <- lapply(1:2, function(rank) {
      plain <- norvale_path(S, lambda_u = 0, rank = rank, progress = FALSE)
      joint <- suppressWarnings(norvale_path(S, lambda_u = 0, rank = rank, roughness_v = L1,
                                             alpha_v = c(0, 10, 100, 1000), progress = FALSE))
      both <- rbind(describe(plain$fit, data.frame(rank = rank, alpha = "0")),
                    describe(joint$fit, data.frame(rank = rank, alpha = paste0("bic:", joined(joint$alpha_v)))))
      both$cpve_vs_none <- both$cpve / both$cpve[1]
      both
    })
    print_table(sprintf("%s: support and alpha chosen by BIC:", name), do.call(rbind, chosen))
  }
}
