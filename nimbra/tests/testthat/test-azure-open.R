# TARN files in Azurite, Azure's storage emulator, which checks SharedKey
# signatures itself.
dev_account <- "devstoreaccount1"
dev_key <- "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="

azurite <- function() {
  if (!is.null(servers_env$azurite_ready)) return(servers_env$azurite_ready)
  s <- server("azurite")
  endpoint <- sprintf("http://127.0.0.1:%d/%s", s$port, dev_account)
  upload <- file.path(repo_dir(), "tests", "servers", "azurite", "upload.py")
  sample <- file.path(served_files(), "sample.tarn")
  for (container in c("private", "public")) {
    out <- system2(server_python(),
                   c(shQuote(upload), endpoint, container, if (container == "public") "--public",
                     shQuote(paste0(sample, "=dir/sample file.tarn"))),
                   stdout = TRUE, stderr = TRUE)
    if (!is.null(attr(out, "status"))) stop("uploading to Azurite failed:\n", paste(out, collapse = "\n"))
  }
  servers_env$azurite_ready <- list(endpoint = endpoint, server = s)
  servers_env$azurite_ready
}

test_that("a TARN file in Azure Blob Storage reads like the local copy", {
  az <- azurite()
  f <- nimbraOpen("az://private/dir/sample file.tarn", account_name = dev_account,
                  account_key = dev_key, endpoint = az$endpoint)
  on.exit(tarnlib::tarn_close(f))
  expect_identical(tarnlib::tarn_read(tarnlib::tarn_node(f, "counts"), 99000, 1001),
                   local_read("sample.tarn", "counts", 99000, 1001))
  expect_identical(tail(nimbraStreams()$url, 1), "az://private/dir/sample file.tarn")

  anon <- nimbraOpen("az://public/dir/sample file.tarn", account_name = dev_account,
                     account_key = "", endpoint = az$endpoint)
  expect_identical(tarnlib::tarn_ls(anon), c("grid", "counts", "flags"))
  tarnlib::tarn_close(anon)
})

test_that("Azure refusals carry Azurite's status, a hint, and no key", {
  az <- azurite()
  wrong_key <- "d3JvbmcgYnV0IHZhbGlkIGJhc2U2NCBrZXkgZm9yIHRlc3Rpbmc="
  e <- tryCatch(nimbraOpen("az://private/dir/sample file.tarn", account_name = dev_account,
                           account_key = wrong_key, endpoint = az$endpoint),
                error = identity)
  expect_s3_class(e, c("nimbra_credentials_error", "nimbra_http_error", "nimbra_error"),
                  exact = FALSE)
  expect_identical(e$status, 403L)
  expect_identical(e$provider, "Azure")
  expect_identical(e$url, sprintf("%s/private/dir/sample%%20file.tarn", az$endpoint))
  expect_match(e$request_id, "^[-0-9a-f]+$")
  msg <- conditionMessage(e)
  expect_match(msg, sprintf("^Azure answered HTTP 403 \\(Forbidden\\) for '%s/private/dir/sample%%20file\\.tarn': AuthorizationFailure: Server failed",
                            az$endpoint))
  expect_match(msg, sprintf("(request id %s)", e$request_id), fixed = TRUE)
  expect_false(grepl(wrong_key, msg, fixed = TRUE))
  anon <- tryCatch(nimbraOpen("az://private/dir/sample file.tarn", account_name = dev_account,
                              account_key = "", endpoint = az$endpoint),
                   error = conditionMessage)
  expect_match(anon, "\nHint: no credentials are configured, so the request was sent anonymously; see \\?nimbraConfigAzure$")
})

# Runs `code` with `config` as the session's Azure configuration.
with_azure_session <- function(config, code) {
  settings <- nimbra:::.nimbra
  old <- settings$azure
  settings$azure <- config
  on.exit(settings$azure <- old)
  force(code)
}

test_that("a call's account key wins over the session's SAS token, and anonymous keeps the endpoint", {
  az <- azurite()
  stale_sas <- "sv=2021-08-06&sr=c&sp=rl&se=2020-01-01T00%3A00%3A00Z&sig=bm90LWEtc2lnbmF0dXJl"
  with_azure_session(nimbraConfigAzure(account_name = dev_account, sas_token = stale_sas,
                                       endpoint = az$endpoint, set = FALSE), {
    f <- nimbraOpen("az://private/dir/sample file.tarn", account_key = dev_key)
    expect_identical(tarnlib::tarn_read(tarnlib::tarn_node(f, "counts"), 1, 5), 1:5)
    tarnlib::tarn_close(f)
  })
  with_azure_session(nimbraConfigAzure(account_name = dev_account, account_key = dev_key,
                                       endpoint = az$endpoint, set = FALSE), {
    config <- nimbra:::with_overrides(nimbra:::current_config("azure"), list(anonymous = TRUE), "azure")
    expect_identical(config$endpoint, az$endpoint)
    if (identical(config$endpoint, az$endpoint)) {
      anon <- nimbraOpen("az://public/dir/sample file.tarn", anonymous = TRUE)
      expect_identical(tarnlib::tarn_ls(anon), c("grid", "counts", "flags"))
      tarnlib::tarn_close(anon)
    }
  })
})

test_that("a refused SAS whose se= time has passed is said to have expired", {
  az <- azurite()
  sas <- function(se) sprintf("sv=2021-08-06&sr=c&sp=rl&se=%s&sig=bm90LWEtc2lnbmF0dXJl", se)
  cases <- list(
    list(se = "2020-01-01T00%3A00%3A00Z", expired = "2020-01-01 00:00:00 UTC"),
    list(se = "2021-03-04", expired = "2021-03-04 00:00:00 UTC"),
    list(se = "2099-01-01T00:00Z", expired = NULL))
  for (case in cases) {
    e <- tryCatch(nimbraOpen("az://private/dir/sample file.tarn", account_name = dev_account,
                             sas_token = sas(case$se), endpoint = az$endpoint),
                  error = identity)
    expect_s3_class(e, "nimbra_http_error")
    expect_identical(e$status, 403L, info = case$se)
    if (is.null(case$expired)) {
      expect_false(grepl("expired", conditionMessage(e)), info = case$se)
    } else {
      expect_match(conditionMessage(e),
                   sprintf("Hint: the SAS token expired at %s (its se= time)", case$expired),
                   fixed = TRUE, info = case$se)
    }
  }
})
