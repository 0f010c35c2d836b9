# Row-distributed data: in an MPI job every process (rank) runs the same
# script and holds its own rows of X. The fit reads them through the data
# interface, as it reads sparse data, with every sum over rows taken over
# all ranks (reduced to rank 0 and broadcast, so that every rank gets the
# very same numbers and takes the same branches). v, d, the penalties and
# the diagnostics are the same on every rank; u is this rank's rows of it.
# MPI comes through Rmpi; the compiled code calls back into R for the sums
# and links no MPI library itself.

#' This process's rows of a row-distributed X
#'
#' For data too large for one machine: in an MPI job every rank runs the
#' same script, holds its own block of rows of \eqn{X} and wraps it with
#' `norvale_rows()`. [norvale_fit()], [norvale_path()] and [norvale_cv()]
#' then fit the whole \eqn{X}, every rank taking part; every rank gets the same `v`, `d`,
#' penalties and diagnostics, and its own rows of `u`.
#'
#' The call is collective: every rank of `comm` must make it, in the same
#' order as the other collective calls. It checks that every rank holds at
#' least one row and the same number of columns; an error on any rank is
#' raised on every rank, naming the rank, so that no rank is left waiting.
#'
#' **What the fits take.** `norvale_fit()`, `norvale_path()` and
#' `norvale_cv()` take the
#' rows with `Q` either `NULL` (the identity) or this rank's own block of a
#' block-diagonal Q (positive definite: a graph Laplacian's block is
#' refused), and `R` the same on every rank. `center` and `scale` use the
#' whole data's column statistics. Every argument but `X`, `Q` and `u0`
#' (this rank's rows of it) must be the same on every rank; one that
#' differs is an error that names the rank. Missing entries (NA) are
#' imputed with `missing = "impute"`, each rank around its own gaps (a rank
#' may have none; at rank 2 or more the pairs are imputed jointly, as for
#' one process); a dense block with gaps is copied, with 0 in them. The
#' folds of `norvale_cv()` come from each entry's place in the whole
#' \eqn{X} (drawn from `seed` by blocks of 256 of its rows), so any number
#' of ranks, and one process holding all of \eqn{X}, draw the same folds;
#' they run one after the other, every rank taking part. Not yet supported:
#' `relax` around missing entries (and so in `norvale_cv()`),
#' `roughness_u`, `folds` as a matrix and `nonzero_u` in `norvale_cv()`;
#' under a Q or R other than the identity the blocks must be dense. Without penalties the pairs come from the alternating solver
#' (the Lanczos run of one process would need sums over ranks at every
#' step): the same pairs, to `tol`. The fit records `nonzero_u` (each
#' pair's support size of u over every rank) and `distributed` (the number
#' of ranks, this rank and its first row, the sums over ranks taken and
#' their seconds).
#'
#' **Cost.** Each outer iteration of the solver takes one sum over ranks of
#' a p-vector (X'Qu) and a few of a handful of numbers; the products with
#' the rows, which dominate, are split over the ranks.
#'
#' @param X_local This rank's rows of \eqn{X}: a numeric matrix or a sparse
#'   `Matrix` (converted to a `dgCMatrix`). The ranks' blocks, stacked in
#'   rank order, form \eqn{X}.
#' @param comm The Rmpi communicator number (0, `MPI_COMM_WORLD`, in a job
#'   started by `mpirun` or `srun`), or `NULL` for one process without MPI,
#'   which holds all of \eqn{X}: the same code then runs without Rmpi.
#' @return An object of class `norvale_rows`: the block (`x`), the
#'   communicator, this rank (`rank`, from 0), the number of ranks (`size`),
#'   every rank's number of rows (`counts`) and the first row of this
#'   rank's block in \eqn{X} (`first_row`).
#' @seealso `vignette("getting-started", package = "Norvale")`, section
#'   "Data larger than one machine", for how to start a fit on a cluster.
#' @examples
#' # One process without MPI: the whole X on "rank 0".
#' set.seed(1)
#' X <- matrix(rnorm(200 * 30), 200, 30)
#' fit <- norvale_fit(norvale_rows(X, comm = NULL), lambda_v = 0.5)
#' fit$v[1:5]
#' \dontrun{
#' # Under mpirun -np 4 Rscript script.R, each rank reads its own rows:
#' library(Rmpi)
#' rank <- mpi.comm.rank(0)
#' X_local <- readRDS(sprintf("rows-%d.rds", rank))
#' fit <- norvale_fit(norvale_rows(X_local), lambda_v = 2, center = TRUE)
#' mpi.finalize()
#' }
#' @export
norvale_rows <- function(X_local, comm = 0L) {
  group <- process_group(comm)
  local <- on_this_rank(function() rows_block(X_local))
  shape <- if (is.null(local$message)) dim(local$value) else c(0, 0)
  table <- gather_status(group, local$message, shape)
  counts <- table[, 2]
  columns <- table[, 3]
  if (any(counts == 0)) {
    stop(sprintf("rank %d: 'X_local' has no rows: every rank must hold at least one row of X",
                 which(counts == 0)[1] - 1L), call. = FALSE)
  }
  if (any(columns != columns[1])) {
    r <- which(columns != columns[1])[1]
    stop(sprintf(paste("rank %d: 'X_local' has %d columns where rank 0's has %d: every rank",
                       "holds whole rows of one X"), r - 1L, columns[r], columns[1]),
         call. = FALSE)
  }
  structure(list(x = local$value, comm = group$comm, rank = group$rank, size = group$size,
                 counts = as.integer(counts),
                 first_row = sum(counts[seq_len(group$rank)]) + 1),
            class = "norvale_rows")
}

