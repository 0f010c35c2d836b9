# Methods against direct computation, dimnames, and the order of pairs.
set.seed(31)
n <- 18L
p <- 10L
X <- outer(rnorm(n), seq_len(p)) + matrix(rnorm(n * p), n) + 5
dimnames(X) <- list(sprintf("row%02d", seq_len(n)), sprintf("col%02d", seq_len(p)))
R <- smoothing_operator(grid_operator(p), 2, dense = TRUE)

test_that("predict on the training rows gives the scores computed directly", {
  fit <- norvale_fit(X, R = R, rank = 2, lambda_v = 0.05, center = TRUE, scale = TRUE,
                     tol = 1e-12)
  Z <- base::scale(X)
  direct <- Z %*% R %*% fit$v
  expect_equal(predict(fit, X), direct, ignore_attr = TRUE, tolerance = 1e-10)
  expect_equal(predict(fit), predict(fit, X))
  # u carries no penalty: the first pair's scores are d u.
  expect_equal(predict(fit, X)[, 1], fit$d[1] * fit$u[, 1], tolerance = 1e-8)
  expect_equal(coef(fit), R %*% fit$v, ignore_attr = TRUE, tolerance = 1e-12)
  # Columns are matched by name, and a data frame is taken.
  shuffled <- as.data.frame(X[4:6, rev(colnames(X))])
  expect_equal(predict(fit, shuffled), predict(fit, X)[4:6, ], tolerance = 1e-12)
  # So are a named vector's elements (a row).
  expect_equal(predict(fit, rev(X[5, ])), predict(fit, X)[5, , drop = FALSE], ignore_attr = TRUE,
               tolerance = 1e-12)
  # Names that do not tell the columns apart match by position (a repeated
  # name took its first column twice; an empty one was an internal error).
  for (names in list(c("a", "b", "a", sprintf("x%d", 4:p)), c("a", "", sprintf("x%d", 3:p)),
                     c(NA, sprintf("x%d", 2:p)))) {
    Y <- X
    colnames(Y) <- names
    named <- norvale_fit(Y, lambda_v = 0.05)
    expect_equal(predict(named, Y), predict(named), label = paste(names[1:3], collapse = " "))
  }
  # After subtraction the second pair was fitted to X - d1 u1 v1': its
  # score adds the first pair's share d1 u1 (v1' R v2).
  fit <- norvale_fit(X, R = R, rank = 2, lambda_v = 0.05, center = TRUE, scale = TRUE,
                     tol = 1e-12, deflation = "subtract")
  share <- drop(crossprod(fit$v[, 1], R %*% fit$v[, 2]))
  expect_gt(abs(share), 1e-3)
  expect_equal(predict(fit, X)[, 2], fit$d[2] * fit$u[, 2] + fit$d[1] * fit$u[, 1] * share,
               ignore_attr = TRUE, tolerance = 1e-6)
})

test_that("the training rows of a fit with gaps are scored as completed by the fit", {
  gaps <- X
  gaps[c(3, 40, 77)] <- NA
  fit <- norvale_fit(gaps, lambda_v = 0.05, missing = "impute", center = TRUE)
  completed <- gaps
  completed[is.na(gaps)] <- fitted(fit)[is.na(gaps)]
  expect_false(anyNA(predict(fit)))
  expect_equal(predict(fit), predict(fit, completed))
})

test_that("fitted values reconstruct the data on the original scale", {
  full <- norvale_fit(X, rank = p, center = TRUE, scale = TRUE, tol = 1e-13, max_iter = 5000)
  expect_equal(fitted(full), X, tolerance = 1e-8)
  one <- norvale_fit(X, center = TRUE, scale = TRUE, tol = 1e-13)
  Z <- base::scale(X)
  s <- svd(Z)
  truncated <- s$d[1] * tcrossprod(s$u[, 1], s$v[, 1])
  by_hand <- sweep(sweep(truncated, 2, attr(Z, "scaled:scale"), "*"), 2,
                   attr(Z, "scaled:center"), "+")
  expect_equal(fitted(one), by_hand, ignore_attr = TRUE, tolerance = 1e-8)
  expect_equal(fitted(one) + residuals(one), X, tolerance = 1e-12)
  # fitted() needs only the factors and the recorded set-up.
  one$data <- NULL
  expect_equal(fitted(one), by_hand, ignore_attr = TRUE, tolerance = 1e-8)
  expect_error(residuals(one), "this fit holds no data")
})

