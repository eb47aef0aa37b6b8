# The R interface as users meet it: settings, condition classes, message
# shapes, redacted printing, URL spelling.

error_of <- function(expr) tryCatch({ force(expr); NA_character_ }, error = conditionMessage)
condition_of <- function(expr) tryCatch({ force(expr); NULL }, error = identity)

test_that("nimbraOptions() reads every setting back and restores what it changed", {
  all <- nimbraOptions()
  expect_named(all, c("connect_timeout", "stall_timeout", "min_rate", "deadline_rate", "max_retries",
                      "cache_size_mb", "total_cache_mb", "max_connections", "max_small_connections",
                      "max_ranges_per_request", "readahead_mb", "ca_bundle", "user_agent", "progress",
                      "follow_bucket_region", "require_validator", "credential_process_timeout",
                      "max_list_pages", "disk_cache", "disk_cache_mb", "disk_cache_unvalidated"))
  expect_identical(all[c("credential_process_timeout", "max_list_pages")],
                   list(credential_process_timeout = 60, max_list_pages = 1e5))
  # The suites run the defaults nimbra loads with.
  expect_identical(all[c("max_connections", "max_small_connections", "readahead_mb", "progress",
                         "min_rate", "deadline_rate", "require_validator", "disk_cache")],
                   list(max_connections = 8, max_small_connections = 64, readahead_mb = 64,
                        progress = TRUE, min_rate = 1024, deadline_rate = 1024,
                        require_validator = FALSE, disk_cache = ""))
  new <- list(connect_timeout = 7, stall_timeout = 5, max_retries = 1, cache_size_mb = 16,
              total_cache_mb = 512, max_connections = 2, readahead_mb = 0, progress = FALSE,
              credential_process_timeout = 5, max_list_pages = 10, max_small_connections = 4,
              min_rate = 1, deadline_rate = 0, require_validator = TRUE, user_agent = "probe/1")
  old <- withVisible(do.call(nimbraOptions, new))
  expect_false(old$visible)
  expect_identical(old$value, all[names(new)])
  expect_identical(nimbraOptions()[names(new)], new)
  # The native settings really changed (time-outs, retries, default budget).
  expect_identical(native_settings(), c(7L, 5L, 1L))
  nimbraOptions(old$value)
  expect_identical(nimbraOptions(), all)
  expect_identical(native_settings(), c(30L, 60L, 3L))
  # The whole list goes back too, and the usual on.exit() idiom works.
  f <- function() {
    old <- nimbraOptions(stall_timeout = 9)
    on.exit(nimbraOptions(old))
    nimbraOptions()$stall_timeout
  }
  expect_identical(f(), 9)
  expect_identical(nimbraOptions(all), all[names(all)])
  expect_identical(nimbraOptions(), all)
})

test_that("nimbraOptions() refuses bad values, naming the setting and its range", {
  before <- nimbraOptions()
  cases <- list(
    list("max_retries", 0.5, "whole number from 0 to 100"),
    list("max_retries", -1, "whole number from 0 to 100"),
    list("connect_timeout", Inf, "whole number of seconds from 1 to 86400"),
    list("stall_timeout", NaN, "whole number of seconds from 1 to 86400"),
    list("stall_timeout", 1e12, "whole number of seconds from 1 to 86400"),
    list("connect_timeout", NA, "whole number of seconds from 1 to 86400"),
    list("connect_timeout", 0, "whole number of seconds from 1 to 86400"),
    list("cache_size_mb", -5, "whole number of MiB from 1 to 1048576"),
    list("total_cache_mb", -1, "whole number of MiB from 1 to 1048576"),
    list("max_connections", 0, "whole number from 1 to 256"),
    list("readahead_mb", c(1, 2), "whole number of MiB from 0 to 1024"),
    list("max_retries", "3", "whole number from 0 to 100"),
    list("progress", NA, "TRUE or FALSE"),
    list("progress", "yes", "TRUE or FALSE"),
    list("follow_bucket_region", NA, "TRUE or FALSE"),
    list("credential_process_timeout", 0.5, "whole number of seconds from 1 to 86400"),
    list("max_list_pages", 0, "whole number from 1 to 1e9"),
    list("ca_bundle", 3, "PEM file"),
    list("ca_bundle", file.path(tempdir(), "no-such-ca.pem"), "does not exist"),
    list("user_agent", "probe/1\r\nX-Injected: 1", "one line of text"),
    list("user_agent", NA_character_, "one line of text"),
    list("user_agent", c("a", "b"), "one line of text"))
  for (case in cases) {
    args <- stats::setNames(list(case[[2]]), case[[1]])
    e <- condition_of(do.call(nimbraOptions, args))
    expect_s3_class(e, "nimbra_error")
    expect_match(conditionMessage(e), sprintf("^'%s' must be ", case[[1]]), info = case[[1]])
    expect_match(conditionMessage(e), case[[3]], fixed = TRUE, info = case[[1]])
  }
  # A call with one bad value changes none of its good ones.
  expect_error(nimbraOptions(stall_timeout = 5, max_retries = 0.5), class = "nimbra_error")
  expect_identical(nimbraOptions(), before)
  expect_error(nimbraOptions(list(stall_timeout = 5, no_such = 1)), "must name its settings",
               class = "nimbra_error")
  expect_error(nimbraOptions(no_such = 1))
})

