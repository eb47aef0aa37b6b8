# Files replaced on the server while they are open, and URLs that carry
# credentials, against nginx, the S3 server and Azurite on loopback.
error_of <- function(expr) tryCatch({ force(expr); NA_character_ }, error = conditionMessage)

# The same layout as sample.tarn with other values: a second version.
write_other_version <- function(path) {
  f <- tarnlib::tarn_create(path)
  tarnlib::tarn_set_attr(f, "title", "sample")
  g <- tarnlib::tarn_add(f, "grid")
  tarnlib::tarn_add(g, "values", matrix(seq_len(600 * 500) / 3, 600, 500))
  tarnlib::tarn_add(g, "labels", sprintf("other-%04d", 1:2000))
  tarnlib::tarn_add(f, "counts", 100000:1)
  tarnlib::tarn_add(f, "flags", c(FALSE, NA, TRUE))
  tarnlib::tarn_close(f)
}

# nginx and Azurite refuse with a 412 that names no ETag; the S3 server names the new one.
changed_pattern <- paste0("changed on the server while it was open \\(ETag \"[^\"]+\" ",
                          "(became \"[^\"]+\"|no longer matches)\\); open it again to read the new version$")

# Opens `open()`, reads the start of "counts", lets `replace()` put the other
# version in place, and reads on: an error naming the change, never values
# of the new version; a new open then reads the new version whole.
check_replaced_while_open <- function(label, open, replace) {
  f <- open()
  node <- tarnlib::tarn_node(f, "counts")
  expect_identical(tarnlib::tarn_read(node, 1, 10), 1:10, info = label)
  replace()
  nimbraCacheClear()  # every later read goes to the server
  msg <- error_of(tarnlib::tarn_read(tarnlib::tarn_node(f, "grid/values")))
  expect_match(msg, paste0("^'.*' ", changed_pattern), info = label)
  # The failure is recorded for a condition of its own class.
  cond <- nimbra:::failure_condition(msg)
  expect_s3_class(cond, "nimbra_changed_error")
  expect_identical(cond$provider, label, info = label)
  tarnlib::tarn_close(f)
  again <- open()
  expect_identical(tarnlib::tarn_read(tarnlib::tarn_node(again, "counts")), 100000:1, info = label)
  tarnlib::tarn_close(again)
}

test_that("a file replaced on nginx while open is an error, never a mix of versions", {
  s <- server("nginx")
  path <- file.path(served_files(), "changing.tarn")
  file.copy(file.path(served_files(), "sample.tarn"), path, overwrite = TRUE)
  Sys.setFileTime(path, as.POSIXct("2024-01-01", tz = "UTC"))
  check_replaced_while_open("HTTP", function() nimbraOpen(s$url("changing.tarn")), function() {
    write_other_version(path)
    Sys.setFileTime(path, as.POSIXct("2024-01-02", tz = "UTC"))
  })
})

test_that("an object replaced in S3 while open is an error, never a mix of versions", {
  s3 <- server("s3")
  path <- file.path(s3_files(), "private", "data", "changing.tarn")
  file.copy(file.path(served_files(), "sample.tarn"), path, overwrite = TRUE)
  creds <- s3_test_credentials
  open <- function() nimbraOpen("s3://private/data/changing.tarn", access_key = creds$access_key,
                                secret_key = creds$secret_key, region = "us-east-1",
                                endpoint = sprintf("http://127.0.0.1:%d", s3$port))
  check_replaced_while_open("S3", open, function() write_other_version(path))
})

test_that("a blob replaced in Azurite while open is an error, never a mix of versions", {
  s <- server("azurite")
  account <- "devstoreaccount1"
  key <- "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="
  endpoint <- sprintf("http://127.0.0.1:%d/%s", s$port, account)
  upload <- function(file) {
    out <- system2(server_python(),
                   c(shQuote(file.path(repo_dir(), "tests", "servers", "azurite", "upload.py")), endpoint,
                     "changing", shQuote(paste0(file, "=changing.tarn"))),
                   stdout = TRUE, stderr = TRUE)
    if (!is.null(attr(out, "status"))) stop("uploading to Azurite failed:\n", paste(out, collapse = "\n"))
  }
  upload(file.path(served_files(), "sample.tarn"))
  other <- tempfile(fileext = ".tarn")
  write_other_version(other)
  open <- function() nimbraOpen("az://changing/changing.tarn", account_name = account,
                                account_key = key, endpoint = endpoint)
  check_replaced_while_open("Azure", open, function() upload(other))
})

