# Temporary credentials from STS (a role, a web identity), the container
# endpoint and the instance metadata, issued by our loopback token server and
# accepted by the S3 test server; refreshed before they expire, also between
# the requests of one read.

token_setting <- function(prefix = "") {
  s3 <- server("s3")
  token <- server("token")
  dir <- tempfile("aws-tokens-")
  dir.create(dir)
  web_token <- file.path(dir, "web-token")
  writeLines(token_server_secrets$web, web_token)
  list(s3 = s3, token = token, dir = dir, web_token = web_token,
       base = sprintf("http://127.0.0.1:%d/key-%s%s", token$port, unique_key(), prefix),
       env = c(AWS_ENDPOINT_URL_S3 = sprintf("http://127.0.0.1:%d", s3$port),
               AWS_CONFIG_FILE = file.path(dir, "config"),
               AWS_SHARED_CREDENTIALS_FILE = file.path(dir, "credentials"), HOME = dir))
}

token_requests <- function(t) {
  lines <- server_requests(t$token)
  lines[grepl(sub("^http://127.0.0.1:[0-9]+", "", t$base), lines, fixed = TRUE)]
}

# The access keys that signed the S3 requests logged after line `from`.
s3_signers <- function(t, from) {
  lines <- server_requests(t$s3)
  lines <- lines[seq_along(lines) > from]
  sub('.*"access_key": ?"([^"]*)".*', "\\1", lines)
}

read_sample <- function() {
  f <- nimbraOpen("s3://private/data/sample.tarn")
  on.exit(tarnlib::tarn_close(f))
  tarnlib::tarn_read(tarnlib::tarn_node(f, "grid/values"))
}

test_that("each temporary source gets credentials the S3 server accepts", {
  t <- token_setting()
  writeLines(c("[profile reader]", "role_arn = arn:aws:iam::123456789012:role/reader",
               "source_profile = base", paste0("endpoint_url = ", t$base)),
             file.path(t$dir, "config"))
  writeLines(c("[base]", paste0("aws_access_key_id = ", s3_test_credentials$access_key),
               paste0("aws_secret_access_key = ", s3_test_credentials$secret_key)),
             file.path(t$dir, "credentials"))
  expected <- local_read("sample.tarn", "grid/values")
  cases <- list(
    list(name = "role", kind = "sts-assume-role", origin = "role arn:aws:iam::123456789012:role/reader assumed with profile 'base'",
         env = c(AWS_PROFILE = "reader")),
    list(name = "web identity", kind = "sts-web-identity", origin = "the web identity token file",
         env = c(AWS_WEB_IDENTITY_TOKEN_FILE = t$web_token,
                 AWS_ROLE_ARN = "arn:aws:iam::123456789012:role/web",
                 AWS_ENDPOINT_URL_STS = t$base)),
    list(name = "container", kind = "container", origin = "the container credentials endpoint",
         env = c(AWS_CONTAINER_CREDENTIALS_FULL_URI = paste0(t$base, "/container"),
                 AWS_CONTAINER_AUTHORIZATION_TOKEN = token_server_secrets$container)),
    list(name = "instance metadata", kind = "imds-credentials",
         origin = "the EC2 instance metadata service",
         env = c(AWS_EC2_METADATA_DISABLED = NA, AWS_EC2_METADATA_SERVICE_ENDPOINT = t$base)))
  for (case in cases) {
    withr::with_envvar(c(t$env, case$env), {
      cfg <- nimbraConfigS3(set = FALSE)
      printed <- paste(format(cfg), collapse = "\n")
      expect_match(printed, case$origin, fixed = TRUE, info = case$name)
      expect_false(grepl(token_server_secrets$web, printed, fixed = TRUE))
      before <- length(token_requests(t))
      expect_identical(read_sample(), expected, info = case$name)
      after <- token_requests(t)
      kinds <- sub('.*"kind": ?"([^"]*)".*', "\\1", after[seq_along(after) > before])
      expect_identical(sum(kinds == case$kind), 1L, info = case$name)
    })
  }
  signers <- sub('.*"signer": ?"([^"]*)".*', "\\1",
                 grep("sts-assume-role", token_requests(t), value = TRUE))
  expect_identical(signers, s3_test_credentials$access_key)
  imds <- sub('.*"kind": ?"([^"]*)".*', "\\1", grep("imds", token_requests(t), value = TRUE))
  expect_identical(imds, c("imds-token", "imds-role", "imds-credentials"))
})

