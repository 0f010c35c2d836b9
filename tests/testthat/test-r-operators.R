test_that("grid_operator matches a Kronecker construction and is symmetric", {
  band <- function(k) Matrix::bandSparse(k, k, -1:1, list(rep(1, k - 1), rep(1, k), rep(1, k - 1)))
  for (extents in list(5, c(4, 3), c(3, 2, 2))) {
    A <- band(extents[1])
    for (e in extents[-1]) A <- Matrix::kronecker(band(e), A)
    off <- c(-0.25, -0.083333, -0.027777)[length(extents)]
    expected <- as.matrix(A) * off
    diag(expected) <- (Matrix::rowSums(A) - 1) / c(4, 12, 36)[length(extents)]
    op <- do.call(grid_operator, as.list(extents))
    expect_s4_class(op, "dsCMatrix")
    expect_equal(as.matrix(op), expected, tolerance = 0, ignore_attr = TRUE)
  }
})

test_that("grid_operator checks its extents", {
  expect_error(grid_operator(0), "'nx' must be one positive whole number")
  expect_error(grid_operator(3, 2.5), "'ny' must be one positive whole number")
  expect_error(grid_operator(3, nz = 2), "'nz' needs 'ny'")
  expect_error(grid_operator(1e5, 1e5), "more than")
})

test_that("distance_operator gives the same operator from every input form", {
  set.seed(3)
  pts <- matrix(runif(40, 0, 4), 20)
  D <- as.matrix(dist(pts))
  expected <- ifelse(D < 2 & D > 0, -1 / D, 0)
  diag(expected) <- -colSums(expected)
  from_matrix <- distance_operator(D, 2)
  expect_s4_class(from_matrix, "dsCMatrix")
  expect_equal(as.matrix(from_matrix), expected, ignore_attr = TRUE, tolerance = 1e-15)
  expect_equal(distance_operator(dist(pts), 2), from_matrix)
  off <- D
  diag(off) <- 0
  sparse <- distance_operator(Matrix::drop0(Matrix::Matrix(off, sparse = TRUE)), 2)
  expect_equal(as.matrix(sparse), expected, ignore_attr = TRUE, tolerance = 1e-15)
  # Dense Matrix forms are dense input, diagonal rule included.
  expect_equal(distance_operator(Matrix::Matrix(D, sparse = FALSE), 2), from_matrix)
  expect_equal(distance_operator(methods::as(Matrix::Matrix(D, sparse = FALSE), "generalMatrix"), 2),
               from_matrix)
  self <- D
  self[1, 1] <- 5
  expect_warning(from_self <- distance_operator(Matrix::Matrix(self, sparse = FALSE), 2),
                 "'D' has self-distances up to 5 on its diagonal")
  expect_equal(from_self, from_matrix)
})

# The inverse-distance Laplacian of D's pairs strictly below `cutoff`,
# built by hand.
laplacian_below <- function(D, cutoff) {
  L <- ifelse(D < cutoff & D > 0, -1 / D, 0)
  diag(L) <- 0
  diag(L) <- -colSums(L)
  L
}

test_that("any cutoff decides nearness on the distances and weighs them exactly", {
  below <- function(x) x * (1 - .Machine$double.eps)
  # Each case holds a pair at the cutoff (no edge), one just below it (an
  # edge) and a pair far below; cutoffs beyond an integer take a power of two.
  cases <- list(fraction = 0.3, whole = 7, beyond_integer = 3e9, fraction_beyond_integer = 1e10 + 0.5,
                huge = 1e300)
  for (name in names(cases)) {
    cutoff <- cases[[name]]
    d <- c(cutoff, below(cutoff), cutoff / 3)
    D <- matrix(0, 4, 4)
    D[cbind(c(1, 2, 3), c(2, 3, 4))] <- d
    D[cbind(1, 3:4)] <- 2 * cutoff
    D[cbind(2, 4)] <- 2 * cutoff
    D <- D + t(D)
    expected <- laplacian_below(D, cutoff)
    for (form in c("dense", "sparse")) {
      input <- if (form == "dense") D else Matrix::drop0(Matrix::Matrix(D, sparse = TRUE))
      op <- distance_operator(input, cutoff)
      label <- paste(name, form)
      expect_s4_class(op, "dsCMatrix")
      expect_equal(as.matrix(op), expected, ignore_attr = TRUE, tolerance = 1e-15, label = label)
      expect_identical(as.matrix(op)[2, 3], -1 / below(cutoff), label = label)
      expect_identical(as.matrix(op)[1, 2], 0, label = label)
    }
  }
})