test_that("the native settings routine keeps the same ranges, and a refused change changes nothing", {
  before <- nimbraOptions()
  native <- function(changes) .Call(nimbra:::nimbra_settings, changes)
  cases <- list(
    list(list(max_connections = 257), "'max_connections' must be a whole number from 1 to 256"),
    list(list(min_rate = 2e9), "'min_rate' must be a whole number of bytes per second from 1 to 1e9"),
    list(list(credential_process_timeout = 0.5), "'credential_process_timeout' must be a whole number"),
    list(list(stall_timeout = 5, require_validator = NA), "'require_validator' must be TRUE or FALSE"),
    list(list(stall_timeout = 5, ca_bundle = 3), "'ca_bundle' must be the path of a PEM file"),
    list(list(stall_timeout = 5, user_agent = "a\nb"), "'user_agent' must be one line of text"),
    list(list(stall_timeout = 5, no_such = 1), "no setting called 'no_such'"))
  for (case in cases) {
    expect_error(native(case[[1]]), case[[2]], fixed = TRUE, info = names(case[[1]]))
    expect_identical(nimbraOptions(), before, info = names(case[[1]]))
  }
})

test_that("each numeric setting takes both ends of its range and no fraction", {
  before <- nimbraOptions()
  on.exit(nimbraOptions(before))
  # Written out here, not taken from the package: the ranges are a promise.
  ranges <- list(connect_timeout = c(1, 86400), stall_timeout = c(1, 86400), max_retries = c(0, 100),
                 cache_size_mb = c(1, 1048576), total_cache_mb = c(1, 1048576),
                 max_connections = c(1, 256), max_small_connections = c(1, 256),
                 max_ranges_per_request = c(1, 256), readahead_mb = c(0, 1024), min_rate = c(1, 1e9), deadline_rate = c(0, 1e9),
                 credential_process_timeout = c(1, 86400))
  for (name in names(ranges)) {
    for (value in ranges[[name]]) {
      nimbraOptions(stats::setNames(list(value), name))
      expect_identical(nimbraOptions()[[name]], value, info = paste(name, value))
    }
    nimbraOptions(before[name])
    # Every one is a whole number: the smallest step past the minimum that is
    # not one is refused, as is a step outside either end.
    for (value in ranges[[name]][1] + c(0.5, 1e-9, -1) ) {
      expect_error(nimbraOptions(stats::setNames(list(value), name)), sprintf("'%s' must be a whole number", name),
                   class = "nimbra_error", info = paste(name, value))
    }
    expect_error(nimbraOptions(stats::setNames(list(ranges[[name]][2] + 1), name)), class = "nimbra_error",
                 info = name)
    expect_identical(nimbraOptions()[[name]], before[[name]], info = name)
  }
})

test_that("a CA bundle can be set, read back and removed", {
  before <- nimbraOptions()$ca_bundle
  on.exit(nimbraOptions(ca_bundle = before))
  pem <- tempfile(fileext = ".pem")
  writeLines("not checked until a TLS connection", pem)
  nimbraOptions(ca_bundle = pem)
  expect_identical(nimbraOptions()$ca_bundle, pem)
  nimbraOptions(ca_bundle = "")
  expect_identical(nimbraOptions()$ca_bundle, "")
})

