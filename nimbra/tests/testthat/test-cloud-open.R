open_s3 <- function(url, access_key = NULL, secret_key = NULL, region = NULL, session_token = NULL,
                    endpoint = NULL, path_style = NULL, cache_size_mb = 0) {
  .Call(nimbra:::nimbra_open_s3, url, access_key, secret_key, region, session_token, endpoint,
        path_style, cache_size_mb)
}
open_gcs <- function(url, access_token = NULL) .Call(nimbra:::nimbra_open_gcs, url, access_token, 0)
open_azure <- function(url, account_name = NULL, account_key = NULL, sas_token = NULL,
                       access_token = NULL, endpoint_suffix = NULL, endpoint = NULL) {
  .Call(nimbra:::nimbra_open_azure, url, account_name, account_key, sas_token, access_token,
        endpoint_suffix, endpoint, 0)
}
error_of <- function(expr) tryCatch({ force(expr); NA_character_ }, error = conditionMessage)

test_that("an empty location is refused before any provider runs", {
  for (url in list(NULL, NA_character_, "", 1L)) {
    expect_identical(error_of(open_s3(url)), "S3 URL is empty or missing")
    expect_identical(error_of(open_gcs(url)), "GCS URL is empty or missing")
    expect_identical(error_of(open_azure(url)), "Azure URL is empty or missing")
  }
})

test_that("a location the provider refuses is reported with its reason", {
  long_bucket <- strrep("b", 256)
  cases <- list(
    list(quote(open_s3("s3://bucket")),
         "Invalid S3 URL 's3://bucket': missing object key (expected 's3://bucket/key')"),
    list(quote(open_s3("S3://bucket/key")), "Invalid S3 URL 'S3://bucket/key': must start with 's3://'"),
    list(quote(open_gcs(paste0("gs://", long_bucket, "/o"))),
         sprintf("Invalid GCS URL 'gs://%s/o': bucket name is too long", long_bucket)),
    list(quote(open_azure("az://container/blob")),
         paste0("Cannot open 'az://container/blob': the Azure storage account name is required ",
                "(see ?nimbraConfigAzure or the AZURE_STORAGE_ACCOUNT environment variable)")))
  for (case in cases) expect_identical(error_of(eval(case[[1]])), case[[2]])
})

test_that("TARN files in S3 read like the local copy, signed or anonymous, in both styles", {
  s3 <- server("s3")
  creds <- s3_test_credentials
  expected <- local_read("sample.tarn", "grid/values", c(1, 1), c(600, 3))
  endpoints <- list(
    list(sprintf("http://127.0.0.1:%d", s3$port), "", "127.0.0.1"),
    list(sprintf("http://localhost:%d", s3$port), "FALSE", "private.localhost"),
    # lower-case "true" is not TRUE: automatic, which with an endpoint is path-style
    list(sprintf("http://localhost:%d", s3$port), "true", "localhost"))
  for (ep in endpoints) {
    f <- open_s3("s3://private/data/sample.tarn", creds$access_key, creds$secret_key,
                 "us-east-1", NULL, ep[[1]], ep[[2]])
    got <- tarnlib::tarn_read(tarnlib::tarn_node(f, "grid/values"), c(1, 1), c(600, 3))
    tarnlib::tarn_close(f)
    expect_identical(got, expected, info = paste(ep, collapse = " "))
    last <- tail(server_requests(s3), 1)
    expect_match(last, sprintf('"host": ?"%s:%d"', ep[[3]], s3$port), info = ep[[2]])
  }
  anon <- nimbraOpen("s3://public/data/sample.tarn", endpoint = sprintf("http://127.0.0.1:%d", s3$port),
                     access_key = "", secret_key = "")
  expect_identical(tarnlib::tarn_ls(anon), c("grid", "counts", "flags"))
  tarnlib::tarn_close(anon)
})

test_that("S3 refusals name the error and the hint, and never a secret", {
  s3 <- server("s3")
  endpoint <- sprintf("http://127.0.0.1:%d", s3$port)
  url <- "s3://private/data/sample.tarn"
  wrong <- error_of(open_s3(url, s3_test_credentials$access_key, "wrong-secret-value", "", NULL,
                            endpoint, NULL))
  expect_match(wrong, "^S3 answered HTTP 403 \\(Forbidden\\) for 'http://127\\.0\\.0\\.1:[0-9]+/private/data/sample\\.tarn': SignatureDoesNotMatch: The request signature")
  expect_match(wrong, "\\(request id [0-9A-F]+\\)$")
  expect_false(grepl("wrong-secret-value", wrong, fixed = TRUE))
  anonymous <- error_of(open_s3(url, NULL, NULL, NULL, "a-session-token", endpoint, NULL))
  expect_match(anonymous, "AccessDenied: Access Denied \\(request id [0-9A-F]+\\)\nHint: no credentials are configured, so the request was sent anonymously; see \\?nimbraConfigS3$")
  expect_false(grepl("a-session-token", anonymous, fixed = TRUE))
})

