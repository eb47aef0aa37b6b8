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