test_that("a stored diagonal is ignored and a nearly symmetric D stays general", {
  # Stored self-distances are no edges, not even a stored zero.
  i <- c(1, 2, 2, 3)
  j <- c(2, 1, 3, 2)
  x <- c(1, 1, 0.5, 0.5)
  off <- Matrix::sparseMatrix(i = i, j = j, x = x, dims = c(3, 3))
  with_diagonal <- Matrix::sparseMatrix(i = c(i, 1:3), j = c(j, 1:3), x = c(x, 1e-4, 0, NaN),
                                        dims = c(3, 3))
  expect_equal(length(with_diagonal@x), 7)
  expect_equal(distance_operator(with_diagonal, 2), distance_operator(off, 2))
  expect_false(anyNA(as.matrix(distance_operator(with_diagonal, 2))))
  # A stored -0 is a coinciding pair like a stored 0: infinite weight, with
  # the signs of a Laplacian.
  zero <- Matrix::sparseMatrix(i = 1, j = 2, x = 0, dims = c(2, 2), symmetric = TRUE)
  minus_zero <- zero
  minus_zero@x <- -0
  expect_identical(as.matrix(distance_operator(minus_zero, 1)),
                   as.matrix(distance_operator(zero, 1)))
  expect_identical(diag(as.matrix(distance_operator(minus_zero, 1))), c(Inf, Inf))
  # One triangle near, the other at the cutoff: the weights stay where the
  # builders put them instead of being symmetrised into half an edge.
  D <- matrix(c(0, 1 - 1e-15, 1, 0), 2)
  op <- distance_operator(D, 1)
  expect_s4_class(op, "dgCMatrix")
  w <- 1 / (1 - 1e-15)
  expect_equal(as.matrix(op), matrix(c(w, 0, -w, 0), 2), ignore_attr = TRUE)
})

test_that("non-symmetric distances give a general matrix with the transposed weights", {
  D <- matrix(c(0, 1, 2, 0), 2)
  op <- distance_operator(D, 5)
  expect_s4_class(op, "dgCMatrix")
  expect_equal(as.matrix(op), matrix(c(1, -0.5, -1, 0.5), 2), ignore_attr = TRUE)
})

test_that("distance_operator checks its arguments", {
  expect_error(distance_operator(diag(3), -1), "'cutoff' must be one positive finite number")
  expect_error(distance_operator(diag(3), NA), "'cutoff'")
  expect_error(distance_operator(matrix(0, 2, 3), 1), "'D' must be square, not 2 x 3")
  expect_error(distance_operator("D", 1), "'D' must be a numeric matrix")
  expect_error(distance_operator(matrix(c(0, NA, NA, 0), 2), 1), "'D' must not contain NA")
})

test_that("triplets become the upper triangle's compressed columns; bad triplets are refused", {
  upper <- function(row, col, val, order) {
    native("norvale_upper_columns_R", as.double(row), as.double(col), as.double(val),
           as.integer(order))
  }
  # Out of order, with a lower entry and a repeated pair: the operator
  # they describe, as Matrix builds it.
  row <- c(2, 0, 1, 0, 0)
  col <- c(2, 2, 0, 1, 2)
  val <- c(1, 2, 9, 3, 0.5)
  csc <- upper(row, col, val, 3)
  expect_identical(csc, list(c(0L, 0L, 1L, 3L), c(0L, 0L, 2L), c(3, 2.5, 1)))
  expect_identical(Norvale:::triplets_to_symmetric(list(row, col, val), 3),
                   Matrix::sparseMatrix(i = c(1, 1, 3), j = c(2, 3, 3), x = c(3, 2.5, 1),
                                        dims = c(3, 3), symmetric = TRUE))
  cases <- list(
    list(list(c(0, 3), c(1, 1), c(1, 1), 3), "triplet 2 has indices \\(3, 1\\)"),
    list(list(0.5, 1, 1, 3), "triplet 1 has indices \\(0.5, 1\\); they must be whole numbers"),
    list(list(NaN, 1, 1, 3), "triplet 1 has indices \\(nan, 1\\)"),
    list(list(0, c(1, 2), 1, 3), "'row', 'col' and 'val' must have the same length"),
    list(list(0, 1, 1, -1), "'order' must not be negative"))
  for (case in cases) {
    expect_error(do.call(upper, case[[1]]), case[[2]])
  }
})
