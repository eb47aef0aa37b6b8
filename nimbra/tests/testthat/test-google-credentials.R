# Google credentials as users have them: a service account key file, gcloud's
# application default credentials, the metadata server. Tokens come from our
# loopback token server (which checks each JWT's RS256 signature against the
# service account's public key) and are accepted by the GCS test server.

json_string <- function(x) {
  x <- gsub("\\", "\\\\", x, fixed = TRUE)
  x <- gsub("\"", "\\\"", x, fixed = TRUE)
  paste0("\"", gsub("\n", "\\n", x, fixed = TRUE), "\"")
}
json_object <- function(...) {
  items <- list(...)
  paste0("{", paste(sprintf("%s: %s", json_string(names(items)), unlist(items)), collapse = ", "), "}")
}

# An RSA key pair made with the openssl command: list(private, public) PEM texts.
rsa_key_pair <- function(dir, name) {
  private <- file.path(dir, paste0(name, ".pem"))
  public <- file.path(dir, paste0(name, ".pub"))
  out <- system2("openssl", c("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                              "-out", shQuote(private)), stdout = TRUE, stderr = TRUE)
  out <- c(out, system2("openssl", c("pkey", "-in", shQuote(private), "-pubout", "-out", shQuote(public)),
                        stdout = TRUE, stderr = TRUE))
  if (!file.exists(public)) stop("openssl could not make a key pair: ", paste(out, collapse = "\n"))
  list(private = paste(readLines(private), collapse = "\n"),
       public = paste(readLines(public), collapse = "\n"))
}

# One setting of the Google tests: the servers, a folder of files, a service
# account (known to the token server), an authorized user, and a token URL
# prefix of its own.
google_setting <- function(prefix = "") {
  gcs <- server("gcs")
  token <- server("token")
  dir <- tempfile("google-")
  dir.create(dir)
  if (is.null(servers_env$google_keys)) {
    servers_env$google_keys <- list(account = rsa_key_pair(dir, "account"),
                                    stranger = rsa_key_pair(dir, "stranger"))
    email <- "reader@nimbra-test.iam.gserviceaccount.com"
    writeLines(sprintf('{"service_accounts": {%s: %s}, "authorized_users": [%s]}',
                       json_string(email), json_string(servers_env$google_keys$account$public),
                       json_object(client_id = json_string("nimbra-client.apps.example"),
                                   client_secret = json_string("user-client-secret"),
                                   refresh_token = json_string("1//user-refresh-token"))),
               google_accounts_path())
  }
  base <- sprintf("http://127.0.0.1:%d/key-%s%s", token$port, unique_key(), prefix)
  list(gcs = gcs, token = token, dir = dir, base = base, keys = servers_env$google_keys,
       email = "reader@nimbra-test.iam.gserviceaccount.com",
       env = c(STORAGE_EMULATOR_HOST = sprintf("127.0.0.1:%d", gcs$port), HOME = dir))
}

service_account_file <- function(g, path, private = g$keys$account$private, token_uri = paste0(g$base, "/token")) {
  writeLines(json_object(type = json_string("service_account"), project_id = json_string("nimbra-test"),
                         private_key_id = json_string("k1"), private_key = json_string(private),
                         client_email = json_string(g$email), client_id = json_string("1234"),
                         token_uri = json_string(token_uri)), path)
  path
}

authorized_user_file <- function(g, path) {
  writeLines(json_object(type = json_string("authorized_user"),
                         client_id = json_string("nimbra-client.apps.example"),
                         client_secret = json_string("user-client-secret"),
                         refresh_token = json_string("1//user-refresh-token"),
                         token_uri = json_string(paste0(g$base, "/token"))), path)
  path
}

google_requests <- function(g) {
  lines <- server_requests(g$token)
  lines[grepl(sub("^http://127.0.0.1:[0-9]+", "", g$base), lines, fixed = TRUE)]
}
kinds_of <- function(lines) sub('.*"kind": ?"([^"]*)".*', "\\1", lines)

# Runs `code` with no session configuration for `service`, so that opening
# resolves the settings from the environment, and puts the old one back.
without_config <- function(service, code) {
  settings <- nimbra:::.nimbra
  old <- settings[[service]]
  settings[[service]] <- NULL
  on.exit(settings[[service]] <- old)
  force(code)
}

read_private_gcs <- function() {
  f <- nimbraOpen("gs://private/data/sample.tarn")
  on.exit(tarnlib::tarn_close(f))
  tarnlib::tarn_read(tarnlib::tarn_node(f, "grid/values"))
}

test_that("each Google source gets a token the GCS server accepts, and printing names it", {
  g <- google_setting()
  gcloud <- file.path(g$dir, "gcloud")
  home_gcloud <- file.path(g$dir, ".config", "gcloud")
  dir.create(gcloud)
  dir.create(home_gcloud, recursive = TRUE)
  key <- service_account_file(g, file.path(g$dir, "key.json"))
  authorized_user_file(g, file.path(gcloud, "application_default_credentials.json"))
  service_account_file(g, file.path(home_gcloud, "application_default_credentials.json"))
  expected <- local_read("sample.tarn", "grid/values")
  cases <- list(
    list(name = "key file", kind = "google-jwt",
         origin = sprintf("service account %s from GOOGLE_APPLICATION_CREDENTIALS (%s)", g$email, key),
         env = c(GOOGLE_APPLICATION_CREDENTIALS = key)),
    list(name = "gcloud folder", kind = "google-refresh",
         origin = sprintf("authorized user credentials from gcloud's application default credentials (%s/application_default_credentials.json)", gcloud),
         env = c(CLOUDSDK_CONFIG = gcloud)),
    list(name = "home folder", kind = "google-jwt",
         origin = sprintf("service account %s from gcloud's application default credentials (~/.config/gcloud/application_default_credentials.json)", g$email),
         env = c(CLOUDSDK_CONFIG = NA)),
    list(name = "metadata server", kind = "gce-metadata",
         origin = sprintf("the metadata server at %s", g$base),
         env = c(GCE_METADATA_HOST = sub("^http://", "", g$base), HOME = tempfile())))
  for (case in cases) {
    withr::with_envvar(c(g$env, case$env), {
      cfg <- nimbraConfigGCS(set = FALSE)
      printed <- paste(format(cfg), collapse = "\n")
      expect_match(printed, paste("from", case$origin), fixed = TRUE, info = case$name)
      expect_false(grepl("PRIVATE KEY|user-client-secret|refresh-token|ya29", printed), info = case$name)
      before <- length(google_requests(g))
      expect_identical(without_config("gcs", read_private_gcs()), expected, info = case$name)
      after <- google_requests(g)
      expect_identical(kinds_of(after[seq_along(after) > before]), case$kind, info = case$name)
    })
  }
})

test_that("Google tokens with minutes to live are asked for once for a whole read", {
  g <- google_setting("/lifetime-120")
  key <- service_account_file(g, file.path(g$dir, "key.json"))
  withr::local_envvar(c(g$env, GOOGLE_APPLICATION_CREDENTIALS = key))
  before <- length(server_requests(g$gcs))
  expect_identical(without_config("gcs", read_private_gcs()), local_read("sample.tarn", "grid/values"))
  # Two minutes is inside the renewal margin, but such a token serves most of
  # its life: one token signed every request, and the GCS server accepted it.
  requests <- length(server_requests(g$gcs)) - before
  expect_gte(requests, 2)
  expect_identical(kinds_of(google_requests(g)), "google-jwt")
})

test_that("a Google token that cannot be had, or is refused, fails naming its source", {
  g <- google_setting("/fail-after-0")
  key <- service_account_file(g, file.path(g$dir, "key.json"))
  withr::local_envvar(c(g$env, GOOGLE_APPLICATION_CREDENTIALS = key))
  err <- tryCatch(without_config("gcs", read_private_gcs()), error = conditionMessage)
  expect_match(err, sprintf(paste0("credentials from service account %s from GOOGLE_APPLICATION_CREDENTIALS ",
                                   "(%s) could not be obtained: the token endpoint %s/token answered ",
                                   "HTTP 400: invalid_grant: No more tokens"), g$email, key, g$base),
               fixed = TRUE)
  # A key the token endpoint does not know: the signature check refuses it.
  g <- google_setting()
  stranger <- service_account_file(g, file.path(g$dir, "stranger.json"), private = g$keys$stranger$private)
  withr::local_envvar(c(GOOGLE_APPLICATION_CREDENTIALS = stranger))
  err <- tryCatch(without_config("gcs", read_private_gcs()), error = conditionMessage)
  expect_match(err, "could not be obtained: the token endpoint .* answered HTTP 400: invalid_grant: Invalid JWT Signature.")
  expect_false(grepl("PRIVATE KEY", err, fixed = TRUE))
})

test_that("broken Google credential files fail naming the file and the problem, and set nothing", {
  g <- google_setting()
  path <- file.path(g$dir, "broken.json")
  account <- function(...) {
    fields <- modifyList(list(type = json_string("service_account"), client_email = json_string(g$email),
                              private_key = json_string(g$keys$account$private),
                              token_uri = json_string(paste0(g$base, "/token"))), list(...))
    do.call(json_object, Filter(Negate(is.null), fields))
  }
  cases <- list(
    list('{"type": "service_account", ', "the file is not valid JSON"),
    list('["a list"]', "the file is not valid JSON"),
    list(account(type = NULL), "the file has no \"type\""),
    list(account(type = json_string("external_account")),
         "credentials of type 'external_account' are not supported"),
    list(account(client_email = NULL), "the service_account credentials have no \"client_email\""),
    list(account(private_key = json_string("not a key")), "the private_key is not a PEM private key"),
    list(account(private_key = json_string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")),
         "the private_key is not a PEM private key that OpenSSL can read"),
    list(account(token_uri = json_string("http://example.org/token")),
         "the token_uri 'http://example.org/token' is not allowed"))
  settings <- nimbra:::.nimbra
  before <- settings$gcs
  withr::local_envvar(c(g$env, GOOGLE_APPLICATION_CREDENTIALS = path))
  for (case in cases) {
    writeLines(case[[1]], path)
    e <- tryCatch(nimbraConfigGCS(), error = identity)
    expect_s3_class(e, "nimbra_credentials_error")
    expect_match(conditionMessage(e), paste0(path, ": ", case[[2]]), fixed = TRUE, info = case[[2]])
    expect_false(grepl("PRIVATE KEY-----\nAAAA|user-client-secret", conditionMessage(e)))
    expect_identical(settings$gcs, before)
  }
  withr::local_envvar(GOOGLE_APPLICATION_CREDENTIALS = file.path(g$dir, "absent.json"))
  expect_error(nimbraConfigGCS(set = FALSE),
               sprintf("GOOGLE_APPLICATION_CREDENTIALS names %s, which does not exist",
                       file.path(g$dir, "absent.json")), fixed = TRUE)
  # An argument, or anonymous = TRUE, needs no file at all.
  expect_match(paste(format(nimbraConfigGCS(anonymous = TRUE, set = FALSE)), collapse = "\n"),
               "credentials +none: requests are sent anonymously")
  expect_match(paste(format(nimbraConfigGCS(access_token = "ya29.x", set = FALSE)), collapse = "\n"),
               "credentials +from the arguments of nimbraConfigGCS\\(\\)")
})

test_that("looking at and listing objects use the token of the Google source too", {
  g <- google_setting()
  key <- service_account_file(g, file.path(g$dir, "key.json"))
  withr::local_envvar(c(g$env, GOOGLE_APPLICATION_CREDENTIALS = key))
  without_config("gcs", {
    info <- nimbraStat("gs://private/data/sample.tarn")
    expect_identical(info$size, file.size(file.path(gcs_files(), "private", "data", "sample.tarn")))
    expect_identical(nimbraList("gs://private/data/")$name, "data/sample.tarn")
  })
  expect_true(all(kinds_of(google_requests(g)) == "google-jwt"))
  expect_gte(length(google_requests(g)), 1)
})
