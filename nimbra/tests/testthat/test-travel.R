# Files that travel: a file or node of nimbraOpen() sent to another R process
# (a copy made by serialize(), as parallel and future workers get it) reopens
# there from its URL, with that process's own credentials, and only at the
# version it was opened at.

# What a worker receives.
travelled <- function(x) unserialize(serialize(x, NULL))

test_that("a copy of a remote file or node reopens on first use and reads the same values", {
  s <- server("nginx")
  f <- nimbraOpen(s$url("sample.tarn"))
  on.exit(tarnlib::tarn_close(f))
  node <- tarnlib::tarn_node(f, "grid/values")
  local <- local_read("sample.tarn", "grid/values")
  copy <- travelled(list(file = f, node = node))
  expect_identical(tarnlib::tarn_read(copy$node, c(1, 2), c(600, 3)), local[, 2:4])
  # The file and the node of one copy share the file reopened for it.
  expect_identical(tarnlib::tarn_read(tarnlib::tarn_node(copy$file, "counts"), 5, 3), 5:7)
  expect_identical(tarnlib::tarn_ls(copy$file), tarnlib::tarn_ls(f))
  expect_match(format(copy$file)[1], "<nimbra_file> http://127.0.0.1:[0-9]+/sample.tarn \\(read-only\\)")
  # Closing the copy closes what was opened for it, not the original.
  tarnlib::tarn_close(copy$file)
  expect_error(tarnlib::tarn_read(copy$node, 1, 1), "is closed")
  expect_identical(tarnlib::tarn_read(tarnlib::tarn_node(f, "counts"), 1, 2), 1:2)
  # A copy of a closed file stays closed.
  expect_error(tarnlib::tarn_read(travelled(copy$node), 1, 1), "is closed")
})

test_that("a copy carries no secret, and reopens with the credentials of where it is used", {
  s <- server("nginx")
  s3 <- server("s3")
  creds <- s3_test_credentials
  endpoint <- sprintf("http://127.0.0.1:%d", s3$port)
  cases <- list(
    list(label = "S3, explicit credentials", secrets = c(creds$access_key, creds$secret_key),
         open = function() nimbraOpen("s3://private/data/sample.tarn", access_key = creds$access_key,
                                      secret_key = creds$secret_key, region = "us-east-1",
                                      endpoint = endpoint)),
    list(label = "URL with user information", secrets = "pa55word-of-url",
         open = function() nimbraOpen(sub("://", "://someone:pa55word-of-url@", s$url("sample.tarn")))),
    list(label = "signed query", secrets = "5ecret5ignature",
         open = function() nimbraOpen(paste0(s$url("sample.tarn"),
                                             "?X-Amz-Signature=5ecret5ignature&X-Amz-Expires=60"))),
    list(label = "Authorization header", secrets = "Bearer t0ken-of-header",
         open = function() nimbraOpen(s$url("sample.tarn"), auth = "Bearer t0ken-of-header")))
  # This process's own chain finds the S3 server's credentials in the environment.
  withr::local_envvar(AWS_ACCESS_KEY_ID = creds$access_key, AWS_SECRET_ACCESS_KEY = creds$secret_key)
  for (case in cases) {
    f <- case$open()
    node <- tarnlib::tarn_node(f, "counts")
    bytes <- serialize(list(f, node), NULL)
    for (secret in case$secrets) {
      expect_identical(grepRaw(charToRaw(secret), bytes, fixed = TRUE), integer(0),
                       info = case$label)
    }
    expect_identical(tarnlib::tarn_read(unserialize(bytes)[[2]], 99999, 2), 99999:100000,
                     info = case$label)
    tarnlib::tarn_close(f)
  }
})

