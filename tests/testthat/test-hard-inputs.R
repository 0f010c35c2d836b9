# Inputs that once gave a silent wrong answer or a misleading message, each
# with the result or message it must give now.

set.seed(1)
hard_X <- outer(rnorm(30), rnorm(20)) * 3 + outer(rnorm(30), rnorm(20)) +
  matrix(rnorm(600, sd = 0.1), 30)

# What a call signals: "error" or "warning" with its message, or "none".
signal_of <- function(expr) {
  tryCatch({
    withCallingHandlers(force(expr), warning = function(w) stop(structure(
      class = c("caught_warning", "condition"), list(message = conditionMessage(w), call = NULL))))
    list(kind = "none", message = "")
  }, caught_warning = function(w) list(kind = "warning", message = conditionMessage(w)),
  error = function(e) list(kind = "error", message = conditionMessage(e)))
}

# Gaps in odd rows of columns 1-10 and even rows of columns 11-20: two
# groups of rows and columns that share no observed entry.
alternating <- hard_X
alternating[seq(1, 30, 2), 1:10] <- NA
alternating[seq(2, 30, 2), 11:20] <- NA
# Two blocks of gaps; the blocks of observed entries are linked by `links`
# columns in the span of the signal (none, one or two).
set.seed(7)
linking <- hard_X %*% matrix(rnorm(40), 20)
blocks <- function(links) {
  Y <- cbind(hard_X, linking[, seq_len(links)])
  Y[1:15, 11:20] <- NA
  Y[16:30, 1:10] <- NA
  Y
}

# Distances between 40 stations (km), as great-circle code gives them:
# rounding on the diagonal, or NaN from an unclamped haversine.
set.seed(2)
station_D <- as.matrix(dist(cbind(runif(40), runif(40)) * 100))
great_circle <- station_D
diag(great_circle) <- runif(40, 1e-5, 1e-4)
haversine <- station_D
diag(haversine) <- NaN

test_that("each hard input gives its error or warning", {
  cases <- list(
    list("observed entries in two unconnected groups",
         quote(norvale_fit(alternating, missing = "impute")), "error",
         paste0("fall into 2 unconnected groups of rows and columns .*rows 1, 3, 5, 7, 9, ",
                "\\.\\.\\. \\(15\\) with columns 11, 12, 13, 14, 15, \\.\\.\\. \\(10\\); ",
                "rows 2, 4, .* with columns 1, 2, .*cannot be imputed")),
    list("two blocks of gaps, nothing linking them",
         quote(norvale_path(blocks(0), lambda_u = 0, rank = 2, missing = "impute")), "error",
         "fall into 2 unconnected groups.*rows 1, 2, 3, 4, 5, \\.\\.\\. \\(15\\) with columns 1, 2, "),
    list("two blocks of gaps linked by one column, rank 2",
         quote(norvale_fit(blocks(1), rank = 2, missing = "impute")), "error",
         paste("fit of rank 2 around the gaps of 'X' is not determined .*without column 21",
               "\\(fewer than 2\\) they fall into 2 unconnected groups.*lower 'rank' to 1")),
    list("two blocks of gaps linked by one column, rank 1",
         quote(norvale_fit(blocks(1), missing = "impute")), "none", ""),
    list("two blocks of gaps linked by two columns, rank 2",
         quote(norvale_fit(blocks(2), rank = 2, missing = "impute")), "none", ""),
    list("new rows with gaps, one with no observed entry",
         quote(predict(norvale_fit(hard_X, rank = 2), rbind(hard_X[1, ], NA, replace(hard_X[3, ], 1:5, NA)))),
         "warning", "row 2 of 'newdata' observes too few of the fit's columns to determine 2 scores.*NA"),
    list("a new row observing one column, rank 2",
         quote(predict(norvale_fit(hard_X, rank = 2), replace(hard_X[1, ], -4, NA))),
         "warning", "row 1 of 'newdata' observes too few"),
    list("a self-distance large against the distances between points",
         quote(distance_operator(replace(station_D, 1, 0.01), 50)), "warning",
         "'D' has self-distances up to 0.01 on its diagonal, more than 0.001 of its smallest distance between points \\(3.41\\)"),
    list("self-distances of great-circle rounding",
         quote(distance_operator(great_circle, 50)), "none", ""),
    list("a NaN diagonal", quote(distance_operator(haversine, 50.5)), "none", ""),
    list("NA off the diagonal", quote(distance_operator(replace(station_D, 2, NA), 50)), "error",
         "'D' must not contain NA off its diagonal"),
    list("a near distance whose weight overflows",
         quote(distance_operator(replace(station_D, c(2, 41), 1e-310), 50)), "error",
         "'D' holds a near distance of 1e-310, whose weight 1/d is beyond the largest double"),
    list("the same under a fractional cutoff",
         quote(distance_operator(replace(station_D, c(2, 41), 1e-310), 50.5)), "error",
         "near distance of 1e-310"),
    list("a sparse D with such a distance",
         quote(distance_operator(Matrix::Matrix(replace(station_D, c(2, 41), 1e-310), sparse = TRUE), 50)),
         "error", "near distance of 1e-310"),
    list("checkerboard folds",
         quote(norvale_cv(hard_X, lambda_u = 0, folds = (row(hard_X) + col(hard_X)) %% 2 + 1)),
         "error", paste("training entries of fold 1 fall into 2 unconnected groups.*rows 1, 3, 5,",
                        ".*give 'folds' that leave each fold's training entries connected")),
    list("tol below rounding", quote(norvale_fit(hard_X, lambda_v = 0.5, tol = 1e-17)),
         "error", "'tol' = 1e-17 lies below rounding.*at least 10 \\* .Machine\\$double.eps = 2.22e-15"),
    list("tol far below rounding, endless max_iter",
         quote(norvale_fit(hard_X, lambda_v = 0.5, tol = 1e-300, max_iter = .Machine$integer.max)),
         "error", "'tol' = 1e-300 lies below rounding"),
    list("path tol below rounding", quote(norvale_path(hard_X, lambda_u = 0, tol = 2e-15)),
         "error", "'tol' = 2e-15 lies below rounding"),
    list("fold_tol below rounding",
         quote(norvale_cv(hard_X, lambda_u = 0, folds = 3, seed = 1, fold_tol = 1e-17)),
         "error", "'fold_tol' = 1e-17 lies below rounding"))
  for (case in cases) {
    got <- signal_of(eval(case[[2]]))
    expect_identical(got$kind, case[[3]], label = case[[1]])
    expect_match(got$message, case[[4]], label = case[[1]])
  }
})

