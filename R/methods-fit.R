# Methods for norvale_fit: print, summary, predict, fitted, residuals, coef
# and plot.

#' Show a factorisation
#'
#' `print` shows the size, the penalties, the norm in which the variance
#' explained is measured (with the operators and the total), the
#' convergence and a line per pair; `summary` adds the call, the sign
#' flags, the fitting order when it differs from the order by d, each
#' pair's own share `pve` (the increase of `cpve`), and keeps the pair
#' table as a data frame (`$pairs`).
#'
#' The variance explained (`cpve`) is measured in the Q,R-norm,
#' ||X||^2 = trace(X'Q X R). With Q = R = I this is the Frobenius norm and
#' `cpve` the ordinary share of variance (of the sum of squares); under
#' other operators it is a share of a different total, so values from fits
#' with different operators are not comparable.
#'
#' @param x,object A `norvale_fit` object.
#' @param digits Significant digits to show.
#' @param ... Ignored.
#' @return `print` returns `x` invisibly; `summary` an object of class
#'   `summary.norvale_fit` with the `pairs` table.
#' @examples
#' set.seed(1)
#' X <- outer(rnorm(10), rnorm(6)) + matrix(rnorm(60, sd = 0.2), 10)
#' fit <- norvale_fit(X, rank = 2)
#' fit
#' summary(fit)$pairs
#' @export
print.norvale_fit <- function(x, digits = 4, ...) {
  say(sprintf("Norvale fit: %d pair%s of a %.0f x %d matrix%s", length(x$d),
              if (length(x$d) == 1) "" else "s", fit_rows(x), nrow(x$v), setup_statement(x)))
  if (!is.null(x$distributed)) say(distributed_statement(x))
  say(sprintf("penalties: lambda_u = %s, lambda_v = %s%s",
              paste(format(unique(x$lambda_u), digits = digits), collapse = ", "),
              paste(format(unique(x$lambda_v), digits = digits), collapse = ", "),
              if (x$nonneg_u || x$nonneg_v) {
                sprintf("; non-negative: %s",
                        paste(c("u", "v")[c(x$nonneg_u, x$nonneg_v)], collapse = " and "))
              } else ""))
  if (!is.null(x$alpha_u)) say(roughness_statement(x, digits))
  say(norm_statement(x, digits))
  say(convergence_statement(x))
  print_table(pair_table(x), digits, pair_columns_dropped)
  rising <- rising_d_text(x$d)
  if (!is.null(rising)) say(rising)
  if (!is.null(x$imputed)) say(sprintf("%d missing entries imputed", sum(x$imputed)))
  invisible(x)
}

#' @rdname print.norvale_fit
#' @export
summary.norvale_fit <- function(object, ...) {
  structure(list(call = object$call, n = fit_rows(object), p = nrow(object$v),
                 setup = setup_statement(object), norm = norm_statement(object, 4),
                 distributed = if (!is.null(object$distributed)) distributed_statement(object),
                 convergence = convergence_statement(object),
                 roughness = if (!is.null(object$alpha_u)) roughness_statement(object, 4),
                 nonneg = c(u = object$nonneg_u, v = object$nonneg_v),
                 fitting_order = object$fitting_order,
                 pairs = cbind(pair_table(object), pve = diff(c(0, object$cpve)))),
            class = "summary.norvale_fit")
}

#' @rdname print.norvale_fit
#' @export
print.summary.norvale_fit <- function(x, digits = 4, ...) {
  say_call(x$call)
  say(sprintf("Data: %.0f x %d%s", x$n, x$p, x$setup))
  if (!is.null(x$distributed)) say(x$distributed)
  if (any(x$nonneg)) {
    say(sprintf("Sign constraints: %s >= 0", paste(c("u", "v")[x$nonneg], collapse = " and ")))
  }
  if (!is.null(x$roughness)) say(x$roughness)
  say(x$norm)
  say(x$convergence)
  rising <- rising_d_text(x$pairs$d)
  if (!is.null(rising)) say(rising)
  print_table(x$pairs, digits, pair_columns_dropped)
  invisible(x)
}

