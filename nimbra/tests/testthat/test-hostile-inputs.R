# Hostile settings and services seen from R: a credential helper that never
# ends, a shared file with a broken line that holds a secret, and a listing
# service that never stops paging. Each must end with a clear error.

test_that("a credential_process that runs too long is stopped at the deadline nimbraOptions() sets", {
  s3 <- server("s3")
  dir <- tempfile("aws-process-")
  dir.create(dir)
  writeLines(c("[default]", "credential_process = sleep 1000"), file.path(dir, "config"))
  old <- nimbraOptions(credential_process_timeout = 1)
  on.exit(nimbraOptions(old))
  expect_identical(nimbraOptions()$credential_process_timeout, 1)
  withr::local_envvar(c(AWS_CONFIG_FILE = file.path(dir, "config"),
                        AWS_SHARED_CREDENTIALS_FILE = file.path(dir, "none"), HOME = dir,
                        AWS_ENDPOINT_URL_S3 = sprintf("http://127.0.0.1:%d", s3$port)))
  err <- tryCatch(nimbraOpen("s3://private/data/sample.tarn"), error = conditionMessage)
  expect_match(err, "'sleep' was stopped: it did not finish within 1 s", fixed = TRUE)
})

test_that("a broken line of a shared file names the file, the line and the key, never the value", {
  dir <- tempfile("aws-ini-")
  dir.create(dir)
  writeLines(c("[default]", "aws_secret_access_key advsecretKEYvalue/123+abc"),
             file.path(dir, "credentials"))
  withr::local_envvar(c(AWS_CONFIG_FILE = file.path(dir, "none"),
                        AWS_SHARED_CREDENTIALS_FILE = file.path(dir, "credentials")))
  err <- tryCatch(nimbraConfigS3(set = FALSE), error = conditionMessage)
  expect_match(err, paste0(file.path(dir, "credentials"), ": line 2: the line of ",
                           "'aws_secret_access_key' is neither '[section]' nor 'name = value'"),
               fixed = TRUE)
  expect_false(grepl("advsecret", err, fixed = TRUE))
})

test_that("nimbraList stops on a service that pages forever", {
  s3 <- server("s3")
  for (mode in c("empty", "entries")) {
    bucket <- file.path(s3_files(), paste0("endless-", mode))
    dir.create(bucket, showWarnings = FALSE)
    writeBin(as.raw(1:3), file.path(bucket, "a.bin"))
    writeLines(mode, file.path(bucket, ".endless"))
  }
  list_endless <- function(mode) {
    nimbraList(sprintf("s3://endless-%s/", mode), access_key = s3_test_credentials$access_key,
               secret_key = s3_test_credentials$secret_key, region = "us-east-1",
               endpoint = s3$url(""))
  }
  expect_error(list_endless("empty"),
               "stopped: the service sent 10 empty pages in a row that each said more names follow",
               fixed = TRUE, class = "nimbra_error")
  old <- nimbraOptions(max_list_pages = 5)
  on.exit(nimbraOptions(old))
  expect_error(list_endless("entries"),
               "stopped after 5 pages, the most nimbraOptions(max_list_pages =) allows",
               fixed = TRUE, class = "nimbra_error")
})

# A server that sends the blocks after the first at `rate` bytes per second,
# for at most `for_ms` (then the rest at once: a client that never cuts the
# transfer still ends, with the file's values).
trickling <- function(rate, for_ms) {
  server("fault")$url(sprintf("sample.tarn?range_from=1048576&trickle=%d&trickle_ms=%d&key=%s",
                              rate, for_ms, unique_key()))
}
read_values <- function(f) tarnlib::tarn_read(tarnlib::tarn_node(f, "grid/values"))

test_that("a server that trickles a few bytes a second is cut by min_rate over stall_timeout", {
  old <- nimbraOptions(stall_timeout = 1, max_retries = 0)
  on.exit(nimbraOptions(old))
  expect_identical(nimbraOptions()$min_rate, 1024)  # the default
  for (pattern in c("default", "serial")) {
    if (pattern == "serial") nimbraOptions(max_connections = 1, readahead_mb = 0)
    f <- nimbraOpen(trickling(2, 15000))
    e <- tryCatch(read_values(f), error = identity)
    tarnlib::tarn_close(f)
    expect_s3_class(e, "nimbra_error")
    expect_identical(e$kind, "timeout", info = pattern)
    expect_match(conditionMessage(e),
                 paste0("^The transfer of 'http://127\\.0\\.0\\.1:[0-9]+/sample\\.tarn\\?\\*\\*\\*' timed out: it ",
                        "moved less than 1024 bytes per second for 1 s\nHint: a transfer that moves less than ",
                        "min_rate \\(1024 bytes/s\\) for stall_timeout \\(1 s\\) is cut.*",
                        "nimbraOptions\\(min_rate = , stall_timeout = \\)\\.$"), info = pattern)
  }
})

