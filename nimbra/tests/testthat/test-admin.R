set_options <- function(...) .Call(nimbra:::nimbra_set_options, ...)

test_that("transfer options convert like R users expect", {
  on.exit(set_options(30, 60, 3))
  set_options(30, 60, 3)
  cases <- list(
    list(c(NA, 120, NA), c(30L, 120L, 3L)),
    list(c(10.9, 0, 2.7), c(10L, 120L, 2L)),
    list(c(0.5, 0.5, 0.5), c(10L, 120L, 0L)),
    list(c(3e9, -5, -1), c(10L, 120L, 0L)),
    list(c(Inf, NaN, -Inf), c(10L, 120L, 0L)),
    list(c(2147483647, 1, 2147483648), c(2147483647L, 1L, 0L)),
    list(c(30, 60, 3), c(30L, 60L, 3L)))
  for (case in cases) {
    v <- case[[1]]
    expect_null(set_options(v[1], v[2], v[3]))
    expect_identical(native_settings(), case[[2]], info = toString(v))
  }
  # Values that are not numbers leave every setting as it is.
  suppressWarnings(set_options("soon", list(), NULL))
  expect_identical(native_settings(), c(30L, 60L, 3L))
})

test_that("cache statistics follow reads, clearing and closing", {
  s <- server("nginx")
  base <- nimbraCacheInfo()
  expect_named(base, c("num_streams", "hits", "misses", "retries", "planned_reads", "planned_bytes",
                       "moved_bytes", "amplification", "disk"))
  # The routine behind the first four keeps its four elements; the planned
  # counts and the disk cache come from routines of their own.
  expect_named(.Call(nimbra:::nimbra_cache_info), c("num_streams", "hits", "misses", "retries"))
  expect_type(base$num_streams, "integer")
  expect_type(base$hits, "double")

  f <- nimbraOpen(s$url("sample.tarn"))
  values <- tarnlib::tarn_node(f, "grid/values")
  tarnlib::tarn_read(values)
  tarnlib::tarn_read(values)
  info <- nimbraCacheInfo()
  expect_identical(info$num_streams, base$num_streams + 1L)
  expect_gt(info$hits, base$hits)
  row <- tail(nimbraStreams(), 1)
  expect_identical(row$url, s$url("sample.tarn"))
  expect_identical(row$file_size, as.numeric(file.size(file.path(served_files(), "sample.tarn"))))
  # A dense selection that fits the cache goes through it in whole blocks:
  # the three the matrix touches.
  expect_identical(row$cache_blocks, 3L)
  expect_identical(info$misses - base$misses, row$cache_misses)

  nimbraCacheClear()
  row <- tail(nimbraStreams(), 1)
  expect_identical(unlist(row[c("cache_blocks", "cache_hits", "cache_misses")], use.names = FALSE),
                   c(0, 0, 0))
  expect_identical(row$file_size, as.numeric(file.size(file.path(served_files(), "sample.tarn"))))
  expect_identical(nimbraCacheInfo()$retries, info$retries)
  # Still open and readable after the clear.
  expect_identical(tarnlib::tarn_read(tarnlib::tarn_node(f, "flags")), c(TRUE, NA, FALSE))
  tarnlib::tarn_close(f)
  after <- nimbraCacheInfo()
  expect_identical(after$num_streams, base$num_streams)
  expect_identical(c(after$hits, after$misses), c(base$hits, base$misses))
})

test_that("the stream listing is a data frame also when empty", {
  streams <- nimbraStreams()
  expect_s3_class(streams, "data.frame")
  expect_named(streams, c("url", "file_size", "cache_blocks", "cache_hits", "cache_misses"))
  expect_identical(vapply(streams, typeof, ""),
                   c(url = "character", file_size = "double", cache_blocks = "integer",
                     cache_hits = "double", cache_misses = "double"))
  expect_identical(.row_names_info(streams, 0L), c(NA_integer_, -nrow(streams)))
})

test_that("a freshly opened file counts the block its open fetched as a miss", {
  f <- nimbraOpen(server("nginx")$url("sample.tarn"))
  on.exit(tarn_close(f))
  row <- tail(nimbraStreams(), 1)
  expect_identical(row$cache_misses, 1)
  expect_identical(row$cache_blocks, 1L)
  expect_match(format(f)[2], "[0-9]+ hits? and 1 miss")
})

test_that("planned reads are counted, with the bytes they moved against those they selected", {
  s <- server("nginx")
  f <- nimbraOpen(s$url("sample.tarn"))
  on.exit(tarnlib::tarn_close(f))
  values <- tarnlib::tarn_node(f, "grid/values")
  expected <- matrix(seq_len(600 * 500) / 7, 600, 500)
  # Twelve points fifty rows apart in one column of the second block: too
  # sparse for the cache, so they go out in planned pieces, merged across
  # gaps that cost less than a request.
  points <- cbind(seq(1L, 600L, by = 50L), 250L)
  before <- nimbraCacheInfo()
  expect_identical(tarnlib::tarn_read_points(values, points), expected[points])
  info <- nimbraCacheInfo()
  expect_identical(info$planned_reads - before$planned_reads, 1)
  expect_identical(info$planned_bytes - before$planned_bytes, 12 * 8)
  moved <- info$moved_bytes - before$moved_bytes
  expect_gt(moved, 12 * 8 * 4)
  expect_identical(info$amplification, info$moved_bytes / info$planned_bytes)
  expect_match(format(info), ("[0-9]+ planned reads?: [0-9.]+ (B|KiB|MiB) moved for [0-9]+ B selected \\([0-9.]+x\\)"))
  # Clearing the caches starts the counts again.
  nimbraCacheClear()
  cleared <- nimbraCacheInfo()
  expect_identical(c(cleared$planned_reads, cleared$planned_bytes, cleared$moved_bytes), c(0, 0, 0))
  expect_identical(cleared$amplification, NA_real_)
  expect_no_match(format(cleared), "planned")
})
