# The benchmarks' peers, each tried on a tiny case: a peer that is
# installed can still fail on this R (a release built for a newer R, say),
# and a benchmark should then skip it rather than stop. Sourced by the
# benchmark scripts and by tools/install-deps.sh.

peer_trials <- list(
  irlba = function(X) irlba::irlba(X, nv = 1)$d[1],
  RSpectra = function(X) RSpectra::svds(X, k = 1)$d[1],
  PMA = function(X) PMA::SPC(X, sumabsv = 2, K = 1, trace = FALSE)$d[1],
  nsprcomp = function(X) nsprcomp::nsprcomp(X, ncomp = 1, k = 3, center = FALSE)$sdev[1])

# Why `peer` cannot be used here (a sentence), or NULL when it works.
peer_problem <- function(peer) {
  if (!requireNamespace(peer, quietly = TRUE)) return("is not installed")
  X <- outer(sin(1:30), cos(1:12)) + 0.01 * cos(outer(1:30, 1:12))
  value <- tryCatch(suppressWarnings(peer_trials[[peer]](X)),
                    error = function(e) structure(conditionMessage(e), class = "failure"))
  if (inherits(value, "failure")) {
    return(sprintf("%s at %s fails on a tiny case: %s", packageVersion(peer),
                   dirname(find.package(peer)), value))
  }
  if (!is.numeric(value) || length(value) != 1 || !is.finite(value) || value <= 0) {
    return(sprintf("%s gives no usable result on a tiny case", packageVersion(peer)))
  }
  NULL
}

# TRUE or FALSE for each of `peers`; says why for each one that is skipped.
peers_working <- function(peers = names(peer_trials), quietly = FALSE) {
  vapply(peers, function(peer) {
    problem <- peer_problem(peer)
    if (!is.null(problem) && !quietly) {
      message(peer, " ", problem, ": its comparison is skipped (make bench installs a working one)")
    }
    is.null(problem)
  }, logical(1))
}
