# Missing entries of X, fitted around by alternating imputation: fill the
# gaps with the current pair's fit, refit, and repeat until the filled
# values settle. The solver does it inside its loop, renewing the fill
# after every plain step, so the refits and the imputation converge
# together. Pairs after the first are fitted the same way to the deflated
# data.
#
# The fit that fills the gaps is s u v' with s = d - lambda_u |u|_1 -
# lambda_v |v|_1, not d u v'. A pair maximises u'QXRv - lambda_u |u|_1 -
# lambda_v |v|_1, which is the same as minimising
# 1/2 ||X - s u v'||^2_{Q,R} + s (lambda_u |u|_1 + lambda_v |v|_1), and s is
# the minimising scale. Filling with that fit makes each refill lower this
# penalised residual of the filled matrix (an EM step), and at the fixed
# point the fill is the fit, so what is left is the residual over the
# observed entries. Filling with d u v' instead feeds back: the fill of a
# column raises that column's weight, which raises its fill, and on small
# supports the iteration walks away to fits that do not match the observed
# entries. Without penalties s = d.

# The positions of the NA entries of X (linear index, row and column), or
# NULL when there are none: every fitting step tests for NULL, so complete
# data take exactly the ordinary route. The gaps are in column order, as
# the solver needs them.
gap_positions <- function(X) {
  # anyNA() allocates nothing; is.na(X) an n x p array.
  if (!anyNA(X)) return(NULL)
  index <- which(is.na(X))
  if (!length(index)) return(NULL)
  list(index = index, row = (index - 1L) %% nrow(X) + 1L, col = (index - 1L) %/% nrow(X) + 1L,
       dim = dim(X))
}

# The first fill of a pair's residual: each gap gets the mean of the
# observed entries of its column (0 for a column with none left).
fill_gaps <- function(residual, gaps) {
  if (is.null(gaps)) return(residual)
  if (is_sparse_data(residual)) return(sparse_fill_gaps(residual, gaps))
  residual[gaps$index] <- NA
  means <- colMeans(residual, na.rm = TRUE)
  means[!is.finite(means)] <- 0
  residual[gaps$index] <- means[gaps$col]
  residual
}

# The size of the data at the gaps that the imputation's change is
# measured against: the root mean square of the observed entries of
# `residual`, times the square root of the number of gaps (the squares
# taken in units of data_unit(), so that huge and tiny data neither
# overflow nor underflow).
observed_size <- function(residual, gaps) {
  if (is.null(gaps)) return(NULL)
  if (is_sparse_data(residual)) return(sparse_observed_size(residual, gaps))
  observed <- residual[-gaps$index]
  unit <- data_unit(observed)
  unit * sqrt(sum((observed / unit)^2) / length(observed) * length(gaps$index))
}

# The scale s of a pair's penalised fit s u v' (see above), never below 0.
fill_scale <- function(fit, lambda_u, lambda_v) {
  u_size <- if (!is.null(fit$u_size)) fit$u_size else sum(abs(fit$u))
  s <- fit$d - lambda_u * u_size - lambda_v * sum(abs(fit$v))
  if (is.finite(s) && s > 0) s else 0
}

# The values s u v' of a pair fitted around gaps, at the gaps.
pair_values <- function(fit, gaps) {
  if (fit$fill_scale == 0) return(numeric(length(gaps$index)))
  outer_values(fit$fill_scale, fit$u, fit$v, gaps$row, gaps$col)
}

# s u_i v_j at the entries (row[k], col[k]), by one compiled pass.
outer_values <- function(s, u, v, row, col) {
  .Call("norvale_pair_values_R", as.double(s), as.double(u), as.double(v), as.integer(row),
        as.integer(col), PACKAGE = "Norvale")
}

