# Fuzzes every compiled entry point with malformed arguments.
#
#   Rscript tools/fuzz.R [calls]        (make fuzz; FUZZ_CALLS sets the count)
#
# Each call starts from a valid argument list, breaks one to three arguments
# (wrong type, wrong length, NA/NaN/Inf, negative or enormous sizes, broken
# compressed-column patterns) and must then either return a well-formed
# result or raise an R error. The caller's arguments must be unchanged
# afterwards. Anything else (a malformed result, a warning, a changed
# argument, a crash) fails the run.
suppressPackageStartupMessages(library(Norvale))

args <- commandArgs(trailingOnly = TRUE)
calls <- if (length(args)) as.integer(args[1]) else as.integer(Sys.getenv("FUZZ_CALLS", "24000"))
set.seed(20261222)

native <- function(name, arglist) do.call(.Call, c(list(name), arglist, PACKAGE = "Norvale"))

# ---- valid argument lists -----------------------------------------------------

random_pattern <- function(order, density = 0.4) {
  keep <- matrix(runif(order * order) < density, order)
  list(start = as.integer(c(0, cumsum(colSums(keep)))),
       rows = as.integer(unlist(lapply(seq_len(order), function(j) which(keep[, j]) - 1L))),
       count = sum(keep))
}

valid <- list(
  onedlap_R = function() list(sample(1:6, 1)),
  twodlap_R = function() as.list(sample(1:5, 2, replace = TRUE)),
  threedlap_R = function() as.list(sample(1:4, 3, replace = TRUE)),
  distance_lap_R = function() {
    n <- sample(0:6, 1)
    list(runif(n * n, -1, 5), sample(0:4, 1), 0L, n)
  },
  kern_sparse_R = function() {
    n <- sample(0:6, 1)
    pat <- random_pattern(n)
    list(runif(pat$count, -1, 5), pat$rows, pat$start, sample(0:4, 1), 0L, n)
  },
  gpmfSparse = function() {
    n <- sample(1:6, 1)
    p <- sample(1:6, 1)
    compressed_q <- sample(0:1, 1)
    compressed_r <- sample(0:1, 1)
    operator <- function(k, compressed) {
      if (!compressed) {
        A <- matrix(runif(k * k, -0.2, 0.2), k)
        return(list(values = as.double(crossprod(A) + diag(k) * 0.5), start = NULL, rows = NULL))
      }
      pat <- random_pattern(k)
      list(values = runif(pat$count, -0.5, 1), start = pat$start, rows = pat$rows)
    }
    Q <- operator(n, compressed_q)
    R <- operator(p, compressed_r)
    list(matrix(rnorm(n * p), n, p), Q$values, R$values, Q$start, Q$rows,
         R$start, R$rows, compressed_r, compressed_q, runif(1, 0, 0.3),
         runif(1, 0, 0.3), sample(0:1, 1), sample(0:1, 1), 10^-runif(1, 1, 8),
         sample(1:50, 1), rnorm(n), rnorm(p))
  })
# Data as the matrix or, half the time, as the sparse form of its larger
# entries, with or without a shift, and sometimes low-rank terms and gaps.
data_argument <- function(X) {
  if (runif(1) < 0.5) return(X)
  keep <- abs(X) > 0.7
  sparse <- list(X[keep], c(0L, cumsum(colSums(keep))), as.integer(row(X)[keep] - 1L), dim(X),
                 if (runif(1) < 0.5) rnorm(ncol(X)))
  if (runif(1) < 0.5) return(sparse)
  k <- sample(0:2, 1)
  sparse <- c(sparse, list(rnorm(nrow(X) * k), rnorm(ncol(X) * k), rnorm(k)))
  if (runif(1) < 0.5) return(sparse)
  gaps <- sample(length(X), sample(0:length(X), 1))
  c(sparse, list(as.integer((gaps - 1L) %% nrow(X)), as.integer((gaps - 1L) %/% nrow(X)),
                 rnorm(length(gaps))))
}
data_dim <- function(X) if (is.list(X)) X[[4]] else dim(X)
# The generalized SVD: the same operators, in its own argument order.
valid$norvale_gsvd_R <- function() {
  a <- valid$gpmfSparse()
  n <- nrow(a[[1]])
  p <- ncol(a[[1]])
  rank <- sample(seq_len(min(n, p)), 1)
  list(data_argument(a[[1]]), a[[2]], a[[4]], a[[5]], a[[9]], a[[3]], a[[6]], a[[7]], a[[8]], rank,
       sample(rank:min(n, p), 1), 10^-runif(1, 1, 12), sample(1:200, 1),
       if (runif(1) < 0.5) NULL else rnorm(p))
  }
