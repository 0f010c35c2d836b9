#' Norvale: penalised rank-one factorisation under neighbourhood operators
#'
#' [norvale_fit()] computes penalised factor pairs of a data matrix under
#' two operators; [grid_operator()] and [distance_operator()] build the
#' sparse neighbourhood operators that serve as those operators.
#'
#' The compiled entry points are registered and can be reached directly with
#' `.Call(name, ..., PACKAGE = "Norvale")`: `onedlap_R`, `twodlap_R`,
#' `threedlap_R`, `distance_lap_R` and `kern_sparse_R` return triplet lists
#' (0-based rows, 0-based columns, values), `gpmfSparse` one factor pair,
#' `norvale_fit_R` the same with the iterations, the final change and
#' trace(X'QXR) (NA when no iteration ran),
#' `norvale_solve_R` one pair by the R layer's solver (see [norvale_fit()]),
#' `norvale_gapped_R` the solver's private copy of data with gaps,
#' `norvale_trace_R` trace(X'QXR) and `norvale_operator_R` the facts of one
#' operator (with the token through which the solver reuses them). Each
#' checks the
#' types, lengths and shapes of its arguments (README.md lists exactly what)
#' and raises an R error naming the one that is wrong.
#' [smoothing_operator()] turns a roughness operator into a smoother, and
#' [norvale_path()] chooses the penalties.
#'
#' @keywords internal
#' @useDynLib Norvale, .registration = TRUE
#' @importFrom stats coef fitted predict residuals
"_PACKAGE"