test_that("the CA bundle defaults at load to CURL_CA_BUNDLE, else SSL_CERT_FILE", {
  bundle_at_load <- function(env) {
    script <- tempfile(fileext = ".R")
    writeLines("cat(nimbra::nimbraOptions()$ca_bundle)", script)
    out <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script), stdout = TRUE,
                   env = c(sprintf("R_LIBS=%s", paste(.libPaths(), collapse = ":")), env))
    paste(out, collapse = "")
  }
  expect_identical(bundle_at_load(c("CURL_CA_BUNDLE=/a/curl.pem", "SSL_CERT_FILE=/b/ssl.pem")),
                   "/a/curl.pem")
  expect_identical(bundle_at_load(c("CURL_CA_BUNDLE=", "SSL_CERT_FILE=/b/ssl.pem")), "/b/ssl.pem")
  expect_identical(bundle_at_load(c("CURL_CA_BUNDLE=", "SSL_CERT_FILE=")), "")
})

test_that("failures are classed conditions with the status, the redacted URL and no call", {
  old <- nimbraOptions(max_retries = 0)
  on.exit(nimbraOptions(old))
  nginx <- server("nginx")
  e <- condition_of(nimbraOpen(nginx$url("no-such.tarn"), auth = "Bearer TOPSECRET"))
  expect_s3_class(e, c("nimbra_http_error", "nimbra_error", "error", "condition"), exact = TRUE)
  expect_identical(e[c("status", "url", "request_id", "provider")],
                   list(status = 404L, url = nginx$url("no-such.tarn"), request_id = "",
                        provider = "HTTP"))
  expect_null(conditionCall(e))
  expect_false(any(grepl("TOPSECRET", c(capture.output(print(e)), conditionMessage(e)))))
  expect_identical(tryCatch(nimbraOpen(nginx$url("no-such.tarn")),
                            nimbra_http_error = function(e) e$status), 404L)

  fault <- server("fault")
  key <- unique_key()
  statuses <- list(
    list(401, c("nimbra_credentials_error", "nimbra_http_error")),
    list(403, c("nimbra_credentials_error", "nimbra_http_error")),
    list(410, "nimbra_http_error"),
    list(500, "nimbra_http_error"),
    list(503, "nimbra_http_error"))
  for (case in statuses) {
    url <- fault$url(sprintf("sample.tarn?status=%d&request_id=RQ%d&key=%s", case[[1]], case[[1]], key))
    e <- condition_of(nimbraOpen(url))
    expect_identical(class(e), c(case[[2]], "nimbra_error", "error", "condition"),
                     info = case[[1]])
    expect_identical(e$status, as.integer(case[[1]]))
    expect_identical(e$url, paste0(fault$url("sample.tarn"), "?***"))
    expect_identical(e$request_id, paste0("RQ", case[[1]]))
    expect_match(conditionMessage(e), sprintf("^The server answered HTTP %d \\(.+\\) for '[^']+\\?\\*\\*\\*' \\(request id RQ%d\\)$",
                                              case[[1]], case[[1]]))
  }
})

test_that("credentials refused before any request are credentials errors", {
  e <- condition_of(nimbraOpen("http://127.0.0.1:9/f.tarn", auth = "Bearer x\ny"))
  expect_s3_class(e, "nimbra_error")
  e <- condition_of(.Call(nimbra:::nimbra_open_s3, "s3://b/k", "AK\nID", "secret", "", "", "", "", 0))
  expect_match(conditionMessage(e), "access key must not contain a line break")
  expect_identical(nimbra:::failure_condition(conditionMessage(e))$kind, "credentials")
  expect_s3_class(nimbra:::failure_condition(conditionMessage(e)), "nimbra_credentials_error")
  e <- condition_of(nimbraOpen("az://container/blob", account_name = "",
                               endpoint = "http://127.0.0.1:9"))
  expect_s3_class(e, "nimbra_credentials_error")
  expect_match(conditionMessage(e), "^Cannot open 'az://container/blob': the Azure storage account name is required")
  e <- condition_of(nimbraOpen("s3://bucket"))
  expect_identical(class(e), c("nimbra_error", "error", "condition"))
  expect_identical(conditionMessage(e),
                   "Invalid S3 URL 's3://bucket': missing object key (expected 's3://bucket/key')")
})