test_that("nimbraOpen takes credentials from the configuration and overrides from ...", {
  s3 <- server("s3")
  old <- nimbra:::.nimbra$s3
  on.exit(if (is.null(old)) rm("s3", envir = nimbra:::.nimbra) else assign("s3", old, nimbra:::.nimbra))
  cfg <- nimbraConfigS3(access_key = s3_test_credentials$access_key,
                        secret_key = s3_test_credentials$secret_key, region = "",
                        session_token = "", endpoint = sprintf("http://127.0.0.1:%d", s3$port))
  printed <- paste(format(cfg), collapse = "\n")
  expect_false(grepl(s3_test_credentials$secret_key, printed, fixed = TRUE))
  expect_match(printed, "secret_key +<set, 21 characters>")
  f <- nimbraOpen("s3://private/data/sample.tarn")
  expect_identical(tarnlib::tarn_ls(f), c("grid", "counts", "flags"))
  expect_false(any(grepl(s3_test_credentials$secret_key, nimbraStreams()$url, fixed = TRUE)))
  tarnlib::tarn_close(f)
  expect_match(error_of(nimbraOpen("s3://private/data/sample.tarn", secret_key = "nope")),
               "SignatureDoesNotMatch")
  expect_error(nimbraOpen("s3://private/data/sample.tarn", colour = "blue"),
               "unknown argument for s3 locations: colour")
  expect_error(nimbraOpen("ftp://host/file.tarn"), "not a supported location")
  expect_error(nimbraOpen(c("a", "b")), "'url' must be one non-empty character string")
  expect_error(nimbraOpen("s3://b/k", region = 3), "'region' must be one character string")
  expect_error(nimbraOpen("s3://b/k", session_token = "a\nb"), "must not contain a line break")
})

test_that("every argument of a configuration function works per call: two accounts side by side", {
  s3 <- server("s3")
  endpoint <- sprintf("http://127.0.0.1:%d", s3$port)
  dir <- tempfile("aws-two-")
  dir.create(dir)
  writeLines(c("[profile good]", sprintf("endpoint_url = %s", endpoint), "region = us-east-1",
               "[profile bad]", sprintf("endpoint_url = %s", endpoint)), file.path(dir, "config"))
  writeLines(c("[good]", sprintf("aws_access_key_id = %s", s3_test_credentials$access_key),
               sprintf("aws_secret_access_key = %s", s3_test_credentials$secret_key),
               "[bad]", "aws_access_key_id = AKIDBAD", "aws_secret_access_key = nope"),
             file.path(dir, "credentials"))
  withr::local_envvar(AWS_CONFIG_FILE = file.path(dir, "config"),
                      AWS_SHARED_CREDENTIALS_FILE = file.path(dir, "credentials"))
  old <- nimbra:::.nimbra$s3
  on.exit(if (is.null(old)) rm("s3", envir = nimbra:::.nimbra) else assign("s3", old, nimbra:::.nimbra))
  nimbraConfigS3(profile = "bad")
  private <- "s3://private/data/sample.tarn"
  expect_error(nimbraStat(private), class = "nimbra_credentials_error")
  f <- nimbraOpen(private, profile = "good")
  expect_identical(tarnlib::tarn_ls(f), c("grid", "counts", "flags"))
  tarnlib::tarn_close(f)
  expect_identical(nimbraStat(private, profile = "good")$size,
                   file.size(file.path(served_files(), "sample.tarn")))
  expect_identical(nimbraList("s3://private/data/", profile = "good")$name, "data/sample.tarn")
  # Anonymous per call: the public bucket reads, the private one is refused as anonymous.
  g <- nimbraOpen("s3://public/data/sample.tarn", anonymous = TRUE, endpoint = endpoint)
  expect_identical(tarnlib::tarn_ls(g), c("grid", "counts", "flags"))
  tarnlib::tarn_close(g)
  expect_error(nimbraStat(private, profile = "good", anonymous = TRUE), class = "nimbra_http_error")
  # The session's configuration is untouched.
  expect_identical(nimbra:::.nimbra$s3$profile, "bad")
  expect_error(nimbraOpen(private, set = TRUE), "unknown argument for s3 locations: set")
})

test_that("a location refused before any request is never classed with an earlier failure", {
  s3 <- server("s3")
  endpoint <- sprintf("http://127.0.0.1:%d", s3$port)
  dir <- tempfile("aws-stale-")
  dir.create(dir)
  # Credentials from a helper make a configuration with a credential source,
  # through which the opens below go.
  helper <- file.path(dir, "helper.sh")
  writeLines(c("#!/bin/sh",
               "printf '{\"Version\": 1, \"AccessKeyId\": \"AKIDBAD\", \"SecretAccessKey\": \"nope\"}'"),
             helper)
  Sys.chmod(helper, "0755")
  writeLines(c("[profile bad]", sprintf("endpoint_url = %s", endpoint), sprintf("credential_process = %s", helper)),
             file.path(dir, "config"))
  withr::local_envvar(AWS_CONFIG_FILE = file.path(dir, "config"),
                      AWS_SHARED_CREDENTIALS_FILE = file.path(dir, "credentials"))
  expect_false(is.null(attr(nimbraConfigS3(profile = "bad", set = FALSE), "source")))
  for (url in c("s3://bucket", "s3://b?x/k")) {
    stale <- tryCatch(nimbraStat("s3://private/data/sample.tarn", profile = "bad"), error = identity)
    expect_s3_class(stale, "nimbra_http_error")
    e <- tryCatch(nimbraOpen(url, profile = "bad"), error = identity)
    expect_s3_class(e, "nimbra_error")
    expect_false(inherits(e, "nimbra_http_error"), info = url)
    expect_identical(e$kind, "usage", info = url)
    expect_identical(e$status, 0L, info = url)
  }
})