#' @export
print.norvale_rows <- function(x, ...) {
  cat(sprintf("Rows %.0f to %.0f of a %.0f x %d X, held by rank %d of %d\n", x$first_row,
              x$first_row + nrow(x$x) - 1, sum(as.double(x$counts)), ncol(x$x), x$rank,
              x$size))
  invisible(x)
}

#' @export
dim.norvale_rows <- function(x) c(sum(x$counts), ncol(x$x))

# The block as the fits read it: a double matrix, or a dgCMatrix.
rows_block <- function(X) {
  if (methods::is(X, "Matrix")) return(as_sparse_data(X, "X_local"))
  if (is.data.frame(X)) X <- as.matrix(X)
  if (!is.matrix(X) || !(is.numeric(X) || is.logical(X))) {
    stop("'X_local' must be a numeric matrix or a sparse Matrix", call. = FALSE)
  }
  if (!is.double(X)) storage.mode(X) <- "double"
  X
}

# ---- the processes ----------------------------------------------------------

# list(comm, rank, size, clock): the communicator and this rank, with an
# environment that counts the sums over ranks and the seconds they took.
process_group <- function(comm) {
  clock <- new.env(parent = emptyenv())
  clock$count <- 0
  clock$seconds <- 0
  if (is.null(comm)) return(list(comm = NULL, rank = 0L, size = 1L, clock = clock))
  if (!requireNamespace("Rmpi", quietly = TRUE)) {
    stop(paste("norvale_rows() needs the Rmpi package for MPI; install it (Debian:",
               "r-cran-rmpi), or pass comm = NULL for one process"), call. = FALSE)
  }
  comm <- check_whole(comm, "comm", lower = 0)
  size <- Rmpi::mpi.comm.size(comm)
  if (!isTRUE(size >= 1)) {
    stop(sprintf("'comm' = %d is not an MPI communicator of this process", comm), call. = FALSE)
  }
  list(comm = comm, rank = as.integer(Rmpi::mpi.comm.rank(comm)), size = as.integer(size),
       clock = clock)
}

# x summed (op "sum") or maximised ("max") element by element over every
# rank: reduced to rank 0 and broadcast from there, so every rank holds the
# same bits whatever order the reduction took. A NULL group (data held
# whole) or one of one rank leaves x as it is.
combine_over_ranks <- function(group, x, op = "sum") {
  x <- as.double(x)
  if (is.null(group) || group$size == 1) return(x)
  started <- proc.time()[["elapsed"]]
  # Rmpi writes into the vectors it is given: each call gets its own copy.
  total <- Rmpi::mpi.reduce(x + 0, type = 2, op = op, dest = 0, comm = group$comm)
  out <- Rmpi::mpi.bcast(if (group$rank == 0) total else x + 0, type = 2, rank = 0,
                         comm = group$comm)
  group$clock$count <- group$clock$count + 1
  group$clock$seconds <- group$clock$seconds + proc.time()[["elapsed"]] - started
  out
}

# The sums of the compiled solver for the rows' group (row_data()'s
# `rows`): list(function(values, op), scale, any_gaps), the scale being the
# whole data's power of two, and `imputing` whether the fit imputes gaps
# (which some rank has: one without its own takes every step too).
row_sums_argument <- function(rows, imputing) {
  list(function(values, op) combine_over_ranks(rows, values, op), rows$scale, imputing)
}

