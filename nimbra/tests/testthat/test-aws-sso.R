# IAM Identity Center profiles: the token that `aws sso login` cached is
# exchanged at the SSO portal (our loopback token server plays it) for role
# credentials that the S3 test server accepts. A sign-in that is missing,
# expired or refused says to sign in again, and the next request after the
# user did so succeeds at once.

sso_setting <- function(prefix = "") {
  s3 <- server("s3")
  token <- server("token")
  dir <- tempfile("aws-sso-")
  dir.create(file.path(dir, ".aws", "sso", "cache"), recursive = TRUE)
  base <- sprintf("http://127.0.0.1:%d/key-%s%s", token$port, unique_key(), prefix)
  writeLines(c("[profile dev]", "sso_session = corp", "sso_account_id = 111122223333",
               "sso_role_name = Reader",
               "[sso-session corp]", "sso_start_url = https://corp.awsapps.com/start",
               "sso_region = eu-west-1",
               "[profile legacy]", "sso_start_url = https://corp.awsapps.com/start",
               "sso_region = eu-west-1", "sso_account_id = 444455556666", "sso_role_name = Legacy"),
             file.path(dir, "config"))
  list(token = token, dir = dir, base = base,
       env = c(AWS_ENDPOINT_URL_S3 = sprintf("http://127.0.0.1:%d", s3$port),
               AWS_ENDPOINT_URL_SSO = base,
               AWS_CONFIG_FILE = file.path(dir, "config"),
               AWS_SHARED_CREDENTIALS_FILE = file.path(dir, "credentials"),
               AWS_EC2_METADATA_DISABLED = "true", HOME = dir))
}

# The sign-in as `aws sso login` caches it: under the SHA-1 of the session's
# name, or of the start URL for a profile that carries it itself.
cache_paths <- function(dir) {
  c(dev = file.path(dir, ".aws", "sso", "cache", "ee0bfd2552fbd840c02cc48b6e823320543c450f.json"),
    legacy = file.path(dir, ".aws", "sso", "cache", "a51746d4aa793ae07b25e90c3a5db96fc7832bd7.json"))
}

write_sign_in <- function(path, token = token_server_secrets$sso, expires = Sys.time() + 3600,
                          format = "%Y-%m-%dT%H:%M:%SZ") {
  writeLines(sprintf(paste0('{"startUrl": "https://corp.awsapps.com/start", "region": "eu-west-1", ',
                            '"accessToken": "%s", "expiresAt": "%s"}'),
                     token, format(expires, format, tz = "UTC")), path)
}

sso_requests <- function(t) {
  lines <- server_requests(t$token)
  lines[grepl(sub("^http://127.0.0.1:[0-9]+", "", t$base), lines, fixed = TRUE) &
          grepl('"kind": ?"sso"', lines)]
}

read_sample <- function() {
  f <- nimbraOpen("s3://private/data/sample.tarn")
  on.exit(tarnlib::tarn_close(f))
  tarnlib::tarn_read(tarnlib::tarn_node(f, "grid/values"))
}

without_s3_session <- function(code) {
  settings <- nimbra:::.nimbra
  old <- settings$s3
  settings$s3 <- NULL
  on.exit(settings$s3 <- old)
  force(code)
}

test_that("an SSO profile reads with the role credentials its cached sign-in is exchanged for", {
  t <- sso_setting()
  paths <- cache_paths(t$dir)
  write_sign_in(paths[["dev"]])
  # Older command lines write the expiry as "...UTC".
  write_sign_in(paths[["legacy"]], format = "%Y-%m-%dT%H:%M:%SUTC")
  expected <- local_read("sample.tarn", "grid/values")
  cases <- list(list(profile = "dev", role = "Reader@111122223333"),
                list(profile = "legacy", role = "Legacy@444455556666"))
  for (case in cases) {
    withr::with_envvar(c(t$env, AWS_PROFILE = case$profile), without_s3_session({
      cfg <- nimbraConfigS3(set = FALSE)
      printed <- paste(format(cfg), collapse = "\n")
      expect_match(printed, "IAM Identity Center role", fixed = TRUE, info = case$profile)
      expect_false(grepl(token_server_secrets$sso, printed, fixed = TRUE))
      before <- length(sso_requests(t))
      expect_identical(read_sample(), expected, info = case$profile)
      after <- sso_requests(t)
      new <- after[seq_along(after) > before]
      expect_length(new, 1L)
      expect_match(new, sprintf('"signer": ?"%s"', case$role), info = case$profile)
      expect_match(new, '"status": ?200', info = case$profile)
    }))
  }
})