# The pair table's columns that a narrow console loses first: the solver's
# bookkeeping, then the penalties (which the penalties line states).
pair_columns_dropped <- c("inner_passes", "iterations", "residual", "lambda_u", "lambda_v",
                          "converged")

pair_table <- function(x) {
  table <- data.frame(pair = seq_along(x$d), d = x$d, nonzero_u = fit_support_u(x),
                      nonzero_v = unname(colSums(x$v != 0)), lambda_u = x$lambda_u,
                      lambda_v = x$lambda_v, iterations = x$iterations,
                      inner_passes = x$inner_passes, converged = x$converged,
                      residual = pmax(x$residual_u, x$residual_v), cpve = x$cpve)
  if (is.null(x$alpha_u)) return(table)
  cbind(table[1:6], alpha_u = x$alpha_u, alpha_v = x$alpha_v, table[-(1:6)])
}

# The constraint form in words: which sides carry a roughness, and the
# weights used.
roughness_statement <- function(x, digits) {
  side <- function(s) {
    if (x$roughness[[s]] == "none") return(NULL)
    sprintf("%s'(%s + alpha_%s Omega_%s)%s <= 1 with Omega_%s a %s, alpha_%s = %s", s,
            if (s == "u") "Q" else "R", s, s, s, s, x$roughness[[s]], s,
            paste(format(unique(x[[paste0("alpha_", s)]]), digits = digits), collapse = ", "))
  }
  paste0("roughness in the constraint: ", paste(c(side("u"), side("v")), collapse = "; "))
}

# The norm in which the variance explained is measured, in words.
norm_statement <- function(x, digits) {
  if (is.na(x$total)) return("cpve: not computed (cpve = FALSE)")
  identity <- all(x$operators == "identity")
  if (identity) {
    return(sprintf(paste("cpve: cumulative share of ||X||^2 = %s in the Frobenius norm",
                         "(Q = R = I), the ordinary share of variance"),
                   format(x$total, digits = digits)))
  }
  sprintf(paste("cpve: cumulative share of the Q,R-norm ||X||^2 = trace(X'QXR) = %s",
                "(Q: %s, R: %s); not comparable with a Frobenius share"),
          format(x$total, digits = digits), x$operators[["Q"]], x$operators[["R"]])
}

convergence_statement <- function(x) {
  if (all(x$converged)) {
    return(sprintf("all pairs converged (change <= tol = %.3g within max_iter = %d)",
                   x$tol, as.integer(x$max_iter)))
  }
  sprintf("pair%s %s stopped at max_iter = %d with a change above tol = %.3g",
          if (sum(!x$converged) == 1) "" else "s",
          paste(which(!x$converged), collapse = ", "), as.integer(x$max_iter), x$tol)
}

setup_statement <- function(x) {
  steps <- c(if (!is.null(x$center)) "centred", if (!is.null(x$scale)) "scaled")
  if (!length(steps)) "" else sprintf(" (columns %s)", paste(steps, collapse = " and "))
}

