# TARN files in Google Cloud Storage, read from the loopback GCS test server
# (tests/servers/gcs_server.py) through the endpoint setting.
open_gcs_at <- function(url, access_token = NULL, endpoint = NULL, cache_size_mb = 0) {
  .Call(nimbra:::nimbra_open_gcs_endpoint, url, access_token, endpoint, cache_size_mb)
}
gcs_error_of <- function(expr) tryCatch({ force(expr); NA_character_ }, error = conditionMessage)

# Runs `code` with no session configuration for GCS, so that the defaults come
# from the environment, and puts the old one back afterwards.
without_gcs_config <- function(code) {
  old <- nimbra:::.nimbra$gcs
  if (!is.null(old)) rm("gcs", envir = nimbra:::.nimbra)
  on.exit(if (is.null(old)) {
    if (exists("gcs", envir = nimbra:::.nimbra, inherits = FALSE)) rm("gcs", envir = nimbra:::.nimbra)
  } else assign("gcs", old, nimbra:::.nimbra))
  force(code)
}

test_that("TARN files in GCS read like the local copy, with a token or anonymously", {
  gcs <- server("gcs")
  endpoint <- gcs$url("")
  expected <- local_read("sample.tarn", "grid/values", c(1, 1), c(600, 3))
  f <- open_gcs_at("gs://private/data/sample.tarn", gcs_test_token, endpoint)
  expect_identical(tarnlib::tarn_read(tarnlib::tarn_node(f, "grid/values"), c(1, 1), c(600, 3)), expected)
  expect_identical(tarnlib::tarn_read(tarnlib::tarn_node(f, "counts"), 99991, 10), 99991:100000)
  tarnlib::tarn_close(f)
  last <- tail(server_requests(gcs), 1)
  expect_match(last, '"target": "/private/data/sample.tarn"', fixed = TRUE)
  expect_match(last, '"auth": true', fixed = TRUE)

  anon <- open_gcs_at("gs://public/data/sample.tarn", NULL, endpoint)
  expect_identical(tarnlib::tarn_ls(anon), c("grid", "counts", "flags"))
  tarnlib::tarn_close(anon)
  expect_match(tail(server_requests(gcs), 1), '"auth": false', fixed = TRUE)
})

test_that("GCS refusals name the status and the hint, and never the token", {
  gcs <- server("gcs")
  endpoint <- sub("/$", "", gcs$url(""))
  url <- "gs://private/data/sample.tarn"
  head <- sprintf("^GCS answered HTTP 401 \\(Unauthorized\\) for '%s/private/data/sample\\.tarn'",
                  gsub(".", "\\.", endpoint, fixed = TRUE))
  wrong <- gcs_error_of(open_gcs_at(url, "ya29.expired-SECRET", endpoint))
  expect_match(wrong, head)
  expect_match(wrong, "OAuth2 access tokens expire", fixed = TRUE)
  expect_false(grepl("SECRET", wrong, fixed = TRUE))
  anonymous <- gcs_error_of(open_gcs_at(url, NULL, endpoint))
  expect_match(anonymous, head)
  expect_match(anonymous, "sent anonymously", fixed = TRUE)
  expect_match(gcs_error_of(open_gcs_at("gs://private/data/no-such.tarn", gcs_test_token, endpoint)),
               "^GCS answered HTTP 404 \\(Not Found\\) for .*NoSuchKey")
  expect_identical(gcs_error_of(open_gcs_at(url, NULL, "http://")),
                   paste0("Invalid GCS URL 'gs://private/data/sample.tarn': invalid GCS endpoint ",
                          "'http://' (expected 'https://host[:port][/prefix]')"))
})

test_that("nimbraOpen finds the GCS server through STORAGE_EMULATOR_HOST", {
  gcs <- server("gcs")
  without_gcs_config({
    withr::local_envvar(STORAGE_EMULATOR_HOST = sprintf("127.0.0.1:%d", gcs$port),
                        GOOGLE_OAUTH_ACCESS_TOKEN = gcs_test_token, GCS_ACCESS_TOKEN = NA)
    # "host:port" without a scheme is an emulator on plain HTTP.
    cfg <- nimbraConfigGCS(set = FALSE)
    expect_identical(cfg$endpoint, sprintf("http://127.0.0.1:%d", gcs$port))
    f <- nimbraOpen("gs://private/data/sample.tarn")
    expect_identical(tarnlib::tarn_ls(f), c("grid", "counts", "flags"))
    tarnlib::tarn_close(f)
    # A scheme given is kept; an explicit endpoint wins over the variable.
    withr::local_envvar(STORAGE_EMULATOR_HOST = "https://emulator.test:4443")
    expect_identical(nimbraConfigGCS(set = FALSE)$endpoint, "https://emulator.test:4443")
    f <- nimbraOpen("gs://public/data/sample.tarn", access_token = "",
                    endpoint = sprintf("http://localhost:%d", gcs$port))
    expect_identical(tarnlib::tarn_ls(f), c("grid", "counts", "flags"))
    tarnlib::tarn_close(f)
    withr::local_envvar(STORAGE_EMULATOR_HOST = NA)
    expect_identical(nimbraConfigGCS(set = FALSE)$endpoint, "")
  })
})

test_that("a GCS endpoint without a scheme means one thing, as argument, variable or per call", {
  gcs <- server("gcs")
  local <- sprintf("127.0.0.1:%d", gcs$port)
  without_gcs_config({
    withr::local_envvar(STORAGE_EMULATOR_HOST = local, GOOGLE_OAUTH_ACCESS_TOKEN = gcs_test_token,
                        GCS_ACCESS_TOKEN = NA)
    from_variable <- nimbraConfigGCS(set = FALSE)$endpoint
    expect_identical(nimbraConfigGCS(endpoint = local, set = FALSE)$endpoint, from_variable)
    expect_identical(from_variable, paste0("http://", local))
    f <- nimbraOpen("gs://private/data/sample.tarn", endpoint = local)
    expect_identical(tarnlib::tarn_ls(f), c("grid", "counts", "flags"))
    tarn_close(f)
    # Off this machine a token never goes in clear for want of a scheme.
    withr::local_envvar(STORAGE_EMULATOR_HOST = "emulator.test:4443")
    expect_identical(nimbraConfigGCS(set = FALSE)$endpoint, "https://emulator.test:4443")
    expect_identical(nimbraConfigGCS(endpoint = "emulator.test:4443", set = FALSE)$endpoint,
                     "https://emulator.test:4443")
  })
})

test_that("the GCS endpoint shapes the previewed request, and printing shows it", {
  req <- nimbraPrepareRequest("gs://b/dir/a b.tarn",
                              list(access_token = "ya29.t", endpoint = "http://127.0.0.1:9/base/"))
  expect_identical(req$url, "http://127.0.0.1:9/base/b/dir/a%20b.tarn")
  expect_identical(req$headers, "Authorization: Bearer ya29.t")
  public <- nimbraPrepareRequest("gs://b/k", list(access_token = "", endpoint = ""))
  expect_identical(public$url, "https://storage.googleapis.com/b/k")
  printed <- format(nimbraConfigGCS(access_token = "ya29.secret", endpoint = "http://127.0.0.1:9",
                                    set = FALSE))
  expect_true(any(grepl("endpoint +http://127.0.0.1:9", printed)))
  expect_false(any(grepl("ya29.secret", printed, fixed = TRUE)))
})
