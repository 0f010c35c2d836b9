# The argument preamble shared by the entries: the data and operators
# checked and put in the form the fits take.

# The data and both operators, checked and in the form the entry takes.
prepare_inputs <- function(X, Q, R, missing = "fail") {
  # Forced here: check_data() reads it only when X has an NA, and a bad
  # value must fail either way.
  force(missing)
  X <- check_data(X, missing)
  list(X = X, Qop = prepare_operator(Q, nrow(X), "Q"), Rop = prepare_operator(R, ncol(X), "R"))
}
