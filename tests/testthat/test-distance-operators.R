dense_lap <- function(D, cutoff, n = nrow(D)) {
  native("distance_lap_R", as.double(D), as.integer(cutoff), 0L, as.integer(n))
}

# Compressed-column distances: `start` are column starts, `rows` 0-based.
sparse_lap <- function(values, rows, start, cutoff, n = length(start) - 1L) {
  native("kern_sparse_R", as.double(values), as.integer(rows),
         as.integer(start), as.integer(cutoff), 0L, as.integer(n))
}

three_points <- matrix(c(0, 1, 2,
                         1, 0, 4,
                         2, 4, 0), 3, 3)
three_points_expected <- data.frame(
  row = c(0, 0, 0, 1, 1, 2, 2), col = c(0, 1, 2, 0, 1, 0, 2),
  val = c(1.5, -1, -0.5, -1, 1, -0.5, 0.5))

test_that("worked cases are reproduced exactly", {
  cases <- list(
    list("three points, dense", dense_lap(three_points, 3),
         three_points_expected),
    list("three points, compressed", sparse_lap(c(1, 2, 1, 4, 2, 4),
                                                c(1, 2, 0, 2, 0, 1),
                                                c(0, 2, 4, 6), 3),
         three_points_expected),
    list("coinciding points", dense_lap(matrix(c(0, 0, 2, 0, 0, 1, 2, 1, 0), 3), 3),
         data.frame(row = c(0, 0, 1, 1, 2, 2, 2), col = c(0, 2, 1, 2, 0, 1, 2),
                    val = c(0.5, -0.5, 1, -1, -0.5, -1, 1.5))),
    list("diagonal distance not near",
         dense_lap(matrix(c(0, 1, 2, 1, 5, 1, 2, 1, 0), 3), 3),
         data.frame(row = c(0, 0, 0, 1, 1, 2, 2, 2),
                    col = c(0, 1, 2, 0, 2, 0, 1, 2),
                    val = c(1.5, -1, -0.5, -1, -1, -0.5, -1, 1.5))),
    list("negative distances are near", dense_lap(matrix(c(0, -2, -2, 0), 2), 1),
         data.frame(row = c(0, 0, 1, 1), col = c(0, 1, 0, 1),
                    val = c(-0.5, 0.5, 0.5, -0.5))),
    list("stored diagonal entry", sparse_lap(c(0.5, 2), c(0, 1), c(0, 2, 2), 3),
         data.frame(row = c(0, 0, 0, 1), col = c(0, 0, 1, 1),
                    val = c(-2, 2.5, -0.5, 0))),
    list("near stored zero", sparse_lap(c(0, 2), c(1, 0), c(0, 1, 2), 3),
         data.frame(row = c(0, 0, 1, 1), col = c(0, 1, 0, 1),
                    val = c(Inf, -Inf, -0.5, 0.5))),
    list("empty columns and rows only above the diagonal",
         sparse_lap(c(1, 2), c(0, 1), c(0, 0, 1, 2, 2), 5),
         data.frame(row = c(0, 1, 1, 2, 2, 3), col = c(0, 0, 1, 1, 2, 3),
                    val = c(0, -1, 1, -0.5, 0.5, 0))),
    list("no stored entries", sparse_lap(numeric(0), integer(0), c(0, 0, 0), 3),
         data.frame(row = c(0, 1), col = c(0, 1), val = c(0, 0))),
    list("cutoff 0, dense", dense_lap(three_points, 0),
         data.frame(row = numeric(0), col = numeric(0), val = numeric(0))),
    list("cutoff 0, compressed", sparse_lap(c(1, 2, 1, 4, 2, 4),
                                            c(1, 2, 0, 2, 0, 1),
                                            c(0, 2, 4, 6), 0),
         data.frame(row = c(0, 1, 2), col = c(0, 1, 2), val = c(0, 0, 0))),
    list("no points, dense", dense_lap(numeric(0), 3, 0),
         data.frame(row = numeric(0), col = numeric(0), val = numeric(0))),
    list("no points, compressed", sparse_lap(numeric(0), integer(0), 0L, 3),
         data.frame(row = numeric(0), col = numeric(0), val = numeric(0))))
  for (case in cases) {
    result <- case[[2]]
    expect_identical(triplets(result), case[[3]], label = case[[1]])
    expect_null(names(result), label = case[[1]])
    for (member in result) expect_null(dim(member), label = case[[1]])
  }
})

test_that("distances at the cutoff, NaN and Inf give no triplet", {
  D <- matrix(c(0, 3, NaN, 3, 0, Inf, NaN, Inf, 0), 3)
  expect_identical(triplets(dense_lap(D, 3)),
                   data.frame(row = c(0, 1, 2), col = c(0, 1, 2), val = c(0, 0, 0)))
  sparse <- sparse_lap(c(3, NaN, 3, Inf, NaN, Inf), c(1, 2, 0, 2, 0, 1),
                       c(0, 2, 4, 6), 3)
  expect_identical(triplets(sparse),
                   data.frame(row = c(0, 1, 2), col = c(0, 1, 2), val = c(0, 0, 0)))
})

