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
})

test_that("a fractional cutoff is honoured by scaling", {
  set.seed(4)
  D <- as.matrix(dist(matrix(runif(30), 15)))
  cutoff <- 0.37
  expected <- ifelse(D < cutoff & D > 0, -1 / D, 0)
  diag(expected) <- -colSums(expected)
  expect_equal(as.matrix(distance_operator(D, cutoff)), expected, ignore_attr = TRUE,
               tolerance = 1e-14)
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
