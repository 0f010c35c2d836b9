# The folds of cross-validation over the entries of X: which entries each
# fold holds out, and each fold's training data and held-out values.

# The fold of each entry as an integer matrix (NA: never held out), from a
# number of folds (a random, balanced split of the observed entries) or a
# matrix given by the caller. Every fold must leave each row and column of
# X an observed entry to train on.
make_folds <- function(folds, observed, seed) {
  if (!is.null(seed) && (!is.numeric(seed) || length(seed) != 1 || !is.finite(seed))) {
    stop("'seed' must be NULL or one finite number")
  }
  if (is.matrix(folds)) {
    if (!is.numeric(folds) && !all(is.na(folds))) stop("'folds' must be a numeric matrix or one number")
    if (!identical(dim(folds), dim(observed))) {
      stop(sprintf("'folds' must be %d x %d to match X, not %d x %d", nrow(observed),
                   ncol(observed), nrow(folds), ncol(folds)))
    }
    given <- folds[observed]
    if (any(!is.na(given) & (!is.finite(given) | given < 1 | given != round(given)))) {
      stop("'folds' must hold whole numbers from 1 (or NA) at the observed entries of X")
    }
    fold_of <- matrix(NA_integer_, nrow(observed), ncol(observed))
    labels <- sort(unique(given[!is.na(given)]))
    if (length(labels) < 2) stop("'folds' must give at least 2 folds at the observed entries of X")
    fold_of[observed] <- match(given, labels)
  } else {
    if (!is.numeric(folds) || length(folds) != 1 || is.na(folds) || folds < 2 ||
        folds != round(folds) || folds > sum(observed)) {
      stop(sprintf("'folds' must be a whole number from 2 to the number of observed entries (%d), or a matrix",
                   sum(observed)))
    }
    fold_of <- matrix(NA_integer_, nrow(observed), ncol(observed))
    fold_of[observed] <- with_seed(seed, random_folds(observed, folds))
    if (sum(tabulate(fold_of, folds) > 0) < 2) {
      stop(paste("'X' has too few entries to hold out: an entry that is its row's or column's",
                 "only observed one is never held out, which leaves fewer than 2 folds"),
           call. = FALSE)
    }
  }
  # A fold leaves a row (column) nothing to train on when it holds all of
  # that row's observed entries; random folds trade entries until none
  # does, as far as they can.
  n_folds <- max(fold_of, na.rm = TRUE)
  observed_rows <- rowSums(observed)
  observed_cols <- colSums(observed)
  held <- fold_counts(fold_of, n_folds)
  if (!is.matrix(folds) && holds_whole(held, observed_rows, observed_cols)) {
    fold_of <- with_seed(seed, spread_folds(fold_of, held, observed_rows, observed_cols))
    held <- fold_counts(fold_of, n_folds)
  }
  per_row <- held$per_row
  per_col <- held$per_col
  for (f in seq_len(n_folds)) {
    empty_row <- which(per_row[, f] == observed_rows)
    empty_col <- which(per_col[, f] == observed_cols)
    if (length(empty_row) || length(empty_col)) {
      what <- if (length(empty_row)) "row" else "column"
      which_one <- if (length(empty_row)) empty_row[1] else empty_col[1]
      count <- if (length(empty_row)) observed_rows[which_one] else observed_cols[which_one]
      # Only a fold matrix holds out a lone entry (random folds never do).
      advice <- if (count == 1) {
        sprintf(paste("it is that %s's only one, so give 'folds' as a matrix with NA there",
                      "(never held out)"), what)
      } else if (is.matrix(folds)) {
        sprintf("give 'folds' that spread that %s's entries over two folds or more", what)
      } else "use more folds or another 'seed', or give 'folds' as a matrix"
      stop(sprintf(paste("fold %d holds every observed entry of %s %d, which leaves nothing to",
                         "fit it to; %s"), f, what, which_one, advice), call. = FALSE)
    }
  }
  check_connected_folds(fold_of, observed, is.matrix(folds))
  fold_of
}

