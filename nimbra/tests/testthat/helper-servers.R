# Loopback servers for the tests: nginx (real Range serving) and our
# fault-injecting server, each started once per test run on 127.0.0.1 with a
# free port by the repository's tests/servers/launch.py, and stopped when the
# run ends (the launcher also stops by itself when this R process goes away).
servers_env <- new.env()

repo_dir <- function() {
  src <- nimbra_source_dir()
  if (is.na(src)) return(NA_character_)
  dirname(src)
}

server_python <- function() {
  if (file.exists("/usr/bin/python3")) "/usr/bin/python3" else Sys.which("python3")
}

# The files the servers serve, made once: TARN files written with tarnlib and
# a few plain objects.
served_files <- function() {
  if (!is.null(servers_env$root)) return(servers_env$root)
  root <- tempfile("served-")
  dir.create(root)
  write_sample_tarn(file.path(root, "sample.tarn"))
  f <- tarnlib::tarn_create(file.path(root, "second.tarn"))
  tarnlib::tarn_add(f, "letters", letters)
  tarnlib::tarn_close(f)
  # The first 100 bytes of a TARN file: a header that promises more.
  second <- file.path(root, "second.tarn")
  writeBin(readBin(second, "raw", 100), file.path(root, "truncated.tarn"))
  writeBin(as.raw(seq_len(4096) %% 256), file.path(root, "not-tarn.bin"))
  writeBin(raw(0), file.path(root, "empty.bin"))
  servers_env$root <- root
  root
}

# Spans several 1 MiB blocks, so reads cross block boundaries.
write_sample_tarn <- function(path) {
  f <- tarnlib::tarn_create(path)
  tarnlib::tarn_set_attr(f, "title", "sample")
  g <- tarnlib::tarn_add(f, "grid")
  tarnlib::tarn_add(g, "values", matrix(seq_len(600 * 500) / 7, 600, 500))
  tarnlib::tarn_add(g, "labels", sprintf("label-%04d", 1:2000))
  tarnlib::tarn_add(f, "counts", 1:100000)
  tarnlib::tarn_add(f, "flags", c(TRUE, NA, FALSE))
  tarnlib::tarn_close(f)
}

# Files for the S3 server: buckets are folders; "public" may be read
# anonymously, "private" needs the credentials below.
s3_test_credentials <- list(access_key = "AKIDNIMBRATEST", secret_key = "s3cr3t/Key+With=Chars",
                            session_token = "")
s3_files <- function() {
  if (!is.null(servers_env$s3_root)) return(servers_env$s3_root)
  root <- tempfile("s3-")
  for (bucket in c("public", "private")) {
    dir.create(file.path(root, bucket, "data"), recursive = TRUE)
    file.copy(file.path(served_files(), "sample.tarn"), file.path(root, bucket, "data"))
  }
  file.create(file.path(root, "public", ".public"))
  writeLines(sprintf('{"credentials": [{"access_key": "%s", "secret_key": "%s"}]}',
                     s3_test_credentials$access_key, s3_test_credentials$secret_key),
             file.path(root, ".s3-credentials.json"))
  servers_env$s3_root <- root
  root
}

# The tokens the token server accepts (web identity, also as a workload
# identity's federated token; container authorization; an Entra ID
# application's client secret; a managed identity endpoint's header; the
# access token of an IAM Identity Center sign-in).
token_server_secrets <- list(web = "web-identity-token-for-tests",
                             container = "container-token-for-tests",
                             azure_client = "entra-client-secret-for-tests",
                             identity_header = "identity-header-for-tests",
                             sso = "aoaAAAAAGsso-access-token-for-tests")

# The Google accounts the token server knows, re-read by it on every request:
# tests add the public keys of the service accounts they make.
google_accounts_path <- function() {
  if (!is.null(servers_env$google_accounts)) return(servers_env$google_accounts)
  path <- tempfile("google-accounts-", fileext = ".json")
  writeLines("{}", path)
  servers_env$google_accounts <- path
  path
}

# Files for the GCS server: buckets are folders; "public" may be read
# anonymously, "private" needs the bearer token below.
gcs_test_token <- "ya29.nimbra-test-token"
gcs_files <- function() {
  if (!is.null(servers_env$gcs_root)) return(servers_env$gcs_root)
  root <- tempfile("gcs-")
  for (bucket in c("public", "private")) {
    dir.create(file.path(root, bucket, "data"), recursive = TRUE)
    file.copy(file.path(served_files(), "sample.tarn"), file.path(root, bucket, "data"))
  }
  file.create(file.path(root, "public", ".public"))
  writeLines(sprintf('{"tokens": ["%s"]}', gcs_test_token), file.path(root, ".gcs-tokens.json"))
  servers_env$gcs_root <- root
  root
}

