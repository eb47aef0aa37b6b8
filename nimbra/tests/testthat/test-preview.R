preview <- function(url, credentials = list(), range = "bytes=0-0", time = 0) {
  .Call(nimbra:::nimbra_prepare_request, url, credentials, range, time)
}
error_of <- function(expr) tryCatch({ force(expr); NA_character_ }, error = conditionMessage)

test_that("only the five schemes, written in lower case, are supported", {
  for (url in c("HTTP://h/f", "S3://b/k", "ftp://h/f", "file:///tmp/x", "", "gs:/b/k")) {
    expect_identical(error_of(preview(url)), sprintf("Unsupported URL '%s'", url))
  }
  expect_identical(error_of(preview(NULL)), "Unsupported URL ''")
})

test_that("a refused location or credential is reported as an invalid URL", {
  expect_identical(error_of(preview("s3://bucket")),
                   "Invalid URL 's3://bucket': missing object key (expected 's3://bucket/key')")
  expect_identical(error_of(preview("az://c/b")),
                   paste0("Invalid URL 'az://c/b': the Azure storage account name is required ",
                          "(see ?nimbraConfigAzure or the AZURE_STORAGE_ACCOUNT environment variable)"))
})

test_that("HTTP previews carry the URL and at most the Authorization line", {
  expect_identical(preview("https://h/data/f.tarn"), list(url = "https://h/data/f.tarn", headers = character(0)))
  expect_identical(preview("http://h/f", list(auth = "Bearer t")),
                   list(url = "http://h/f", headers = "Authorization: Bearer t"))
})

test_that("S3 previews sign deterministically, and anonymously without both keys", {
  keys <- list(access_key = "AKIDEXAMPLE", secret_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
               region = "eu-west-1")
  anon <- preview("s3://bucket/a b.tarn", list(access_key = "AKIDEXAMPLE"))
  expect_identical(anon, list(url = "https://bucket.s3.us-east-1.amazonaws.com/a%20b.tarn",
                              headers = character(0)))
  signed <- preview("s3://bucket/a b.tarn", keys, "bytes=0-1048575", 1700000000)
  expect_identical(signed, preview("s3://bucket/a b.tarn", keys, "bytes=0-1048575", 1700000000))
  expect_identical(signed$url, "https://bucket.s3.eu-west-1.amazonaws.com/a%20b.tarn")
  expect_identical(sub(":.*", "", signed$headers),
                   c("Authorization", "x-amz-date", "x-amz-content-sha256"))
  expect_match(signed$headers[1], "^Authorization: AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20231114/eu-west-1/s3/aws4_request, SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, Signature=[0-9a-f]{64}$")
  expect_false(any(grepl("^Range", signed$headers)))
  expect_false(identical(signed, preview("s3://bucket/a b.tarn", keys, "bytes=0-1", 1700000000)))
  # path_style: exactly "TRUE" is path-style; lower-case true is automatic
  expect_identical(preview("s3://bucket/k", list(path_style = "TRUE"))$url,
                   "https://s3.us-east-1.amazonaws.com/bucket/k")
  expect_identical(preview("s3://bucket/k", list(path_style = "true"))$url,
                   "https://bucket.s3.us-east-1.amazonaws.com/k")
  # credentials that are not a list read as absent
  expect_identical(preview("s3://bucket/k", c(access_key = "AKIDEXAMPLE", secret_key = "x"))$headers,
                   character(0))
})

test_that("nimbraPrepareRequest checks its arguments and accepts date-times", {
  t <- as.POSIXct("2024-01-31 23:59:59", tz = "UTC")
  keys <- list(access_key = "AKIDEXAMPLE", secret_key = "secret")
  r <- nimbraPrepareRequest("s3://bucket/k", keys, time = t)
  expect_match(r$headers[2], "^x-amz-date: 20240131T235959Z$")
  expect_error(nimbraPrepareRequest("s3://bucket/k", keys, time = NA), "'time' must be")
  expect_error(nimbraPrepareRequest("s3://bucket/k", "x"), "'credentials' must be a named list")
})