test_that("scaling divides by the column standard deviations and is recorded", {
  fit <- norvale_fit(X, center = TRUE, scale = TRUE, tol = 1e-12)
  expect_equal(fit$scale, apply(X, 2, sd))
  expect_equal(fit$d, svd(base::scale(X))$d[1], tolerance = 1e-10)
  # Without centring, columns are scaled by their root mean square.
  rms <- sqrt(colSums(X^2) / (n - 1))
  expect_equal(norvale_fit(X, scale = TRUE)$scale, rms)
  # Huge and tiny data (and a column far below the others) scale to the
  # same standardised data; their squares would overflow or underflow.
  uneven <- X
  uneven[, 2] <- uneven[, 2] * 1e-140
  reference <- norvale_fit(X, scale = TRUE, tol = 1e-12)
  for (size in c(1e160, 1e-160, 1e-200)) {
    # (uneven's column 2 would itself underflow at 1e-200)
    for (data in if (size > 1e-200) list(X, uneven) else list(X)) {
      fit <- norvale_fit(data * size, scale = TRUE, tol = 1e-12)
      expect_equal(fit$scale / size, reference$scale * (colSums(data^2) / colSums(X^2))^0.5,
                   tolerance = 1e-14, label = sprintf("scales at %g", size))
      expect_equal(fit[c("u", "v", "d")], reference[c("u", "v", "d")], tolerance = 1e-10,
                   label = sprintf("fit at %g", size))
    }
  }
  # Missing entries are ignored in the column statistics.
  gappy <- replace(X, c(3, 40), NA)
  standard <- Norvale:::standardise_columns(gappy, TRUE, TRUE)
  column <- gappy[, 3]
  expect_equal(standard$X[, 3], (column - mean(column, na.rm = TRUE)) / sd(column, na.rm = TRUE))
  expect_identical(which(is.na(standard$X)), c(3L, 40L))
})

test_that("dimnames of X are carried to u, v, scores, fitted values and coefficients", {
  fit <- norvale_fit(X, rank = 2)
  expect_identical(rownames(fit$u), rownames(X))
  expect_identical(rownames(fit$v), colnames(X))
  expect_identical(rownames(predict(fit, X[2:3, ])), rownames(X)[2:3])
  expect_identical(dimnames(fitted(fit)), dimnames(X))
  expect_identical(dimnames(residuals(fit)), dimnames(X))
  expect_identical(rownames(coef(fit)), colnames(X))
  expect_error(predict(fit, X[, -1]), "'newdata' lacks the fit's column 'col01'")
  expect_error(predict(fit, unname(X)[, 1:3]), "'newdata' must have the fit's 10 columns, not 3")
  expect_error(predict(fit, replace(X, 1, NaN)), "'newdata' must not contain NaN or Inf")
})

test_that("pairs are listed in the order fitted, and print says where d increases", {
  # Two components on disjoint supports; started at the weaker one, the
  # penalised first pair stays there and the stronger one comes second.
  set.seed(5)
  a <- rnorm(20)
  b <- rnorm(20)
  b <- b - sum(a * b) / sum(a^2) * a
  left <- c(rep(1, 5), rep(0, 10))
  right <- rev(left)
  Y <- 3 * outer(a / sqrt(sum(a^2)), left) + 2 * outer(b / sqrt(sum(b^2)), right) +
    matrix(rnorm(300, sd = 0.05), 20)
  fit <- norvale_fit(Y, rank = 2, lambda_v = 0.3, v0 = right)
  expect_true(fit$d[1] < fit$d[2])
  expect_identical(fit$fitting_order, 1:2)
  # The pair listed first is the rank-1 fit from the same start.
  first <- norvale_fit(Y, lambda_v = 0.3, v0 = right)
  expect_equal(fit$v[, 1], first$v[, 1])
  expect_equal(fit$d[1], first$d)
  for (shown in list(fit, summary(fit))) {
    expect_output(print(shown), "listed in the order fitted; d increases at pair 2")
  }
  expect_false(any(grepl("d increases", capture.output(print(first)))))
  # cpve follows the listed order: the weaker pair, fitted first, explains
  # less than half.
  expect_lt(fit$cpve[1], 0.5)
  expect_gt(fit$cpve[2], 0.9)
})

