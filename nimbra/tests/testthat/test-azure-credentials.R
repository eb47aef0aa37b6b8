# Azure credentials as users have them: connection strings (against Azurite),
# the AZURE_STORAGE_* variables, and Microsoft Entra ID (client secret,
# workload identity, managed identity), whose tokens come from our loopback
# token server and are checked by Azurite over HTTPS with `--oauth basic`.
dev_account <- "devstoreaccount1"
dev_key <- "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="

# Azurite with blobs "private/dir/sample file.tarn"; over HTTPS with bearer
# tokens when `tls` is set. Returns list(endpoint, server, ca).
azurite_with_blobs <- function(tls = FALSE) {
  name <- if (tls) "azurite-tls" else "azurite-plain"
  if (!is.null(servers_env[[paste0(name, "-ready")]])) return(servers_env[[paste0(name, "-ready")]])
  tls_dir <- if (tls) test_certificates()
  s <- server("azurite", name = name, options = if (tls) c("--tls-dir", shQuote(tls_dir)))
  endpoint <- sprintf("%s://127.0.0.1:%d/%s", if (tls) "https" else "http", s$port, dev_account)
  upload <- file.path(repo_dir(), "tests", "servers", "azurite", "upload.py")
  out <- system2(server_python(),
                 c(shQuote(upload), endpoint, "private",
                   if (tls) c("--ca", shQuote(file.path(tls_dir, "ca.pem"))),
                   shQuote(paste0(file.path(served_files(), "sample.tarn"), "=dir/sample file.tarn"))),
                 stdout = TRUE, stderr = TRUE)
  if (!is.null(attr(out, "status"))) stop("uploading to Azurite failed:\n", paste(out, collapse = "\n"))
  ready <- list(endpoint = endpoint, server = s, ca = if (tls) file.path(tls_dir, "ca.pem"))
  servers_env[[paste0(name, "-ready")]] <- ready
  ready
}

without_azure_config <- function(code) {
  settings <- nimbra:::.nimbra
  old <- settings$azure
  settings$azure <- NULL
  on.exit(settings$azure <- old)
  force(code)
}

read_private_blob <- function() {
  f <- nimbraOpen("az://private/dir/sample file.tarn")
  on.exit(tarnlib::tarn_close(f))
  tarnlib::tarn_read(tarnlib::tarn_node(f, "counts"), 99000, 1001)
}
expected_counts <- function() local_read("sample.tarn", "counts", 99000, 1001)

test_that("connection strings give the account, endpoint and key, as Azure's tools read them", {
  az <- azurite_with_blobs()
  cases <- list(
    list(name = "explicit parts",
         text = sprintf("DefaultEndpointsProtocol=http;AccountName=%s;AccountKey=%s;BlobEndpoint=%s;",
                        dev_account, dev_key, az$endpoint),
         endpoint = az$endpoint, credentials = "AccountKey in AZURE_STORAGE_CONNECTION_STRING", read = TRUE),
    list(name = "development storage, endpoint replaced",
         text = sprintf("UseDevelopmentStorage=true;BlobEndpoint=%s", az$endpoint),
         endpoint = az$endpoint,
         credentials = "the development account's published key (UseDevelopmentStorage=true in AZURE_STORAGE_CONNECTION_STRING)",
         read = TRUE),
    list(name = "names in any case", text = sprintf("accountname=%s;ACCOUNTKEY=%s;blobendpoint=%s",
                                                     dev_account, dev_key, az$endpoint),
         endpoint = az$endpoint, credentials = "AccountKey in AZURE_STORAGE_CONNECTION_STRING", read = TRUE),
    list(name = "development storage", text = "UseDevelopmentStorage=true",
         endpoint = "http://127.0.0.1:10000/devstoreaccount1",
         credentials = "the development account's published key", read = FALSE),
    list(name = "suffix and SAS", text = "AccountName=acct;SharedAccessSignature=sv=2020-10-02&sig=S1G;EndpointSuffix=core.chinacloudapi.cn",
         endpoint = "", suffix = "blob.core.chinacloudapi.cn",
         credentials = "SharedAccessSignature in AZURE_STORAGE_CONNECTION_STRING", read = FALSE),
    list(name = "plain http", text = "DefaultEndpointsProtocol=http;AccountName=acct;AccountKey=a2V5",
         endpoint = "http://acct.blob.core.windows.net",
         credentials = "AccountKey in AZURE_STORAGE_CONNECTION_STRING", read = FALSE))
  for (case in cases) {
    withr::with_envvar(c(AZURE_STORAGE_CONNECTION_STRING = case$text, AZURE_STORAGE_ACCOUNT = "other"), {
      cfg <- nimbraConfigAzure(set = FALSE)
      expect_identical(cfg$endpoint, case$endpoint, info = case$name)
      if (!is.null(case$suffix)) expect_identical(cfg$endpoint_suffix, case$suffix, info = case$name)
      printed <- paste(format(cfg), collapse = "\n")
      expect_match(printed, paste("from", case$credentials), fixed = TRUE, info = case$name)
      expect_false(grepl(dev_key, printed, fixed = TRUE) || grepl("S1G", printed, fixed = TRUE))
      if (case$read) expect_identical(without_azure_config(read_private_blob()), expected_counts(),
                                      info = case$name)
    })
  }
  # The argument comes before the variable, and arguments before both.
  withr::with_envvar(c(AZURE_STORAGE_CONNECTION_STRING = "AccountName=fromvariable;AccountKey=a2V5"), {
    cfg <- nimbraConfigAzure(connection_string = "AccountName=fromargument;AccountKey=a2V5", set = FALSE)
    expect_identical(cfg$account_name, "fromargument")
    expect_identical(nimbraConfigAzure(account_name = "mine", set = FALSE)$account_name, "mine")
  })
})

