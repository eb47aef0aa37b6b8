open_http <- function(url, auth = NULL, cache_size_mb = 0) {
  .Call(nimbra:::nimbra_open_http, url, auth, cache_size_mb)
}

error_of <- function(expr) tryCatch({ force(expr); NA_character_ }, error = conditionMessage)

test_that("a TARN file served by nginx reads exactly like the local copy", {
  s <- server("nginx")
  f <- nimbraOpen(s$url("sample.tarn"))
  on.exit(tarnlib::tarn_close(f))
  expect_identical(attr(f$filename, "pkgname"), "nimbra")
  expect_identical(tarnlib::tarn_ls(f), c("grid", "counts", "flags"))
  expect_identical(tarnlib::tarn_attrs(f), list(title = "sample"))
  slices <- list(
    list("grid/values", NULL, NULL),
    list("grid/values", c(590, 1), c(11, 500)),
    list("grid/values", c(1, 250), c(600, 2)),
    list("grid/labels", c(1999), c(2)),
    list("counts", c(99000), c(1001)),
    list("flags", NULL, NULL))
  for (sl in slices) {
    remote <- tarnlib::tarn_read(tarnlib::tarn_node(f, sl[[1]]), sl[[2]], sl[[3]])
    expect_identical(remote, local_read("sample.tarn", sl[[1]], sl[[2]], sl[[3]]),
                     info = paste(sl[[1]], toString(sl[[2]])))
  }
})

test_that("open files are registered until tarnlib closes them", {
  s <- server("nginx")
  before <- nrow(nimbraStreams())
  a <- nimbraOpen(s$url("sample.tarn"))
  b <- nimbraOpen(s$url("second.tarn"))
  c2 <- nimbraOpen(s$url("second.tarn"))
  listed <- nimbraStreams()
  expect_identical(tail(listed$url, 3),
                   c(s$url("sample.tarn"), s$url("second.tarn"), s$url("second.tarn")))
  expect_identical(tail(listed$file_size, 1), as.numeric(file.size(file.path(served_files(), "second.tarn"))))
  tarnlib::tarn_close(a)
  expect_identical(tail(nimbraStreams()$url, 2), c(s$url("second.tarn"), s$url("second.tarn")))
  expect_identical(tarnlib::tarn_read(tarnlib::tarn_node(c2, "letters")), letters)
  tarnlib::tarn_close(b)
  tarnlib::tarn_close(c2)
  expect_identical(nrow(nimbraStreams()), before)
})

test_that("failed opens report why and leave nothing registered", {
  s <- server("nginx")
  before <- nrow(nimbraStreams())
  for (url in list(NULL, NA_character_, "", character(0), 42)) {
    expect_identical(error_of(open_http(url)), "HTTP URL is empty or missing")
  }
  expect_identical(error_of(open_http("ftp://host/f.tarn")),
                   "Invalid HTTP URL 'ftp://host/f.tarn': must start with 'http://' or 'https://'")
  expect_identical(error_of(open_http(s$url("sample.tarn"), "Bearer x\r\nX-Injected: 1")),
                   sprintf("Invalid HTTP URL '%s': the authorization value must not contain a line break (CR or LF)",
                           s$url("sample.tarn")))
  missing <- s$url("no-such.tarn")
  # nginx's error page, reduced to its text.
  msg <- error_of(open_http(missing))
  expect_true(startsWith(msg, sprintf("The server answered HTTP 404 (Not Found) for '%s': ", missing)))
  expect_match(msg, ": 404 Not Found nginx/[0-9.]+$")
  # An empty object, however the server says so (nginx answers 200 with no
  # bytes; the fault server, like S3, 416 with a total of 0), and whichever
  # way the stream fetches: the user learns that it is empty.
  for (serial in c(FALSE, TRUE)) {
    old <- nimbraOptions(max_connections = if (serial) 1 else 8, readahead_mb = if (serial) 0 else 64)
    for (empty in c(server("fault")$url("empty.bin"), s$url("empty.bin"))) {
      expect_identical(error_of(open_http(empty)),
                       sprintf("Failed to open TARN file from '%s': the object is empty (0 bytes)", empty),
                       info = paste(empty, if (serial) "serial" else "default"))
    }
    nimbraOptions(old)
  }
  # tarnlib's own reason, said of the URL.
  generic <- "'%s' "
  not_tarn <- s$url("not-tarn.bin")
  expect_identical(error_of(open_http(not_tarn)),
                   paste0(sprintf(generic, not_tarn),
                          "is not a TARN file (it does not start with the TARN signature); check the path or the URL"))
  e <- tryCatch(nimbraOpen(not_tarn), error = identity)
  expect_s3_class(e, c("nimbra_format_error", "nimbra_error"), exact = FALSE)
  expect_identical(e$kind, "format")
  truncated <- s$url("truncated.tarn")
  header <- readBin(file.path(served_files(), "second.tarn"), "raw", 32)
  le64 <- function(at) sum(as.numeric(header[at + 0:7]) * 256^(0:7))
  expect_identical(error_of(open_http(truncated)),
                   paste0(sprintf(generic, truncated),
                          sprintf("is truncated: its header describes %.0f metadata and %.0f data bytes, but the file has only 100 bytes",
                                  le64(17), le64(25))))
  refused <- "http://127.0.0.1:9/sample.tarn"
  nimbraOptions(max_retries = 0)
  on.exit(nimbraOptions(max_retries = 3))
  expect_match(error_of(open_http(refused)),
               sprintf("^Could not connect to '%s': .*\nHint: is the endpoint right\\? .*https_proxy",
                       refused))
  expect_identical(nrow(nimbraStreams()), before)
})

