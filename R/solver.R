# One penalised pair by the compiled solver, and the rules the R layer
# shares with it: the scale it divides the data by and the trace it
# reports.

# One pair fitted to `residual` by the R layer's solver, oriented; `start`
# is list(u, v) or a previous fit. `total` is trace(residual' Q residual R)
# (possibly Inf for huge data; `scale` divides the data inside the solver),
# or NaN unless `summaries = "all"`; the optimality residuals are NaN when
# it is "none". `gaps` (NULL: none) is list(index, fill, size, data): the
# positions of the missing entries, their first fill, the size of the data
# there, for the imputation inside the solver (see fit_around_gaps()), and
# optionally the residual's gapped_data(), which the solver fills in place
# of a copy of its own. `constraint_u` and `constraint_v` (NULL: Q and R)
# are the constraints' operators of the roughness form, Q + alpha_u Omega_u
# and R + alpha_v Omega_v, as prepare_operator() gives them.
fit_pair <- function(residual, Qop, Rop, lambda_u, lambda_v, nonneg_u, nonneg_v, tol,
                     max_iter, start, pair, summaries = "all", gaps = NULL,
                     constraint_u = NULL, constraint_v = NULL) {
  summary_level <- match(summaries, c("none", "residuals", "all")) - 1L
  u0 <- as.double(start$u)
  v0 <- as.double(start$v)
  # A constrained factor starts on the side of the sign it may take; the
  # pair (-u, -v) is the same start for the unconstrained problem.
  if ((nonneg_v && sum(v0) < 0) || (nonneg_u && !nonneg_v && over_ranks(residual, sum(u0)) < 0)) {
    u0 <- -u0
    v0 <- -v0
  }
  use_kernel_threads()
  data <- if (is.null(gaps)) residual
          else if (!is.null(gaps$data)) gaps$data
          else gapped_data(residual, gaps)
  res <- .Call("norvale_solve_R", native_data(data), Qop$values, Qop$start, Qop$rows, Qop$flag,
               Rop$values, Rop$start, Rop$rows, Rop$flag, lambda_u, lambda_v,
               as.integer(nonneg_u), as.integer(nonneg_v), as.double(tol),
               as.integer(max_iter), u0, v0, TRUE, summary_level, as.double(gaps$fill),
               if (is.null(gaps)) 0 else gaps$size, Qop$facts$token, Rop$facts$token,
               constraint_arrays(constraint_u), constraint_arrays(constraint_v),
               if (is_row_data(data)) row_sums_argument(data$rows, !is.null(gaps)),
               PACKAGE = "Norvale")
  if (res$interrupted) raise_interrupt()
  check_d_in_range(res$d)
  # Unit length under a subnormal operator is a length beyond a double:
  # the moves are then Inf / Inf.
  if (is.nan(res$change)) {
    stop(paste("the fit's factors leave the range of doubles at these operators' scales",
               "(u'Qu = v'Rv = 1 makes them huge under a tiny Q or R); multiply Q or R by a",
               "constant"), call. = FALSE)
  }
  u <- res$u
  v <- res$v
  if (!nonneg_u && !nonneg_v && v[which.max(abs(v))] < 0) {
    u <- -u
    v <- -v
  }
  pair <- list(u = u, v = v, d = res$d, iterations = res$iterations, change = res$change,
               inner_passes = res$inner_passes, residual_u = res$residual_u,
               residual_v = res$residual_v, total = res$total_scaled * res$scale^2,
               total_scaled = res$total_scaled, scale = res$scale, refills = res$refills,
               fill_change = res$fill_change)
  u_size <- sum(abs(u))
  if (is_row_data(data)) {
    counted <- combine_over_ranks(data$rows, c(u_size, sum(u != 0)))
    u_size <- counted[1]
    pair$u_nonzero <- counted[2]
    pair$u_size <- u_size
  }
  pair <- zero_if_outscored(pair, lambda_u, lambda_v, u_size)
  if (!is.null(pair$outscored) && !is.null(pair$u_nonzero)) pair$u_nonzero <- 0
  pair
}