test_that("the weight of row l, column k lands at (k, l) for non-symmetric input", {
  D <- matrix(c(0, 1, 2, 0), 2)  # D[2, 1] = 1, D[1, 2] = 2
  expect_identical(triplets(dense_lap(D, 5)),
                   data.frame(row = c(0, 0, 1, 1), col = c(0, 1, 0, 1),
                              val = c(1, -1, -0.5, 0.5)))
})

# Independent construction: weights 1 / d for near off-diagonal pairs, the
# column sums on the diagonal, listed column by column of the input.
laplacian_expected <- function(D, cutoff) {
  W <- ifelse(D < cutoff & D != 0, 1 / D, 0)
  diag(W) <- 0
  near <- D < cutoff & (D != 0 | row(D) == col(D))
  rows <- integer(0); cols <- integer(0); vals <- numeric(0)
  for (k in seq_len(ncol(D))) {
    l <- which(near[, k])
    v <- ifelse(l == k, sum(W[, k]), -W[l, k])
    rows <- c(rows, rep(k - 1, length(l)))
    cols <- c(cols, l - 1)
    vals <- c(vals, v)
  }
  data.frame(row = as.numeric(rows), col = as.numeric(cols), val = vals)
}

test_that("random points match the independent construction in both forms", {
  set.seed(42)
  for (trial in 1:5) {
    n <- sample(5:40, 1)
    D <- as.matrix(stats::dist(matrix(runif(2 * n, 0, 10), n)))
    cutoff <- sample(2:6, 1)
    expected <- laplacian_expected(D, cutoff)
    expect_equal(triplets(dense_lap(D, cutoff)), expected, tolerance = 1e-14)

    # Compressed form storing every off-diagonal distance, rows ascending.
    off <- D
    diag(off) <- 0
    S <- methods::as(Matrix::Matrix(off, sparse = TRUE), "generalMatrix")
    sparse <- sparse_lap(S@x, S@i, S@p, cutoff)
    expect_identical(triplets(sparse), triplets(dense_lap(D, cutoff)))
  }
})

test_that("distance builders reject bad input before any work", {
  D <- as.double(three_points)
  ok_sparse <- list(values = c(1, 2, 1, 4, 2, 4), rows = c(1L, 2L, 0L, 2L, 0L, 1L),
                    start = c(0L, 2L, 4L, 6L), cutoff = 3L, unused = 0L, n = 3L)
  dense_cases <- list(
    list(list(1:9, 3L, 0L, 3L), "'dist' must be a double vector"),
    list(list(D[-1], 3L, 0L, 3L), "'dist' must have at least 9 elements"),
    list(list(D, NA_integer_, 0L, 3L), "'cutoff' must not be NA"),
    list(list(D, 3, 0L, 3L), "'cutoff' must be an integer vector"),
    list(list(D, 3L, 0L, -1L), "'n' must not be negative"),
    list(list(D, 3L, 0L, NA_integer_), "'n' must not be NA"),
    list(list(D, 3L, 0L, 46341L), "'n' must be at most 46340"),
    list(list(D, 3L, "x", 3L), "'unused' must be an integer vector"))
  for (case in dense_cases) {
    expect_error(do.call(native, c(list("distance_lap_R"), case[[1]])), case[[2]])
  }
  sparse_cases <- list(
    list(list(values = 1:6), "'values' must be a double vector"),
    list(list(start = c(0L, 2L, 4L)), "'start' must be an integer vector of 4"),
    list(list(start = c(1L, 2L, 4L, 6L)), "'start' must start at 0"),
    list(list(start = c(0L, 4L, 2L, 6L)), "'start' must never decrease"),
    list(list(start = c(0L, 2L, 4L, 7L)), "'rows' holds 6 row indices"),
    list(list(values = c(1, 2, 1, 4, 2)), "'values' holds 5 values"),
    list(list(rows = c(1L, 3L, 0L, 2L, 0L, 1L)), "'rows' must lie in \\[0, 3\\)"),
    list(list(rows = as.double(ok_sparse$rows)), "'rows' must be an integer vector"),
    list(list(cutoff = NA_integer_), "'cutoff' must not be NA"),
    list(list(n = -2L), "'n' must not be negative"),
    # n + 1 column starts, counted without overflowing an integer.
    list(list(n = .Machine$integer.max), "'start' must be an integer vector of 2147483648 column"),
    list(list(unused = "x"), "'unused' must be an integer vector"))
  for (case in sparse_cases) {
    args <- utils::modifyList(ok_sparse, case[[1]])
    expect_error(do.call(native, c(list("kern_sparse_R"), unname(args))), case[[2]])
  }
})