test_that("credentials close to expiry are renewed between the requests of one read", {
  t <- token_setting("/lifetime-120")
  withr::local_envvar(c(t$env, AWS_WEB_IDENTITY_TOKEN_FILE = t$web_token,
                        AWS_ROLE_ARN = "arn:aws:iam::123456789012:role/web",
                        AWS_ENDPOINT_URL_STS = t$base))
  from <- length(server_requests(t$s3))
  expect_identical(read_sample(), local_read("sample.tarn", "grid/values"))
  signers <- s3_signers(t, from)
  # Two minutes left is inside the renewal margin: every request fetched anew.
  expect_gt(length(signers), 2)
  expect_identical(anyDuplicated(signers), 0L)
  issued <- sub('.*"issued": ?"([^"]*)".*', "\\1", token_requests(t))
  expect_identical(sort(signers), sort(issued))
})

test_that("a renewal that fails is an error naming the source", {
  t <- token_setting("/lifetime-30/fail-after-1")
  withr::local_envvar(c(t$env, AWS_WEB_IDENTITY_TOKEN_FILE = t$web_token,
                        AWS_ROLE_ARN = "arn:aws:iam::123456789012:role/web",
                        AWS_ENDPOINT_URL_STS = t$base))
  # The first credentials sign the first request; the ones after need a
  # renewal, which the server refuses.
  err <- tryCatch(read_sample(), error = conditionMessage)
  expect_match(err, paste0("credentials from the web identity token file ", t$web_token,
                           " (role arn:aws:iam::123456789012:role/web) could not be refreshed: ",
                           "STS answered HTTP 403 AccessDenied"), fixed = TRUE)
  expect_false(grepl(token_server_secrets$web, err, fixed = TRUE))
})

test_that("broken token settings fail with the reason", {
  t <- token_setting()
  withr::local_envvar(t$env)
  withr::with_envvar(c(AWS_CONTAINER_CREDENTIALS_FULL_URI = "http://example.org/creds"), {
    expect_error(nimbraConfigS3(set = FALSE), "plain http is accepted only for loopback hosts")
  })
  withr::with_envvar(c(AWS_CONTAINER_CREDENTIALS_FULL_URI = paste0(t$base, "/container"),
                       AWS_CONTAINER_AUTHORIZATION_TOKEN = "wrong-token"), {
    err <- tryCatch(read_sample(), error = conditionMessage)
    expect_match(err, "credentials from the container credentials endpoint .* could not be obtained: HTTP 401")
    expect_false(grepl("wrong-token", err, fixed = TRUE))
  })
  withr::with_envvar(c(AWS_WEB_IDENTITY_TOKEN_FILE = file.path(t$dir, "absent"),
                       AWS_ROLE_ARN = "arn:aws:iam::123456789012:role/web",
                       AWS_ENDPOINT_URL_STS = t$base), {
    expect_error(read_sample(), "could not be obtained: the file .*absent cannot be read")
  })
})

test_that("token requests trust nimbraOptions(ca_bundle =) and follow no redirect to another host", {
  # The container endpoint over HTTPS, its certificate from a CA of the test's own.
  tls <- test_certificates()
  secure <- server("token", name = "token-tls", options = c("--tls-dir", shQuote(tls)))
  t <- token_setting()
  withr::local_envvar(t$env)
  url <- sprintf("https://127.0.0.1:%d/key-%s/container", secure$port, unique_key())
  withr::with_envvar(c(AWS_CONTAINER_CREDENTIALS_FULL_URI = url,
                       AWS_CONTAINER_AUTHORIZATION_TOKEN = token_server_secrets$container), {
    err <- tryCatch(read_sample(), error = conditionMessage)
    expect_match(err, "credentials from the container credentials endpoint .* could not be obtained: .*SSL")
    old <- nimbraOptions(ca_bundle = file.path(tls, "ca.pem"))
    on.exit(nimbraOptions(old), add = TRUE)
    expect_identical(read_sample(), local_read("sample.tarn", "grid/values"))
  })
  expect_true(any(grepl('"kind": ?"container"', server_requests(secure))))

  # An endpoint that sends the request on to the second loopback address: the
  # authorization token never reaches it.
  other <- server("fault", name = "fault-second-host", options = c("--host", "127.0.0.2"))
  fault <- server("fault")
  key <- unique_key()
  target <- sprintf("http://127.0.0.2:%d/container-%s", other$port, key)
  withr::with_envvar(c(AWS_CONTAINER_CREDENTIALS_FULL_URI = fault$url(paste0("creds?redirect_to=", target)),
                       AWS_CONTAINER_AUTHORIZATION_TOKEN = token_server_secrets$container), {
    err <- tryCatch(read_sample(), error = conditionMessage)
    expect_match(err, "credentials from the container credentials endpoint .* could not be obtained: HTTP 307")
  })
  expect_false(any(grepl(key, server_requests(other), fixed = TRUE)))
})
