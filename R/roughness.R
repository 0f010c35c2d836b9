# The constraint form of structure: a roughness operator Omega in the
# constraint, u'(Q + alpha_u Omega_u)u <= 1 and v'(R + alpha_v Omega_v)v <= 1,
# with the objective u'QXRv unchanged. The solver takes the constraints'
# operators beside Q and R; with alpha = 0 it is given none, and the fit is
# today's to the bit.

# One side's weights: one value for a fit (`grid = FALSE`), else a grid,
# sorted increasing without repeats; finite and non-negative either way.
check_alpha <- function(alpha, name, grid) {
  if (!is.numeric(alpha) || !length(alpha) || !all(is.finite(alpha)) || any(alpha < 0) ||
      (!grid && length(alpha) != 1)) {
    stop(sprintf("'%s' must be %s", name,
                 if (grid) "a vector of finite, non-negative numbers"
                 else "one finite, non-negative number"), call. = FALSE)
  }
  sort(unique(as.double(alpha)))
}

# Both sides' roughness operators (prepared as operators are, so that a
# wrong size, NA, asymmetry or a negative eigenvalue is named) and weights,
# checked before any fit. A side without a roughness operator is NULL, and
# so is the whole when neither side has one: the entry then runs as it
# always has. A weight without its operator is an error. A relaxed refit
# keeps the constraint (it refits on the supports under Q + alpha_u
# Omega_u and R + alpha_v Omega_v), so it needs one weight per side, and
# data without gaps (`around_gaps`: missing or held-out entries), whose
# block refit is in the plain inner products.
roughness_arguments <- function(roughness_u, roughness_v, alpha_u, alpha_v, n, p, grid,
                                relax = FALSE, Qop = NULL, Rop = NULL, around_gaps = FALSE) {
  side <- function(Omega, alpha, order, name, alpha_name) {
    alpha <- check_alpha(alpha, alpha_name, grid)
    if (is.null(Omega)) {
      if (any(alpha > 0)) {
        stop(sprintf("'%s' needs a roughness operator: give '%s' (grid_operator(), say)",
                     alpha_name, name), call. = FALSE)
      }
      return(NULL)
    }
    list(op = prepare_operator(Omega, order, name), alpha = alpha, name = name)
  }
  rough <- list(u = side(roughness_u, alpha_u, n, "roughness_u", "alpha_u"),
                v = side(roughness_v, alpha_v, p, "roughness_v", "alpha_v"))
  if (is.null(rough$u) && is.null(rough$v)) return(NULL)
  if (relax && (length(rough$u$alpha) > 1 || length(rough$v$alpha) > 1)) {
    stop(paste("'relax' cannot be combined with a grid of roughness weights: give one weight",
               "per side"), call. = FALSE)
  }
  if (relax && around_gaps) {
    stop(paste("'relax' with a roughness operator needs data without missing or held-out",
               "entries"), call. = FALSE)
  }
  # Q + alpha Omega is formed as a matrix, which an implicit smoother is not.
  for (s in c("u", "v")) {
    base <- if (s == "u") Qop else Rop
    if (!is.null(rough[[s]]) && inherits(base$matrix, "norvale_smoother")) {
      stop(sprintf(paste("'roughness_%s' needs %s as a matrix, not an implicit smoother: give",
                         "smoothing_operator(L, strength, dense = TRUE), or no smoother"),
                   s, if (s == "u") "Q" else "R"), call. = FALSE)
    }
  }
  rough
}

# The constraint's operator of one side, base + alpha Omega, prepared for
# the solver (sparse when both parts are); NULL at alpha = 0, where the
# side's own operator is the constraint.
constraint_operator <- function(base, side, alpha) {
  if (is.null(side) || alpha == 0) return(NULL)
  Omega <- side$op$matrix
  order <- nrow(Omega)
  M <- if (is.null(base$matrix)) Matrix::Diagonal(order) + alpha * Omega
       else base$matrix + alpha * Omega
  if (is.matrix(base$matrix) && is.matrix(Omega)) M <- as.matrix(M)
  prepare_operator(M, order, sprintf("%s + alpha * %s",
                                     if (side$name == "roughness_u") "Q" else "R", side$name))
}