test_that("URLs are shown without the credentials they carry, and sent with them", {
  s <- server("nginx")
  port <- s$port
  secret_url <- sprintf("http://reader:pa55-SECRET@127.0.0.1:%d/second.tarn?token=tok-SECRET&x=1", port)
  shown <- sprintf("http://reader:***@127.0.0.1:%d/second.tarn?***", port)
  f <- nimbraOpen(secret_url)
  on.exit(tarnlib::tarn_close(f))
  expect_identical(tarnlib::tarn_read(tarnlib::tarn_node(f, "letters")), letters)
  # The request went to the URL as given.
  expect_true(any(grepl("/second.tarn?token=tok-SECRET&x=1", server_requests(s), fixed = TRUE)))
  # Shown redacted everywhere.
  expect_identical(tail(nimbraStreams()$url, 1), shown)
  expect_identical(f$filename[[1]], shown)
  printed <- paste(capture.output(print(f)), collapse = "\n")
  expect_false(grepl("SECRET", printed, fixed = TRUE))
  missing <- error_of(nimbraOpen(sub("second.tarn", "missing.tarn", secret_url, fixed = TRUE)))
  expect_match(missing, sprintf("^The server answered HTTP 404 \\(Not Found\\) for 'http://reader:\\*\\*\\*@127\\.0\\.0\\.1:%d/missing\\.tarn\\?\\*\\*\\*'",
                                port))
  expect_false(grepl("SECRET", missing, fixed = TRUE))
  unsupported <- error_of(nimbraOpen("ftp://user:pa55-SECRET@host/file.tarn?sig=SECRET"))
  expect_identical(unsupported, paste0("'ftp://user:***@host/file.tarn?***' is not a supported location: ",
                                       "use http:// or https://, s3://bucket/key, gs://bucket/key or ",
                                       "az://container/blob"))
})

test_that("an object without validators is said once per server at open, and require_validator refuses it", {
  fault <- server("fault")
  # Once per server in a session: start as a new session would.
  rm(list = ls(nimbra:::warned_servers), envir = nimbra:::warned_servers)
  bare <- function(path = "sample.tarn") {
    fault$url(sprintf("%s?no_validators=1&key=%s", path, unique_key()))
  }
  server_url <- sprintf("http://127.0.0.1:%d", fault$port)
  w <- tryCatch({ nimbraOpen(bare()); NULL }, warning = identity)
  expect_s3_class(w, "nimbra_unvalidated_warning")
  expect_s3_class(w, "nimbra_warning")
  expect_match(conditionMessage(w), paste0("^the server ", server_url, " sent neither an ETag nor a Last-Modified ",
                                           "header for 'http://127\\.0\\.0\\.1:[0-9]+/sample\\.tarn\\?\\*\\*\\*', ",
                                           "so nimbra cannot detect .* same size would be read as a mix of both ",
                                           "versions\\. nimbraOptions\\(require_validator = TRUE\\) refuses"))
  # Another object of the same server, in either request pattern: not said again.
  old <- nimbraOptions(max_connections = 1, readahead_mb = 0)
  expect_no_warning(f <- nimbraOpen(bare("second.tarn")))
  nimbraOptions(old)
  expect_identical(tarn_read(tarn_node(f, "letters")), letters)
  tarn_close(f)
  # One validator is enough.
  expect_no_warning(g <- nimbraOpen(fault$url(sprintf("sample.tarn?no_etag=1&key=%s", unique_key()))))
  tarn_close(g)

  # The first open above was left by its warning, its file never kept: its
  # stream closes when the collector finds it, which must not be mid-count.
  gc()
  before <- nrow(nimbraStreams())
  old <- nimbraOptions(require_validator = TRUE)
  on.exit(nimbraOptions(old))
  expect_identical(nimbraOptions()$require_validator, TRUE)
  e <- tryCatch(nimbraOpen(bare()), error = identity)
  expect_s3_class(e, "nimbra_error")
  expect_identical(e$kind, "unvalidated")
  expect_match(conditionMessage(e), paste0("^Refused to open 'http://127\\.0\\.0\\.1:[0-9]+/sample\\.tarn\\?\\*\\*\\*': ",
                                           "its server \\(", server_url, "\\) sends neither an ETag nor a ",
                                           "Last-Modified header.*\nHint: nimbraOptions\\(require_validator = FALSE\\)"))
  expect_identical(nrow(nimbraStreams()), before)
  h <- nimbraOpen(fault$url(sprintf("sample.tarn?no_etag=1&key=%s", unique_key())))
  expect_identical(tarn_read(tarn_node(h, "counts"), 1, 3), 1:3)
  tarn_close(h)
})