# The R layer's solver needs operators that can be norms to do any work:
# symmetric, with some entries dropped in pairs.
symmetric_operator <- function(k, compressed) {
  A <- matrix(runif(k * k, -0.2, 0.2), k)
  M <- crossprod(A) + diag(k) * 0.5
  drop <- upper.tri(M) & matrix(runif(k * k) < 0.3, k)
  M[drop | t(drop)] <- 0
  if (!compressed) return(list(values = as.double(M), start = NULL, rows = NULL))
  keep <- M != 0
  list(values = M[keep], start = as.integer(c(0, cumsum(colSums(keep)))),
       rows = as.integer(row(M)[keep] - 1L))
}
valid$norvale_solve_R <- function() {
  n <- sample(1:6, 1)
  p <- sample(1:6, 1)
  gaps <- sort(sample(n * p, sample(0:(n * p - 1), 1)))
  cq <- sample(0:1, 1)
  cr <- sample(0:1, 1)
  Q <- symmetric_operator(n, cq)
  R <- symmetric_operator(p, cr)
  X <- matrix(rnorm(n * p), n, p)
  data <- if (length(gaps)) .Call("norvale_gapped_R", X, gaps, PACKAGE = "Norvale")
          else data_argument(X)
  # The facts' tokens: each operator's own, the other's, or none.
  token <- function(M, compressed, k) {
    .Call("norvale_operator_R", M$values, M$start, M$rows, compressed, as.integer(k),
          PACKAGE = "Norvale")$token
  }
  tokens <- list(token(Q, cq, n), token(R, cr, p))
  pick <- function(own, other) sample(list(own, other, NULL), 1)[[1]]
  list(data, Q$values, Q$start, Q$rows, cq, R$values, R$start, R$rows,
       cr, runif(1, 0, 0.3), runif(1, 0, 0.3), sample(0:1, 1), sample(0:1, 1),
       10^-runif(1, 1, 8), sample(1:50, 1), rnorm(n), rnorm(p), sample(c(TRUE, FALSE), 1),
       sample(0:2, 1), rnorm(length(gaps)), runif(1), pick(tokens[[1]], tokens[[2]]),
       pick(tokens[[2]], tokens[[1]]), NULL, NULL, NULL)
}
valid$norvale_gapped_R <- function() {
  n <- sample(1:6, 1)
  p <- sample(1:6, 1)
  list(matrix(rnorm(n * p), n, p), sort(sample(n * p, sample(1:(n * p), 1))))
}
valid$norvale_gapped_block_R <- function() {
  n <- sample(1:6, 1)
  p <- sample(1:6, 1)
  list(matrix(rnorm(n * p), n, p), sort(sample(n * p, sample(1:(n * p), 1))),
       sort(sample(n, sample(1:n, 1))), sort(sample(p, sample(1:p, 1))))
}
valid$norvale_pair_values_R <- function() {
  n <- sample(1:6, 1)
  p <- sample(1:6, 1)
  count <- sample(0:8, 1)
  list(rnorm(1), rnorm(n), rnorm(p), sample(n, count, replace = TRUE),
       sample(p, count, replace = TRUE))
}
valid$norvale_trace_R <- function() {
  a <- valid$norvale_solve_R()
  if (typeof(a[[1]]) == "externalptr") a[[1]] <- matrix(rnorm(length(a[[16]]) * length(a[[17]])),
                                                        length(a[[16]]))
  a[1:9]
}
valid$norvale_operator_R <- function() {
  k <- sample(1:6, 1)
  compressed <- sample(0:1, 1)
  M <- symmetric_operator(k, compressed)
  list(M$values, M$start, M$rows, compressed, k)
}
valid$norvale_upper_columns_R <- function() {
  n <- sample(0:6, 1)
  count <- if (n) sample(0:12, 1) else 0L
  list(as.double(sample(n, count, replace = TRUE) - 1), as.double(sample(n, count, replace = TRUE) - 1),
       runif(count, -1, 1), n)
}