#' Scores, fitted values, residuals and coefficients of a fit
#'
#' `predict` gives the scores of rows in the fit's geometry: each row z of
#' `newdata` is centred and scaled as the data were (the recorded column
#' means and scales), and its score on pair k is z' R v_k, its inner
#' product with v_k in the R-norm. So the scores are
#' `Z %*% coef(object)`, with Z the standardised rows and `coef(object)`
#' the p x k matrix R V. For the training rows, the first pair and no
#' penalty on u, the score is d_1 u_1 at convergence, just as the scores of
#' [prcomp()] are the left singular vectors times the singular values. A
#' later pair was fitted to the deflated data, so its score adds the
#' earlier pairs' shares of X R v_k: d_k u_k + sum_j d_j u_j (v_j' R v_k)
#' after `deflation = "subtract"`, which is d_k u_k only when v_k is
#' R-orthogonal to the earlier factors (as without any penalty). Around
#' missing entries the training rows are scored as the fit completed them,
#' with every pair's fill, so a pair's score also holds the later pairs'
#' fills of those entries (d_1 u_1 holds exactly for a fit of rank 1).
#' New rows with gaps (NA) are completed in the same spirit before they are
#' scored: the gaps of a standardised row z get V a, where a is the
#' least-squares fit of z's observed entries by the same rows of V (plain
#' least squares: the fit keeps R V, not R). A complete row is scored as it
#' is, and a row that lies on the fitted surface sum_k a_k v_k' scores the
#' same with or without its gaps. A row whose observed columns do not
#' determine a (none observed, or fewer than the pairs' number of
#' independent rows of V) gets NA scores, with a warning.
#'
#' `fitted` gives the rank-k reconstruction sum_k d_k u_k v_k' on the
#' original scale: the column scales multiplied back and the means added.
#' It needs only the factors and the recorded centring and scaling. At
#' entries that were missing and imputed (`fit$imputed`) it gives the
#' imputed values, the penalised fit sum_k s_k u_k v_k' with s_k = d_k -
#' lambda_u |u_k|_1 - lambda_v |v_k|_1 (`fit$imputation$fill_scale`; see
#' [norvale_fit()]), so that filling the gaps with `fitted()` gives the
#' completed data the fit is a fixed point of. `residuals` gives the data minus the fitted values, so that
#' `fitted(fit) + residuals(fit)` is the data.
#'
#' @param object A `norvale_fit` (or, for these methods, a `norvale_path`
#'   or a `norvale_cv`, whose chosen fit is used).
#' @param newdata A numeric matrix, data frame or `Matrix` (a sparse one is scored
#'   without expansion, and must have no NA) with the fit's columns
#'   (matched by name when both have column names and the fit's are
#'   distinct and nonempty, else by position), or one row as a numeric
#'   vector (matched by its names in the same way), NA marking a gap.
#'   `NULL` takes the data the fit was made from, its missing entries
#'   filled with `fitted()`.
#' @param ... Ignored.
#' @return `predict`: a matrix of scores, one row per row of `newdata` and
#'   one column per pair, with the row names of `newdata`. `fitted` and
#'   `residuals`: matrices the size of the data, with its dimnames. `coef`:
#'   the p x k matrix R V.
#' @examples
#' set.seed(2)
#' X <- outer(rnorm(30), c(3, 2, 1, 0, 0)) + matrix(rnorm(150, sd = 0.1), 30)
#' fit <- norvale_fit(X, rank = 2, center = TRUE)
#' head(predict(fit, X[1:5, ]))
#' max(abs(fitted(fit) + residuals(fit) - X))
#' coef(fit)
#' @name norvale_methods
#' @order 1
NULL

#' @rdname norvale_methods
#' @order 2
#' @export
predict.norvale_fit <- function(object, newdata = NULL, ...) {
  Z <- if (is.null(newdata)) object$data else check_newdata(newdata, object$coefficients)
  if (is.null(Z)) stop("this fit holds no data: give 'newdata'", call. = FALSE)
  # The fit's own rows are scored as completed by its imputation.
  completed <- is.null(newdata) && !is.null(object$imputed)
  if (methods::is(Z, "sparseMatrix")) {
    if (completed) Z@x[is.na(Z@x)] <- fitted_at(object, imputed_index(object))
    return(sparse_scores(Z, object$center, object$scale, object$coefficients))
  }
  if (completed) Z[imputed_index(object)] <- fitted_at(object, imputed_index(object))
  Z <- apply_standardisation(Z, object$center, object$scale)
  if (!is.null(newdata) && anyNA(Z)) Z <- fill_new_rows(Z, object$v)
  scores <- Z %*% object$coefficients
  dimnames(scores) <- list(rownames(Z), NULL)
  scores
}