# crossprod(A, B) of two blocks of rows, summed over the ranks.
rows_crossprod <- function(group, A, B = A) {
  out <- crossprod(A, B)
  if (group$size == 1) return(out)
  array(combine_over_ranks(group, out), dim(out))
}

# Every rank's row of numbers (a matrix with a row per rank), in one
# collective call.
gather_rows <- function(group, x) {
  x <- as.double(x)
  if (group$size == 1) return(matrix(x, 1))
  all <- Rmpi::mpi.allgather(x + 0, type = 2, rdata = double(length(x) * group$size),
                             comm = group$comm)
  matrix(all, group$size, length(x), byrow = TRUE)
}

# ---- errors that every rank raises ----------------------------------------

# list(value, message): what check() returns, or the message of the error
# it raised on this rank (the value is then NULL).
on_this_rank <- function(check) {
  tryCatch(list(value = check(), message = NULL),
           error = function(e) list(value = NULL, message = conditionMessage(e)))
}

# One collective call that shares each rank's status (failed or not) and
# `numbers`; when a rank failed, every rank raises the first failing
# rank's error, naming it. Returns the table of numbers, a row per rank.
gather_status <- function(group, message, numbers = numeric(0)) {
  table <- gather_rows(group, c(if (is.null(message)) 0 else 1, numbers))
  failed <- which(table[, 1] != 0)
  if (length(failed)) {
    r <- failed[1] - 1L
    text <- if (group$size == 1) message else rank_message(group, r, message)
    stop(sprintf("rank %d: %s", r, text), call. = FALSE)
  }
  table
}

# The message of rank r, sent to every rank (only after every rank knows
# that r failed, so each makes these two calls).
rank_message <- function(group, r, message) {
  codes <- if (group$rank == r) utf8ToInt(enc2utf8(message)) else integer(0)
  length <- Rmpi::mpi.bcast(as.integer(length(codes)), type = 1, rank = r, comm = group$comm)
  codes <- Rmpi::mpi.bcast(if (group$rank == r) codes else integer(length), type = 1, rank = r,
                           comm = group$comm)
  intToUtf8(codes)
}

# A number that differs, with near certainty, between different values of
# an argument: over the numbers it holds (a sparse Matrix's arrays, a
# list's members), position-weighted. Functions and environments count 0.
fingerprint <- function(x) {
  if (methods::is(x, "sparseMatrix")) {
    x <- methods::as(methods::as(x, "CsparseMatrix"), "generalMatrix")
    x <- list(x@Dim, x@p, x@i, x@x)
  } else if (methods::is(x, "Matrix")) {
    x <- as.matrix(x)
  }
  if (is.list(x)) return(sum(vapply(x, fingerprint, 1) * seq_along(x)) + length(x))
  if (is.character(x)) x <- unlist(lapply(x, utf8ToInt))
  if (!(is.numeric(x) || is.logical(x))) return(0)
  x <- as.double(x)
  x[is.na(x)] <- -7.25
  x[is.infinite(x)] <- sign(x[is.infinite(x)]) * 1e300
  weights <- 1 + (seq_along(x) * 7919 %% 1009) / 1009
  sum(x * weights) + length(x) + sum(dim(x))
}

# Raises, on every rank, the error of the first rank whose checks failed
# (`local` from on_this_rank()), and else of the first rank that passed an
# argument of `same` (a named list of what every rank must pass alike)
# different from rank 0's.
agree_on_arguments <- function(group, local, same) {
  prints <- vapply(same, function(x) tryCatch(fingerprint(x), error = function(e) NaN), 1)
  table <- gather_status(group, local$message, prints)
  if (group$size == 1) return(invisible())
  for (k in seq_along(same)) {
    differs <- which(!(table[, k + 1] == table[1, k + 1]) |
                       xor(is.nan(table[, k + 1]), is.nan(table[1, k + 1])))
    if (length(differs)) {
      stop(sprintf("rank %d: '%s' differs from rank 0's: every rank must pass the same '%s'",
                   differs[1] - 1L, names(same)[k], names(same)[k]), call. = FALSE)
    }
  }
}

# ---- the data ---------------------------------------------------------------

# Data read through the interface whose rows are spread over ranks: sparse
# data's form (sparse_data()) over this rank's block, with `rows`: the
# group, the whole data's number of rows and scale, and the first row.
row_data <- function(block, shift, group, n, first_row) {
  X <- sparse_data(block, shift)
  X$rows <- c(group, list(n = n, first_row = first_row))
  X
}

is_row_data <- function(X) is_sparse_data(X) && !is.null(X$rows)

