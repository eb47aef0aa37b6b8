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