# Standardised new rows with gaps, each gap filled from the fitted surface,
# as the fit fills its own: z_m = V_m a with a the least-squares fit of the
# row's observed entries by the observed rows of V. A complete row is left
# as it is, and a row on the surface is completed exactly. A row whose
# observed columns do not determine a (none observed, or V there of rank
# below the number of pairs) gets NA, with a warning.
fill_new_rows <- function(Z, V) {
  undetermined <- integer()
  for (i in which(rowSums(is.na(Z)) > 0)) {
    seen <- !is.na(Z[i, ])
    Vo <- V[seen, , drop = FALSE]
    fit <- if (any(seen)) qr(Vo)
    if (is.null(fit) || fit$rank < ncol(V)) {
      undetermined <- c(undetermined, i)
      Z[i, ] <- NA
      next
    }
    Z[i, !seen] <- V[!seen, , drop = FALSE] %*% qr.coef(fit, Z[i, seen])
  }
  if (length(undetermined)) {
    warning(sprintf(paste("row%s %s of 'newdata' observe%s too few of the fit's columns to",
                          "determine %d score%s (no entry, or none that the factors v span): their",
                          "scores are NA"), plural(undetermined), listing(undetermined),
                    if (length(undetermined) == 1) "s" else "", ncol(V),
                    if (ncol(V) == 1) "" else "s"), call. = FALSE)
  }
  Z
}

#' @rdname norvale_methods
#' @order 3
#' @export
fitted.norvale_fit <- function(object, ...) {
  fitted <- object$u %*% (object$d * t(object$v))
  fitted <- undo_standardisation(fitted, object$center, object$scale)
  # The gaps hold the imputation's own fill.
  if (!is.null(object$imputed)) fitted[imputed_index(object)] <- fitted_at(object, imputed_index(object))
  dimnames(fitted) <- list(rownames(object$u), rownames(object$v))
  fitted
}

#' @rdname norvale_methods
#' @order 4
#' @export
residuals.norvale_fit <- function(object, ...) {
  if (is.null(object$data)) stop("this fit holds no data to take residuals of", call. = FALSE)
  as.matrix(object$data - fitted(object))
}

#' @rdname norvale_methods
#' @order 5
#' @export
coef.norvale_fit <- function(object, ...) object$coefficients

