# The expected operator is built from node coordinates, independently of the
# builders' scan: two nodes are neighbours when no coordinate differs by more
# than one.
grid_expected <- function(extents) {
  dims <- length(extents)
  off <- c(-0.25, -0.083333, -0.027777)[dims]
  divisor <- c(4, 12, 36)[dims]
  coords <- as.matrix(expand.grid(lapply(extents, function(e) seq_len(e) - 1)))
  nodes <- nrow(coords)
  near <- matrix(FALSE, nodes, nodes)
  for (a in seq_len(nodes)) {
    near[a, ] <- apply(abs(sweep(coords, 2, coords[a, ])), 1, max) <= 1
  }
  entries <- unname(which(near, arr.ind = TRUE))
  entries <- entries[order(entries[, 1], entries[, 2]), , drop = FALSE]
  neighbours <- rowSums(near) - 1
  is_diag <- entries[, 1] == entries[, 2]
  data.frame(row = entries[, 1] - 1, col = entries[, 2] - 1,
             val = ifelse(is_diag, neighbours[entries[, 1]] / divisor, off))
}

build_grid <- function(extents) {
  entry <- c("onedlap_R", "twodlap_R", "threedlap_R")[length(extents)]
  do.call(native, c(list(entry), as.list(as.integer(extents))))
}

test_that("grid operators match the coordinate construction exactly", {
  cases <- list(1, 2, 3, 7, c(1, 1), c(2, 2), c(3, 2), c(2, 3), c(3, 3),
                c(1, 3), c(3, 1), c(4, 5), c(1, 1, 1), c(2, 2, 2),
                c(3, 3, 3), c(1, 1, 3), c(2, 3, 4), c(4, 1, 2))
  for (extents in cases) {
    result <- build_grid(extents)
    expected <- grid_expected(extents)
    label <- paste(extents, collapse = " x ")
    expect_identical(triplets(result), expected, label = label)
    expect_identical(length(result), 3L, label = label)
    expect_null(names(result), label = label)
    for (member in result) {
      expect_identical(dim(member), c(nrow(expected), 1L), label = label)
    }
    expect_identical(nrow(expected), as.integer(prod(3 * extents - 2)),
                     label = label)
  }
})

test_that("worked slots hold their documented entries", {
  one <- triplets(native("onedlap_R", 3L))
  expect_identical(one$row, c(0, 0, 1, 1, 1, 2, 2))
  expect_identical(one$col, c(0, 1, 0, 1, 2, 1, 2))
  expect_identical(one$val, c(0.25, -0.25, -0.25, 0.5, -0.25, -0.25, 0.25))

  centre2 <- triplets(native("twodlap_R", 3L, 3L))[21:29, ]
  rownames(centre2) <- NULL
  expect_identical(centre2$row, rep(4, 9))
  expect_identical(centre2$col, as.numeric(0:8))
  expect_identical(centre2$val[5], 8 / 12)
  expect_gt(sum(centre2$val), 0)

  centre3 <- triplets(native("threedlap_R", 3L, 3L, 3L))[159:185, ]
  expect_identical(centre3$row, rep(13, 27))
  expect_identical(centre3$col, as.numeric(0:26))
  expect_identical(centre3$val[14], 26 / 36)

  single <- lapply(list(native("onedlap_R", 1L), native("twodlap_R", 1L, 1L),
                        native("threedlap_R", 1L, 1L, 1L)), triplets)
  for (s in single) expect_identical(s, data.frame(row = 0, col = 0, val = 0))
})

test_that("rows of the 1-D operator sum to exactly zero", {
  t <- triplets(native("onedlap_R", 50L))
  expect_identical(as.vector(tapply(t$val, t$row, sum)), rep(0, 50))
})

test_that("grid builders reject bad extents before any work", {
  cases <- list(
    list(quote(native("onedlap_R", 0L)), "'nx' must be at least 1"),
    list(quote(native("onedlap_R", -4L)), "'nx' must be at least 1"),
    list(quote(native("onedlap_R", 3)), "'nx' must be an integer vector"),
    list(quote(native("onedlap_R", integer(0))), "'nx' must be an integer"),
    list(quote(native("onedlap_R", NA_integer_)), "'nx' must not be NA"),
    list(quote(native("onedlap_R", "3")), "'nx' must be an integer"),
    list(quote(native("twodlap_R", 5L, 0L)), "'ny' must be at least 1"),
    list(quote(native("twodlap_R", 0L, 0L)), "'nx' must be at least 1"),
    list(quote(native("twodlap_R", 5L, NULL)), "'ny' must be an integer"),
    list(quote(native("threedlap_R", 2L, 2L, 0L)), "'nz' must be at least 1"),
    list(quote(native("threedlap_R", 0L, 5L, 0L)), "'nx' must be at least 1"),
    list(quote(native("twodlap_R", 20000L, 20000L)), "more than"),
    list(quote(native("threedlap_R", 1000L, 1000L, 1000L)), "more than"),
    # The full product of three extents near 2^31 overflows 64 bits.
    list(quote(native("threedlap_R", .Machine$integer.max, 3L,
                      .Machine$integer.max)), "more than"),
    list(quote(native("onedlap_R", 715827884L)), "more than"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  }
})