# The pairs' settings with the constraints' operators at the weights
# alpha_u and alpha_v (fit_pairs() copies settings into each problem).
with_constraints <- function(settings, rough, Qop, Rop, alpha_u, alpha_v) {
  settings$constraint_u <- constraint_operator(Qop, rough$u, alpha_u)
  settings$constraint_v <- constraint_operator(Rop, rough$v, alpha_v)
  settings$alpha_u <- alpha_u
  settings$alpha_v <- alpha_v
  settings$roughness_u <- rough$u
  settings$roughness_v <- rough$v
  settings
}

# Whether a pair's problem has a constraint of its own on either side.
has_constraint <- function(problem) {
  !is.null(problem$constraint_u) || !is.null(problem$constraint_v)
}

# Every pair of weights to try, u's varying fastest, both increasing: on a
# tie the smaller weights win.
alpha_grid <- function(rough) {
  grid <- expand.grid(alpha_u = if (is.null(rough$u)) 0 else rough$u$alpha,
                      alpha_v = if (is.null(rough$v)) 0 else rough$v$alpha)
  grid[order(grid$alpha_u + grid$alpha_v), , drop = FALSE]
}

# The degrees of freedom of a factor smoothed on its support S: with
# S = (B_SS + alpha Omega_SS)^-1 B_SS (B the side's operator, the identity
# by default) the effective count tr(S)^2 / tr(S^2). It is the support's
# size at alpha = 0 and falls towards the number of smooth shapes the
# support allows as alpha grows; unlike tr(S) it does not change when S's
# eigenvalues are all scaled alike, so a factor smoothed evenly (a scatter
# of isolated elements, where Omega_SS is diagonal) keeps its full count.
smoothed_df <- function(f, base, side, alpha) {
  support <- which(f != 0)
  if (is.null(side) || alpha == 0 || length(support) < 2) return(length(support))
  Omega <- side$op$matrix[support, support, drop = FALSE]
  # S = M^-1 B with M = B_SS + alpha Omega_SS, sparse when both parts are:
  # one sparse Cholesky solve gives S, where an eigen-decomposition (or,
  # with B = I, a Cholesky of the identity and two dense triangular
  # solves) would take seconds at a support of a thousand voxels, for
  # every fit a support size search makes.
  B <- if (is.null(base$matrix)) Matrix::Diagonal(length(support))
       else base$matrix[support, support, drop = FALSE]
  M <- B + alpha * Omega
  if (inherits(M, "sparseMatrix") && length(support) > exact_df_limit) {
    return(estimated_df(M, B))
  }
  S <- if (inherits(M, "sparseMatrix")) {
    as.matrix(Matrix::solve(Matrix::Cholesky(Matrix::forceSymmetric(M)), B))
  } else {
    solve(as.matrix(M), as.matrix(B))
  }
  sum(diag(S))^2 / sum(S * t(S))
}

# Supports up to this size get the exact degrees of freedom; past it the
# dense S (8 bytes times the support squared: 7 GB at 30000 voxels) would
# not fit, and the traces are estimated from solves with probe vectors.
exact_df_limit <- 2000L

# tr(S)^2 / tr(S^2) for S = M^-1 B, M sparse, by Hutchinson's estimator:
# E[z'Sz] = tr(S) and E[z'S(Sz)] = tr(S^2) for z of independent random
# signs. 64 probes, drawn from a fixed seed that leaves the caller's
# random stream alone, so the same fit always gets the same count; the
# count is then within a few per cent of the exact one.
estimated_df <- function(M, B, probes = 64L) {
  order <- nrow(M)
  Z <- with_seed(1L, matrix(sample(c(-1, 1), order * probes, replace = TRUE), order, probes))
  factor <- Matrix::Cholesky(Matrix::forceSymmetric(M))
  SZ <- as.matrix(Matrix::solve(factor, B %*% Z))
  SSZ <- as.matrix(Matrix::solve(factor, B %*% SZ))
  sum(Z * SZ)^2 / (probes * sum(Z * SSZ))
}

# The residual sum of squares ||X - c u v'||^2_{Q,R} at the pair's best
# scale c = d / (u'Qu v'Rv), on the scale of the data's trace (`total`,
# as data_total() gives it): with a roughness the factors are shorter than
# unit in Q and R, and the criteria judge their shape.
best_scaled_rss <- function(fit, Qop, Rop, total) {
  d <- fit$d / total$scale
  lengths <- sum(fit$u * op_times(Qop, fit$u)) * sum(fit$v * op_times(Rop, fit$v))
  explained <- if (lengths > 0) d^2 / lengths else 0
  max(total$total_scaled - explained, total$total_scaled * .Machine$double.eps)
}