#' Plot the factors of a fit
#'
#' Draws each pair's left and right factors side by side, in one of three
#' ways per factor:
#' * as an image with axes and a colour key when grid dimensions are given
#'   (a factor of length nx * ny, numbered with the first extent fastest, as
#'   [grid_operator()] numbers its nodes); exact zeros are grey, apart from
#'   the near-white of small values;
#' * at coordinates when `coords` is given: one point per element at its
#'   (x, y) position, filled with the colour of its value, with a key
#'   (elements that are zero are drawn white inside a grey ring). The map
#'   keeps the coordinates' aspect and gets the share of the page that
#'   aspect asks for; a wide map goes below the other factor instead;
#' * otherwise as needles against the index (the row or column of X).
#'
#' Colours run from blue (negative) through white (zero) to red
#' (positive), symmetric about zero.
#'
#' @param x A `norvale_fit` object.
#' @param pairs Which pairs to draw.
#' @param dims_u,dims_v Grid dimensions `c(nx, ny)` of u and of v, or `NULL`.
#' @param coords A two-column numeric matrix (or data frame) of coordinates,
#'   such as station positions: one row per element of v (when it has
#'   `ncol(X)` rows) or of u (when it has `nrow(X)` rows; v is chosen when
#'   both match).
#' @param layout `TRUE` arranges the panels on a page of their own and
#'   restores every [par()] setting on exit; `FALSE` draws them in turn into
#'   the caller's figure array (set up with `par(mfrow = )` or [layout()]),
#'   which carries on after them, and restores only the margins.
#' @param ... Passed to [graphics::image()] or [graphics::plot()] for every
#'   panel, in place of the defaults they name (`main`, `xlab`, ...). `zlim`
#'   and `col` set the colour scale of images and of factors at coordinates
#'   (and their key); needles take `col` as their colour and ignore `zlim`.
#' @return `x`, invisibly.
#' @examples
#' set.seed(3)
#' shape <- as.vector(outer(1:8, 1:8, function(a, b) a + b > 10))
#' X <- outer(sin(1:20 / 3), shape) + matrix(rnorm(20 * 64, sd = 0.1), 20)
#' fit <- norvale_fit(X, lambda_v = 0.5)
#' plot(fit, dims_v = c(8, 8))
#' xy <- as.matrix(expand.grid(x = 1:8, y = 1:8))
#' plot(fit, coords = xy)
#' # Two fits side by side in one figure array of the caller's:
#' old <- par(mfrow = c(2, 2))
#' plot(fit, dims_v = c(8, 8), layout = FALSE)
#' plot(norvale_fit(X), dims_v = c(8, 8), layout = FALSE)
#' par(old)
#' @export
plot.norvale_fit <- function(x, pairs = seq_along(x$d), dims_u = NULL, dims_v = NULL,
                             coords = NULL, layout = TRUE, ...) {
  check_dims(dims_u, nrow(x$u), "dims_u")
  check_dims(dims_v, nrow(x$v), "dims_v")
  if (!is.numeric(pairs) || !length(pairs) || !all(pairs %in% seq_along(x$d))) {
    stop(sprintf("'pairs' must be pair numbers from 1 to %d", length(x$d)), call. = FALSE)
  }
  coords_u <- coords_v <- NULL
  if (!is.null(coords)) {
    coords <- check_coords(coords, nrow(x$u), nrow(x$v))
    if (nrow(coords) == nrow(x$v)) coords_v <- coords else coords_u <- coords
  }
  old <- start_panels(layout, function() arrange_pairs(length(pairs), coords, !is.null(coords_v)),
                      mar = c(3, 3, 2, 5))
  on.exit(graphics::par(old))
  for (k in pairs) {
    draw_factor(x$u[, k], dims_u, coords_u, sprintf("u, pair %d", k), "row of X", ...)
    draw_factor(x$v[, k], dims_v, coords_v, sprintf("v, pair %d (d = %.3g)", k, x$d[k]),
                "column of X", ...)
  }
  invisible(x)
}

# The page's panels, u then v for each of `rows` pairs. Side by side in
# equal halves, unless a factor is drawn at coordinates: its map keeps
# their aspect, so it gets the width that aspect asks for at the row's
# height (between 40 % and 75 % of the page), or, when even that would
# leave it a thin strip in a tall panel, a full-width row below the other
# factor.
arrange_pairs <- function(rows, coords, map_is_v) {
  side_by_side <- matrix(seq_len(2 * rows), rows, byrow = TRUE)
  if (is.null(coords)) return(graphics::layout(side_by_side))
  page <- graphics::par("din")
  line <- graphics::par("csi")
  extent <- apply(coords, 2, function(a) diff(range(a)))
  aspect <- if (all(extent > 0)) extent[2] / extent[1] else 1
  # The map's area in a panel of plot region w x h (margins of 3 + 5 lines
  # across, 3 + 2 down).
  map_area <- function(w, h) {
    w <- max(w - 8 * line, 0.1)
    h <- max(h - 5 * line, 0.1)
    min(w, h / aspect) * min(h, w * aspect)
  }
  height <- page[2] / rows
  share <- min(max((height - 5 * line) / aspect / page[1] + 8 * line / page[1], 0.4), 0.75)
  beside <- map_area(share * page[1], height)
  below <- map_area(page[1], height / 2)
  if (below > 1.5 * beside) {
    return(graphics::layout(matrix(seq_len(2 * rows), ncol = 1)))
  }
  graphics::layout(side_by_side, widths = if (map_is_v) c(1 - share, share) else c(share, 1 - share))
}