# ---- breaking arguments -------------------------------------------------------

big <- .Machine$integer.max
generic_bad <- list(NULL, TRUE, NA, "a", list(1L), 1i, integer(0), numeric(0),
                    NA_integer_, NA_real_, NaN, Inf, -Inf, -1L, 0L, big, -big,
                    1e10, 2.5, c(3L, 3L), matrix(1, 2, 2), function(x) x)

break_value <- function(x) {
  choice <- sample(9, 1)
  if (choice <= 3 || is.null(x) || !is.atomic(x)) return(sample(generic_bad, 1)[[1]])
  n <- length(x)
  switch(choice - 3,
    if (n) x[-sample(n, 1)] else x,                   # one short
    c(x, x[1]),                                        # one too many
    if (is.integer(x)) as.double(x) else if (is.double(x)) suppressWarnings(as.integer(x)) else x,
    { if (n) x[sample(n, 1)] <- sample(list(NA, -1L, big, -big, 1e300)[-1], 1)[[1]]; x },
    if (n && is.integer(x)) rev(x) else x,             # a decreasing pattern
    if (is.integer(x) && n) x + 1L else x)             # does not start at 0
}

# The entries' sizes decide the result's length; keep the grids that pass
# the checks small enough to allocate.
grid_length <- function(extents) {
  if (!all(vapply(extents, function(e) is.integer(e) && length(e) >= 1 && !is.na(e[1]) && e[1] >= 1, TRUE)))
    return(0)
  prod(3 * vapply(extents, function(e) as.double(e[1]), 1) - 2)
}
# An iteration limit near 2^31 with a tolerance of zero or less is a valid
# request for a very long fit; keep the limits that pass small.
too_big <- function(name, a) {
  if (name %in% c("onedlap_R", "twodlap_R", "threedlap_R")) {
    len <- grid_length(a)
    return(len > 5e6 && len <= big)
  }
  if (name %in% c("gpmfSparse", "norvale_solve_R")) {
    limit <- a[[15]]
    return((is.integer(limit) || is.logical(limit)) && length(limit) >= 1 &&
           !is.na(limit[1]) && limit[1] > 1000)
  }
  # An order near 2^31 asks for gigabytes of column starts: valid, but more
  # than the machine may hold.
  if (name == "norvale_upper_columns_R") {
    order <- a[[4]]
    return(is.integer(order) && length(order) >= 1 && !is.na(order[1]) && order[1] > 5e6)
  }
  if (name == "norvale_smoother_R") {
    order <- a[[4]]
    return(is.numeric(order) && length(order) >= 1 && !is.na(order[1]) && order[1] > 1e5)
  }
  if (name == "norvale_gsvd_R") {
    limit <- a[[13]]
    return(is.integer(limit) && length(limit) >= 1 && !is.na(limit[1]) && limit[1] > 5000)
  }
  FALSE
}

valid$norvale_data_facts_R <- function() {
  n <- sample(1:6, 1)
  list(data_argument(matrix(rnorm(n * sample(1:6, 1)), n)))
}
# A smoother of a small grid's Laplacian, by either route.
smoother_arguments <- function() {
  k <- sample(1:8, 1)
  G <- Norvale:::as_general_csc(grid_operator(k))
  list(G@x, G@p, G@i, k, runif(1, 0.1, 10), sample(-1:1, 1), 1e8)
}
valid$norvale_smoother_R <- smoother_arguments
valid$norvale_smoother_times_R <- function() {
  a <- smoother_arguments()
  handle <- native("norvale_smoother_R", a)$handle
  list(handle, matrix(rnorm(a[[4]] * sample(1:3, 1)), a[[4]]))
}
valid$norvale_smoother_info_R <- function() {
  list(native("norvale_smoother_R", smoother_arguments())$handle)
}