# Each fold's training entries (the observed ones it does not hold out)
# must be connected, as the data's must (check_connected_entries()):
# otherwise the fold's fit cannot relate the groups, and checkerboard folds,
# for one, give an arbitrary (there: all-zero) prediction of every held-out
# entry.
check_connected_folds <- function(fold_of, observed, given) {
  for (f in seq_len(max(fold_of, na.rm = TRUE))) {
    trains <- function(i, j) {
      fold <- fold_of[i, j, drop = FALSE]
      observed[i, j, drop = FALSE] & (is.na(fold) | fold != f)
    }
    if (ends_connect(trains, nrow(observed), ncol(observed))) next
    training <- which(observed & (is.na(fold_of) | fold_of != f))
    groups <- describe_groups(entry_groups(training, nrow(observed), ncol(observed)),
                              nrow(observed), ncol(observed))
    if (!is.null(groups)) {
      advice <- if (given) "give 'folds' that leave each fold's training entries connected" else
        "use more folds or another 'seed'"
      stop(sprintf("the training entries of fold %d fall into %s, so its fit cannot predict the entries between them; %s",
                   f, groups, advice), call. = FALSE)
    }
  }
}

# Whether a few of the entries of an n x p matrix that `holds(i, j)` marks
# (a logical matrix for rows i and columns j), each row's first and last
# and each column's first and last, already connect every row and column
# (see entry_groups()): then all the marked entries do. They do in almost
# every split into folds and pattern of gaps, and finding them reads only
# the first and last `scan` rows and columns; a row or column with no
# marked entry there leaves the answer to a check of every entry.
ends_connect <- function(holds, n, p, scan = 20) {
  # The column of the first (or last) marked entry in each row of a
  # block, NA where the row has none.
  first_in_rows <- function(block, ties) {
    block <- block + 0
    at <- max.col(block, ties)
    at[rowSums(block) == 0] <- NA
    at
  }
  cols_last <- seq.int(max(p - scan + 1, 1), p)
  rows_last <- seq.int(max(n - scan + 1, 1), n)
  row_ends <- cbind(first_in_rows(holds(seq_len(n), seq_len(min(scan, p))), "first"),
                    cols_last[1] - 1 + first_in_rows(holds(seq_len(n), cols_last), "last"))
  col_ends <- cbind(first_in_rows(t(holds(seq_len(min(scan, n)), seq_len(p))), "first"),
                    rows_last[1] - 1 + first_in_rows(t(holds(rows_last, seq_len(p))), "last"))
  if (anyNA(row_ends) || anyNA(col_ends)) return(FALSE)
  ends <- c((row_ends - 1) * n + seq_len(n), (seq_len(p) - 1) * n + col_ends)
  root <- entry_groups(ends, n, p)
  all(root == root[1])
}

# A balanced random split of the observed entries into `folds` folds (in
# the order of which(observed)), in which an entry that is its row's or
# column's only one is never held out (NA).
random_folds <- function(observed, folds) {
  rows <- rowSums(observed)
  cols <- colSums(observed)
  if (!any(rows == 1) && !any(cols == 1)) return(sample(rep_len(seq_len(folds), sum(rows))))
  held <- which(observed)
  n <- nrow(observed)
  free <- rows[(held - 1) %% n + 1] > 1 & cols[(held - 1) %/% n + 1] > 1
  fold <- rep(NA_integer_, length(held))
  fold[free] <- sample(rep_len(seq_len(folds), sum(free)))
  fold
}

# Each fold's held-out entries per row (n x folds) and per column, counted
# in one pass over the fold matrix.
fold_counts <- function(fold_of, n_folds) {
  held <- which(!is.na(fold_of))
  fold <- fold_of[held]
  n <- nrow(fold_of)
  p <- ncol(fold_of)
  # Bins in doubles: n_folds * n may pass the integer range.
  list(per_row = matrix(tabulate((fold - 1) * n + (held - 1) %% n + 1, n_folds * n), n),
       per_col = matrix(tabulate((fold - 1) * p + (held - 1) %/% n + 1, n_folds * p), p))
}

# Whether some fold holds every observed entry of a row or column.
holds_whole <- function(held, observed_rows, observed_cols) {
  any(held$per_row == observed_rows & observed_rows > 0) ||
    any(held$per_col == observed_cols & observed_cols > 0)
}

