# The unpenalised problem: the leading generalized singular triplets of X
# under Q and R (maximise u'QXRv with u'Qu = v'Rv = 1), by the compiled
# Lanczos bidiagonalisation in the Q and R inner products.

# Lanczos vectors kept between restarts for `k` triplets: room for the
# wanted ones and as many again, at least 20 (restarts then cost little
# against the products, and fewer are needed), at most min(n, p).
lanczos_basis <- function(k, n, p) as.integer(min(max(2 * k + 10, 20), n, p))

# `Qop`, `Rop`: operators as prepare_operator() gives them. `start`: a
# starting right vector (length ncol(X)) or NULL for a fixed one. Returns
# d, u (n x k), v (p x k), the Lanczos steps (`products`, one product with X
# and one with X' each), `restarts`, `converged` and the largest relative
# residual ||X'Q u - d v||_R / d_1 of the k triplets.
generalized_svd <- function(X, Qop, Rop, k, tol, max_iter, start = NULL) {
  res <- .Call("norvale_gsvd_R", X, Qop$values, Qop$start, Qop$rows, Qop$flag,
               Rop$values, Rop$start, Rop$rows, Rop$flag, as.integer(k),
               lanczos_basis(k, nrow(X), ncol(X)), as.double(tol), as.integer(max_iter),
               start, PACKAGE = "Norvale")
  names(res) <- c("d", "u", "v", "products", "restarts", "converged", "residual",
                  "breakdowns")
  res
}