test_that("a request that outlives its deadline is cut, with a message that names deadline_rate", {
  # 20 kB/s passes min_rate; a deadline of 1 + 1 s and the request's bytes at
  # 10 MB/s does not wait for the minute such a request takes.
  old <- nimbraOptions(stall_timeout = 1, connect_timeout = 1, max_retries = 0, deadline_rate = 1e7)
  on.exit(nimbraOptions(old))
  f <- nimbraOpen(trickling(20000, 15000))
  e <- tryCatch(read_values(f), error = identity)
  tarnlib::tarn_close(f)
  expect_s3_class(e, "nimbra_error")
  expect_identical(e$kind, "timeout")
  expect_match(conditionMessage(e),
               paste0("timed out: the request for [0-9.]+ (KiB|MiB) did not end within its deadline of [0-9]+ s\n",
                      "Hint: a request of n bytes must end within connect_timeout \\+ stall_timeout \\+ n / ",
                      "deadline_rate \\(10000000 bytes/s\\) seconds.*nimbraOptions\\(deadline_rate = \\), or set ",
                      "it to 0 for no deadline\\.$"))
})

test_that("min_rate = 1 and deadline_rate = 0 restore the rule that only a stall cuts a transfer", {
  old <- nimbraOptions(stall_timeout = 1, max_retries = 0, min_rate = 1, deadline_rate = 0)
  on.exit(nimbraOptions(old))
  # 20 bytes a second for 2.5 s, then the rest: slow, never stalled.
  f <- nimbraOpen(trickling(20, 2500))
  on.exit(tarnlib::tarn_close(f), add = TRUE)
  expect_identical(read_values(f), local_read("sample.tarn", "grid/values"))
})

# Base64 of a string's bytes, as the S3 test server makes its page tokens.
base64_text <- function(text) {
  bits <- as.integer(rawToBits(rev(charToRaw(text))))
  bits <- rev(bits)  # most significant bit of the first byte first
  bits <- c(bits, rep(0L, (6 - length(bits) %% 6) %% 6))
  values <- colSums(matrix(bits, nrow = 6) * c(32L, 16L, 8L, 4L, 2L, 1L))
  alphabet <- c(LETTERS, letters, 0:9, "+", "/")
  out <- paste(alphabet[values + 1L], collapse = "")
  paste0(out, strrep("=", (3 - nchar(text, "bytes") %% 3) %% 3))
}

test_that("nimbraList completes when long page tokens share their start and their length", {
  # The S3 server's page token is the base64 of the page's last key: keys of
  # 3099 bytes that share their first 1500 make tokens of 4132 characters
  # that share their first 2000 and differ only at the end.
  s3 <- server("s3")
  bucket <- file.path(s3_files(), "long-tokens")
  shared <- paste0(strrep(paste0(strrep("a", 199), "/"), 7), strrep("a", 99), "/")
  middle <- paste0(strrep(paste0(strrep("b", 199), "/"), 7))
  keys <- paste0(shared, middle, strrep(c("d", "e", "f"), 199))
  tokens <- vapply(keys, base64_text, "", USE.NAMES = FALSE)
  expect_identical(nchar(keys, "bytes"), rep(3099L, 3))
  expect_identical(nchar(tokens), rep(4132L, 3))
  expect_identical(length(unique(substr(tokens, 1, 2000))), 1L)
  expect_false(any(grepl("[+/=]", tokens)))
  for (k in keys) {
    path <- file.path(bucket, k)
    dir.create(dirname(path), recursive = TRUE, showWarnings = FALSE)
    writeBin(as.raw(1:3), path)
  }
  got <- nimbraList("s3://long-tokens/", recursive = TRUE, page_size = 1,
                    access_key = s3_test_credentials$access_key, secret_key = s3_test_credentials$secret_key,
                    region = "us-east-1", endpoint = s3$url(""))
  expect_identical(got$name, keys)
})