# data_facts() of the whole row-distributed data, from each rank's own:
# the extremes over ranks, the sum of squares in the whole data's unit.
row_facts <- function(group, facts) {
  if (group$size == 1) return(facts)
  signed <- combine_over_ranks(group, c(facts$largest, facts$largest_value, -facts$smallest,
                                        if (facts$finite) 0 else 1, facts$unit), "max")
  unit <- data_facts(matrix(signed[1]))$unit
  squares <- combine_over_ranks(group, facts$squares * (facts$unit / unit)^2)
  list(finite = signed[4] == 0, smallest = -signed[3], largest_value = signed[2],
       largest = signed[1], unit = unit, squares = squares)
}

# The whole data's column means and, with `scale`, their scales, from sums
# over every rank's rows (as standardise_columns() takes them).
row_standardisation <- function(group, X, n, center, scale, gaps = NULL) {
  sums <- function(x) combine_over_ranks(group, x)
  # Each column's observed entries over every rank (its gaps hold 0).
  observed <- n - sums(tabulate(as.integer(gaps$col), ncol(X)))
  means <- if (center) sums(if (is.matrix(X)) colSums(X) else Matrix::colSums(X)) /
                         pmax(observed, 1)
  scales <- NULL
  if (scale) {
    local_scale <- function(X) {
      if (!is.matrix(X)) X <- as.matrix(X)
      if (center) X <- sweep(X, 2, means)
      # The gaps' 0 left out of the squares.
      if (!is.null(gaps)) X[gaps$index] <- 0
      unit <- data_unit(X)
      list(unit = unit, sums = colSums((X / unit)^2))
    }
    parts <- local_scale(X)
    unit <- combine_over_ranks(group, parts$unit, "max")
    squares <- sums(parts$sums * (parts$unit / unit)^2)
    scales <- unit * sqrt(squares / pmax(observed - 1, 1))
    refuse_flat_columns(scales, X, center)
  }
  list(center = means, scale = scales)
}

# ---- the fit ----------------------------------------------------------------

# Deterministic weights of the whole data's rows first_row, ..., for the
# start X'w: the same on any number of ranks, so that the fits on 1, 2 or
# 64 ranks start alike.
start_weights <- function(first_row, count) {
  i <- first_row + seq_len(count) - 1
  1 + (i * 0.6180339887498949) %% 1
}

# leading_pair() of row-distributed data: the alternating solver without
# penalties, from X'w, to the fit's tolerance (or 1e-6 if smaller; 1e-3
# is enough for a penalised fit's start, as in leading_pair()).
row_leading_pair <- function(X, Qop, Rop, tol, max_iter, rough = FALSE) {
  start_tol <- if (rough) max(tol, rough_start_tolerance) else min(tol, start_tolerance)
  rows <- X$rows
  v0 <- drop(data_crossprod(X, start_weights(rows$first_row, nrow(X))))
  if (!any(v0 != 0)) v0 <- rep(1, ncol(X))
  v0 <- v0 / max(abs(v0))
  u0 <- drop(data_times(X, op_times(Rop, v0)))
  pair <- fit_pair(X, Qop, Rop, 0, 0, FALSE, FALSE, start_tol, max_iter, list(u = u0, v = v0),
                   1L, summaries = "none")
  c(pair[c("u", "v", "d")], list(largest = rows$largest))
}

