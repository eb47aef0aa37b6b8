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