test_that("cpve = FALSE skips the variance explained and nothing else", {
  cases <- list(list(name = "unpenalised, rank 2", rank = 2, lambda_v = 0, relax = FALSE),
                list(name = "penalised, rank 2", rank = 2, lambda_v = 0.1, relax = FALSE),
                list(name = "relaxed", rank = 1, lambda_v = 0.1, relax = TRUE))
  for (cs in cases) {
    full <- norvale_fit(X, R = R, rank = cs$rank, lambda_v = cs$lambda_v, relax = cs$relax)
    bare <- norvale_fit(X, R = R, rank = cs$rank, lambda_v = cs$lambda_v, relax = cs$relax,
                        cpve = FALSE)
    expect_true(is.na(bare$total) && all(is.na(bare$cpve)), info = cs$name)
    for (field in c("u", "v", "d", "iterations", "residual_u", "residual_v")) {
      expect_identical(bare[[field]], full[[field]], info = paste(cs$name, field))
    }
    expect_output(print(bare), "cpve: not computed", info = cs$name)
  }
  # A relaxed fit reports the trace of the data its penalised pair saw.
  relaxed <- norvale_fit(X, R = R, lambda_v = 0.1, relax = TRUE)
  expect_equal(relaxed$total, sum(diag(t(X) %*% X %*% R)), tolerance = 1e-10)
  expect_error(norvale_fit(X, cpve = NA), "cpve")
})

test_that("print and summary state the penalties, the norm and convergence", {
  plain <- norvale_fit(X, rank = 2, lambda_v = 0.1)
  expect_equal(plain$total, sum(X^2))
  expect_output(print(plain), "lambda_v = 0.1")
  expect_output(print(plain), "in the Frobenius norm \\(Q = R = I\\),\\s+the ordinary share of variance")
  expect_output(print(plain), "all pairs converged")
  weighted <- norvale_fit(X, R = R)
  expect_equal(weighted$total, sum(diag(t(X) %*% X %*% R)), tolerance = 1e-10)
  expect_output(print(weighted), "Q,R-norm .*R: dense matrix 10 x 10.*not comparable with a Frobenius share")
  expect_output(print(summary(weighted)), "Q,R-norm")
  # Without operators each pair's share is its squared singular value's.
  full <- summary(norvale_fit(X, rank = 3, tol = 1e-12))$pairs
  expect_equal(full$pve, svd(X)$d[1:3]^2 / sum(X^2), tolerance = 1e-8)
  # A penalty keeps the fit in the alternating loop, which max_iter bounds.
  stopped <- suppressWarnings(norvale_fit(X, R = R, lambda_v = 0.05, max_iter = 1,
                                          u0 = rep(1, n), tol = 1e-14))
  expect_output(print(stopped), "pair 1 stopped at max_iter = 1")
})