test_that("broken connection strings fail naming the setting and the problem, and set nothing", {
  settings <- nimbra:::.nimbra
  before <- settings$azure
  cases <- list(list("AccountName=a;AccountKeyWithoutValue", "part 2 is not Name=value"),
                list("=x", "part 1 is not Name=value"),
                list(";;", "the connection string has no Name=value part"),
                list("UseDevelopmentStorage=yes", "UseDevelopmentStorage must be true, not 'yes'"),
                list("DefaultEndpointsProtocol=ftp;AccountName=a", "DefaultEndpointsProtocol must be http or https"))
  for (case in cases) {
    withr::with_envvar(c(AZURE_STORAGE_CONNECTION_STRING = case[[1]]), {
      e <- tryCatch(nimbraConfigAzure(), error = identity)
      expect_s3_class(e, "nimbra_credentials_error")
      expect_match(conditionMessage(e), paste0("AZURE_STORAGE_CONNECTION_STRING: ", case[[2]]), fixed = TRUE)
      expect_identical(settings$azure, before)
    })
  }
  withr::with_envvar(c(AZURE_TENANT_ID = "t", AZURE_CLIENT_ID = "c", AZURE_CLIENT_SECRET = "s",
                       AZURE_AUTHORITY_HOST = "http://login.example.org", AZURE_STORAGE_ACCOUNT = "a"), {
    expect_error(nimbraConfigAzure(set = FALSE),
                 "AZURE_AUTHORITY_HOST 'http://login.example.org' is not allowed (use https; plain http is accepted only for loopback hosts)",
                 fixed = TRUE)
  })
  withr::with_envvar(c(IDENTITY_ENDPOINT = "http://10.0.0.1/msi/token", IDENTITY_HEADER = "h",
                       AZURE_STORAGE_ACCOUNT = "a"), {
    expect_error(nimbraConfigAzure(set = FALSE), "IDENTITY_ENDPOINT 'http://10.0.0.1/msi/token' is not allowed",
                 fixed = TRUE)
  })
})

# One setting of the Entra ID tests: Azurite over HTTPS trusting our CA, the
# token server, and a token URL prefix of its own.
entra_setting <- function(prefix = "") {
  az <- azurite_with_blobs(tls = TRUE)
  token <- server("token")
  dir <- tempfile("entra-")
  dir.create(dir)
  federated <- file.path(dir, "federated-token")
  writeLines(token_server_secrets$web, federated)
  base <- sprintf("http://127.0.0.1:%d/key-%s%s", token$port, unique_key(), prefix)
  list(az = az, token = token, base = base, federated = federated,
       env = c(AZURE_STORAGE_ACCOUNT = dev_account, AZURE_STORAGE_BLOB_ENDPOINT = az$endpoint))
}
entra_requests <- function(e) {
  lines <- server_requests(e$token)
  lines[grepl(sub("^http://127.0.0.1:[0-9]+", "", e$base), lines, fixed = TRUE)]
}
kinds_in <- function(lines) sub('.*"kind": ?"([^"]*)".*', "\\1", lines)