# Returns list(url = function(path), log = path of its request log). `name`
# tells apart two servers of one kind started with different `options`.
server <- function(kind, name = kind, options = NULL) {
  if (!is.null(servers_env[[name]])) return(servers_env[[name]])
  repo <- repo_dir()
  launcher <- if (is.na(repo)) "" else file.path(repo, "tests", "servers", "launch.py")
  if (!file.exists(launcher)) skip("the loopback test servers (tests/servers) are not reachable")
  state <- tempfile(paste0(name, "-"))
  dir.create(state)
  log <- file.path(state, "requests.log")
  # The token server issues credentials into the S3 server's file.
  extra <- if (kind == "token") {
    c("--s3-credentials", shQuote(file.path(s3_files(), ".s3-credentials.json")),
      "--web-token", token_server_secrets$web, "--container-token", token_server_secrets$container,
      "--google-accounts", shQuote(google_accounts_path()),
      "--gcs-tokens", shQuote(file.path(gcs_files(), ".gcs-tokens.json")),
      "--azure-client-secret", token_server_secrets$azure_client,
      "--identity-header", token_server_secrets$identity_header,
      "--sso-token", token_server_secrets$sso)
  }
  extra <- c(extra, options)
  system2(server_python(),
          c(shQuote(launcher), kind, "--root",
            shQuote(switch(kind, s3 = , token = s3_files(), gcs = gcs_files(), served_files())),
            "--state-dir", shQuote(state), "--log", shQuote(log), "--parent-pid", Sys.getpid(),
            extra),
          stdout = file.path(state, "stdout.txt"), stderr = file.path(state, "stderr.txt"),
          wait = FALSE)
  port_file <- file.path(state, "port")
  deadline <- Sys.time() + 60
  while (!file.exists(port_file)) {
    if (Sys.time() > deadline) {
      stop("the ", kind, " test server did not start:\n",
           paste(readLines(file.path(state, "stderr.txt"), warn = FALSE), collapse = "\n"))
    }
    Sys.sleep(0.05)
  }
  port <- as.integer(readLines(port_file))
  pid <- as.integer(readLines(file.path(state, "pid")))
  withr::defer(tools::pskill(pid, tools::SIGTERM), testthat::teardown_env())
  # The fault server may bind the second loopback address instead.
  host <- if ("127.0.0.2" %in% options) "127.0.0.2" else "127.0.0.1"
  s <- list(url = function(path = "") sprintf("http://%s:%d/%s", host, port, path),
            log = log, pid = pid, port = port)
  servers_env[[name]] <- s
  s
}

# A throwaway CA and a certificate for 127.0.0.1 signed by it, made with the
# openssl command: the files ca.pem, server.pem and server.key in a new folder.
test_certificates <- function() {
  if (!is.null(servers_env$tls_dir)) return(servers_env$tls_dir)
  dir <- tempfile("tls-")
  dir.create(dir)
  writeLines(c("subjectAltName=IP:127.0.0.1,DNS:localhost", "basicConstraints=CA:FALSE",
               "keyUsage=digitalSignature", "extendedKeyUsage=serverAuth"), file.path(dir, "server.ext"))
  run <- function(...) {
    out <- system2("openssl", c(...), stdout = TRUE, stderr = TRUE)
    if (!is.null(attr(out, "status"))) stop("openssl failed: ", paste(out, collapse = "\n"))
  }
  in_dir <- function(name) shQuote(file.path(dir, name))
  run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
      "-keyout", in_dir("ca.key"), "-out", in_dir("ca.pem"), "-days", "2",
      "-subj", shQuote("/CN=nimbra throwaway test CA"))
  run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
      "-keyout", in_dir("server.key"), "-out", in_dir("server.csr"), "-subj", "/CN=127.0.0.1")
  run("x509", "-req", "-in", in_dir("server.csr"), "-CA", in_dir("ca.pem"), "-CAkey", in_dir("ca.key"),
      "-CAcreateserial", "-out", in_dir("server.pem"), "-days", "2", "-extfile", in_dir("server.ext"))
  servers_env$tls_dir <- dir
  dir
}

# The lines the server has logged so far, one per request.
server_requests <- function(s) {
  if (!file.exists(s$log)) return(character(0))
  readLines(s$log, warn = FALSE)
}

# A unique query value, so counters of the fault server never mix between tests.
unique_key <- function() paste0(sample(c(letters, 0:9), 12, replace = TRUE), collapse = "")

# Local reference reads.
local_read <- function(path, node, start = NULL, count = NULL) {
  f <- tarnlib::tarn_open(file.path(served_files(), path))
  on.exit(tarnlib::tarn_close(f))
  tarnlib::tarn_read(tarnlib::tarn_node(f, node), start, count)
}
