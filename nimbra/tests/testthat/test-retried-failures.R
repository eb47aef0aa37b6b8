# A failure that was retried says how many attempts were made, so that the
# seconds of back-off before it are explained; and an endpoint that cannot be
# reached reminds that a worker process starts without the session's
# configuration.

test_that("the message of a retried failure counts its attempts", {
  fault <- server("fault")
  old <- nimbraOptions()$max_retries
  on.exit(nimbraOptions(max_retries = old))
  cases <- list(
    list(name = "connection refused", url = "http://127.0.0.1:9/sample.tarn",
         start = "^Could not connect to 'http://127\\.0\\.0\\.1:9/sample\\.tarn': [^\n]*"),
    list(name = "a 503 that persists", url = fault$url(paste0("sample.tarn?status=503&key=", unique_key())),
         start = "^The server answered HTTP 503 \\(Service Unavailable\\) for '[^']*'[^\n]*"))
  for (case in cases) {
    for (retries in c(0, 1, 2)) {
      nimbraOptions(max_retries = retries)
      e <- tryCatch(nimbraOpen(case$url), error = identity)
      expect_s3_class(e, "nimbra_error")
      message <- conditionMessage(e)
      info <- paste(case$name, retries)
      expect_match(message, case$start, info = info)
      if (retries == 0) {
        expect_false(grepl("attempts", message, fixed = TRUE), info = info)
      } else {
        expect_match(message, sprintf(" \\(after %d attempts\\)(\n|$)", retries + 1), info = info)
      }
    }
  }
})

test_that("an unreachable store endpoint hints that workers start without the session's configuration", {
  old <- nimbraOptions()$max_retries
  nimbraOptions(max_retries = 0)
  on.exit(nimbraOptions(max_retries = old))
  withr::local_envvar(AWS_CONFIG_FILE = tempfile(), AWS_SHARED_CREDENTIALS_FILE = tempfile(),
                      AWS_EC2_METADATA_DISABLED = "true")
  cases <- list(
    list(url = "s3://bucket/sample.tarn", args = list(endpoint = "http://127.0.0.1:9", anonymous = TRUE),
         config = "nimbraConfigS3"),
    list(url = "gs://bucket/sample.tarn", args = list(endpoint = "http://127.0.0.1:9", anonymous = TRUE),
         config = "nimbraConfigGCS"),
    list(url = "az://container/sample.tarn",
         args = list(account_name = "acct", endpoint = "http://127.0.0.1:9/acct", anonymous = TRUE),
         config = "nimbraConfigAzure"))
  for (case in cases) {
    e <- tryCatch(do.call(nimbraOpen, c(list(case$url), case$args)), error = identity)
    expect_s3_class(e, "nimbra_error")
    expect_identical(e$kind, "connect", info = case$url)
    expect_match(conditionMessage(e),
                 sprintf("\nHint: .*A worker process \\(parallel, callr, future\\) starts without this session's %s\\(\\) settings",
                         case$config), info = case$url)
  }
  # A web URL names its host itself: no such reminder.
  e <- tryCatch(nimbraOpen("http://127.0.0.1:9/sample.tarn"), error = conditionMessage)
  expect_false(grepl("worker", e, fixed = TRUE))
})
