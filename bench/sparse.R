# Unpenalised rank-5 fits of a sparse 50000 x 5000 X with 1 % non-zero
# (a dgCMatrix), plain and centred, against irlba (and RSpectra when
# installed) on the same sparse matrix: the time (best of three) and the
# peak memory of one fit beyond the data, in units of the sparse matrix's
# own size, each in a fresh process. Then a path to 50 nonzero elements
# of v on the same noise with a planted rank-one signal on 50 columns:
# its time and whether it finds the planted support.
#
#   Rscript bench/sparse.R             (make bench runs it)
#   Rscript bench/sparse.R memory WHO CENTER   (one fit's peak; internal)
suppressPackageStartupMessages({
  library(Norvale)
  library(Matrix)
})
source(file.path("bench", "peers.R"))

sparse_case <- function() {
  set.seed(1)
  rsparsematrix(50000, 5000, 0.01)
}
sparse_bytes <- function(S) as.double(object.size(S))

fits <- list(
  Norvale = function(S, center) norvale_fit(S, rank = 5, center = center)$d,
  irlba = function(S, center) {
    irlba::irlba(S, nv = 5, center = if (center) Matrix::colMeans(S))$d
  },
  RSpectra = function(S, center) {
    if (center) return(NULL)  # svds centres only through a function operator
    RSpectra::svds(S, k = 5)$d
  })

args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[1] == "memory") {
  status_kb <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(strsplit(trimws(sub(".*:", "", line)), " +")[[1]][1])
  }
  S <- sparse_case()
  invisible(gc())
  base <- status_kb("VmRSS")
  cat("5", file = "/proc/self/clear_refs")
  fits[[args[2]]](S, as.logical(args[3]))
  cat("RESULT", (status_kb("VmHWM") - base) * 1024 / sparse_bytes(S), "\n")
  quit(save = "no")
}

who <- c("Norvale", if (peers_working("irlba")) "irlba",
         if (peers_working("RSpectra")) "RSpectra")
S <- sparse_case()
cat(sprintf("X: %d x %d dgCMatrix, %d non-zero, %.1f MB\n", nrow(S), ncol(S), length(S@x),
            sparse_bytes(S) / 2^20))
script <- file.path("bench", "sparse.R")
rows <- list()
for (center in c(FALSE, TRUE)) {
  for (name in who) {
    d <- fits[[name]](S, center)
    if (is.null(d)) next
    times <- vapply(1:3, function(i) system.time(fits[[name]](S, center))[["elapsed"]], 1)
    lines <- system2(file.path(R.home("bin"), "Rscript"),
                     c(shQuote(script), "memory", name, center), stdout = TRUE, stderr = FALSE)
    peak <- as.numeric(sub("^RESULT", "", grep("^RESULT", lines, value = TRUE)))
    rows[[length(rows) + 1]] <- data.frame(center = center, method = name,
                                           seconds = min(times), peak_over_sparse = round(peak, 2),
                                           d1 = signif(d[1], 10), d5 = signif(d[5], 10))
  }
}
table <- do.call(rbind, rows)
print(table, row.names = FALSE)
for (center in c(FALSE, TRUE)) {
  part <- table[table$center == center, ]
  cat(sprintf("center = %s: Norvale / irlba time %.2f\n", center,
              part$seconds[part$method == "Norvale"] / part$seconds[part$method == "irlba"]))
}

# ---- the planted support ------------------------------------------------------------
planted <- local({
  set.seed(2)
  support <- sort(sample(ncol(S), 50))
  u <- rnorm(nrow(S))
  v <- runif(50, 0.5, 1) * sample(c(-1, 1), 50, TRUE)
  scale <- 60 / sqrt(sum(u^2) * sum(v^2))
  signal <- sparseMatrix(i = rep(seq_len(nrow(S)), 50), j = rep(support, each = nrow(S)),
                         x = scale * u * rep(v, each = nrow(S)), dims = dim(S))
  list(X = S + signal, support = support)
})
seconds <- system.time(path <- norvale_path(planted$X, nonzero_v = 50))[["elapsed"]]
found <- which(path$fit$v != 0)
cat(sprintf(paste("Path to nonzero_v = 50 on %d non-zero: %.2f s; %d nonzero, %d of the 50",
                  "planted (support recovered: %s)\n"),
            length(planted$X@x), seconds, length(found), length(intersect(found, planted$support)),
            identical(found, planted$support)))
