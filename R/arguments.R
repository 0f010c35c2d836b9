# The argument preamble shared by the entries: the data and operators
# checked and put in the form the fits take.

# The data and both operators, checked and in the form the entry takes.
prepare_inputs <- function(X, Q, R, missing = "fail") {
  # Forced here: check_data() reads it only when X has an NA, and a bad
  # value must fail either way.
  force(missing)
  checked <- check_data(X, missing)
  X <- checked$X
  list(X = X, facts = checked$facts, Qop = prepare_operator(Q, nrow(X), "Q"),
       Rop = prepare_operator(R, ncol(X), "R"))
}

# The arguments every entry takes, checked before any fit: the data and
# operators (prepared as prepare_inputs() does), the sign flags and
# stopping settings (`settings`, as the pairs' problems hold them), the
# rank, centring and scaling, `relax` (around gaps, which the folds of
# cross-validation always make: `held_out`, it needs identity operators)
# and `deflation`.
entry_arguments <- function(X, Q, R, missing, rank, nonneg_u, nonneg_v, tol, max_iter, center,
                            scale, relax, deflation, held_out = FALSE) {
  deflation <- check_choice(deflation, c("project", "subtract"), "deflation")
  relax <- check_flag(relax, "relax")
  inputs <- prepare_inputs(X, Q, R, check_missing(missing))
  n <- nrow(inputs$X)
  p <- ncol(inputs$X)
  settings <- list(nonneg_u = check_flag(nonneg_u, "nonneg_u"),
                   nonneg_v = check_flag(nonneg_v, "nonneg_v"), tol = tol, max_iter = max_iter)
  rank <- check_stopping(tol, max_iter, rank, n, p)
  if (!inputs$facts$finite && is_sparse_data(inputs$X)) check_sparse_links(inputs$X$matrix, rank)
  if (!inputs$facts$finite && anyNA(inputs$X)) check_linked_entries(is.na(inputs$X), rank)
  check_relax(relax, held_out || !inputs$facts$finite, inputs$Qop, inputs$Rop, settings$nonneg_u,
              settings$nonneg_v)
  list(data = inputs$X, facts = inputs$facts, n = n, p = p, Qop = inputs$Qop, Rop = inputs$Rop, settings = settings,
       center = check_flag(center, "center"), scale = check_flag(scale, "scale"),
       relax = relax, deflation = deflation)
}

# The data of checked arguments (entry_arguments()) centred and scaled as
# asked (`standard`, as standardise_columns() gives it), refused when they
# are then all zero, their facts (data_facts()) and the positions of their
# gaps.
entry_data <- function(args) {
  if (is_sparse_data(args$data)) return(sparse_entry_data(args))
  standard <- standardise_columns(args$data, args$center, args$scale)
  facts <- if (args$center || args$scale) data_facts(standard$X) else args$facts
  check_nonzero_data(facts, args$center)
  list(X = standard$X, standard = standard, facts = facts,
       gaps = if (facts$finite) NULL else gap_positions(standard$X))
}