test_that("each Entra ID source gets a token Azurite accepts over HTTPS, and printing names it", {
  e <- entra_setting()
  old <- nimbraOptions(ca_bundle = e$az$ca)
  on.exit(nimbraOptions(old))
  app <- c(AZURE_TENANT_ID = "nimbra-tenant", AZURE_CLIENT_ID = "app-1", AZURE_AUTHORITY_HOST = e$base)
  cases <- list(
    list(name = "client secret", kind = "entra-secret",
         origin = "the client secret of application app-1 in tenant nimbra-tenant (AZURE_CLIENT_SECRET)",
         env = c(app, AZURE_CLIENT_SECRET = token_server_secrets$azure_client)),
    list(name = "workload identity", kind = "entra-assertion",
         origin = sprintf("the workload identity of application app-1 in tenant nimbra-tenant (AZURE_FEDERATED_TOKEN_FILE %s)", e$federated),
         env = c(app, AZURE_FEDERATED_TOKEN_FILE = e$federated)),
    list(name = "identity endpoint", kind = "azure-identity-endpoint",
         origin = sprintf("the managed identity endpoint %s/msi/token (IDENTITY_ENDPOINT)", e$base),
         env = c(IDENTITY_ENDPOINT = paste0(e$base, "/msi/token"),
                 IDENTITY_HEADER = token_server_secrets$identity_header)),
    list(name = "instance metadata", kind = "azure-imds",
         origin = sprintf("the managed identity of the instance metadata service at %s", e$base),
         env = c(AZURE_POD_IDENTITY_AUTHORITY_HOST = e$base)))
  for (case in cases) {
    withr::with_envvar(c(e$env, case$env), {
      cfg <- nimbraConfigAzure(set = FALSE)
      printed <- paste(format(cfg), collapse = "\n")
      expect_match(printed, paste("from", case$origin), fixed = TRUE, info = case$name)
      expect_false(grepl("secret-for-tests|header-for-tests", printed), info = case$name)
      before <- length(entra_requests(e))
      expect_identical(without_azure_config(read_private_blob()), expected_counts(), info = case$name)
      after <- entra_requests(e)
      expect_identical(kinds_in(after[seq_along(after) > before]), case$kind, info = case$name)
    })
  }
  # Azurite refuses what is not a token of Entra ID's form: the bearer path is checked.
  withr::with_envvar(e$env, {
    err <- tryCatch(without_azure_config(nimbraOpen("az://private/dir/sample file.tarn",
                                                    access_token = "not-a-jwt")),
                    error = conditionMessage)
    expect_match(err, "Azure answered HTTP (401|403)")
  })
})

test_that("Entra ID tokens close to expiry are renewed mid-read, and a failed renewal names its source", {
  e <- entra_setting("/lifetime-120")
  old <- nimbraOptions(ca_bundle = e$az$ca)
  on.exit(nimbraOptions(old))
  env <- c(e$env, AZURE_TENANT_ID = "nimbra-tenant", AZURE_CLIENT_ID = "app-1",
           AZURE_AUTHORITY_HOST = e$base, AZURE_CLIENT_SECRET = token_server_secrets$azure_client)
  withr::with_envvar(env, {
    f <- without_azure_config(nimbraOpen("az://private/dir/sample file.tarn"))
    expect_identical(tarnlib::tarn_read(tarnlib::tarn_node(f, "grid/values")),
                     local_read("sample.tarn", "grid/values"))
    tarnlib::tarn_close(f)
  })
  issued <- kinds_in(entra_requests(e))
  expect_gt(length(issued), 2)
  expect_true(all(issued == "entra-secret"))

  e <- entra_setting("/lifetime-30/fail-after-1")
  env[["AZURE_AUTHORITY_HOST"]] <- e$base
  withr::with_envvar(env, {
    err <- tryCatch(without_azure_config(read_private_blob()), error = conditionMessage)
  })
  expect_match(err, sprintf(paste0("credentials from the client secret of application app-1 in tenant ",
                                   "nimbra-tenant (AZURE_CLIENT_SECRET) could not be refreshed: ",
                                   "Microsoft Entra ID at %s/nimbra-tenant/oauth2/v2.0/token answered ",
                                   "HTTP 400: invalid_grant"), e$base), fixed = TRUE)
  expect_false(grepl(token_server_secrets$azure_client, err, fixed = TRUE))
})

test_that("looking at and listing blobs use the Entra ID token too", {
  e <- entra_setting()
  old <- nimbraOptions(ca_bundle = e$az$ca)
  on.exit(nimbraOptions(old))
  withr::local_envvar(c(e$env, AZURE_TENANT_ID = "nimbra-tenant", AZURE_CLIENT_ID = "app-1",
                        AZURE_AUTHORITY_HOST = e$base, AZURE_CLIENT_SECRET = token_server_secrets$azure_client))
  without_azure_config({
    info <- nimbraStat("az://private/dir/sample file.tarn")
    expect_identical(info$size, file.size(file.path(served_files(), "sample.tarn")))
    expect_identical(nimbraList("az://private/dir/")$name, "dir/sample file.tarn")
  })
  expect_identical(unique(kinds_in(entra_requests(e))), "entra-secret")
})