# The preamble of norvale_fit() and norvale_path() for row-distributed data
# (`rows` from norvale_rows(); NULL for any other X): what entry_arguments()
# and entry_data() give, as list(args, prepared). The checks that read
# this rank's own data or Q block run first and are agreed on in one
# collective call, with the fingerprints of every argument in `same`
# (which every rank must pass alike), before any other; the checks of the
# shared arguments that follow then fail alike on every rank. `unsupported`
# names what is refused (a named logical: TRUE where given).
rows_entry <- function(rows, Q, R, rank, nonneg_u, nonneg_v, tol, max_iter, center, scale,
                       relax, deflation, missing, same, unsupported, u0 = NULL) {
  if (!inherits(rows, "norvale_rows")) return(NULL)
  group <- process_group(rows$comm)
  group$rank <- rows$rank
  block <- rows$x
  n <- sum(as.double(rows$counts))
  p <- ncol(block)
  local <- on_this_rank(function() rows_local_checks(block, Q, R, missing, u0, unsupported))
  same$Q <- is.null(Q)
  agree_on_arguments(group, local, same)
  check_missing(missing)
  gaps_here <- local$value$absent
  if (!is.null(u0)) u0 <- row_start(group, u0)
  gapped <- combine_over_ranks(group, length(gaps_here$row)) > 0
  settings <- list(nonneg_u = check_flag(nonneg_u, "nonneg_u"),
                   nonneg_v = check_flag(nonneg_v, "nonneg_v"), tol = tol, max_iter = max_iter)
  args <- list(data = block, n = n, p = p, Qop = local$value$Qop,
               Rop = prepare_operator(R, p, "R"), settings = settings,
               rank = check_stopping(tol, max_iter, rank, n, p),
               center = check_flag(center, "center"), scale = check_flag(scale, "scale"),
               relax = check_flag(relax, "relax"),
               deflation = check_choice(deflation, c("project", "subtract"),
                                                       "deflation"), u0 = u0)
  gaps <- NULL
  if (gapped && args$relax) {
    stop("relax = TRUE around missing entries is not supported for row-distributed data yet",
         call. = FALSE)
  }
  if (gapped) {
    # Decided from sums over every rank: these fail alike.
    check_row_gaps(group, block, gaps_here, args$rank, rows$first_row)
    gaps <- sparse_gaps(gaps_here, dim(block))
    if (is.null(gaps)) gaps <- list(index = numeric(0), row = integer(0), col = integer(0),
                                    dim = dim(block))
    # The gaps' entries become 0 in a copy of the block (or of its stored
    # values): products read their fill beside them.
    if (is.matrix(block)) block[gaps$index] <- 0 else block@x[gaps_here$stored] <- 0
  }
  # The column statistics are sums over every rank: they fail alike.
  standard <- row_standardisation(group, block, n, args$center, args$scale, gaps)
  shift <- standard$center
  if (!is.null(standard$scale)) {
    block <- sweep(as.matrix(block), 2, standard$scale, "/")
    if (args$center) shift <- standard$center / standard$scale
  }
  X <- row_data(block, shift, group, n, rows$first_row)
  plain <- is.null(shift) && is.null(standard$scale) && !gapped
  facts <- row_facts(group, if (plain) local$value$facts else data_facts(native_data(X)))
  check_nonzero_data(facts, args$center)
  X$rows$scale <- facts$unit
  X$rows$largest <- facts$largest
  args$facts <- facts
  list(args = args, prepared = list(X = X, standard = standard, facts = facts, gaps = gaps))
}

# The checks of rows_entry() that read this rank's own block, Q block and
# u0, and what the fits refuse: list(Qop, facts, absent) (the block's Q,
# its data_facts() and its missing entries as block_absent() gives them).
rows_local_checks <- function(block, Q, R, missing, u0, unsupported) {
  refused <- names(unsupported)[unsupported]
  if (length(refused)) {
    stop(sprintf("%s is not supported for row-distributed data yet", refused[1]), call. = FALSE)
  }
  Qop <- prepare_operator(Q, nrow(block), "Q")
  if (isTRUE(Qop$facts$constant_null)) {
    stop("'Q' (this rank's block) has a constant null vector, as a graph Laplacian has: on",
         " row-distributed data Q's blocks must be positive definite", call. = FALSE)
  }
  if (!is.matrix(block) && !(is.null(Q) && is.null(R))) {
    stop("Q or R other than the identity needs dense blocks of rows ('X_local' is sparse)",
         call. = FALSE)
  }
  if (!is.null(u0) && (!is.numeric(u0) || length(u0) != nrow(block) || !all(is.finite(u0)))) {
    stop(sprintf(paste("'u0' must be a finite numeric vector of length nrow(X_local) = %d",
                       "(this rank's rows of it)"), nrow(block)), call. = FALSE)
  }
  facts <- data_facts(native_data(sparse_data(block)))
  absent <- if (!facts$finite) block_absent(block, imputes(missing))
            else list(row = integer(0), col = integer(0), stored = integer(0))
  list(Qop = Qop, facts = facts, absent = absent)
}

# The missing entries (NA) of this rank's block, as sparse_absent() gives
# them (`stored` only for a sparse block), checked as this rank can:
# NaN and Inf are errors, NA only without `impute`, and so is a row with no
# observed entry.
block_absent <- function(block, impute) {
  if (!is.matrix(block)) {
    check_sparse_data(block, if (impute) "impute" else "fail")
    return(sparse_absent(block))
  }
  if (any(is.nan(block) | is.infinite(block))) {
    stop("'X_local' must not contain NaN or Inf (NA marks a missing entry)", call. = FALSE)
  }
  index <- which(is.na(block))
  absent <- list(row = (index - 1L) %% nrow(block) + 1L, col = (index - 1L) %/% nrow(block) + 1L)
  if (!impute) {
    check_missing_pattern(length(index), NULL, NULL, "fail", NULL)
  }
  observed_rows <- ncol(block) - tabulate(absent$row, nrow(block))
  if (any(observed_rows == 0)) {
    check_missing_pattern(length(index), observed_rows, rep(1, ncol(block)), "impute",
                          function() NULL)
  }
  absent
}

