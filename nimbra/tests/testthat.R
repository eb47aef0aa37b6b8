library(testthat)
library(nimbra)

test_check("nimbra")