# An account SAS of the development account, signed as Azure signs it (HMAC of
# the account key), for reading blobs.
account_sas <- function() {
  fields <- c(sv = "2020-10-02", ss = "b", srt = "sco", sp = "rl", se = "2099-01-01T00:00:00Z",
              spr = "https,http")
  to_sign <- paste0(paste(dev_account, fields[["sp"]], fields[["ss"]], fields[["srt"]], "",
                          fields[["se"]], "", fields[["spr"]], fields[["sv"]], sep = "\n"), "\n")
  sig <- system2(server_python(), c("-c", shQuote(paste(
    "import base64, hashlib, hmac, sys;",
    "print(base64.b64encode(hmac.new(base64.b64decode(sys.argv[1]), sys.argv[2].encode(),",
    "hashlib.sha256).digest()).decode())")), dev_key, shQuote(to_sign)), stdout = TRUE)
  paste0(paste0(names(fields), "=", utils::URLencode(fields, reserved = TRUE), collapse = "&"),
         "&sig=", utils::URLencode(sig, reserved = TRUE))
}

test_that("a portal-style SAS connection string names its account by its endpoint", {
  az <- azurite_with_blobs()
  text <- sprintf("BlobEndpoint=%s;SharedAccessSignature=%s", az$endpoint, account_sas())
  cfg <- nimbraConfigAzure(connection_string = text, set = FALSE)
  expect_identical(cfg$account_name, dev_account)
  expect_match(paste(format(cfg), collapse = "\n"),
               "account_name +devstoreaccount1 \\(from the endpoint \\(BlobEndpoint in the connection_string")
  withr::with_envvar(c(AZURE_STORAGE_CONNECTION_STRING = text),
                     expect_identical(without_azure_config(read_private_blob()), expected_counts()))
  portal <- "BlobEndpoint=https://acct.blob.core.windows.net/;SharedAccessSignature=sv=2020-10-02&sig=S1G"
  expect_identical(nimbraConfigAzure(connection_string = portal, set = FALSE)$account_name, "acct")
})

test_that("the metadata service is asked only where something says Azure, and its refusal means anonymous", {
  skip_if(nimbra:::on_azure_machine(), "this machine is an Azure machine")
  az <- azurite_with_blobs()
  # Nothing suggests Azure: no source at all, so nothing can be asked.
  withr::with_envvar(c(AZURE_POD_IDENTITY_AUTHORITY_HOST = NA, AZURE_STORAGE_ACCOUNT = dev_account), {
    cfg <- nimbraConfigAzure(set = FALSE)
    expect_null(attr(cfg, "source"))
    expect_match(paste(format(cfg), collapse = "\n"), "credentials +none found: requests are sent anonymously")
  })
  # A metadata service that answers with an error: anonymous, as off Azure.
  token <- server("token")
  base <- sprintf("http://127.0.0.1:%d/key-%s/fail-after-0", token$port, unique_key())
  withr::with_envvar(c(AZURE_POD_IDENTITY_AUTHORITY_HOST = base, AZURE_STORAGE_ACCOUNT = dev_account,
                       AZURE_STORAGE_BLOB_ENDPOINT = az$endpoint), {
    before <- length(server_requests(token))
    cfg <- nimbraConfigAzure(set = FALSE)
    printed <- paste(format(cfg), collapse = "\n")
    expect_match(printed, "if this machine has one (asked at the first request; anonymous otherwise)",
                 fixed = TRUE)
    e <- tryCatch(without_azure_config(read_private_blob()), error = identity)
    expect_s3_class(e, "nimbra_http_error")
    expect_match(conditionMessage(e), "sent anonymously")
    asked <- server_requests(token)[-seq_len(before)]
    expect_true(any(grepl("metadata/identity", asked, fixed = TRUE)))
  })
})

test_that("a certificate from an authority not trusted here names the CA bundle setting", {
  az <- azurite_with_blobs(tls = TRUE)
  old <- nimbraOptions(max_retries = 0)
  on.exit(nimbraOptions(old))
  e <- tryCatch(nimbraOpen("az://private/dir/sample file.tarn", account_name = dev_account,
                           account_key = dev_key, endpoint = az$endpoint), error = identity)
  expect_identical(e$kind, "tls")
  expect_match(conditionMessage(e), "\nHint: .*nimbraOptions\\(ca_bundle = ")
})
