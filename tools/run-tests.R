# Runs the R tests of the installed package outside R CMD check, for the
# torture and valgrind targets. Fails on any failed test.
library(testthat)
library(Norvale)
results <- test_dir("tests/testthat", reporter = "summary", stop_on_failure = TRUE)