# BIC of one pair under a roughness: both sides' degrees of freedom (a
# side without a roughness or a penalty counts its length, the same for
# every weight), and the best-scaled residual.
# `sides` says whose degrees of freedom count: "u", "v" or both (the
# weights' choice, where a side without a roughness or a penalty adds its
# length, the same for every weight). `total` is the data's trace as
# data_total() gives it (NULL: the fit's own, else computed).
smoothed_criterion <- function(fit, problem, sides = c("u", "v"), total = NULL) {
  n <- nrow(problem$residual)
  p <- ncol(problem$residual)
  if (is.null(total)) {
    total <- if (!is.na(fit$total_scaled)) fit[c("total_scaled", "scale")]
             else data_total(problem$residual, problem$Qop, problem$Rop)
  }
  df <- 0
  if ("u" %in% sides) df <- df + smoothed_df(fit$u, problem$Qop, problem$roughness_u, problem$alpha_u)
  if ("v" %in% sides) df <- df + smoothed_df(fit$v, problem$Rop, problem$roughness_v, problem$alpha_v)
  rss <- best_scaled_rss(fit, problem$Qop, problem$Rop, total)
  log(rss / (n * p)) + 2 * log(total$scale) + log(n * p) / (n * p) * df
}

# The problem of a pair at one pair of weights (a row of alpha_grid()).
problem_at <- function(problem, rough, weights) {
  with_constraints(problem, rough, problem$Qop, problem$Rop, weights$alpha_u, weights$alpha_v)
}

# One value per pair of the records (NA where a pair had nothing left).
record_values <- function(records, name) {
  vapply(records, function(record) if (is.null(record[[name]])) NA_real_ else record[[name]], 1)
}

# Runs `fit_at(problem)` (list(pair, record)) at every pair of weights and
# keeps the smallest weights whose `score(result, problem)` is within
# `tolerance` of the lowest. The record gains the weights chosen and a
# table of every pair of weights tried with its score.
choose_alpha <- function(problem, rough, fit_at, score, tolerance = 0, criterion = "BIC") {
  grid <- alpha_grid(rough)
  results <- vector("list", nrow(grid))
  scores <- numeric(nrow(grid))
  nonzero_u <- nonzero_v <- integer(nrow(grid))
  for (i in seq_len(nrow(grid))) {
    at <- problem_at(problem, rough, grid[i, ])
    result <- fit_at(at)
    scores[i] <- score(result, at)
    nonzero_u[i] <- nonzero_count(result$pair, "u")
    nonzero_v[i] <- nonzero_count(result$pair, "v")
    results[[i]] <- result
  }
  chosen <- which(scores <= min(scores) + tolerance)[1]
  best <- list(index = chosen, result = results[[chosen]])
  record <- best$result$record
  record$alpha_u <- grid$alpha_u[best$index]
  record$alpha_v <- grid$alpha_v[best$index]
  record$alphas <- data.frame(alpha_u = grid$alpha_u, alpha_v = grid$alpha_v,
                              nonzero_u = nonzero_u, nonzero_v = nonzero_v, score = scores)
  warn_alpha_edge(grid, best$index, problem$pair, criterion)
  list(pair = best$result$pair, record = record)
}

# A weight chosen at the top of its grid may be short of the best one, as
# a penalty at the end of its grid is; the bottom, 0 or the smallest
# weight, is where no smoothing helps and says nothing of the kind.
warn_alpha_edge <- function(grid, chosen, pair, criterion) {
  for (side in c("u", "v")) {
    weights <- sort(unique(grid[[paste0("alpha_", side)]]))
    at <- grid[[paste0("alpha_", side)]][chosen]
    if (length(weights) > 1 && at == max(weights)) {
      warning(sprintf(paste("pair %d: %s chose alpha_%s = %.4g, the largest weight of its grid;",
                            "a larger one may be better: give a grid that reaches higher"),
                      pair, criterion, side, at), call. = FALSE)
    }
  }
}

# The fit's record of the weights used, per pair in its order (decreasing
# d), and the roughness operators' descriptions; nothing without a
# roughness.
record_alphas <- function(fit, rough, alpha_u, alpha_v) {
  if (is.null(rough)) return(fit)
  fit$alpha_u <- alpha_u[fit$fitting_order]
  fit$alpha_v <- alpha_v[fit$fitting_order]
  fit$roughness <- c(u = if (is.null(rough$u)) "none" else describe_operator(rough$u$op),
                     v = if (is.null(rough$v)) "none" else describe_operator(rough$v$op))
  fit
}
