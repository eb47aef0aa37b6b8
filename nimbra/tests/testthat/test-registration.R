test_that("nimbra loads after tarnlib and registers its routines in order", {
  expect_true("tarnlib" %in% loadedNamespaces())
  routines <- getDLLRegisteredRoutines("nimbra")
  expect_identical(names(routines$.Call),
                   c("nimbra_open_http", "nimbra_open_s3", "nimbra_open_gcs", "nimbra_open_azure",
                     "nimbra_prepare_request", "nimbra_set_options", "nimbra_cache_clear",
                     "nimbra_cache_info", "nimbra_list_streams", "nimbra_open_gcs_endpoint"))
  # The first nine keep their places and arities; later ones come after them.
  expect_identical(vapply(routines$.Call, function(r) r$numParameters, 1L, USE.NAMES = FALSE),
                   c(3L, 8L, 3L, 8L, 4L, 3L, 0L, 0L, 0L, 4L))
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
