# The transfer engine as R users meet it: its settings, and a remote TARN file
# read with the default settings (blocks fetched together, read-ahead, the
# size with the first block) against the loopback servers.
error_of <- function(expr) tryCatch({ force(expr); NA_character_ }, error = conditionMessage)

engine_on <- function() nimbraOptions(max_connections = 8, readahead_mb = 32)
# Back to the serial pattern that the other suites count requests in.
engine_off <- function() nimbraOptions(max_connections = 1, readahead_mb = 0, total_cache_mb = 512)

test_that("transfer engine settings convert like R users expect", {
  set <- function(...) .Call(nimbra:::nimbra_set_transfer_options, ...)
  on.exit(set(1, 0, 512))
  expect_identical(set(1, 0, 512), c(1, 0, 512))
  cases <- list(
    list(c(8, 32, 1024), c(8, 32, 1024)),
    list(c(NA, NA, NA), c(8, 32, 1024)),
    list(c(0, -1, 0), c(8, 32, 1024)),
    list(c(2.9, 0.5, 1.5), c(2, 0.5, 1.5)),
    list(c(Inf, NaN, -Inf), c(2, 0.5, 1.5)),
    list(c(3e9, 0, 1e30), c(2, 0, 1.5)))
  for (case in cases) {
    v <- case[[1]]
    expect_identical(set(v[1], v[2], v[3]), case[[2]], info = toString(v))
  }
  expect_error(nimbraOptions(max_connections = "many"), "'max_connections' must be one number")
  expect_error(nimbraOptions(readahead_mb = 1:2), "'readahead_mb' must be one number")
  expect_null(nimbraOptions(total_cache_mb = 100))
  expect_identical(set(NA, NA, NA), c(2, 0, 100))
})

test_that("by default an open and a listing take one request, and reads match the local file", {
  engine_on()
  on.exit(engine_off())
  s <- server("fault")
  key <- unique_key()
  url <- s$url(paste0("sample.tarn?key=", key))
  f <- nimbraOpen(url)
  on.exit(tarnlib::tarn_close(f), add = TRUE)
  expect_identical(tarnlib::tarn_ls(f), c("grid", "counts", "flags"))
  expect_identical(tarnlib::tarn_ls(tarnlib::tarn_node(f, "grid")), c("values", "labels"))
  opened <- grep(key, server_requests(s), value = TRUE, fixed = TRUE)
  expect_length(opened, 1)
  expect_match(opened, '"range": "bytes=0-1048575"', fixed = TRUE)

  values <- tarnlib::tarn_read(tarnlib::tarn_node(f, "grid/values"))
  expect_identical(values, local_read("sample.tarn", "grid/values"))
  expect_identical(tarnlib::tarn_read(tarnlib::tarn_node(f, "counts")), 1:100000)
  # Every block was fetched once, whatever the order tarnlib read them in.
  ranges <- sub('.*"range": "([^"]*)".*', "\\1",
                grep(key, server_requests(s), value = TRUE, fixed = TRUE))
  expect_false(anyDuplicated(ranges) > 0)
})

test_that("a failed block among those fetched together reaches R with its message", {
  engine_on()
  on.exit(engine_off())
  s <- server("fault")
  key <- unique_key()
  # Everything past the first block fails.
  url <- s$url(sprintf("sample.tarn?range_from=1048576&status=404&body=gone&key=%s", key))
  f <- nimbraOpen(url)
  on.exit(tarnlib::tarn_close(f), add = TRUE)
  msg <- error_of(tarnlib::tarn_read(tarnlib::tarn_node(f, "counts")))
  expect_identical(msg, sprintf("Cloud stream read error: HTTP: HTTP 404 accessing '%s'. Server response: gone", url))
  expect_identical(tarnlib::tarn_ls(f), c("grid", "counts", "flags"))
})
