# A call's own arguments change only what they name: the session's endpoint,
# region and the rest stay, and a credential given for the call replaces the
# session's credential, whatever kind that was.

# Runs `code` with `config` as the session's configuration of its store, and
# puts the old one back.
with_session <- function(service, config, code) {
  settings <- nimbra:::.nimbra
  old <- settings[[service]]
  settings[[service]] <- config
  on.exit(settings[[service]] <- old)
  force(code)
}

# The configuration a call with `arguments` would use. Checked before any
# open, so that a call that lost the session's loopback endpoint is never
# sent (to a public host) by these tests.
call_config <- function(service, arguments) {
  nimbra:::with_overrides(nimbra:::current_config(service), arguments, service)
}

sample_names <- function(url, ...) {
  f <- nimbraOpen(url, ...)
  on.exit(tarnlib::tarn_close(f))
  tarnlib::tarn_ls(f)
}

test_that("anonymous access or a profile for one call keeps the session's endpoint", {
  s3 <- server("s3")
  gcs <- server("gcs")
  endpoint <- sprintf("http://127.0.0.1:%d", s3$port)
  dir <- tempfile("call-arguments-")
  dir.create(dir)
  writeLines(c("[profile local]", paste0("endpoint_url = ", endpoint), "region = eu-west-3",
               "[profile other]", "region = eu-west-3"), file.path(dir, "config"))
  writeLines(c("[local]", paste0("aws_access_key_id = ", s3_test_credentials$access_key),
               paste0("aws_secret_access_key = ", s3_test_credentials$secret_key),
               "[other]", paste0("aws_access_key_id = ", s3_test_credentials$access_key),
               paste0("aws_secret_access_key = ", s3_test_credentials$secret_key)),
             file.path(dir, "credentials"))
  withr::local_envvar(AWS_CONFIG_FILE = file.path(dir, "config"),
                      AWS_SHARED_CREDENTIALS_FILE = file.path(dir, "credentials"))
  cases <- list(
    list(name = "S3 profile session, anonymous call", service = "s3",
         session = function() nimbraConfigS3(profile = "local", set = FALSE),
         call = list(anonymous = TRUE), url = "s3://public/data/sample.tarn",
         endpoint = endpoint, region = "eu-west-3", signed = FALSE),
    list(name = "S3 endpoint and wrong keys in the session, a profile for the call", service = "s3",
         session = function() nimbraConfigS3(endpoint = endpoint, access_key = "AKIDWRONGKEYS",
                                             secret_key = "wrong", set = FALSE),
         call = list(profile = "other"), url = "s3://private/data/sample.tarn",
         endpoint = endpoint, region = "eu-west-3", signed = TRUE),
    list(name = "GCS token session, anonymous call", service = "gcs",
         session = function() nimbraConfigGCS(access_token = gcs_test_token, endpoint = gcs$url(""),
                                              set = FALSE),
         call = list(anonymous = TRUE), url = "gs://public/data/sample.tarn",
         endpoint = gcs$url(""), signed = FALSE))
  for (case in cases) {
    with_session(case$service, case$session(), {
      config <- call_config(case$service, case$call)
      expect_identical(config$endpoint, case$endpoint, info = case$name)
      if (!is.null(case$region)) expect_identical(config$region, case$region, info = case$name)
      if (identical(config$endpoint, case$endpoint)) {
        server <- if (case$service == "s3") s3 else gcs
        before <- length(server_requests(server))
        expect_identical(do.call(sample_names, c(list(case$url), case$call)),
                         c("grid", "counts", "flags"), info = case$name)
        sent <- server_requests(server)
        sent <- sent[seq_along(sent) > before]
        expect_gt(length(sent), 0)
        if (case$service == "s3") {
          expect_true(all(grepl(sprintf('"access_key": ?"%s"', if (case$signed) s3_test_credentials$access_key else ""),
                                sent)), info = case$name)
        } else {
          expect_true(all(grepl('"auth": false', sent, fixed = TRUE)), info = case$name)
        }
      }
      # The session's own configuration is as it was.
      expect_identical(nimbra:::current_config(case$service)$endpoint, case$endpoint)
    })
  }
})

test_that("a call's keys replace the session's session token, and a session token alone keeps the keys", {
  with_session("s3", nimbraConfigS3(access_key = "AKIDSESSION", secret_key = "session-secret",
                                    session_token = "session-token-of-those-keys",
                                    endpoint = "http://127.0.0.1:9", set = FALSE), {
    keys <- call_config("s3", list(access_key = "AKIDCALL", secret_key = "call-secret"))
    expect_identical(unlist(unclass(keys)[c("access_key", "secret_key", "session_token", "endpoint")]),
                     c(access_key = "AKIDCALL", secret_key = "call-secret", session_token = "",
                       endpoint = "http://127.0.0.1:9"))
    token <- call_config("s3", list(session_token = "a-newer-token-for-the-keys"))
    expect_identical(unlist(unclass(token)[c("access_key", "session_token")]),
                     c(access_key = "AKIDSESSION", session_token = "a-newer-token-for-the-keys"))
  })
})
