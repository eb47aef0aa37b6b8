# A token service that refuses: whatever it answers (400, 403, a redirect that
# no token client follows), the open and the look at the object fail with a
# nimbra_credentials_error of kind "credentials" that names the source, as a
# credential helper that fails does. The loopback token server plays the
# refusing service (its /status-N prefix); the refusal comes before any
# storage request, so the stores' endpoints are a port where nothing listens.

condition_of <- function(expr) tryCatch({ force(expr); NULL }, error = identity)

# Runs `code` with no session configuration for `service`, so that the
# settings come from the environment, and puts the old one back.
without_session_config <- function(service, code) {
  settings <- nimbra:::.nimbra
  old <- settings[[service]]
  settings[[service]] <- NULL
  on.exit(settings[[service]] <- old)
  force(code)
}

closed_endpoint <- "http://127.0.0.1:9"

# The settings of each source that asks a token service at `base`.
refusing_sources <- function(dir, base) {
  web_token <- file.path(dir, "web-token")
  writeLines(token_server_secrets$web, web_token)
  authorized_user <- file.path(dir, "authorized-user.json")
  writeLines(sprintf(paste0('{"type": "authorized_user", "client_id": "nimbra-client.apps.example", ',
                            '"client_secret": "user-client-secret", "refresh_token": "1//user-refresh-token", ',
                            '"token_uri": "%s/token"}'), base), authorized_user)
  aws <- c(AWS_ENDPOINT_URL_S3 = closed_endpoint, AWS_CONFIG_FILE = file.path(dir, "none"),
           AWS_SHARED_CREDENTIALS_FILE = file.path(dir, "none"), HOME = dir)
  list(
    list(name = "container credentials", service = "s3", location = "s3://private/data/sample.tarn",
         provider = "S3", origin = "the container credentials endpoint",
         env = c(aws, AWS_CONTAINER_CREDENTIALS_FULL_URI = paste0(base, "/container"),
                 AWS_CONTAINER_AUTHORIZATION_TOKEN = token_server_secrets$container)),
    list(name = "STS", service = "s3", location = "s3://private/data/sample.tarn",
         provider = "S3", origin = "the web identity token file",
         env = c(aws, AWS_WEB_IDENTITY_TOKEN_FILE = web_token,
                 AWS_ROLE_ARN = "arn:aws:iam::123456789012:role/web", AWS_ENDPOINT_URL_STS = base)),
    list(name = "Google token endpoint", service = "gcs", location = "gs://private/data/sample.tarn",
         provider = "GCS", origin = "GOOGLE_APPLICATION_CREDENTIALS",
         env = c(STORAGE_EMULATOR_HOST = sub("^http://", "", closed_endpoint),
                 GOOGLE_APPLICATION_CREDENTIALS = authorized_user, HOME = dir)),
    list(name = "Entra ID", service = "azure", location = "az://private/dir/sample.tarn",
         provider = "Azure", origin = "the client secret of application app-1",
         env = c(AZURE_STORAGE_ACCOUNT = "devstoreaccount1",
                 AZURE_STORAGE_BLOB_ENDPOINT = paste0(closed_endpoint, "/devstoreaccount1"),
                 AZURE_TENANT_ID = "nimbra-tenant", AZURE_CLIENT_ID = "app-1", AZURE_AUTHORITY_HOST = base,
                 AZURE_CLIENT_SECRET = token_server_secrets$azure_client)))
}

# The failure of the case's location through each way that signs: opening,
# and the look at its metadata. Both must be credentials errors from its
# provider; returns the message of the first.
expect_credentials_failure <- function(case, why) {
  messages <- character(0)
  for (call in c("nimbraOpen", "nimbraStat")) {
    info <- paste(case$name, call, why)
    e <- condition_of(without_session_config(case$service, do.call(call, list(case$location))))
    expect_s3_class(e, "nimbra_credentials_error")
    expect_identical(e$kind, "credentials", info = info)
    expect_identical(e$provider, case$provider, info = info)
    expect_match(conditionMessage(e), "could not be obtained: ", fixed = TRUE, info = info)
    messages <- c(messages, conditionMessage(e))
  }
  messages[1]
}