test_that("a copy of a file replaced since it was opened is a nimbra_changed_error", {
  s <- server("nginx")
  path <- file.path(served_files(), "travelling.tarn")
  file.copy(file.path(served_files(), "sample.tarn"), path, overwrite = TRUE)
  Sys.setFileTime(path, as.POSIXct("2024-01-01", tz = "UTC"))
  f <- nimbraOpen(s$url("travelling.tarn"))
  on.exit(tarnlib::tarn_close(f))
  copy <- travelled(tarnlib::tarn_node(f, "counts"))
  # Put in place again, of the same size, with a new date: only the
  # validators tell the versions apart.
  file.copy(file.path(served_files(), "sample.tarn"), path, overwrite = TRUE)
  Sys.setFileTime(path, as.POSIXct("2024-01-02", tz = "UTC"))
  gc()  # files earlier tests left to the collector close now, not during the count
  streams <- nrow(nimbraStreams())
  err <- tryCatch(tarnlib::tarn_read(copy, 1, 2), error = identity)
  expect_s3_class(err, "nimbra_changed_error")
  expect_identical(err$kind, "changed")
  expect_match(conditionMessage(err), "travelling.tarn' changed since it was opened")
  # Nothing stays open for the refused copy, which refuses again.
  expect_identical(nrow(nimbraStreams()), streams)
  expect_error(tarnlib::tarn_read(copy, 1, 2), class = "nimbra_changed_error")
})

test_that("future multisession workers and a PSOCK cluster read handles made in this session", {
  skip_on_os("windows")
  skip_if_not_installed("future.apply")
  s <- server("nginx")
  s3 <- server("s3")
  creds <- s3_test_credentials
  f <- nimbraOpen(s$url("sample.tarn"))
  on.exit(tarnlib::tarn_close(f))
  node <- tarnlib::tarn_node(f, "grid/values")
  local <- local_read("sample.tarn", "grid/values")
  old <- future::plan("multisession", workers = 2)
  on.exit(future::plan(old), add = TRUE)
  # Functions of the global environment, as a user's are: nothing in them
  # loads nimbra in the worker before the copy asks for it.
  read_columns <- function(i) tarnlib::tarn_read(node, c(1, i), c(600, 2))
  environment(read_columns) <- list2env(list(node = node), parent = globalenv())
  got <- future.apply::future_lapply(1:4, read_columns)
  expect_identical(got, lapply(1:4, function(i) local[, i:(i + 1)]))
  future::plan("sequential")
  # The workers start with this process's environment: their own credential
  # chain finds the S3 server's key there, while this session passed it in the call.
  withr::local_envvar(AWS_ACCESS_KEY_ID = creds$access_key, AWS_SECRET_ACCESS_KEY = creds$secret_key)
  private <- nimbraOpen("s3://private/data/sample.tarn", access_key = creds$access_key,
                        secret_key = creds$secret_key, region = "us-east-1",
                        endpoint = sprintf("http://127.0.0.1:%d", s3$port))
  on.exit(tarnlib::tarn_close(private), add = TRUE)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  nodes <- list(node, tarnlib::tarn_node(private, "counts"))
  read_both <- function(i, nodes) {
    list(tarnlib::tarn_read(nodes[[1]], c(600, 500), c(1, 1)), tarnlib::tarn_read(nodes[[2]], i, 3))
  }
  environment(read_both) <- globalenv()
  got <- parallel::parLapply(cl, 1:2, read_both, nodes)
  expect_identical(got, lapply(1:2, function(i) list(local[600, 500, drop = FALSE], i:(i + 2L))))
})

test_that("a copy opened with an Azure connection string carries its account and place, not its key", {
  s <- server("azurite")
  endpoint <- sprintf("http://127.0.0.1:%d/devstoreaccount1", s$port)
  key <- "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="
  out <- system2(server_python(),
                 c(shQuote(file.path(repo_dir(), "tests", "servers", "azurite", "upload.py")), endpoint,
                   "travel", shQuote(paste0(file.path(served_files(), "sample.tarn"), "=sample.tarn"))),
                 stdout = TRUE, stderr = TRUE)
  expect_null(attr(out, "status"))
  connection <- sprintf(paste0("DefaultEndpointsProtocol=http;AccountName=devstoreaccount1;",
                               "AccountKey=%s;BlobEndpoint=%s;"), key, endpoint)
  f <- nimbraOpen("az://travel/sample.tarn", connection_string = connection)
  on.exit(tarnlib::tarn_close(f))
  bytes <- serialize(tarnlib::tarn_node(f, "counts"), NULL)
  expect_identical(grepRaw(charToRaw(substr(key, 1, 20)), bytes, fixed = TRUE), integer(0))
  # Where it is used, the key comes from that process's own configuration.
  withr::local_envvar(AZURE_STORAGE_ACCOUNT = "devstoreaccount1", AZURE_STORAGE_KEY = key)
  expect_identical(tarnlib::tarn_read(unserialize(bytes), 1, 3), 1:3)
})
