test_that("nimbra loads after tarnlib and registers exactly the routines built so far", {
  expect_true("tarnlib" %in% loadedNamespaces())
  routines <- getDLLRegisteredRoutines("nimbra")
  expect_setequal(as.character(names(routines$.Call)), character(0))
  expect_length(routines$.C, 0)
  expect_length(routines$.External, 0)
  expect_length(routines$.Fortran, 0)
})

test_that("R finds routines through the table only", {
  # Dynamic lookup is off: an exported symbol that is not a registered routine
  # cannot be reached by name.
  expect_error(.Call("Init_TARN_Routines", PACKAGE = "nimbra"))
  expect_error(.Call("nimbra_no_such_routine", PACKAGE = "nimbra"))
})
