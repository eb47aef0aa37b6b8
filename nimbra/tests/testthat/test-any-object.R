# Any object of a store, not only TARN files: nimbraConnection() read by base
# R's readers and nimbraDownload() to a local file, on nginx, the S3 server
# and the fault server, against the bytes of the files they serve.

# Plain objects written once, in a folder of their own beside the TARN files
# (and a bucket of their own on the S3 server), so that no listing of the
# other suites meets them: a CSV, a gzipped RDS, a text of several blocks and
# random bytes of several blocks.
plain_objects <- function() {
  root <- file.path(served_files(), "objects")
  if (file.exists(file.path(root, "blob.bin"))) return(root)
  dir.create(root, showWarnings = FALSE)
  set.seed(32)
  frame <- data.frame(station = sprintf("st-%03d", 1:500), lat = round(runif(500, -60, 60), 4),
                      name = sample(c("Zürich", "a, \"quoted\" name", "plain"), 500, replace = TRUE),
                      stringsAsFactors = FALSE)
  write.csv(frame, file.path(root, "table.csv"), row.names = FALSE, fileEncoding = "UTF-8")
  saveRDS(list(frame = frame, fit = lm(lat ~ nchar(name), frame)), file.path(root, "model.rds"))
  writeLines(sprintf("line %06d %s", 1:120000, strrep("x", 20)), file.path(root, "lines.txt"))
  writeBin(as.raw(sample(0:255, 3.5 * 1048576, replace = TRUE)), file.path(root, "blob.bin"))
  bucket <- file.path(s3_files(), "objects", "data")
  dir.create(bucket, recursive = TRUE, showWarnings = FALSE)
  file.copy(file.path(root, c("table.csv", "blob.bin")), bucket)
  root
}

# The URL of a plain object on a server started by helper-servers.R.
object_url <- function(s, name) s$url(file.path("objects", name))

local_bytes <- function(name) {
  path <- file.path(plain_objects(), name)
  readBin(path, "raw", file.size(path))
}

s3_private <- function() {
  s3 <- server("s3")
  list(access_key = s3_test_credentials$access_key, secret_key = s3_test_credentials$secret_key,
       region = "", endpoint = sprintf("http://127.0.0.1:%d", s3$port))
}

# The Range headers the fault server logged for targets that carry `key`.
logged_ranges <- function(key) {
  lines <- readLines(server("fault")$log, warn = FALSE)
  lines <- lines[grepl(key, lines, fixed = TRUE)]
  sub('.*"range": "([^"]*)".*', "\\1", lines)
}

with_settings <- function(settings, code) {
  old <- do.call(nimbraOptions, settings)
  on.exit(nimbraOptions(old[names(settings)]))
  code
}

test_that("base R's readers read any object through a connection", {
  root <- plain_objects()
  s <- server("nginx")
  expected <- read.csv(file.path(root, "table.csv"), encoding = "UTF-8")
  expect_identical(read.csv(nimbraConnection(object_url(s, "table.csv")), encoding = "UTF-8"), expected)
  # Each reader opens the connection it was given and starts at the first byte.
  con <- nimbraConnection(object_url(s, "lines.txt"))
  expect_identical(readLines(con), readLines(file.path(root, "lines.txt")))
  expect_identical(length(readLines(con, n = 3)), 3L)
  close(con)
  expect_identical(readRDS(gzcon(nimbraConnection(object_url(s, "model.rds")))), readRDS(file.path(root, "model.rds")))

  # Binary reads, as a reader of Parquet takes them: the whole object as one
  # raw vector, across blocks, then the end.
  con <- nimbraConnection(object_url(s, "blob.bin"), open = "rb")
  expect_identical(readBin(con, "raw", 100), local_bytes("blob.bin")[1:100])
  rest <- readBin(con, "raw", 4 * 1048576)
  expect_identical(c(local_bytes("blob.bin")[1:100], rest), local_bytes("blob.bin"))
  expect_identical(readBin(con, "raw", 10), raw(0))
  expect_s3_class(con, "nimbra_connection")
  expect_identical(summary(con)$description, object_url(s, "blob.bin"))
  close(con)

  # The S3 server, signed with the credentials given for the call.
  args <- s3_private()
  # read.csv() opens the connection and closes it (which ends it) when done.
  con <- do.call(nimbraConnection, c(list("s3://objects/data/table.csv"), args))
  expect_identical(read.csv(con, encoding = "UTF-8"), expected)
  expect_error(close(con), "invalid connection")
})

test_that("a connection is read-only and cannot seek, and says so", {
  s <- server("nginx")
  plain_objects()
  con <- nimbraConnection(object_url(s, "lines.txt"))
  expect_error(suppressWarnings(open(con, "w")), "cannot open the connection")
  expect_warning(try(open(con, "a"), silent = TRUE), "read-only")
  open(con, "rb")
  expect_error(seek(con, 10), "cannot seek")
  close(con)
  expect_error(nimbraConnection(object_url(s, "lines.txt"), open = "w"), "read-only", class = "nimbra_error")
})