# One pair fitted to `residual` around the gaps, with penalties `lambda_u`
# and `lambda_v` on the scale of `residual`. `fit_filled(residual, start,
# gaps)` is fit_pair() with this problem's settings; without gaps it is
# called once, as it is. Otherwise the solver imputes inside its loop: the
# gaps hold a fill that each plain step renews from its pair (s u v'), and
# it stops when both the pair and the fill have settled, the fill's change
# being at most its `tol` relative to the size of the data there (the root
# mean square of the observed entries; the fill itself when it is larger).
# Relative to the fill alone, a fill that decays towards zero, as it does
# near the penalty that zeroes the factor, never settles: each step
# changes it by the same fraction. The first fill is the start's own when
# the start is a fit around the same gaps, else what `residual` holds
# there (the column means from fill_gaps()). A path fits many penalties to
# one residual, so it passes `data_size` (observed_size()) once instead of
# a pass over the whole matrix per fit (NULL computes it here), and
# `gapped`, the residual's gapped_data(), instead of a copy per fit. The fit
# records the fills made and the last change (`imputation`), and its
# `fill_scale`.
fit_around_gaps <- function(residual, gaps, fit_filled, start, lambda_u, lambda_v,
                            data_size = NULL, gapped = NULL) {
  if (is.null(gaps)) return(fit_filled(residual, start, NULL))
  if (is.null(data_size)) data_size <- observed_size(residual, gaps)
  fill <- if (!is.null(start$fill_scale)) pair_values(start, gaps) else gap_values(residual, gaps)
  fit <- fit_filled(residual, start, list(index = gaps$index, fill = fill, size = data_size,
                                          data = gapped))
  fit$fill_scale <- fill_scale(fit, lambda_u, lambda_v)
  fit$imputation <- c(refits = fit$refills, change = fit$fill_change)
  fit
}

# A zero fit fills the gaps with 0, so zero is a fixed point of the
# imputation exactly when the ordinary fit of the residual with 0 in the
# gaps is zero: the smallest penalty that zeroes a factor around gaps is
# found on that matrix, by ordinary fits. (Imputing near that penalty
# converges very slowly.)
zero_filled <- function(problem) {
  if (is.null(problem$gaps)) return(problem)
  problem$residual <- with_gap_values(problem$residual, problem$gaps, 0)
  problem$gaps <- NULL
  problem$gapped <- NULL
  problem
}

# The connected groups of the row-column graph whose edges are the entries
# at linear positions `entries` of an n x p matrix: rows are nodes 1..n,
# columns n+1..n+p. A group's entries are fitted together; two groups share
# no entry, so nothing in the data relates one group's rows to the other's
# columns, and a fill between them is arbitrary. Union-find in vectorised
# rounds of O(entries) each: every group that is the larger end of an entry
# to another hooks onto the smallest such, then paths are compressed; the
# rounds are few, since a group that does not hook in one round has
# neighbours that did and hooks onto them in the next. Returns the root of
# each node.
entry_groups <- function(entries, n, p) {
  a <- (entries - 1L) %% n + 1L
  b <- n + (entries - 1L) %/% n + 1L
  root <- seq_len(n + p)
  repeat {
    ra <- root[a]
    rb <- root[b]
    differ <- ra != rb
    if (!any(differ)) break
    high <- pmax(ra[differ], rb[differ])
    low <- pmin(ra[differ], rb[differ])
    # Assigned in decreasing order of `low`, so each root keeps its smallest.
    by_low <- order(low, decreasing = TRUE)
    root[high[by_low]] <- low[by_low]
    repeat {
      above <- root[root]
      if (identical(above, root)) break
      root <- above
    }
  }
  root
}

# A description of the groups of entry_groups() when there are several
# (NULL for one): their number and, for the first three, their rows and
# columns, as a message names them. The nodes `removed` (taken out of the
# graph) belong to no group.
describe_groups <- function(root, n, p, removed = integer()) {
  root[removed] <- NA
  labels <- unique(root[!is.na(root)])
  if (length(labels) == 1) return(NULL)
  rows <- root[seq_len(n)]
  cols <- root[n + seq_len(p)]
  shown <- vapply(utils::head(labels, 3), function(label) {
    r <- which(rows == label)
    k <- which(cols == label)
    sprintf("rows %s (%d) with columns %s (%d)", listing(r), length(r), listing(k), length(k))
  }, "")
  sprintf("%d unconnected groups of rows and columns (no observed entry links them): %s%s",
          length(labels), paste(shown, collapse = "; "), if (length(labels) > 3) "; ..." else "")
}

