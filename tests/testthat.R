library(testthat)
library(Norvale)

test_check("Norvale")
