# Entry points are reached by their registered names, as the package's own
# R code reaches them.
native <- function(name, ...) .Call(name, ..., PACKAGE = "Norvale")

# A triplet list as a data frame of 0-based rows, columns and values.
triplets <- function(result) {
  data.frame(row = as.vector(result[[1]]), col = as.vector(result[[2]]),
             val = as.vector(result[[3]]))
}