# Random folds in which a fold holds all of a row's or column's entries
# (`held`, their fold_counts(); the observed entries per row and column):
# one of them trades folds with an entry of another row and column (so the
# fold sizes stay as they were), until no fold does or a bounded number of
# trades has run; make_folds() names whatever is left.
spread_folds <- function(fold_of, held, observed_rows, observed_cols) {
  per_row <- held$per_row
  per_col <- held$per_col
  n <- nrow(fold_of)
  at <- which(!is.na(fold_of))
  fold <- fold_of[at]
  row <- (at - 1) %% n + 1
  col <- (at - 1) %/% n + 1
  for (attempt in seq_len(min(10 * length(at), 1000))) {
    whole <- which(per_row[cbind(row, fold)] == observed_rows[row] |
                   per_col[cbind(col, fold)] == observed_cols[col])
    if (!length(whole)) break
    e <- whole[1]
    partners <- which(fold != fold[e] & row != row[e] & col != col[e])
    if (!length(partners)) break
    f <- partners[sample.int(length(partners), 1)]
    # e leaves fold a for b, f b for a: four distinct cells per count.
    a <- fold[e]
    b <- fold[f]
    step <- c(-1, 1, -1, 1)
    cells <- cbind(row[c(e, e, f, f)], c(a, b, b, a))
    per_row[cells] <- per_row[cells] + step
    cells <- cbind(col[c(e, e, f, f)], c(a, b, b, a))
    per_col[cells] <- per_col[cells] + step
    fold[c(e, f)] <- c(b, a)
  }
  fold_of[at] <- fold
  fold_of
}

# Runs `expr` with the generator seeded by `seed`, restoring its state
# afterwards; with seed = NULL, runs it on the generator as it stands.
with_seed <- function(seed, expr) {
  if (is.null(seed)) return(expr)
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = env, inherits = FALSE)
  on.exit(if (had) assign(".Random.seed", old, envir = env)
          else rm(".Random.seed", envir = env))
  set.seed(seed)
  expr
}

# One fold's held-out entries (`held`, their linear positions in X):
# where they are (and the gaps of its training data), their values, the
# part of their prediction that the pairs before this one do not give (the
# training entries' column means, when centred), the fold's training data
# (`training`: X with them missing, centred by the training entries) and
# the pairs chosen so far (`pairs`, the fold's own fits of them), which add
# to the prediction and which fold_residual() takes off the training data.
# Made when the fold's turn comes, so that one n x p copy lives per fold
# being fitted instead of one per fold.
fold_part <- function(X, held, center, pairs) {
  centred <- fold_training(X, held, center)
  cols <- (held - 1L) %/% nrow(X) + 1L
  rows <- (held - 1L) %% nrow(X) + 1L
  part <- list(gaps = if (is_sparse_data(X)) centred$gaps else gap_positions(centred$X),
               heldout = list(index = held, row = rows, col = cols),
               truth = if (is_sparse_data(X)) sparse_entries(X, rows, cols) else X[held],
               prediction = if (is.null(centred$center)) numeric(length(held))
                            else centred$center[cols],
               training = centred$X, deflations = pairs)
  for (pair in pairs) part$prediction <- part$prediction + heldout_values(pair, part)
  part
}

# A fold's residual for its next pair: the training data deflated by each
# chosen pair in turn as the data on all entries are (exactly the sums a
# kept residual would hold; a projection first fills the fold's gaps with
# the pair's own fill).
fold_residual <- function(part, Qop, Rop, deflation) {
  residual <- part$training
  for (pair in part$deflations) {
    residual <- deflate(residual, pair, Qop, Rop, deflation, part$gaps)
  }
  residual
}

# Which entries of X are observed (not NA), as a logical matrix the size
# of X.
observed_entries <- function(X) {
  if (!is_sparse_data(X)) return(!is.na(X))
  observed <- matrix(TRUE, nrow(X), ncol(X))
  absent <- sparse_absent(X$matrix)
  observed[cbind(absent$row, absent$col)] <- FALSE
  observed
}

# X with the held-out entries missing, centred by its training entries.
fold_training <- function(X, held, center) {
  if (is_row_data(X)) return(row_fold_training(X, held, center))
  if (is_sparse_data(X)) return(sparse_fold_training(X, held, center))
  X[held] <- NA
  standardise_columns(X, center, FALSE)
}

# A pair's prediction d u v' of a fold's held-out entries.
heldout_values <- function(fit, part) {
  outer_values(fit$d, fit$u, fit$v, part$heldout$row, part$heldout$col)
}