# The checks of the gaps that need every rank: a column with no observed
# entry, observed entries that a row and a column without gaps do not link
# (the test of connection one rank could not make), and what the fits of
# gapped row-distributed data do not support yet.
check_row_gaps <- function(group, block, absent, rank, first_row) {
  dim <- dim(block)
  column_gaps <- combine_over_ranks(group, tabulate(absent$col, dim[2]))
  n <- combine_over_ranks(group, dim[1])
  check_missing_pattern(sum(column_gaps), 1, n - column_gaps, "impute", function() {
    if (connected_over_ranks(group, block, absent)) return(invisible())
    stop("the observed entries of 'X' fall into unconnected groups of rows and columns (no",
         " observed entry links them); the entries between them cannot be imputed: fit each",
         " group on its own", call. = FALSE)
  })
  full_rows <- combine_over_ranks(group, sum(tabulate(absent$row, dim[1]) == 0))
  if (rank > 1 && !enough_full_lines(full_rows, sum(column_gaps == 0), rank)) {
    check_links_over_ranks(group, block, absent, rank, n - column_gaps, first_row)
  }
}

# check_linked_entries() over the ranks: without the rank - 1 rows, the
# rank - 1 columns, or both, with the most observed entries, the observed
# entries must stay connected.
check_links_over_ranks <- function(group, block, absent, rank, observed_columns, first_row) {
  m <- nrow(block)
  observed_rows <- ncol(block) - tabulate(absent$row, m)
  # The whole data's fullest rows, from each rank's own candidates.
  k <- rank - 1
  mine <- utils::head(order(observed_rows, decreasing = TRUE), k)
  candidates <- gather_rows(group, c(c(observed_rows[mine], rep(-1, k - length(mine))),
                                     c(first_row - 1 + mine, rep(NA, k - length(mine)))))
  counts <- as.vector(candidates[, seq_len(k)])
  ids <- as.vector(candidates[, k + seq_len(k)])
  top_rows <- utils::head(ids[order(-counts, ids)], k)
  top_rows <- top_rows[!is.na(top_rows)]
  top_cols <- utils::head(order(observed_columns, decreasing = TRUE), k)
  local_top <- top_rows[top_rows >= first_row & top_rows < first_row + m] - first_row + 1
  for (link in list(list(rows = integer(), cols = top_cols),
                    list(rows = local_top, cols = integer()),
                    list(rows = local_top, cols = top_cols))) {
    if (!connected_over_ranks(group, block, absent, link$rows, link$cols)) {
      stop(sprintf(paste("a fit of rank %d around the gaps of 'X' is not determined by its",
                         "observed entries: without its %d fullest rows or columns they fall",
                         "into unconnected groups; lower 'rank' to %d, or observe more entries",
                         "that link the groups"), rank, k, k), call. = FALSE)
    }
  }
}

# Whether the observed entries of every rank's block, without this rank's
# rows `drop_rows` and the columns `drop_cols`, connect all the rows and
# columns left: each rank joins the columns through its rows, and the
# ranks' groups of columns are joined across ranks.
connected_over_ranks <- function(group, block, absent, drop_rows = integer(),
                                 drop_cols = integer()) {
  m <- nrow(block)
  p <- ncol(block)
  kept_rows <- setdiff(seq_len(m), drop_rows)
  kept_cols <- setdiff(seq_len(p), drop_cols)
  keep <- absent$row %in% kept_rows & absent$col %in% kept_cols
  gaps_per_row <- tabulate(absent$row[keep], m)[kept_rows]
  if (!length(kept_rows)) {
    labels <- seq_along(kept_cols)  # a rank without rows left joins nothing
  } else if (any(gaps_per_row == length(kept_cols))) {
    labels <- rep(NA, length(kept_cols))  # a row left without an entry
  } else if (any(gaps_per_row == 0)) {
    labels <- rep(1L, length(kept_cols))  # a full row joins every column
  } else {
    observed <- !is.na(as.matrix(block)[kept_rows, kept_cols, drop = FALSE])
    roots <- entry_groups(which(observed), length(kept_rows),
                          length(kept_cols))[length(kept_rows) + seq_along(kept_cols)]
    labels <- match(roots, unique(roots))
  }
  isolated <- combine_over_ranks(group, anyNA(labels), "max") > 0
  labels[is.na(labels)] <- 1L
  !isolated && connected_columns(gather_rows(group, labels))
}

