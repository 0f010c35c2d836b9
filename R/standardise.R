# Column centring and scaling of the data, recorded so that predict() and
# fitted() can apply and undo them. Missing entries are ignored in the
# column statistics, so the same step serves data with gaps.

# Returns the standardised X, the column means (`center`, NULL unless
# centred) and the column scales (`scale`, NULL unless scaled). Scales are
# standard deviations after centring, and root mean squares
# sqrt(sum(x^2) / (n - 1)) without it, as base::scale() takes them.
standardise_columns <- function(X, center, scale) {
  means <- if (center) colMeans(X, na.rm = TRUE) else NULL
  if (center) X <- sweep(X, 2, means)
  scales <- NULL
  if (scale) {
    scales <- column_scales(X)
    refuse_flat_columns(scales, X, center)
    X <- sweep(X, 2, scales, "/")
  }
  list(X = X, center = means, scale = scales)
}

# The error for columns of X (whose names label them) that have no
# variance to scale to 1.
refuse_flat_columns <- function(scales, X, center) {
  flat <- which(!(scales > 0))
  if (!length(flat)) return(invisible())
  stop(sprintf(paste0("'X' column %s %s%s, so it cannot be scaled to unit variance: ",
                      "drop it or set scale = FALSE"),
               column_label(X, flat[1]),
               if (center) "is constant" else "is all zero",
               if (length(flat) > 1) sprintf(" (and %d more)", length(flat) - 1) else ""),
       call. = FALSE)
}

# sqrt(sum(x^2) / (m - 1)) of each column's m observed entries, in units
# of a power of two so that the squares of huge or tiny data neither
# overflow nor underflow: the data's unit, or the column's own for a column
# far below the largest.
column_scales <- function(X) {
  count <- pmax(colSums(!is.na(X)) - 1, 1)
  unit <- data_unit(X)
  sums <- colSums((X / unit)^2, na.rm = TRUE)
  units <- rep(unit, ncol(X))
  for (j in which(sums < 2^-900)) {
    units[j] <- data_unit(X[, j])
    sums[j] <- sum((X[, j] / units[j])^2, na.rm = TRUE)
  }
  units * sqrt(sums / count)
}

# New rows in the fit's centring and scaling.
apply_standardisation <- function(Z, center, scale) {
  if (!is.null(center)) Z <- sweep(Z, 2, center)
  if (!is.null(scale)) Z <- sweep(Z, 2, scale, "/")
  Z
}

# Standardised rows back on the original scale.
undo_standardisation <- function(Z, center, scale) {
  if (!is.null(scale)) Z <- sweep(Z, 2, scale, "*")
  if (!is.null(center)) Z <- sweep(Z, 2, center, "+")
  Z
}

column_label <- function(X, j) {
  if (is.null(colnames(X))) as.character(j) else sprintf("%d ('%s')", j, colnames(X)[j])
}