test_that("print and summary fit the console's width and say what they leave out", {
  set.seed(9)
  Y <- outer(rnorm(30), c(rep(1, 4), rep(0, 16))) + matrix(rnorm(600, sd = 0.3), 30)
  weighted <- norvale_fit(Y, R = smoothing_operator(grid_operator(20), 2), rank = 2,
                          lambda_v = 0.1, center = TRUE, scale = TRUE)
  path <- norvale_path(Y, lambda_u = 0)
  cv <- norvale_cv(Y, lambda_u = 0, folds = 3, seed = 1, n_lambda = 5)
  shows <- list(fit = function() print(weighted), fit_summary = function() print(summary(weighted)),
                path = function() print(path), path_summary = function() print(summary(path)),
                cv = function() print(cv))
  old <- options(width = 80)
  on.exit(options(old))
  for (width in c(60, 80)) {
    options(width = width)
    for (name in names(shows)) {
      lines <- capture.output(shows[[name]]())
      label <- sprintf("%s at width %d", name, width)
      expect_lte(max(nchar(lines)), width, label = label)
      # The pairs' rows stay whole: one line per pair, headed by the
      # table's header (base printing wrapped them into column blocks).
      header <- grep("^ pair +(d|side) ", lines)
      expect_gte(length(header), 1, label = label)
      expect_match(lines[header[1] + 1], "^ +1 ", label = label)
    }
  }
  # At 60 columns the bookkeeping goes first and is named; d, the supports
  # and cpve stay.
  options(width = 60)
  narrow <- capture.output(print(weighted))
  expect_match(paste(narrow, collapse = " "), "left out to fit the width: inner_passes, iterations")
  expect_match(narrow[grep("^ pair ", narrow)], "d +nonzero_u +nonzero_v.*cpve")
  # A wide console shows every column, and says nothing left out.
  options(width = 200)
  wide <- capture.output(print(summary(weighted)))
  expect_match(wide[grep("^ pair ", wide)], "iterations +inner_passes +converged +residual +cpve +pve")
  expect_no_match(paste(wide, collapse = " "), "left out")
})

test_that("a path has a summary, a data frame and the fit's methods", {
  set.seed(9)
  Y <- outer(rnorm(30), c(rep(1, 4), rep(0, 16))) + matrix(rnorm(600, sd = 0.3), 30)
  path <- norvale_path(Y, lambda_u = 0)
  frame <- as.data.frame(path)
  expect_identical(nrow(frame), 20L)
  expect_identical(frame$lambda[frame$chosen], path$lambda_v)
  expect_identical(frame$nonzero_v[frame$chosen], sum(path$fit$v != 0))
  choices <- summary(path)$choices
  expect_identical(choices$how, c("fixed", "chosen"))
  expect_identical(choices$nonzero[2], sum(path$fit$v != 0))
  expect_output(print(summary(path)), "Penalties chosen per pair and side")
  expect_identical(predict(path, Y), predict(path$fit, Y))
  expect_identical(fitted(path), fitted(path$fit))
  expect_identical(coef(path), coef(path$fit))
  expect_equal(fitted(path) + residuals(path), Y, tolerance = 1e-12, ignore_attr = TRUE)
})

test_that("the path's progress bar shows only when asked for", {
  set.seed(9)
  Y <- outer(rnorm(30), c(rep(1, 4), rep(0, 16))) + matrix(rnorm(600, sd = 0.3), 30)
  expect_output(norvale_path(Y, lambda_u = 0, n_lambda = 5, progress = TRUE), "100%")
  expect_silent(norvale_path(Y, lambda_u = 0, n_lambda = 5))
  # Support searches advance it too (it stayed at 0 %).
  expect_output(suppressWarnings(norvale_path(Y, nonzero_u = 3, nonzero_v = 3, progress = TRUE)),
                "100%")
})

test_that("plots draw images with a key and factors at coordinates", {
  fit <- norvale_fit(X, rank = 2)
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  expect_invisible(plot(fit, dims_v = c(5, 2)))
  expect_invisible(plot(fit, coords = cbind(x = 1:p, y = sqrt(1:p))))
  expect_invisible(plot(fit, pairs = 2, coords = data.frame(x = 1:n, y = 1)))
  grDevices::dev.off()
  expect_gt(file.size(file), 0)
  expect_error(plot(fit, coords = cbind(1:3, 1:3)), "'coords' must be a finite two-column numeric matrix")
  expect_error(plot(fit, pairs = 3), "'pairs' must be pair numbers from 1 to 2")
})

