# A bucket that lives in another region than the one signed for: the S3 test
# server answers as S3 does (400 AuthorizationHeaderMalformed with
# x-amz-bucket-region), and nimbra asks once more, signed for that region,
# and remembers the region for the bucket.
regional_bucket <- function() {
  bucket <- paste0("regional-", unique_key())
  dir.create(file.path(s3_files(), bucket, "data"), recursive = TRUE)
  file.copy(file.path(served_files(), "sample.tarn"), file.path(s3_files(), bucket, "data"))
  writeLines("eu-west-3", file.path(s3_files(), bucket, ".region"))
  bucket
}

# The S3 server's log lines of `bucket` after the first `from`, as statuses.
bucket_statuses <- function(s3, bucket, from) {
  lines <- server_requests(s3)
  lines <- lines[seq_along(lines) > from & grepl(bucket, lines, fixed = TRUE)]
  as.integer(sub('.*"status": ?([0-9]+).*', "\\1", lines))
}

open_regional <- function(s3, bucket, region) {
  nimbraOpen(sprintf("s3://%s/data/sample.tarn", bucket), access_key = s3_test_credentials$access_key,
             secret_key = s3_test_credentials$secret_key, session_token = "", region = region,
             endpoint = s3$url(""), path_style = TRUE)
}

test_that("a bucket in another region is read after one refusal, and later opens without a region go there at once", {
  s3 <- server("s3")
  bucket <- regional_bucket()
  from <- length(server_requests(s3))
  f <- open_regional(s3, bucket, "us-east-1")
  expect_identical(tarnlib::tarn_read(tarnlib::tarn_node(f, "counts"), 1, 5), 1:5)
  tarnlib::tarn_close(f)
  seen <- bucket_statuses(s3, bucket, from)
  expect_identical(seen[1:2], c(400L, 206L))
  expect_true(all(seen[-1] == 206L))

  from <- length(server_requests(s3))
  f <- open_regional(s3, bucket, NULL)
  expect_identical(tarnlib::tarn_ls(f), c("grid", "counts", "flags"))
  tarnlib::tarn_close(f)
  expect_true(all(bucket_statuses(s3, bucket, from) == 206L))
})

test_that("a remembered region never overrides a region given, nor changes a preview", {
  s3 <- server("s3")
  bucket <- regional_bucket()
  f <- open_regional(s3, bucket, "us-east-1")  # learns eu-west-3 for the bucket
  tarnlib::tarn_close(f)

  # The preview depends on its inputs only: the region given, else the default.
  url <- sprintf("s3://%s/data/sample.tarn", bucket)
  scope_of <- function(region) {
    credentials <- list(access_key = s3_test_credentials$access_key,
                        secret_key = s3_test_credentials$secret_key, region = region,
                        endpoint = s3$url(""), path_style = TRUE)
    p <- nimbraPrepareRequest(url, credentials, time = 1700000000)
    sub(".*Credential=[^/]+/[0-9]+/([^/]+)/s3/aws4_request.*", "\\1", p$headers[1])
  }
  expect_identical(scope_of("us-east-1"), "us-east-1")
  expect_identical(scope_of("ap-south-1"), "ap-south-1")
  expect_identical(scope_of(NULL), "us-east-1")

  # An open with a region signs for it: the bucket refuses, and is followed.
  from <- length(server_requests(s3))
  f <- open_regional(s3, bucket, "us-east-1")
  expect_identical(tarnlib::tarn_ls(f), c("grid", "counts", "flags"))
  tarnlib::tarn_close(f)
  seen <- bucket_statuses(s3, bucket, from)
  expect_identical(seen[1:2], c(400L, 206L))
})

test_that("with follow_bucket_region = FALSE a wrong region fails with the hint, as before", {
  s3 <- server("s3")
  bucket <- regional_bucket()
  old <- nimbraOptions(follow_bucket_region = FALSE)
  on.exit(nimbraOptions(old))
  expect_identical(nimbraOptions()$follow_bucket_region, FALSE)
  err <- tryCatch(nimbraOpen(sprintf("s3://%s/data/sample.tarn", bucket),
                             access_key = s3_test_credentials$access_key,
                             secret_key = s3_test_credentials$secret_key, region = "us-east-1",
                             endpoint = s3$url(""), path_style = TRUE),
                  error = conditionMessage)
  expect_match(err, "AuthorizationHeaderMalformed")
  expect_match(err, "Hint: bucket region is 'eu-west-3' but the request was signed for 'us-east-1'",
               fixed = TRUE)
})

test_that("nimbraStat and nimbraList follow a bucket's region as range reads do, and remember it", {
  s3 <- server("s3")
  url_of <- function(bucket) sprintf("s3://%s/data/sample.tarn", bucket)
  credentials <- list(access_key = s3_test_credentials$access_key,
                      secret_key = s3_test_credentials$secret_key, session_token = "",
                      endpoint = s3$url(""), path_style = TRUE)
  calls <- list(
    stat = function(bucket, region) do.call(nimbraStat, c(list(url_of(bucket), region = region), credentials)),
    list = function(bucket, region) do.call(nimbraList, c(list(sprintf("s3://%s/data/", bucket), region = region),
                                                          credentials)))
  for (name in names(calls)) {
    bucket <- regional_bucket()
    from <- length(server_requests(s3))
    result <- calls[[name]](bucket, "us-east-1")
    if (name == "stat") {
      expect_identical(result$size, file.size(file.path(served_files(), "sample.tarn")))
    } else {
      expect_identical(result$name, "data/sample.tarn")
    }
    expect_identical(bucket_statuses(s3, bucket, from), c(400L, 200L), info = name)
    # Learned for the session: a call without a region goes there at once.
    from <- length(server_requests(s3))
    calls[[name]](bucket, NULL)
    expect_identical(bucket_statuses(s3, bucket, from), 200L, info = name)
  }
})