test_that("a missing, expired or refused sign-in says to sign in again, and signing in mends it at once", {
  t <- sso_setting()
  path <- cache_paths(t$dir)[["dev"]]
  cases <- list(
    list(why = "missing", write = function() unlink(path), words = "there is no SSO sign-in"),
    list(why = "expired", write = function() write_sign_in(path, expires = Sys.time() - 60),
         words = "the SSO sign-in expired at"),
    list(why = "refused", write = function() write_sign_in(path, token = "aoaAAAAAGsigned-out-elsewhere"),
         words = "the SSO portal refused the sign-in (HTTP 401"))
  expected <- local_read("sample.tarn", "grid/values")
  for (case in cases) {
    # A portal address of its own: a source of its own, with nothing cached.
    env <- c(t$env, AWS_PROFILE = "dev")
    env[["AWS_ENDPOINT_URL_SSO"]] <- paste0(t$base, "/key-", case$why)
    withr::with_envvar(env, without_s3_session({
      case$write()
      e <- tryCatch(read_sample(), error = identity)
      expect_s3_class(e, "nimbra_credentials_error")
      expect_match(conditionMessage(e), case$words, fixed = TRUE, info = case$why)
      expect_match(conditionMessage(e), "run `aws sso login --profile dev`", fixed = TRUE,
                   info = case$why)
      expect_false(grepl("signed-out-elsewhere", conditionMessage(e), fixed = TRUE))
      # The user signs in in a terminal and tries again: no back-off in the way.
      write_sign_in(path)
      expect_identical(read_sample(), expected, info = case$why)
    }))
  }
})

test_that("the SSO portal may be moved only to https or loopback, and a bad region is refused", {
  t <- sso_setting()
  cases <- list(
    list(env = c(AWS_ENDPOINT_URL_SSO = "http://127.0.0.2.example.org:9"), words = "is not allowed"),
    list(config = c("[profile bad]", "sso_start_url = https://corp.awsapps.com/start",
                    "sso_region = evil.example.org/x", "sso_account_id = 1", "sso_role_name = R"),
         words = "is not a region name"),
    list(config = c("[profile bad]", "sso_session = nowhere", "sso_account_id = 1", "sso_role_name = R"),
         words = "has no [sso-session nowhere] section"),
    list(config = c("[profile bad]", "sso_session = corp", "[sso-session corp]",
                    "sso_start_url = https://corp.awsapps.com/start", "sso_region = eu-west-1"),
         words = "needs both sso_account_id and sso_role_name"))
  for (case in cases) {
    config <- file.path(t$dir, "config-bad")
    writeLines(if (is.null(case$config)) readLines(file.path(t$dir, "config")) else case$config, config)
    env <- c(t$env, AWS_CONFIG_FILE = config, AWS_PROFILE = if (is.null(case$config)) "dev" else "bad")
    if (!is.null(case$env)) env[names(case$env)] <- case$env
    withr::with_envvar(env, {
      e <- tryCatch(nimbraConfigS3(set = FALSE), error = identity)
      expect_s3_class(e, "nimbra_credentials_error")
      expect_match(conditionMessage(e), case$words, fixed = TRUE)
    })
  }
})

test_that("a portal that quotes the request back shows no sign-in token", {
  t <- sso_setting()
  write_sign_in(cache_paths(t$dir)[["dev"]])
  for (form in c("json", "text")) {
    env <- c(t$env, AWS_PROFILE = "dev")
    env[["AWS_ENDPOINT_URL_SSO"]] <- paste0(t$base, "/echo-", form)
    withr::with_envvar(env, without_s3_session({
      e <- tryCatch(read_sample(), error = identity)
      expect_s3_class(e, "nimbra_credentials_error")
      expect_match(conditionMessage(e), "the SSO portal answered HTTP 400", fixed = TRUE, info = form)
      expect_match(conditionMessage(e), "[redacted]", fixed = TRUE, info = form)
      expect_false(grepl("sso-access-token", conditionMessage(e), fixed = TRUE), info = form)
    }))
  }
})