test_that("plot methods leave par() as they found it, and can draw into the caller's layout", {
  set.seed(9)
  Y <- outer(rnorm(30), c(rep(1, 4), rep(0, 16))) + matrix(rnorm(600, sd = 0.3), 30)
  fit <- norvale_fit(Y, rank = 2, lambda_v = 0.3)
  path <- norvale_path(Y, lambda_u = 0, n_lambda = 8)
  cv <- norvale_cv(Y, lambda_u = 0, folds = 3, seed = 1, n_lambda = 5)
  # panels: how many each draws.
  plots <- list(image = list(draw = function(...) plot(fit, dims_v = c(4, 5), ...), panels = 4),
                map = list(draw = function(...) plot(fit, coords = cbind(1:20, sin(1:20)), ...),
                           panels = 4),
                path = list(draw = function(...) plot(path, ...), panels = 2),
                cv = list(draw = function(...) plot(cv, ...), panels = 2))
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 700, height = 700)
  on.exit(grDevices::dev.off())
  # Where the caller's layout stands and the coordinates of its last panel
  # are the state a new page or more panels move on; the rest must return.
  moved <- c("fig", "fin", "mfg", "pin", "plt", "usr", "xaxp", "yaxp", "xlog", "ylog")
  for (name in names(plots)) {
    plot(1:3)
    graphics::par(mar = c(5, 5, 1, 1), mgp = c(2.5, 1, 0), cex.main = 0.9)
    before <- graphics::par(no.readonly = TRUE)
    plots[[name]]$draw()
    expect_identical(graphics::par(no.readonly = TRUE), before, label = name)
    # In a figure array of the caller's (a layout() one here) the method
    # fills the next panels and leaves the array, and its settings, alone.
    graphics::layout(matrix(1:6, 2))
    graphics::par(mar = c(5, 5, 1, 1), mgp = c(2.5, 1, 0))
    plot(1:3)
    before <- graphics::par(no.readonly = TRUE)
    plots[[name]]$draw(layout = FALSE)
    after <- graphics::par(no.readonly = TRUE)
    kept <- setdiff(names(before), moved)
    expect_identical(after[kept], before[kept], label = paste(name, "in the caller's layout"))
    expect_identical(graphics::par("mfg")[1:2],
                     as.integer(arrayInd(1 + plots[[name]]$panels, c(2, 3))),
                     label = paste(name, "panel reached"))
    graphics::par(mfrow = c(1, 1))
  }
  expect_error(plot(fit, layout = NA), "'layout' must be TRUE or FALSE")
})

test_that("plot legends avoid the data and the BIC axis leaves out the all-zero end", {
  set.seed(9)
  Y <- outer(rnorm(30), c(rep(1, 4), rep(0, 16))) + matrix(rnorm(600, sd = 0.3), 30)
  path <- norvale_path(Y, lambda_u = 0)
  grid <- path$path[[1]]$v
  expect_true(any(grid$nonzero_v == 0))
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 700, height = 700)
  on.exit(grDevices::dev.off())
  graphics::par(mfrow = c(1, 1))
  mark <- Norvale:::draw_bic(grid$lambda, grid$bic, grid$nonzero_v > 0, "lambda_v", "BIC")
  usr <- graphics::par("usr")
  kept <- grid$bic[grid$nonzero_v > 0]
  # The axis spans the fits that kept something, and the all-zero BIC lies
  # above it, marked and named.
  expect_lt(usr[4], min(grid$bic[grid$nonzero_v == 0]))
  expect_true(usr[3] <= min(kept) && usr[4] >= max(kept))
  expect_lt(diff(usr[3:4]), 2 * diff(range(kept)))
  expect_match(mark$text, "all-zero fit")
  # The legend takes the corner the curve leaves empty: here the curve
  # rises at both ends, so a lower corner, clear of every traced point.
  box <- Norvale:::corner_legend(mark$drawn, legend = c("chosen", mark$text), lty = c(2, NA),
                                 pch = c(NA, 24))$rect
  traced <- Norvale:::trace_polyline(grid$lambda, grid$bic)
  inside <- traced$x >= box$left & traced$x <= box$left + box$w & traced$y <= box$top &
    traced$y >= box$top - box$h
  expect_false(any(inside))
  expect_lt(box$top, mean(usr[3:4]))
})

