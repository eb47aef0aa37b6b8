library(testthat)
library(tarnlib)

test_check("tarnlib")
