# Grid-operator builders on large grids, against the memory-bandwidth floor
# (allocating and writing three double arrays of the same length) and the
# same operator built in plain R with Matrix; and grid_operator(), which
# returns the builder's operator as a symmetric sparse matrix.
#
#   Rscript bench/grid_operators.R     (make bench runs it)
suppressPackageStartupMessages({
  library(Norvale)
  library(Matrix)
})

best_of <- function(reps, expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  times <- vapply(seq_len(reps), function(i) {
    gc(FALSE)
    system.time(eval(expr, env))[["elapsed"]]
  }, numeric(1))
  min(times)
}

# Plain R: the 3 x 3 (x 3) neighbourhood as a Kronecker product of band
# matrices, degrees from the row sums, triplets from the sparse result.
plain_r_operator <- function(extents) {
  band <- function(k) bandSparse(k, k, -1:1, list(rep(1, k - 1), rep(1, k), rep(1, k - 1)))
  A <- band(extents[1])
  for (e in extents[-1]) A <- kronecker(band(e), A)
  off <- c(-0.25, -0.083333, -0.027777)[length(extents)]
  divisor <- c(4, 12, 36)[length(extents)]
  degree <- rowSums(A) - 1
  A <- as(A * off, "TsparseMatrix")
  on_diagonal <- A@i == A@j
  A@x[on_diagonal] <- degree[A@i[on_diagonal] + 1] / divisor
  list(A@i, A@j, A@x)
}

cases <- list(
  list(label = "threedlap_R(100, 100, 100)", extents = c(100L, 100L, 100L)),
  list(label = "twodlap_R(2000, 2000)", extents = c(2000L, 2000L)))

rows <- lapply(cases, function(case) {
  entry <- c("onedlap_R", "twodlap_R", "threedlap_R")[length(case$extents)]
  build <- function() do.call(.Call, c(list(entry), as.list(case$extents), PACKAGE = "Norvale"))
  entries <- length(build()[[1]])
  builder <- best_of(3, build())
  floor <- best_of(3, list(numeric(entries), numeric(entries), numeric(entries)))
  plain <- best_of(1, plain_r_operator(case$extents))
  # The R function: the builder's triplets as a symmetric dsCMatrix.
  operator <- best_of(3, do.call(grid_operator, as.list(case$extents)))
  data.frame(case = case$label, entries = entries, builder_s = builder,
             floor_s = floor, plain_R_s = plain, grid_operator_s = operator,
             builder_vs_floor = builder / floor, plain_R_vs_builder = plain / builder)
})

table <- do.call(rbind, rows)
cat("Grid operators (best of 3; plain R once)\n")
print(format(table, digits = 3), row.names = FALSE)