# Whether every rank's column groups (`labels`, a row of labels per rank)
# join all columns into one: columns meet through any rank's group, so
# they are the columns of a graph whose other nodes are the ranks' groups.
connected_columns <- function(labels) {
  ranks <- nrow(labels)
  p <- ncol(labels)
  groups <- ranks * p
  node <- (row(labels) - 1) * p + labels
  roots <- entry_groups((col(labels) - 1) * groups + node, groups, p)[groups + seq_len(p)]
  length(unique(roots)) == 1
}

# The fit of row-distributed data with what it owes to the ranks: the
# supports' sizes over every rank's rows (`nonzero_u`, per pair) and
# `distributed`: the ranks, this rank's rows of the n, and the sums over
# ranks the fit took (with their seconds).
rows_result <- function(fit, pairs, prepared) {
  rows <- prepared$X$rows
  fit$nonzero_u <- as.integer(vapply(pairs, function(pair) nonzero_count(pair, "u"), 1))[
    fit$fitting_order]
  fit$distributed <- list(ranks = rows$size, rank = rows$rank, n = rows$n,
                          first_row = rows$first_row, sums = rows$clock$count,
                          sum_seconds = rows$clock$seconds)
  fit
}


# data_total() of row-distributed data under operators: trace(X'QXR) of
# the centred block B - 1 shift' summed over the ranks,
#   tr(B'QBR) - 2 (Q1)'B R shift + (1'Q1) shift'R shift,
# on the scale of the whole data's unit; a deflated block (with low-rank
# terms) or one with gaps is formed first (this rank's rows only). The
# blocks are dense (the fits refuse operators for sparse ones).
row_total <- function(X, Qop, Rop) {
  B <- X$matrix
  shift <- X$shift
  if (!is.null(X$terms) || length(X$gaps$index)) {
    B <- formed_block(X)
    shift <- NULL
  }
  unit <- X$rows$scale
  own <- .Call("norvale_trace_R", B, Qop$values, Qop$start, Qop$rows, Qop$flag, Rop$values,
               Rop$start, Rop$rows, Rop$flag, PACKAGE = "Norvale")
  if (own$interrupted) raise_interrupt()
  total <- own$total_scaled * (own$scale / unit)^2
  if (!is.null(shift)) {
    Q1 <- op_times(Qop, rep(1, nrow(B)))
    shift <- shift / unit
    R_shift <- drop(op_times(Rop, shift))
    total <- total - 2 * sum(drop(crossprod(B, Q1)) / unit * R_shift) +
      sum(Q1) * sum(shift * R_shift)
  }
  list(total_scaled = max(combine_over_ranks(X$rows, total), 0), scale = unit)
}

# The whole data's number of rows: over every rank for row-distributed
# data.
data_rows <- function(X) if (is_row_data(X)) X$rows$n else nrow(X)

# x summed (or maximised, op "max") over every rank for row-distributed
# data X, else x itself.
over_ranks <- function(X, x, op = "sum") combine_over_ranks(if (is_row_data(X)) X$rows, x, op)

# This rank's block of row-distributed data as a dense matrix, with its
# shift, low-rank terms and gaps' fills applied.
formed_block <- function(X) {
  B <- as.matrix(X$matrix)
  if (!is.null(X$shift)) B <- sweep(B, 2, X$shift)
  terms <- X$terms
  if (!is.null(terms)) B <- B + terms$left %*% (terms$weights * t(terms$right))
  if (length(X$gaps$index)) B[X$gaps$index] <- X$fill
  B
}

# check_start() of this rank's rows of u0: its direction over every rank,
# at its largest element 1.
row_start <- function(group, u0) {
  largest <- combine_over_ranks(group, max(abs(u0)), "max")
  if (largest == 0) {
    stop("'u0' must not be all zero: a fit started there stays at zero; leave it NULL for the",
         " default start", call. = FALSE)
  }
  as.double(u0) / largest
}

# ---- cross-validation -------------------------------------------------------