test_that("a connection's failures are nimbra's classed conditions", {
  s <- server("nginx")
  expect_error(nimbraConnection(object_url(s, "missing.csv")), class = "nimbra_http_error")
  # The object is there at open (its first block comes), then every later
  # request fails: the read that needs one fails as a nimbra error, with the
  # status, after no retries.
  plain_objects()
  url <- server("fault")$url(sprintf("objects/blob.bin?fail_after=1&status=503&key=cf%s", unique_key()))
  with_settings(list(max_retries = 0), {
    con <- nimbraConnection(url, open = "rb")
    on.exit(close(con))
    expect_length(readBin(con, "raw", 1000), 1000)
    err <- tryCatch(readBin(con, "raw", 3 * 1048576), error = identity)
    expect_s3_class(err, "nimbra_http_error")
    expect_identical(err$status, 503L)
  })
})

test_that("a download writes the whole object, with its identity, and nothing else", {
  s <- server("nginx")
  plain_objects()
  dir <- tempfile("downloads-")
  dir.create(dir)
  dest <- file.path(dir, "blob.bin")
  got <- nimbraDownload(object_url(s, "blob.bin"), dest)
  expect_identical(as.character(got), dest)
  expect_identical(readBin(dest, "raw", file.size(dest) + 1), local_bytes("blob.bin"))
  expect_identical(attr(got, "size"), 3.5 * 1048576)
  expect_match(attr(got, "etag"), '^"[^"]+"$')
  expect_true(nzchar(attr(got, "last_modified")))
  expect_identical(attr(got, "resumed_from"), 0)
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "blob.bin")

  # From the S3 server, over one connection and over several.
  for (connections in c(1, 8)) {
    with_settings(list(max_connections = connections), {
      got <- do.call(nimbraDownload, c(list("s3://objects/data/blob.bin", dest), s3_private()))
    })
    expect_identical(readBin(dest, "raw", file.size(dest) + 1), local_bytes("blob.bin"))
  }
})

test_that("an interrupted download resumes from its bytes when the object is the same", {
  plain_objects()
  dir <- tempfile("downloads-")
  dir.create(dir)
  dest <- file.path(dir, "blob.bin")
  # One connection: 1 MiB per chunk. The open's request (the first block)
  # and the next chunk's are served, the third fails: two MiB are on disk.
  key <- unique_key()
  broken <- server("fault")$url(sprintf("objects/blob.bin?fail_after=2&status=503&key=r%s", key))
  with_settings(list(max_retries = 0, max_connections = 1), {
    expect_error(nimbraDownload(broken, dest), class = "nimbra_http_error")
  })
  expect_false(file.exists(dest))
  expect_identical(file.size(paste0(dest, ".nimbra-part")), 2 * 1048576)
  expect_identical(local_bytes("blob.bin")[1:(2 * 1048576)],
                   readBin(paste0(dest, ".nimbra-part"), "raw", 3 * 1048576))

  # The same object (same ETag and size) under another query: the download
  # goes on from the third mebibyte; only the open asks for the first block.
  again <- server("fault")$url(sprintf("objects/blob.bin?key=s%s", key))
  with_settings(list(max_connections = 1), {
    got <- nimbraDownload(again, dest)
  })
  expect_identical(attr(got, "resumed_from"), 2 * 1048576)
  expect_identical(readBin(dest, "raw", file.size(dest) + 1), local_bytes("blob.bin"))
  expect_identical(logged_ranges(paste0("key=s", key)), c("bytes=0-1048575", "bytes=2097152-3145727",
                                                          "bytes=3145728-3670015"))
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "blob.bin")
})

test_that("a download never mixes two versions of an object", {
  plain_objects()
  dir <- tempfile("downloads-")
  dir.create(dir)
  dest <- file.path(dir, "blob.bin")
  part <- paste0(dest, ".nimbra-part")
  new_version <- xor(local_bytes("blob.bin"), as.raw(255))
  key <- unique_key()
  # Interrupted after two MiB of the first version.
  with_settings(list(max_retries = 0, max_connections = 1), {
    expect_error(nimbraDownload(server("fault")$url(sprintf("objects/blob.bin?fail_after=2&status=503&key=a%s", key)),
                                dest), class = "nimbra_http_error")
    # The object changes during a download: its first answer and the
    # second are of two versions, and the download stops at the change.
    expect_error(nimbraDownload(server("fault")$url(sprintf("objects/blob.bin?change_after=1&key=b%s", key)),
                                dest, resume = FALSE), class = "nimbra_changed_error")
  })
  expect_false(file.exists(dest))
  expect_identical(file.size(part), 1048576)

  # Now the server has the new version only (another ETag, same size): the
  # bytes on disk are of the old one, so the download starts over.
  got <- nimbraDownload(server("fault")$url(sprintf("objects/blob.bin?change_after=0&key=c%s", key)), dest)
  expect_identical(attr(got, "resumed_from"), 0)
  expect_identical(readBin(dest, "raw", file.size(dest) + 1), new_version)
  expect_false(file.exists(part))

  # An object without validators cannot be told from a replacement: its
  # download starts over however much is on disk.
  with_settings(list(max_retries = 0, max_connections = 1), {
    expect_error(nimbraDownload(server("fault")$url(sprintf("objects/blob.bin?no_validators=1&fail_after=2&status=503&key=d%s", key)),
                                dest), class = "nimbra_http_error")
  })
  expect_identical(file.size(part), 2 * 1048576)
  got <- suppressWarnings(nimbraDownload(server("fault")$url(sprintf("objects/blob.bin?no_validators=1&key=e%s", key)), dest))
  expect_identical(attr(got, "resumed_from"), 0)
  expect_identical(readBin(dest, "raw", file.size(dest) + 1), local_bytes("blob.bin"))
})
