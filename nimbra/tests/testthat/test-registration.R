test_that("nimbra loads after tarnlib and registers its routines in order", {
  expect_true("tarnlib" %in% loadedNamespaces())
  routines <- getDLLRegisteredRoutines("nimbra")
  # Later routines are appended after the first nine, which keep their places.
  expect_identical(head(names(routines$.Call), 9),
                   c("nimbra_open_http", "nimbra_open_s3", "nimbra_open_gcs", "nimbra_open_azure",
                     "nimbra_prepare_request", "nimbra_set_options", "nimbra_cache_clear",
                     "nimbra_cache_info", "nimbra_list_streams"))
  arity <- vapply(routines$.Call, function(r) r$numParameters, 1L)
  expect_identical(unname(head(arity, 9)), c(3L, 8L, 3L, 8L, 4L, 3L, 0L, 0L, 0L))
  later <- c(nimbra_settings = 1L, nimbra_last_failure = 0L, nimbra_stream_status = 1L,
             # the credential search and the opening with changing credentials
             nimbra_resolve_s3 = 2L, nimbra_open_s3_source = 6L, nimbra_source_now = 1L,
             nimbra_open_gcs_endpoint = 4L,
             # objects without opening them
             nimbra_stat = 3L, nimbra_list_page = 7L,
             # URLs shown by the native rule
             nimbra_redact_url = 1L,
             # Google's and Azure's credential search, and opening with their tokens
             nimbra_resolve_gcs = 2L, nimbra_open_gcs_source = 4L, nimbra_resolve_azure = 2L,
             nimbra_open_azure_source = 6L,
             # the failure behind an error tarnlib raised while reading
             nimbra_take_failure = 1L,
             # any store of the provider table, as nimbraOpen() opens it
             nimbra_open_location = 4L,
             # the disk cache
             nimbra_disk_cache_info = 0L, nimbra_disk_cache_warning = 0L, nimbra_disk_cache_clear = 0L,
             # any object as plain bytes: downloads and connections
             nimbra_object_open = 4L, nimbra_object_fetch = 5L, nimbra_object_close = 1L,
             nimbra_object_connection = 2L,
             # planned reads, apart from the cache's lookups
             nimbra_planned_info = 0L)
  expect_identical(arity[names(later)], later)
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