# ---- checking results ---------------------------------------------------------

# The arguments a call must leave as they were: all but gapped data, the
# solver's private copy that it fills by design (a serialised copy of an
# external pointer never equals the pointer anyway).
comparable <- function(args) lapply(args, function(x) if (typeof(x) == "externalptr") NULL else x)

well_formed <- function(name, a, res) {
  if (name == "norvale_gsvd_R") {
    d <- data_dim(a[[1]])
    k <- a[[10]][1]
    return(is.list(res) && identical(names(res), c("d", "u", "v", "products", "restarts",
           "converged", "residual", "breakdowns", "exhausted", "u_targets", "v_targets",
           "largest", "squares", "unit")) && is.double(res$d) && length(res$d) == k &&
           identical(dim(res$u), c(d[1], k)) && identical(dim(res$v), c(d[2], k)) &&
           is.integer(res$products) && is.integer(res$restarts) && is.logical(res$converged) &&
           is.double(res$residual) && is.integer(res$breakdowns) && is.logical(res$exhausted) &&
           identical(dim(res$u_targets), c(d[1], k)) && identical(dim(res$v_targets), c(d[2], k)) &&
           all(vapply(res[c("largest", "squares", "unit")],
                      function(x) is.double(x) && length(x) == 1, TRUE)))
  }
  if (name == "norvale_solve_R") {
    d <- c(length(a[[16]]), length(a[[17]]))
    scalars <- c("d", "change", "inner_passes", "residual_u", "residual_v", "total_scaled", "scale")
    return(is.list(res) && identical(names(res), c("u", "v", "d", "iterations", "change",
           "inner_passes", "residual_u", "residual_v", "total_scaled", "scale", "interrupted",
           "refills", "fill_change")) &&
           is.double(res$u) && length(res$u) == d[1] && is.double(res$v) && length(res$v) == d[2] &&
           all(vapply(res[scalars], function(x) is.double(x) && length(x) == 1, TRUE)) &&
           is.integer(res$iterations) && res$iterations >= 1 && identical(res$interrupted, FALSE))
  }
  if (name == "norvale_data_facts_R") {
    return(is.list(res) && identical(names(res), c("finite", "smallest", "largest_value",
           "largest", "unit", "squares")) && is.logical(res$finite))
  }
  if (name == "norvale_smoother_R") {
    return(is.list(res) && identical(names(res), c("handle", "route", "factor_entries",
           "multiply_adds", "interrupted")) && typeof(res$handle) == "externalptr" &&
           identical(res$interrupted, FALSE))
  }
  if (name == "norvale_smoother_times_R") {
    return(is.list(res) && identical(names(res), c("product", "interrupted")) &&
           is.double(res$product) && identical(dim(res$product), dim(a[[2]])) &&
           identical(res$interrupted, FALSE))
  }
  if (name == "norvale_smoother_info_R") {
    return(is.list(res) && identical(names(res), c("order", "strength", "route",
           "factor_entries", "cg_iterations", "preconditioner")))
  }
  if (name == "norvale_gapped_R") return(typeof(res) == "externalptr")
  if (name == "norvale_gapped_block_R") {
    return(is.list(res) && identical(names(res), c("data", "row", "col")) &&
           (is.null(res$data) || typeof(res$data) == "externalptr") &&
           is.integer(res$row) && is.integer(res$col) && length(res$row) == length(res$col) &&
           all(res$row >= 1 & res$row <= length(a[[3]])) &&
           all(res$col >= 1 & res$col <= length(a[[4]])) &&
           identical(is.null(res$data), length(res$row) == 0L))
  }
  if (name == "norvale_upper_columns_R") {
    order <- a[[4]][1]
    return(is.list(res) && length(res) == 3 && is.integer(res[[1]]) &&
           length(res[[1]]) == order + 1 && res[[1]][1] == 0 && all(diff(res[[1]]) >= 0) &&
           is.integer(res[[2]]) && is.double(res[[3]]) &&
           length(res[[2]]) == res[[1]][order + 1] && length(res[[3]]) == length(res[[2]]) &&
           all(res[[2]] >= 0 & res[[2]] < order))
  }
  if (name == "norvale_pair_values_R") {
    return(is.double(res) && length(res) == length(a[[4]]) && is.null(dim(res)))
  }
  if (name == "norvale_trace_R") {
    return(is.list(res) && identical(names(res), c("total_scaled", "scale", "interrupted")) &&
           is.double(res$total_scaled) && length(res$total_scaled) == 1 &&
           is.double(res$scale) && identical(res$interrupted, FALSE))
  }
  if (name == "norvale_operator_R") {
    return(is.list(res) && length(res) == 9 && is.logical(res$diagonal) &&
           is.logical(res$symmetric) && is.double(res$largest_ritz) && is.logical(res$constant_null) &&
           is.character(res$fault))
  }
  if (!is.list(res) || length(res) != 3 || !is.null(names(res))) return(FALSE)
  if (name == "gpmfSparse") {
    d <- dim(a[[1]])
    return(is.double(res[[1]]) && identical(dim(res[[1]]), c(d[1], 1L)) &&
           is.double(res[[2]]) && identical(dim(res[[2]]), c(d[2], 1L)) &&
           is.double(res[[3]]) && length(res[[3]]) == 1 && is.null(dim(res[[3]])))
  }
  lens <- vapply(res, length, 1L)
  if (!all(vapply(res, is.double, TRUE)) || any(lens != lens[1])) return(FALSE)
  grid <- name %in% c("onedlap_R", "twodlap_R", "threedlap_R")
  dims_ok <- if (grid) all(vapply(res, function(m) identical(dim(m), c(lens[1], 1L)), TRUE))
             else all(vapply(res, function(m) is.null(dim(m)), TRUE))
  order <- if (grid) prod(vapply(a, function(e) as.double(e[1]), 1))
           else as.double(a[[length(a)]][1])
  indices_ok <- all(res[[1]] >= 0 & res[[1]] < order & res[[2]] >= 0 & res[[2]] < order)
  dims_ok && indices_ok
}

