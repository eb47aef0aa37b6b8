# The transfer engine as R users meet it: its settings, and remote TARN files
# read with the default settings (blocks fetched together, read-ahead, the
# size with the first block) against the loopback servers.
error_of <- function(expr) tryCatch({ force(expr); NA_character_ }, error = conditionMessage)

# The engine's defaults for one test; returns the other suites' settings, to put back.
engine_on <- function() nimbraOptions(max_connections = 8, readahead_mb = 64)

test_that("the engine's settings reach the native engine and read back from it", {
  before <- nimbraOptions()
  on.exit(nimbraOptions(before))
  native <- function() .Call(nimbra:::nimbra_settings, list())[c("max_connections", "max_small_connections",
                                                                 "readahead_mb", "total_cache_mb")]
  cases <- list(list(max_connections = 8, max_small_connections = 64, readahead_mb = 64, total_cache_mb = 1024),
                list(max_connections = 1, max_small_connections = 1, readahead_mb = 0, total_cache_mb = 1),
                list(max_connections = 256, max_small_connections = 256, readahead_mb = 1024,
                     total_cache_mb = 1048576),
                list(max_connections = 3, max_small_connections = 12, readahead_mb = 5, total_cache_mb = 100))
  for (case in cases) {
    do.call(nimbraOptions, case)
    expect_identical(native(), case, info = toString(case))
    expect_identical(nimbraOptions()[names(case)], case, info = toString(case))
  }
  # A refused value changes none of them, in R or natively.
  expect_error(nimbraOptions(max_connections = 2, readahead_mb = 0.5), class = "nimbra_error")
  expect_error(nimbraOptions(max_connections = 257), "'max_connections' must be a whole number from 1 to 256")
  expect_error(nimbraOptions(total_cache_mb = 0), "'total_cache_mb' must be a whole number of MiB")
  expect_error(nimbraOptions(max_small_connections = 0),
               "'max_small_connections' must be a whole number from 1 to 256")
  expect_identical(native(), cases[[4]])
})

test_that("by default an open and a listing take one request, and reads match the local file", {
  on <- engine_on()
  on.exit(nimbraOptions(on))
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
  on <- engine_on()
  on.exit(nimbraOptions(on))
  s <- server("fault")
  key <- unique_key()
  # Everything past the first block fails.
  url <- s$url(sprintf("sample.tarn?range_from=1048576&status=404&body=gone&key=%s", key))
  f <- nimbraOpen(url)
  on.exit(tarnlib::tarn_close(f), add = TRUE)
  e <- tryCatch(tarnlib::tarn_read(tarnlib::tarn_node(f, "counts")), error = identity)
  expect_s3_class(e, "nimbra_http_error")
  expect_equal(e$status, 404)
  expect_identical(conditionMessage(e),
                   sprintf("The server answered HTTP 404 (Not Found) for '%s': gone",
                           sub("\\?.*", "?***", url)))
  expect_identical(tarnlib::tarn_ls(f), c("grid", "counts", "flags"))
})

test_that("with the engine, a bucket in another region is asked once more, signed for it", {
  on <- engine_on()
  on.exit(nimbraOptions(on))
  s3 <- server("s3")
  bucket <- paste0("regional-engine-", unique_key())
  dir.create(file.path(s3_files(), bucket, "data"), recursive = TRUE)
  file.copy(file.path(served_files(), "sample.tarn"), file.path(s3_files(), bucket, "data"))
  writeLines("eu-west-3", file.path(s3_files(), bucket, ".region"))
  from <- length(server_requests(s3))
  f <- nimbraOpen(sprintf("s3://%s/data/sample.tarn", bucket), access_key = s3_test_credentials$access_key,
                  secret_key = s3_test_credentials$secret_key, session_token = "", region = "us-east-1",
                  endpoint = s3$url(""), path_style = TRUE)
  on.exit(tarnlib::tarn_close(f), add = TRUE)
  expect_identical(tarnlib::tarn_read(tarnlib::tarn_node(f, "counts")), 1:100000)
  lines <- server_requests(s3)
  lines <- lines[seq_along(lines) > from & grepl(bucket, lines, fixed = TRUE)]
  statuses <- as.integer(sub('.*"status": ?([0-9]+).*', "\\1", lines))
  # The first block learns the region; every later request, several at once, is signed for it.
  expect_identical(statuses[1:2], c(400L, 206L))
  expect_true(all(statuses[-1] == 206L))
  expect_gt(length(statuses), 2)
})
