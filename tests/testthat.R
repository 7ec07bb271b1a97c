library(testthat)
library(tavrek)

test_check("tavrek")