test_that("a token service that refuses gives a credentials error naming the source", {
  token <- server("token")
  for (status in c(400L, 403L, 307L)) {
    dir <- tempfile("refusals-")
    dir.create(dir)
    key <- unique_key()
    base <- sprintf("http://127.0.0.1:%d/key-%s/status-%d", token$port, key, status)
    for (case in refusing_sources(dir, base)) {
      withr::with_envvar(case$env, {
        before <- sum(grepl(key, server_requests(token), fixed = TRUE))
        message <- expect_credentials_failure(case, status)
        expect_match(message, case$origin, fixed = TRUE, info = case$name)
        expect_match(message, sprintf("HTTP %d", status), fixed = TRUE, info = case$name)
      })
      # The refusal came from the service, which was asked once (then the
      # source backs off).
      expect_identical(sum(grepl(key, server_requests(token), fixed = TRUE)) - before, 1L,
                       info = paste(case$name, status))
    }
  }
})

test_that("a credential_process that fails gives a credentials error", {
  dir <- tempfile("process-")
  dir.create(dir)
  writeLines(c("[default]", "credential_process = false"), file.path(dir, "config"))
  case <- list(name = "credential_process", service = "s3", location = "s3://private/data/sample.tarn",
               provider = "S3")
  withr::with_envvar(c(AWS_CONFIG_FILE = file.path(dir, "config"),
                       AWS_SHARED_CREDENTIALS_FILE = file.path(dir, "none"), HOME = dir,
                       AWS_ENDPOINT_URL_S3 = closed_endpoint), {
    expect_credentials_failure(case, "exit status 1")
  })
})

test_that("credentials that come already expired are refused with a message saying so", {
  token <- server("token")
  dir <- tempfile("expired-")
  dir.create(dir)
  helper <- file.path(dir, "helper.sh")
  writeLines(c("#!/bin/sh", paste0("echo '{\"Version\": 1, \"AccessKeyId\": \"AKIDOLD\", ",
                                   "\"SecretAccessKey\": \"old-secret\", \"SessionToken\": \"old-token\", ",
                                   "\"Expiration\": \"2001-02-03T04:05:06Z\"}'")), helper)
  Sys.chmod(helper, "0755")
  writeLines(c("[default]", paste0("credential_process = ", helper)), file.path(dir, "config"))
  aws <- c(AWS_CONFIG_FILE = file.path(dir, "none"), AWS_SHARED_CREDENTIALS_FILE = file.path(dir, "none"),
           HOME = dir, AWS_ENDPOINT_URL_S3 = closed_endpoint)
  cases <- list(
    list(name = "credential_process", origin = "the credential_process",
         when = "(at 2001-02-03 04:05:06 UTC", env = c(aws, AWS_CONFIG_FILE = file.path(dir, "config"))),
    # The token server issues credentials that expire the moment they are issued.
    list(name = "container credentials", origin = "the container credentials endpoint", when = "(at",
         env = c(aws, AWS_CONTAINER_CREDENTIALS_FULL_URI = sprintf("http://127.0.0.1:%d/key-%s/lifetime-0/container",
                                                                  token$port, unique_key()),
                 AWS_CONTAINER_AUTHORIZATION_TOKEN = token_server_secrets$container)))
  for (case in cases) {
    case <- c(case, service = "s3", location = "s3://private/data/sample.tarn", provider = "S3")
    withr::with_envvar(case$env[!duplicated(names(case$env), fromLast = TRUE)], {
      message <- expect_credentials_failure(case, "expired")
      expect_match(message, case$origin, fixed = TRUE, info = case$name)
      expect_match(message, paste("they had already expired when they came", case$when), fixed = TRUE,
                   info = case$name)
    })
  }
})