# Data whose observed entries fall into unconnected groups (`absent`: the
# is.na() of X, whose every row and column has an observed entry) are
# refused. Each group alone determines its own low-rank fit, but the
# entries between groups take whatever the fit's arbitrary relative scale
# of the groups gives them, reported as converged: no fill there is
# supported by the data.
check_connected_entries <- function(absent) {
  if (ends_connect(function(i, j) !absent[i, j, drop = FALSE], nrow(absent), ncol(absent))) {
    return(invisible())
  }
  groups <- describe_groups(entry_groups(which(!absent), nrow(absent), ncol(absent)),
                            nrow(absent), ncol(absent))
  if (!is.null(groups)) {
    stop(sprintf(paste("the observed entries of 'X' fall into %s; the entries between them cannot",
                       "be imputed: fit each group on its own"), groups), call. = FALSE)
  }
}

# A fit of rank k imputes with k pairs, and k factors are determined
# between two groups of entries only through k or more rows or columns that
# link them: where fewer than k rows and fewer than k columns link the
# groups, a change of basis of the factors on one side leaves every observed
# entry as it is and moves the fill between them, and the later pairs'
# imputation drifts without settling. Tested on the likeliest links: the
# rank - 1 columns, rows, or both, with the most observed entries; a link
# elsewhere goes undetected.
check_linked_entries <- function(absent, rank) {
  if (rank < 2) return(invisible())
  n <- nrow(absent)
  p <- ncol(absent)
  top_rows <- utils::head(order(rowSums(!absent), decreasing = TRUE), rank - 1)
  top_cols <- utils::head(order(colSums(!absent), decreasing = TRUE), rank - 1)
  for (link in list(list(rows = integer(), cols = top_cols), list(rows = top_rows, cols = integer()),
                    list(rows = top_rows, cols = top_cols))) {
    observed <- !absent
    observed[link$rows, ] <- FALSE
    observed[, link$cols] <- FALSE
    groups <- describe_groups(entry_groups(which(observed), n, p), n, p, c(link$rows, n + link$cols))
    if (!is.null(groups)) break
  }
  if (is.null(groups)) return(invisible())
  named <- c(if (length(link$rows)) sprintf("row%s %s", plural(link$rows), listing(sort(link$rows))),
             if (length(link$cols)) sprintf("column%s %s", plural(link$cols), listing(sort(link$cols))))
  stop(sprintf(paste("a fit of rank %d around the gaps of 'X' is not determined by its observed",
                     "entries: without %s (fewer than %d) they fall into %s; lower 'rank' to %d,",
                     "or observe more entries that link the groups"),
               rank, paste(named, collapse = " and "), rank, groups, rank - 1), call. = FALSE)
}