# The folds of norvale_cv() over row-distributed data: each entry's fold
# from its place in the whole X, drawn block by block of `fold_block` rows
# of the whole X from `seed` (rank 0's draw when NULL), so that the folds
# are the same on any number of ranks. As make_folds() does, an entry that
# is its row's or its column's only observed one is never held out, every
# fold must leave each row and column an entry to train on, and each
# fold's training entries must be connected. Returns this rank's rows of
# the fold matrix (NA: never held out).
fold_block <- 256

row_folds <- function(group, observed, n, first_row, folds, seed) {
  if (!is.numeric(folds) || length(folds) != 1 || is.na(folds) || folds < 2 ||
      folds != round(folds)) {
    stop("'folds' must be one whole number of at least 2 for row-distributed data", call. = FALSE)
  }
  if (!is.null(seed) && (!is.numeric(seed) || length(seed) != 1 || !is.finite(seed))) {
    stop("'seed' must be NULL or one finite number")
  }
  if (is.null(seed)) {
    seed <- combine_over_ranks(group, if (group$rank == 0) sample.int(.Machine$integer.max, 1)
                                      else 0)
  }
  m <- nrow(observed)
  p <- ncol(observed)
  rows <- first_row + seq_len(m) - 1
  fold_of <- matrix(NA_integer_, m, p)
  for (b in unique((rows - 1) %/% fold_block)) {
    whole <- (b * fold_block + 1):min((b + 1) * fold_block, n)
    labels <- with_seed(seed + b, matrix(sample.int(folds, length(whole) * p, replace = TRUE),
                                         length(whole)))
    mine <- whole >= first_row & whole < first_row + m
    fold_of[whole[mine] - first_row + 1, ] <- labels[mine, , drop = FALSE]
  }
  observed_rows <- rowSums(observed)
  observed_cols <- combine_over_ranks(group, colSums(observed))
  lone <- !observed | (observed_rows <= 1)[row(observed)] | (observed_cols <= 1)[col(observed)]
  fold_of[lone] <- NA_integer_
  held <- fold_counts(fold_of, folds)
  held_cols <- combine_over_ranks(group, held$per_col)
  full_row <- combine_over_ranks(group, any(held$per_row == observed_rows &
                                              observed_rows > 0), "max")
  full_col <- any(matrix(held_cols, p) == observed_cols & observed_cols > 0)
  if (full_row > 0 || full_col) {
    stop(paste("a fold holds every observed entry of a row or column, which leaves nothing to",
               "fit it to; use more folds or another 'seed'"), call. = FALSE)
  }
  for (f in seq_len(folds)) {
    training <- observed & (is.na(fold_of) | fold_of != f)
    index <- which(!training)
    absent <- list(row = (index - 1L) %% m + 1L, col = (index - 1L) %/% m + 1L)
    block <- matrix(0, m, p)
    block[!training] <- NA
    if (!connected_over_ranks(group, block, absent)) {
      stop(sprintf(paste("the training entries of fold %d fall into unconnected groups, so its",
                         "fit cannot predict the entries between them; use more folds or",
                         "another 'seed'"), f), call. = FALSE)
    }
  }
  fold_of
}

# fold_training() of row-distributed data (`X`: row_data() of the raw block,
# NA at its missing entries): the block with the held-out and the missing
# entries as gaps (0 in a copy), centred by the training entries' column
# means over every rank.
row_fold_training <- function(X, held, center) {
  rows <- X$rows
  S <- X$matrix
  missing <- if (is.matrix(S)) which(is.na(S)) else {
    absent <- sparse_absent(S)
    S@x[absent$stored] <- 0
    (absent$col - 1) * nrow(S) + absent$row
  }
  if (is.matrix(S)) S[missing] <- 0
  index <- sort(c(held, missing))
  gaps <- list(index = index, row = (index - 1L) %% nrow(S) + 1L,
               col = (index - 1L) %/% nrow(S) + 1L, dim = dim(S))
  means <- NULL
  if (center) {
    held_values <- tapply_sum(S[cbind(gaps$row, gaps$col)], gaps$col, ncol(S))
    sums <- combine_over_ranks(rows, (if (is.matrix(S)) colSums(S) else Matrix::colSums(S)) -
                                       held_values)
    means <- sums / pmax(rows$n - gap_counts(X, gaps$col, ncol(S)), 1)
  }
  training <- row_data(S, means, rows[c("comm", "rank", "size", "clock")], rows$n,
                       rows$first_row)
  facts <- row_facts(rows, data_facts(native_data(sparse_data(S, means))))
  training$rows$scale <- facts$unit
  training$rows$largest <- facts$largest
  list(X = with_gap_values(training, gaps, 0), center = means, gaps = gaps)
}