# A constraint's operator in the form the solver reads: NULL for none (the
# side's own operator), else list(values, start, rows, flag, token).
constraint_arrays <- function(op) {
  if (is.null(op)) return(NULL)
  list(op$values, op$start, op$rows, op$flag, op$facts$token)
}

# Each factor of a pair is optimal given the other, but with both sides
# penalised the pair can score below the zero pair, whose objective is 0:
# then zero is the better answer to the problem, and the pair records the
# score it lost to (`outscored`). A zero pair is stationary: its
# residuals are 0.
zero_if_outscored <- function(pair, lambda_u, lambda_v, u_size = sum(abs(pair$u))) {
  score <- pair$d - lambda_u * u_size - lambda_v * sum(abs(pair$v))
  if (!(lambda_u > 0 && lambda_v > 0 && pair$d > 0 && score < 0)) return(pair)
  pair$u[] <- 0
  pair$v[] <- 0
  pair$d <- 0
  pair$residual_u <- pair$residual_v <- 0
  pair$outscored <- score
  pair
}

# The fit `expr`, or NULL where a projected residual has nothing left:
# past the directions a singular Q or R leaves, the projected data are
# rounding there, which the start's Lanczos run can misread as a direction,
# and the solver then finds a factor without length.
fit_unless_exhausted <- function(projected, expr) {
  if (!projected) return(expr)
  tryCatch(expr, error = function(e) {
    if (!grepl("gives the fitted (left|right) factor no length", conditionMessage(e))) stop(e)
    NULL
  })
}

# The solver returned cleanly on Ctrl-C; R's own interrupt condition goes on
# from here, out of every compiled frame, so tryCatch(interrupt = ) sees it.
raise_interrupt <- function() {
  signalCondition(structure(class = c("interrupt", "condition"),
                            list(message = "the fit was interrupted", call = NULL)))
  invokeRestart("abort")
}

# The solver's private copy of `residual` with its gaps (gap_positions(), or
# any list with their `index`), for the fits of one residual around the
# same gaps: each writes its fills into it, where a fit given the gaps alone
# copies the residual itself. NULL without gaps.
gapped_data <- function(residual, gaps) {
  if (is.null(gaps)) return(NULL)
  # Sparse data carry their gaps beside the product: no copy.
  if (is_sparse_data(residual)) return(with_gap_values(residual, gaps, gap_values(residual, gaps)))
  .Call("norvale_gapped_R", residual, gaps$index, PACKAGE = "Norvale")
}

# trace(X'Q X R) as list(total_scaled, scale), the trace being
# total_scaled * scale^2 with scale the power of two a fit of X takes, so
# that huge and tiny data stay in range: by the rule the solver reports it
# with, in blocks of columns, with no n x p temporary.
data_total <- function(X, Qop, Rop) {
  use_kernel_threads()
  if (is_row_data(X) && !(is.null(Qop$matrix) && is.null(Rop$matrix))) {
    return(row_total(X, Qop, Rop))
  }
  if (is_sparse_data(X)) {
    if (is.null(Qop$matrix) && is.null(Rop$matrix)) return(sparse_total(X))
    return(sparse_operator_total(X, Qop, Rop))
  }
  res <- .Call("norvale_trace_R", X, Qop$values, Qop$start, Qop$rows, Qop$flag, Rop$values,
               Rop$start, Rop$rows, Rop$flag, PACKAGE = "Norvale")
  if (res$interrupted) raise_interrupt()
  res[c("total_scaled", "scale")]
}

# A power of two near max |x| (1 for zero data), whose inverse is finite:
# the rule by which the solver scales X (with NA entries ignored). Sums of
# squares of x / data_unit(x) stay in range for huge and tiny data, and
# scaling by it is exact.
data_unit <- function(x) {
  if (is_row_data(x)) return(x$rows$scale)
  if (is_sparse_data(x)) return(data_facts(native_data(x))$unit)
  if (!length(x)) return(1)
  if (!is.double(x)) storage.mode(x) <- "double"
  data_facts(x)$unit
}