test_that("an ETag that a proxy removes from later answers is no change: Last-Modified and size still guard", {
  fault <- server("fault")
  old <- nimbraOptions(max_retries = 0)
  on.exit(nimbraOptions(old))
  withr::local_options(warn = 1)  # the read's warning comes out at once, where it can be captured
  # The first block's answer has the ETag, the later blocks' answers do not.
  stripped <- function(faults) {
    fault$url(sprintf("sample.tarn?range_from=1048576&%s&key=%s", faults, unique_key()))
  }
  for (pattern in c("default", "serial")) {
    if (pattern == "serial") {
      serial <- nimbraOptions(max_connections = 1, readahead_mb = 0)
    }
    f <- nimbraOpen(stripped("strip_etag=1"))
    said <- capture.output(values <- tarn_read(tarn_node(f, "grid/values")), type = "message")
    expect_identical(values, local_read("sample.tarn", "grid/values"), info = pattern)
    expect_match(paste(said, collapse = "\n"),
                 paste0("'http://127\\.0\\.0\\.1:[0-9]+/sample\\.tarn\\?\\*\\*\\*': the server's answers no longer ",
                        "carry the ETag \"[0-9a-f]+\" that the first one had \\(a proxy on the way may remove it\\), ",
                        "so a change of the object while it is open is now detected by its Last-Modified date ",
                        "and size only"), info = pattern)
    # Said once per file.
    nimbraCacheClear()
    said <- capture.output(invisible(tarn_read(tarn_node(f, "grid/values"))), type = "message")
    expect_false(any(grepl("ETag", said)), info = pattern)
    tarn_close(f)
    if (pattern == "serial") nimbraOptions(serial)
  }
  # Where warnings are errors, the read ends as one.
  f <- nimbraOpen(stripped("strip_etag=1"))
  withr::with_options(list(warn = 2), {
    e <- tryCatch(tarn_read(tarn_node(f, "grid/values")), error = identity)
  })
  expect_match(conditionMessage(e), "^\\(converted from warning\\) '.*': the server's answers no longer carry the ETag")
  tarn_close(f)

  # A real change still shows in what is left: the date (the proxy passed
  # no condition either), or the size.
  changes <- list(
    list(faults = "strip_etag=1&ignore_conditions=1&change_after=1",
         why = paste0("its answers no longer carry the ETag \"[0-9a-f]+\", and Last-Modified \"Mon, 01 Jan 2024 ",
                      "00:00:00 GMT\" became \"Tue, 02 Jan 2024 00:00:00 GMT\"")),
    list(faults = "strip_validators=1&ignore_conditions=1&change_after=1&change_to=second.tarn",
         why = "its size [0-9]+ became [0-9]+"))
  for (change in changes) {
    f <- nimbraOpen(stripped(change$faults))
    e <- tryCatch(tarn_read(tarn_node(f, "grid/values")), error = identity)
    expect_s3_class(e, "nimbra_changed_error")
    expect_match(conditionMessage(e), paste0("changed on the server while it was open \\(", change$why, "\\)"),
                 info = change$faults)
    tarn_close(f)
  }
})