test_that("error bodies are reduced to their text, and messages stay short", {
  old <- nimbraOptions(max_retries = 0)
  on.exit(nimbraOptions(old))
  fault <- server("fault")
  key <- unique_key()
  xml <- "<?xml version='1.0'?><Error><Code>NoSuchKey</Code><Message>No key &amp; no luck</Message><RequestId>1</RequestId></Error>"
  html <- paste0("<html><head><title>T</title><style>p {}</style></head><body><h1>Gone</h1>",
                 "<p>Try   <b>elsewhere</b>.</p><script>x()</script></body></html>")
  json <- '{"error": {"code": 404, "message": "No such object: b/k"}}'
  cases <- list(list(xml, "NoSuchKey: No key & no luck"), list(html, "Gone Try elsewhere ."),
                list(json, "No such object: b/k"), list("plain words", "plain words"))
  for (case in cases) {
    url <- fault$url(sprintf("sample.tarn?status=404&key=%s&body=%s", key,
                             utils::URLencode(case[[1]], reserved = TRUE)))
    expect_identical(error_of(nimbraOpen(url)),
                     sprintf("The server answered HTTP 404 (Not Found) for '%s?***': %s",
                             fault$url("sample.tarn"), case[[2]]))
  }
  long <- error_of(nimbraOpen(fault$url(sprintf("sample.tarn?status=404&body_size=5000&key=%s", key))))
  expect_lt(nchar(long, "bytes"), 400)
  expect_match(long, ": x{190,200}\\.\\.\\.$")
  # A long URL and a long body still leave room for the hint.
  long_url <- paste0("http://127.0.0.1:9/", strrep("d/", 2000), "f.tarn")
  msg <- error_of(nimbraOpen(long_url))
  expect_lt(nchar(msg, "bytes"), 1000)
  expect_match(msg, "\nHint: is the endpoint right\\? .*\\(and no_proxy for hosts reached directly\\) before starting R\\.$")
})

test_that("a stall and a TLS failure each come with a hint that names the setting", {
  old <- nimbraOptions(max_retries = 0, stall_timeout = 1)
  on.exit(nimbraOptions(old))
  fault <- server("fault")
  e <- condition_of(nimbraOpen(fault$url(sprintf("sample.tarn?stall_ms=4000&key=%s", unique_key()))))
  expect_identical(e$kind, "timeout")
  expect_match(conditionMessage(e), "timed out: .*\nHint: .*stall_timeout \\(1 s\\).*nimbraOptions\\(")
  # TLS spoken to a plain HTTP server fails in the handshake: the hint names
  # the likely cause (a certificate's failure names the CA bundle, in
  # test-azure-credentials.R).
  nginx <- server("nginx")
  e <- condition_of(nimbraOpen(sub("^http:", "https:", nginx$url("sample.tarn"))))
  expect_identical(e$kind, "tls")
  expect_match(conditionMessage(e), "^TLS failed with 'https://127\\.0\\.0\\.1:[0-9]+/sample\\.tarn': .*\nHint: does the server speak plain HTTP.*http://")
  expect_false(grepl("ca_bundle", conditionMessage(e), fixed = TRUE))
})

test_that("HTTP:// is read like http://, and a space in a path is encoded", {
  nginx <- server("nginx")
  file.copy(file.path(served_files(), "second.tarn"), file.path(served_files(), "with space.tarn"))
  f <- nimbraOpen(sub("^http://", "HTTP://", nginx$url("second.tarn")))
  expect_identical(tarnlib::tarn_read(tarnlib::tarn_node(f, "letters")), letters)
  tarnlib::tarn_close(f)
  f <- nimbraOpen(nginx$url("with space.tarn"))
  expect_identical(tarnlib::tarn_read(tarnlib::tarn_node(f, "letters")), letters)
  expect_identical(tail(nimbraStreams()$url, 1), nginx$url("with%20space.tarn"))
  tarnlib::tarn_close(f)
  expect_identical(nimbraPrepareRequest("HTTPS://h/a b/c.tarn?x=a b")$url, "https://h/a%20b/c.tarn?x=a b")
})

test_that("a remote file prints its redacted URL, size and cache use, and says how to reopen it", {
  fault <- server("fault")
  url <- sub("^http://", "http://reader:pa55word@", fault$url(sprintf("sample.tarn?token=SECRET&key=%s", unique_key())))
  f <- nimbraOpen(url)
  shown <- sub("^http://", "http://reader:***@", fault$url("sample.tarn?***"))
  size <- file.size(file.path(served_files(), "sample.tarn"))
  out <- capture.output(print(f))
  expect_identical(out[1], sprintf("<nimbra_file> %s (read-only)", shown))
  # The open fetched the first block with the size: that fetch is its miss.
  expect_match(out[2], sprintf("^  size %.1f MiB; cache 1\\.0 MiB of 64\\.0 MiB in 1 block, [0-9]+ hits? and 1 miss",
                               size / 1048576))
  expect_identical(out[3:5], c("  grid: folder", "  counts: integer [100000]", "  flags: logical [3]"))
  expect_false(any(grepl("SECRET|pa55word", c(out, nimbraStreams()$url, f$filename))))
  expect_identical(tail(nimbraStreams()$url, 1), shown)
  tarnlib::tarn_close(f)
  expect_identical(capture.output(print(f)), sprintf("<nimbra_file> %s (closed)", shown))
  msg <- error_of(tarnlib::tarn_ls(f))
  expect_identical(msg, sprintf("the TARN file '%s' is closed; open it again with nimbraOpen()", shown))
})