test_that("base-matrix operators work in a session that has not loaded Matrix", {
  # Matrix's coercions exist only once its namespace is loaded, which the
  # package must do itself: smoothing_operator(<matrix>) once failed here.
  code <- paste("library(Norvale)",
                "S <- smoothing_operator(matrix(c(1, -1, -1, 1), 2), 1)",
                "cat(format(S[1, ], digits = 15), sep = ' ')", sep = "; ")
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", "-e", shQuote(code)),
                 stdout = TRUE, stderr = TRUE,
                 env = sprintf("R_LIBS=%s", paste(.libPaths(), collapse = .Platform$path.sep)))
  expect_equal(as.numeric(strsplit(out[length(out)], " ")[[1]]), c(2, 1) / 3, tolerance = 1e-12,
               info = paste(out, collapse = "\n"))
})

test_that("smoothing_operator gives (I + strength L)^-1, dense or implicit", {
  L <- grid_operator(6, 5)
  S <- smoothing_operator(L, 3, dense = TRUE)
  expect_true(is.matrix(S))
  expect_equal(S %*% (diag(30) + 3 * as.matrix(L)), diag(30), tolerance = 1e-12)
  values <- eigen(S, symmetric = TRUE, only.values = TRUE)$values
  expect_true(all(values > 0 & values <= 1 + 1e-12))
  implicit <- smoothing_operator(L, 3)
  expect_s3_class(implicit, "norvale_smoother")
  expect_identical(dim(implicit), c(30L, 30L))
  expect_equal(as.matrix(implicit), S, tolerance = 1e-12)
  expect_equal(implicit[3:4, ], S[3:4, ], tolerance = 1e-12)
  expect_equal(implicit[, 7], S[, 7], tolerance = 1e-12)
  expect_output(print(implicit), "Implicit smoother \\(I \\+ 3 L\\)\\^-1 of order 30, applied by a Cholesky factor")
  # drop_below, whose sparse S could lose its definiteness, is gone.
  expect_warning(thin <- smoothing_operator(L, 3, drop_below = 1e-3), "'drop_below' is deprecated")
  expect_equal(as.matrix(thin), S, tolerance = 1e-12)
  # A distance Laplacian serves as well.
  pts <- cbind(c(0, 1, 0, 3), c(0, 0, 1, 3))
  D <- smoothing_operator(distance_operator(dist(pts), 2), 1)
  expect_equal(rowSums(as.matrix(D)), rep(1, 4), tolerance = 1e-12)
  # A graph without edges penalises nothing: S = I, in either form.
  edgeless <- distance_operator(dist(pts), 0.5)
  expect_identical(smoothing_operator(edgeless, 1, dense = TRUE), diag(4))
  expect_equal(as.matrix(smoothing_operator(edgeless, 1)), diag(4), ignore_attr = TRUE)
  expect_identical(smoothing_operator(grid_operator(1), 2, dense = TRUE), diag(1))
  # Near the limit of the check the dense and sparse forms still agree.
  pair <- matrix(c(1, -1, -1, 1), 2)
  exact <- 0.5 + c(1, -1, -1, 1) * 0.5 / (1 + 2e9)
  expect_equal(as.vector(smoothing_operator(pair, 1e9, dense = TRUE)), exact, tolerance = 1e-6)
  expect_equal(as.vector(as.matrix(smoothing_operator(pair, 1e9))), exact, tolerance = 1e-6)
  # The limit is strength times the largest column sum (2 here) of 1e10: at
  # it, not just below (the suggested bound had been the refused value).
  expect_no_error(smoothing_operator(pair, 5e9))
  expect_error(smoothing_operator(pair, 5.0001e9), "'strength' = 5000100000 .*at most 5e\\+09")
})
