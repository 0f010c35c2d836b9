#' Norvale: sparse factor pairs of data matrices under neighbourhood operators
#'
#' Norvale finds sparse, smooth patterns in structured data (images, time
#' series, spectra, station records): factor pairs (u, v) of a data matrix
#' X (n x p) that maximise u'Q X R v - lambda_u |u|_1 - lambda_v |v|_1 under
#' u'Q u <= 1 and v'R v <= 1, where the operators Q (n x n) and R (p x p)
#' say which rows and which columns are neighbours.
#'
#' @section Fitting:
#' * [norvale_fit()] fits `rank` pairs with given penalties and sign
#'   constraints, around missing entries too (`missing = "impute"`); without
#'   a penalty the pairs are the leading generalized singular triplets.
#' * [norvale_path()] chooses a penalty by BIC on a warm-started path, or by
#'   a target number of non-zero elements.
#' * [norvale_cv()] chooses it by K-fold cross-validation over the entries.
#' * [predict()], [fitted()], [residuals()], [coef()] and [plot()] work on
#'   all three results (see [predict.norvale_fit()], [plot.norvale_fit()]).
#'
#' @section Operators:
#' [grid_operator()] builds roughness operators of 1-, 2- and 3-D grids,
#' [distance_operator()] inverse-distance graph Laplacians of points, and
#' [smoothing_operator()] turns either into a smoother (I + strength L)^-1,
#' which is what Q and R usually are. The scale of a useful penalty depends
#' on the operators: choose it with [norvale_path()] or [norvale_cv()]
#' rather than carrying a value over from a fit under other operators.
#'
#' @section Threads:
#' The products with the data (in every fit, path, cross-validation and
#' generalized SVD) and the one pass that checks the data run on several
#' threads when the data are larger than a cache (OpenMP, where R was built
#' with it). `options(norvale.threads = k)` sets their number, a whole
#' number of at least 1; by default it is half the cores, and 2 under
#' `R CMD check`'s limit on cores (`_R_CHECK_LIMIT_CORES_`). Half, because
#' each product waits for its slowest thread, and on cores that other work
#' shares a thread that loses its core stalls them all. Neither the default
#' nor a chosen number exceeds what OpenMP allows (the cores,
#' `OMP_THREAD_LIMIT`, `OMP_NUM_THREADS`). Results are the same bit for bit
#' whatever the number: the work is split by the data's shape and summed in
#' a fixed order.
#'
#' @section Guides:
#' `vignette("getting-started", package = "Norvale")` walks through a fit
#' from data to predictions; `vignette("choosing-operators", package =
#' "Norvale")` explains what Q and R do and how strong to make them;
#' `vignette("how-it-works", package = "Norvale")` describes the
#' algorithms; `vignette("compiled-interface", package = "Norvale")` lists
#' the registered compiled entry points, reached with
#' `.Call(name, ..., PACKAGE = "Norvale")`, and what each checks.
#'
#' @examples
#' set.seed(1)
#' # 40 frames of 12 x 12 images: one smooth blob with a noisy time course
#' pixels <- expand.grid(x = 1:12, y = 1:12)
#' blob <- pmax(0, 1 - ((pixels$x - 4)^2 + (pixels$y - 5)^2) / 9)
#' X <- outer(sin(1:40 / 5), blob) + matrix(rnorm(40 * 144, sd = 0.3), 40)
#'
#' Q <- smoothing_operator(grid_operator(40), 10)       # smooth in time
#' R <- smoothing_operator(grid_operator(12, 12), 10)   # smooth in space
#' path <- norvale_path(X, Q = Q, R = R, lambda_u = 0)  # lambda_v by BIC
#' path$lambda_v
#' fit <- path$fit
#' sum(fit$v != 0)                       # pixels kept
#' sum(fit$v != 0 & blob > 0)            # of which in the blob
#' plot(fit, dims_v = c(12, 12))
#' @useDynLib Norvale, .registration = TRUE
#' @importFrom stats coef fitted predict residuals
"_PACKAGE"
