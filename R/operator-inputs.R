# Operators as the solver takes them: dense values or compressed columns,
# with the compiled core's facts of each, and the products the R layer
# takes with them.

# The form the solver takes: dense values, a compressed-column matrix
# with 0-based row indices, or an implicit smoother's handle (flag 2). `matrix` is what R-level products use (NULL for
# the identity); `facts` are the compiled core's facts of the operator, and
# one that cannot define a norm is an error here, before any fit.
prepare_operator <- function(M, order, name) {
  if (is.null(M)) {
    return(list(values = rep(1, order), start = 0:order, rows = seq_len(order) - 1L,
                flag = 1L, matrix = NULL, facts = NULL))
  }
  if (inherits(M, "norvale_smoother")) {
    # An implicit smoother: its L was checked when it was built, and its
    # facts are the core's bounds.
    if (nrow(M) != order) {
      stop(sprintf("'%s' must be %d x %d to match X, not %d x %d", name, order, order,
                   nrow(M), ncol(M)), call. = FALSE)
    }
    op <- list(values = smoother_handle(M), start = NULL, rows = NULL, flag = 2L, matrix = M)
    op$facts <- .Call("norvale_operator_R", op$values, op$start, op$rows, op$flag,
                      as.integer(order), PACKAGE = "Norvale")
    return(op)
  }
  problem <- operator_type_problem(M, name)
  if (!is.null(problem)) stop(problem, call. = FALSE)
  if (is.matrix(M)) {
    storage.mode(M) <- "double"
    check_operator(M, NULL, order, name)
    op <- list(values = M, start = NULL, rows = NULL, flag = 0L, matrix = M)
  } else {
    G <- as_general_csc(M)
    check_operator(M, G, order, name)
    op <- list(values = G@x, start = G@p, rows = G@i, flag = 1L, matrix = G)
  }
  op$facts <- .Call("norvale_operator_R", op$values, op$start, op$rows, op$flag,
                    as.integer(order), PACKAGE = "Norvale")
  if (!is.na(op$facts$fault)) {
    stop(sprintf("'%s' %s, so it cannot define a norm%s", name, op$facts$fault,
                 operator_fault_detail(op$facts, M)), call. = FALSE)
  }
  op
}

operator_fault_detail <- function(facts, M) {
  if (!facts$symmetric) {
    return(sprintf(" (it must equal its transpose to a relative 1e-8%s)",
                   if (methods::is(M, "triangularMatrix")) {
                     sprintf("; its class %s is triangular, not a symmetric operator", class(M)[1])
                   } else ""))
  }
  if (facts$min_diagonal < 0) return(sprintf(" (smallest diagonal element %.3g)", facts$min_diagonal))
  sprintf(" (a Lanczos estimate of its smallest eigenvalue is %.3g)", facts$smallest_ritz)
}

# Any Matrix as a general compressed-column double matrix: a symmetric
# class stores one triangle and a diagonal class none, so both are
# expanded before their slots are read.
as_general_csc <- function(M) {
  # The coercions are Matrix's, there only once its namespace is loaded: a
  # base matrix may come before any Matrix has (loading it with the package
  # instead would slow every allocation-heavy fit by its objects' GC).
  loadNamespace("Matrix")
  methods::as(methods::as(methods::as(M, "generalMatrix"), "CsparseMatrix"), "dMatrix")
}

op_times <- function(op, A) {
  if (is.null(op$matrix)) return(A)
  if (inherits(op$matrix, "norvale_smoother")) return(smoother_times(op$matrix, as.matrix(A)))
  as.matrix(op$matrix %*% A)
}

# Whether an operator is exactly the identity, given as NULL or as a matrix.
is_identity <- function(op) {
  is.null(op$matrix) || (isTRUE(op$facts$diagonal) && all(Matrix::diag(op$matrix) == 1))
}