test_that("cache statistics print on one line and keep their fields", {
  info <- nimbraCacheInfo()
  expect_s3_class(info, "nimbra_cache_info")
  out <- capture.output(print(info))
  expect_length(out, 1)
  expect_match(out, "^nimbra cache: [0-9]+ open files?, [0-9]+ hits, [0-9]+ misses.*, [0-9]+ retries$")
})

test_that("a configuration never shows a secret, printed or through str()", {
  cfg <- nimbraConfigAzure(account_name = "acct", account_key = "S2VZc2VjcmV0", sas_token = "sv=1&sig=SIG",
                           access_token = "TOKEN123", set = FALSE)
  shown <- c(capture.output(print(cfg)), capture.output(str(cfg)), format(cfg))
  expect_false(any(grepl("S2VZc2VjcmV0|SIG|TOKEN123", shown)))
  expect_true(any(grepl("acct", shown)))
  expect_true(any(grepl("<set, 12 characters>", capture.output(str(cfg)), fixed = TRUE)))
})

test_that("usage errors carry a kind; a cache budget is checked as nimbraOptions() checks it", {
  for (call in list(quote(nimbraOpen(c("a", "b"))), quote(nimbraOpen("s3://b/k", colour = 1)),
                    quote(nimbraOpen("http://127.0.0.1:9/x.tarn", cache_size_mb = -1)),
                    quote(nimbraOpen("http://127.0.0.1:9/x.tarn", cache_size_mb = Inf)))) {
    e <- tryCatch(eval(call), error = identity)
    expect_s3_class(e, "nimbra_error")
    expect_identical(e$kind, "usage", info = deparse(call))
    expect_identical(e$status, 0L)
  }
  expect_error(nimbraOpen("http://127.0.0.1:9/x.tarn", cache_size_mb = -1),
               "'cache_size_mb' must be a whole number of MiB from 1 to 1048576", fixed = TRUE)
})

test_that("an access key is shown by its last four characters, as AWS's tools show it", {
  cfg <- nimbraConfigS3(access_key = "AKIDEXAMPLEKEY42", secret_key = "s", region = "r", set = FALSE)
  shown <- c(format(cfg), capture.output(str(cfg)))
  expect_false(any(grepl("AKIDEXAMPLE", shown, fixed = TRUE)))
  expect_match(format(cfg)[grep("access_key", format(cfg))], "access_key +\\*{16}EY42")
})

test_that("str() of a remote file shows the file, not the attributes kept for nimbra", {
  f <- nimbraOpen(server("nginx")$url("sample.tarn"))
  on.exit(tarn_close(f))
  out <- capture.output(str(f))
  expect_length(out, 1L)
  expect_match(out, "<nimbra_file> http://127\\.0\\.0\\.1:[0-9]+/sample\\.tarn \\(read-only\\)")
})

test_that("the User-Agent names nimbra's version and libcurl's, and user_agent replaces it", {
  s <- server("nginx")
  sent_agent <- function() {
    before <- length(server_requests(s))
    nimbraStat(s$url("empty.bin"))
    # nginx logs a request once its answer is out, which may be just after
    # the client has it.
    for (i in 1:100) {
      sent <- server_requests(s)[-seq_len(before)]
      if (length(sent)) break
      Sys.sleep(0.02)
    }
    expect_length(sent, 1)
    agent_field <- regmatches(sent, regexec('"user_agent":"([^"]*)"', sent))[[1]]
    agent_field[2]
  }
  agent <- sent_agent()
  expect_match(agent, sprintf("^nimbra/%s libcurl/[0-9]+\\.[0-9]+\\.[0-9]+[^ ]*$",
                              gsub(".", "\\.", as.character(packageVersion("nimbra")), fixed = TRUE)))
  expect_false(grepl("http", agent, fixed = TRUE))
  # A setting restores any other form, such as the one of a page's address.
  old <- nimbraOptions(user_agent = "nimbra (R package; +https://example.org/nimbra)")
  on.exit(nimbraOptions(old))
  expect_identical(sent_agent(), "nimbra (R package; +https://example.org/nimbra)")
  nimbraOptions(user_agent = "")
  expect_identical(sent_agent(), agent)
})
