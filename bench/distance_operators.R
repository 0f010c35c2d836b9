# Distance-operator builders: dense distances of 5000 points at a cutoff that
# keeps about 1% of the pairs, and the same near pairs in compressed-column
# form. Compared with the floor of reading the input twice (the builders'
# counting and writing passes) and with plain R code for the same triplets.
#
#   Rscript bench/distance_operators.R     (make bench runs it)
suppressPackageStartupMessages({
  library(Norvale)
  library(Matrix)
})

# Best of `reps` timings of `inner` evaluations each, per evaluation; the
# inner loop lifts short calls above the clock's millisecond resolution.
best_of <- function(reps, expr, inner = 1L) {
  expr <- substitute(expr)
  env <- parent.frame()
  min(vapply(seq_len(reps), function(i) {
    gc(FALSE)
    system.time(for (j in seq_len(inner)) eval(expr, env))[["elapsed"]] / inner
  }, numeric(1)))
}

n <- 5000L
cutoff <- 3L
set.seed(1)
side <- sqrt(pi * cutoff^2 / 0.01)  # about 1% of pairs closer than the cutoff
points <- matrix(runif(2 * n, 0, side), n)
D <- as.matrix(dist(points))
near_fraction <- mean(D < cutoff & row(D) != col(D))

# Plain R, dense: near positions by which(), weights and column sums by
# vector arithmetic.
plain_dense <- function(D, cutoff) {
  n <- nrow(D)
  idx <- which(D < cutoff)
  l <- (idx - 1L) %% n
  k <- (idx - 1L) %/% n
  d <- D[idx]
  keep <- d != 0 | l == k
  l <- l[keep]; k <- k[keep]; d <- d[keep]
  w <- ifelse(l == k, 0, 1 / d)
  sums <- numeric(n)
  s <- rowsum(w, k)
  sums[as.integer(rownames(s)) + 1L] <- s
  list(k, l, ifelse(l == k, sums[k + 1L], -w))
}

# The near pairs only, as a general compressed-column matrix.
S <- as(as(drop0(Matrix(ifelse(D < cutoff, D, 0), sparse = TRUE)), "generalMatrix"), "CsparseMatrix")

plain_sparse <- function(S, cutoff) {
  k <- rep(seq_len(ncol(S)) - 1L, diff(S@p))
  near <- S@x < cutoff
  w <- 1 / S@x[near]
  k <- k[near]
  sums <- numeric(ncol(S))
  s <- rowsum(w, k)
  sums[as.integer(rownames(s)) + 1L] <- s
  diag_k <- seq_len(ncol(S)) - 1L
  list(c(k, diag_k), c(S@i[near], diag_k), c(-w, sums))
}

dense_call <- function() .Call("distance_lap_R", D, cutoff, 0L, n, PACKAGE = "Norvale")
sparse_call <- function() .Call("kern_sparse_R", S@x, S@i, S@p, cutoff, 0L, n, PACKAGE = "Norvale")

rows <- list(
  data.frame(form = "dense", input = length(D), triplets = length(dense_call()[[1]]),
             builder_s = best_of(5, dense_call()),
             floor_s = best_of(5, { sum(D); sum(D) }),
             plain_R_s = best_of(2, plain_dense(D, cutoff))),
  data.frame(form = "compressed", input = length(S@x),
             triplets = length(sparse_call()[[1]]),
             builder_s = best_of(5, sparse_call(), inner = 100L),
             floor_s = best_of(5, { sum(S@x); sum(S@x) }, inner = 100L),
             plain_R_s = best_of(2, plain_sparse(S, cutoff), inner = 10L)))
table <- do.call(rbind, rows)
# Allocating and writing the three result vectors, which no builder avoids.
table$result_write_s <- vapply(table$triplets, function(m) {
  best_of(5, list(numeric(m), numeric(m), numeric(m)), inner = if (m < 1e6) 100L else 1L)
}, numeric(1))
table$builder_vs_floor <- table$builder_s / table$floor_s
table$plain_R_vs_builder <- table$plain_R_s / table$builder_s

cat(sprintf("Distance operators: n = %d points, cutoff %d, %.2f%% of pairs near (best of 5 runs; plain R best of 2)\n",
            n, cutoff, 100 * near_fraction))
print(format(table, digits = 3), row.names = FALSE)