# ---- the run --------------------------------------------------------------------

entries <- names(valid)
tally <- matrix(0L, length(entries), 2, dimnames = list(entries, c("returned", "error")))
failures <- character(0)
for (call in seq_len(calls)) {
  name <- entries[(call - 1) %% length(entries) + 1]
  a <- valid[[name]]()
  repeat {
    broken <- a
    for (k in sample(length(a), min(length(a), sample(1:3, 1)))) {
      value <- break_value(broken[[k]])
      if (is.null(value)) broken[k] <- list(NULL) else broken[[k]] <- value
    }
    if (!too_big(name, broken)) break
  }
  # Plain valid calls now and then, so the result checks see real results.
  if (call %% 10 == 0) broken <- a
  before <- unserialize(serialize(broken, NULL))
  # FUZZ_TRACE=file keeps the call about to run, to replay a crash.
  if (nzchar(Sys.getenv("FUZZ_TRACE"))) saveRDS(list(name = name, args = broken), Sys.getenv("FUZZ_TRACE"))
  outcome <- tryCatch(
    withCallingHandlers(list(ok = TRUE, value = native(name, broken)),
                        warning = function(w) stop("warning: ", conditionMessage(w))),
    error = function(e) list(ok = FALSE, message = conditionMessage(e)))
  if (!identical(comparable(broken), comparable(before))) {
    failures <- c(failures, sprintf("call %d (%s): arguments changed", call, name))
  }
  if (outcome$ok) {
    if (!well_formed(name, broken, outcome$value))
      failures <- c(failures, sprintf("call %d (%s): malformed result", call, name))
    tally[name, "returned"] <- tally[name, "returned"] + 1L
  } else {
    if (startsWith(outcome$message, "warning: "))
      failures <- c(failures, sprintf("call %d (%s): %s", call, name, outcome$message))
    tally[name, "error"] <- tally[name, "error"] + 1L
  }
}

print(tally)
cat(sprintf("%d calls: %d results returned, %d errors raised, %d failures\n",
            calls, sum(tally[, "returned"]), sum(tally[, "error"]), length(failures)))
if (length(failures)) {
  writeLines(head(failures, 20))
  quit(status = 1)
}