test_that("the smallest tolerance accepted is met", {
  # A converged change is rounding, a few times the epsilon: the smallest
  # tolerance accepted must leave room for it.
  fit <- norvale_fit(hard_X, lambda_v = 0.5, tol = 10 * .Machine$double.eps)
  expect_true(fit$converged)
  expect_lt(fit$iterations, 1000)
})

test_that("the groups of the observed entries are the graph's connected components", {
  # Independent: components by breadth-first search over the entries.
  by_search <- function(observed) {
    n <- nrow(observed)
    label <- rep(NA_integer_, n + ncol(observed))
    for (start in seq_along(label)) {
      if (!is.na(label[start])) next
      label[start] <- start
      queue <- start
      while (length(queue)) {
        node <- queue[1]
        queue <- queue[-1]
        next_nodes <- if (node <= n) n + which(observed[node, ]) else which(observed[, node - n])
        next_nodes <- next_nodes[is.na(label[next_nodes])]
        label[next_nodes] <- start
        queue <- c(queue, next_nodes)
      }
    }
    label
  }
  set.seed(11)
  for (case in 1:20) {
    n <- sample(2:12, 1)
    p <- sample(2:12, 1)
    observed <- matrix(runif(n * p) < runif(1, 0.05, 0.4), n)
    root <- Norvale:::entry_groups(which(observed), n, p)
    expect_identical(match(root, unique(root)), match(by_search(observed), unique(by_search(observed))))
  }
})

test_that("new rows with gaps are scored from their observed columns", {
  R <- smooth_operator(20)
  fit <- norvale_fit(hard_X, R = R, rank = 2, lambda_v = 0.3, center = TRUE)
  complete <- hard_X[1:4, ]
  gappy <- complete
  gappy[1, c(2, 7, 19)] <- NA
  gappy[3, 1:12] <- NA
  # Complete rows score as they always did: z' R V of the centred row.
  plain <- sweep(complete, 2, fit$center) %*% R %*% fit$v
  scores <- predict(fit, gappy)
  expect_equal(unname(scores[c(2, 4), ]), unname(plain[c(2, 4), ]), tolerance = 1e-12)
  # A row on the fitted surface scores the same with or without its gaps.
  surface <- fitted(fit)[1:4, ]
  gappy_surface <- surface
  gappy_surface[is.na(gappy)] <- NA
  expect_equal(predict(fit, gappy_surface), predict(fit, surface), tolerance = 1e-10)
  # Off the surface: the gaps hold the least-squares fit of the observed
  # columns by V, independently from lm().
  for (i in c(1, 3)) {
    seen <- !is.na(gappy[i, ])
    z <- gappy[i, ] - fit$center
    ls <- stats::lm(z[seen] ~ fit$v[seen, ] - 1)
    filled <- z
    filled[!seen] <- fit$v[!seen, ] %*% stats::coef(ls)
    expect_equal(unname(scores[i, ]), drop(filled %*% R %*% fit$v), tolerance = 1e-10)
  }
  # The gappy rows' scores stay near the complete rows'.
  expect_lt(max(abs(scores - plain)) / max(abs(plain)), 0.2)
})

test_that("a distance operator ignores the diagonal, dense or sparse", {
  exact <- distance_operator(station_D, 50)
  for (cutoff in c(50, 50.5)) {
    zeroed <- distance_operator(station_D, cutoff)
    expect_identical(distance_operator(great_circle, cutoff), zeroed)
    expect_identical(distance_operator(haversine, cutoff), zeroed)
    expect_identical(distance_operator(Matrix::Matrix(haversine, sparse = TRUE), cutoff), zeroed)
  }
  # Independently: weights 1/d off the diagonal, their sums on it.
  expected <- ifelse(station_D < 50 & station_D > 0, -1 / station_D, 0)
  diag(expected) <- -colSums(expected)
  expect_equal(as.matrix(exact), expected, ignore_attr = TRUE, tolerance = 1e-15)
  # An asymmetric D stays general, its weights where they were.
  skew <- great_circle
  j <- which.min(station_D[1, -1]) + 1
  skew[1, j] <- skew[1, j] * 0.9
  general <- distance_operator(skew, 50.5)
  expect_s4_class(general, "dgCMatrix")
  expect_equal(general[j, 1], -1 / skew[1, j])
  expect_equal(general[1, j], -1 / skew[j, 1])
})