# Rank k around gaps, to the fixed point of the whole fit: the gaps hold
# the fill of all k pairs, sum_k s_k u_k v_k', and the ordinary fit of the
# data so completed returns those pairs. Pairs fitted one after the other,
# each imputing with its own fill alone (fit_pairs() around gaps), stop
# short of it: pair 1 never sees the later pairs' fills, and the imputed
# values keep a bias of the order of the later pairs' share of the data.
# For rank 1 the two coincide.
#
# The plain map, fill -> the fill of the fit of the data completed with it
# (an EM step), converges linearly, at a rate near 1 when most entries are
# missing, so its steps are extrapolated as in SQUAREM (Varadhan and
# Roland, 2008): from two plain steps with differences r and r2, go to
# fill - 2a r + a^2 (r2 - r) with a = -|r| / |r2 - r|, then take one plain
# step from there. Near a rate of 1 the extrapolation excites the fast
# modes, so the map's residual jumps for a step or two while the distance
# to the fixed point falls: a guard on that residual (tried: against the
# plain steps' moves) rejected most steps and left plain EM. So, as in
# SQUAREM's own default, |a| is bounded instead, by a bound that starts at
# 1 and grows fourfold each time a step reaches it, and only a step that
# leaves the doubles is dropped (for the second plain step's fill, with
# the bound back at 1). Every fill kept comes from a plain step, so the
# fixed point is the plain map's.
#
# `first` is the pairs fitted one after the other (fit_pairs()), the
# start. `fit_completed(data, starts, report)` fits all pairs to complete
# data, warm started from the pairs `starts`, and gives fit_pairs()'s
# value; `report` asks for its warnings and records, which only the last
# fit gives. `scale_of(pair, k)` is the k-th pair's fill scale s_k (each
# pair has its own penalties). The change of the
# fill is relative to the size of the data at the gaps (observed_size()),
# and the imputation stops when a plain step moves the fill by at most
# `tol`, or after `max_iter` plain steps. Returns the last fit's value, each
# pair with its `fill_scale`, the joint imputation's `imputation` (the
# plain steps taken and the last change), and its iterations and inner
# passes summed over all its fits.
impute_jointly <- function(X, gaps, first, fit_completed, scale_of, tol, max_iter) {
  size <- observed_size(X, gaps)
  # Row-distributed data hold their gaps rank by rank: the fill's sums go
  # over every rank.
  rows <- if (is_row_data(X)) X$rows
  fill_of <- function(pairs) {
    Reduce(`+`, Map(function(pair, k) {
      outer_values(scale_of(pair, k), pair$u, pair$v, gaps$row, gaps$col)
    }, pairs, seq_along(pairs)))
  }
  moved <- function(to, from) fill_distance(to, from, size, rows)
  latest <- first$pairs
  steps <- 0
  # Each pair's iterations and inner passes, summed over all its fits.
  work <- function(pairs, name) vapply(pairs, function(pair) as.double(pair[[name]]), 1)
  iterations <- work(latest, "iterations")
  passes <- work(latest, "inner_passes")
  plain_step <- function(fill, report = FALSE) {
    X <- with_gap_values(X, gaps, fill)
    steps <<- steps + 1
    fitted <- fit_completed(X, latest, report)
    latest <<- fitted$pairs
    iterations <<- iterations + work(latest, "iterations")
    passes <<- passes + work(latest, "inner_passes")
    fitted
  }
  fill <- fill_of(latest)
  longest <- 1
  # One plain step is kept for the fit returned.
  while (steps + 1 < max_iter) {
    base <- fill
    once <- fill <- fill_of(plain_step(base)$pairs)
    change <- moved(once, base)
    if (change <= tol || steps + 1 >= max_iter) break
    twice <- fill <- fill_of(plain_step(once)$pairs)
    change <- moved(twice, once)
    if (change <= tol || steps + 1 >= max_iter) break
    r <- once - base
    bend <- twice - once - r
    unit <- combine_over_ranks(rows, data_unit(bend), "max")
    squares <- combine_over_ranks(rows, c(sum((r / unit)^2), sum((bend / unit)^2)))
    a <- -sqrt(squares[1] / squares[2])
    if (!is.finite(a) || a >= -1) next
    if (a <= -longest) {
      a <- -longest
      longest <- 4 * longest
    }
    proposal <- base - 2 * a * r + a^2 * bend
    from_proposal <- fill_of(plain_step(proposal)$pairs)
    moved_there <- moved(from_proposal, proposal)
    if (is.finite(moved_there)) {
      fill <- from_proposal
      change <- moved_there
    } else {
      longest <- 1
    }
  }
  # The fit returned is the plain step from the last fill, with its
  # warnings and records.
  fitted <- plain_step(fill, report = TRUE)
  change <- moved(fill_of(fitted$pairs), fill)
  fitted$pairs <- Map(function(pair, k, iterations, passes) {
    pair$fill_scale <- scale_of(pair, k)
    pair$imputation <- c(refits = steps, change = change)
    pair$iterations <- as.integer(min(iterations, .Machine$integer.max))
    pair$inner_passes <- passes
    pair
  }, fitted$pairs, seq_along(fitted$pairs), iterations, passes)
  fitted
}

# |a - b| relative to `size` (the solver's rule: the norms of a and b
# where size is 0), with the squares taken on a scale where huge and tiny
# fills neither overflow nor underflow.
fill_distance <- function(a, b, size, rows = NULL) {
  # The fill's unit and sums over every rank of row-distributed data
  # (`rows`, row_data()'s group; NULL for data held whole).
  unit <- combine_over_ranks(rows, data_unit(c(a, b)), "max")
  squares <- combine_over_ranks(rows, c(sum((a / unit)^2), sum((b / unit)^2),
                                        sum(((a - b) / unit)^2)))
  if (!(size > 0)) size <- unit * max(sqrt(squares[1]), sqrt(squares[2]))
  if (!(size > 0)) return(0)
  unit * sqrt(squares[3]) / size
}


# Starts for the pairs of a refit (fit_pairs()'s start_of): the pairs of
# the last fit, or the leading pair of the data where that pair was zero.
warm_starts <- function(pairs, Qop, Rop, tol, max_iter) {
  function(residual, k) {
    if (is_zero_pair(pairs[[k]])) return(leading_pair(residual, Qop, Rop, tol, max_iter, rough = TRUE))
    pairs[[k]][c("u", "v")]
  }
}