test_that("the cache budget given in MiB becomes the stream's capacity", {
  s <- server("nginx")
  default_blocks <- 64L
  cases <- list(list(0, default_blocks), list(-3, default_blocks), list(NA_real_, default_blocks),
                list(Inf, default_blocks), list(-Inf, default_blocks), list(NaN, default_blocks),
                list(1e20, default_blocks), list(0.5, 1L), list(2.9, 2L), list(100, 100L))
  for (case in cases) {
    f <- open_http(s$url("second.tarn"), NULL, case[[1]])
    capacity <- stream_capacity_blocks(f)
    newest <- tail(nimbraStreams()$url, 1)
    tarnlib::tarn_close(f)
    expect_identical(capacity, case[[2]], info = format(case[[1]]))
    expect_identical(newest, s$url("second.tarn"))
  }
})

test_that("nimbraOpen() takes a cache budget by nimbraOptions()'s rule, 0 for the default", {
  s <- server("nginx")
  for (bad in list(NA, NA_real_, -1, Inf, NaN, 1e300, 1e12, 2.5, "8", c(1, 2))) {
    expect_error(nimbraOpen(s$url("second.tarn"), cache_size_mb = bad),
                 "'cache_size_mb' must be a whole number of MiB from 1 to 1048576", class = "nimbra_error",
                 info = format(bad))
  }
  for (case in list(list(2, 2L), list(0, 64L))) {
    f <- nimbraOpen(s$url("second.tarn"), cache_size_mb = case[[1]])
    expect_identical(stream_capacity_blocks(f), case[[2]])
    tarnlib::tarn_close(f)
  }
})

test_that("a read that fails after the open reaches R as a stream read error", {
  s <- server("fault")
  key <- unique_key()
  # The open reads the first block, with the size; every later request fails.
  url <- s$url(sprintf("sample.tarn?fail_after=1&status=404&body=gone&key=%s", key))
  f <- nimbraOpen(url)
  on.exit(tarnlib::tarn_close(f))
  msg <- error_of(tarnlib::tarn_read(tarnlib::tarn_node(f, "counts")))
  # One prefix, and the query (which may hold a token) hidden.
  expect_identical(msg, sprintf("The server answered HTTP 404 (Not Found) for '%s?***': gone",
                                s$url("sample.tarn")))
  # The stream stays usable: what is cached still reads.
  expect_identical(tarnlib::tarn_ls(f), c("grid", "counts", "flags"))
})

test_that("the Authorization value is sent with every request", {
  s <- server("fault")
  key <- unique_key()
  f <- nimbraOpen(s$url(paste0("second.tarn?key=", key)), auth = "Bearer abc")
  tarnlib::tarn_close(f)
  lines <- grep(key, server_requests(s), value = TRUE, fixed = TRUE)
  expect_gt(length(lines), 0)
  expect_true(all(grepl('"auth": ?true', lines)))
})

test_that("a server that ignores Range: the open decides, and a stat reads only the headers", {
  fault <- server("fault")
  url <- fault$url(sprintf("sample.tarn?ignore_range=1&key=%s", unique_key()))
  before <- nrow(nimbraStreams())
  e <- tryCatch(nimbraOpen(url), error = identity)
  expect_s3_class(e, "nimbra_error")
  expect_match(conditionMessage(e), "ignores HTTP Range requests: it sent the whole file \\([0-9]+ bytes\\)")
  expect_match(conditionMessage(e), "\nHint: .*download.file\\(\\).*tarnlib::tarn_open\\(\\)")
  expect_identical(nrow(nimbraStreams()), before)
  # A file of one block still opens and reads from such a server.
  small <- nimbraOpen(fault$url(sprintf("second.tarn?ignore_range=1&key=%s", unique_key())))
  local <- tarnlib::tarn_open(file.path(served_files(), "second.tarn"))
  expect_identical(tarn_ls(small), tarn_ls(local))
  tarn_close(small)
  tarn_close(local)
  # The size comes from the headers of the 200: the body is never waited for.
  old <- nimbraOptions(stall_timeout = 1, max_retries = 0)
  on.exit(nimbraOptions(old))
  st <- nimbraStat(fault$url(sprintf("sample.tarn?ignore_range=1&stall_ms=4000&key=%s", unique_key())))
  expect_identical(st$size, file.size(file.path(served_files(), "sample.tarn")))
})
