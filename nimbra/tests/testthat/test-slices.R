# Selections handed over whole: tarnlib gives the stream every byte run of a
# read at once, and the stream plans the fetch. Results equal the local file's
# in the default setting and in the serial one, which keeps its request
# pattern: one request per block a range touches, ascending.

# The settings of the other suites, to put back; `serial` or the defaults.
with_setting <- function(serial) {
  if (serial) nimbraOptions(max_connections = 1, readahead_mb = 0)
  else nimbraOptions(max_connections = 8, readahead_mb = 64)
}

requested_ranges <- function(s, key) {
  sub('.*"range": "([^"]*)".*', "\\1", grep(key, server_requests(s), value = TRUE, fixed = TRUE))
}

set.seed(11)
points <- cbind(sample(600, 30, replace = TRUE), sample(500, 30, replace = TRUE))
rows <- sample(600, 5)

local_read_slices <- function(rows) {
  f <- tarnlib::tarn_open(file.path(served_files(), "sample.tarn"))
  on.exit(tarnlib::tarn_close(f))
  tarnlib::tarn_read_slices(tarnlib::tarn_node(f, "grid/values"), cbind(rows, 1), c(1, 500))
}

test_that("points, slices and single reads of a remote file equal the local ones", {
  s <- server("fault")
  local <- tarnlib::tarn_open(file.path(served_files(), "sample.tarn"))
  on.exit(tarnlib::tarn_close(local))
  lv <- tarnlib::tarn_node(local, "grid/values")
  for (serial in c(FALSE, TRUE)) {
    before <- with_setting(serial)
    f <- nimbraOpen(s$url(paste0("sample.tarn?key=", unique_key())))
    v <- tarnlib::tarn_node(f, "grid/values")
    label <- if (serial) "serial" else "default"
    expect_identical(tarnlib::tarn_read_points(v, points), tarnlib::tarn_read_points(lv, points),
                     label = label)
    expect_identical(tarnlib::tarn_read_slices(v, cbind(rows, 1), c(1, 500)),
                     tarnlib::tarn_read_slices(lv, cbind(rows, 1), c(1, 500)), label = label)
    expect_identical(tarnlib::tarn_read(v, c(17, 1), c(1, 500)), tarnlib::tarn_read(lv, c(17, 1), c(1, 500)),
                     label = label)
    expect_identical(tarnlib::tarn_read(v), tarnlib::tarn_read(lv), label = label)
    # Again, now partly from the cache.
    expect_identical(tarnlib::tarn_read_points(v, points), tarnlib::tarn_read_points(lv, points),
                     label = label)
    expect_identical(tarnlib::tarn_read(tarnlib::tarn_node(f, "grid/labels"), 7, 3),
                     sprintf("label-%04d", 7:9), label = label)
    tarnlib::tarn_close(f)
    nimbraOptions(before)
  }
})

test_that("the serial setting keeps one request per block, ascending, for a selection", {
  before <- with_setting(TRUE)
  on.exit(nimbraOptions(before))
  s <- server("fault")
  key <- unique_key()
  f <- nimbraOpen(s$url(paste0("sample.tarn?key=", key)))
  on.exit(tarnlib::tarn_close(f), add = TRUE)
  opened <- length(requested_ranges(s, key))
  # Row 3 of the 600 x 500 matrix: 500 runs of 8 bytes, 4800 bytes apart,
  # across the three blocks the matrix spans.
  tarnlib::tarn_read(tarnlib::tarn_node(f, "grid/values"), c(3, 1), c(1, 500))
  ranges <- requested_ranges(s, key)[-seq_len(opened)]
  starts <- as.numeric(sub("bytes=([0-9]+)-.*", "\\1", ranges))
  ends <- as.numeric(sub(".*-([0-9]+)$", "\\1", ranges))
  expect_identical(starts %% 1048576, rep(0, length(starts)))
  expect_false(is.unsorted(starts, strictly = TRUE))
  expect_true(all(ends - starts + 1 <= 1048576))
  # The first block came with the open; the two others, one request each.
  expect_identical(starts, c(1048576, 2097152))
})

test_that("by default a selection is one planned fetch, and a failure in it reaches R", {
  before <- with_setting(FALSE)
  on.exit(nimbraOptions(before))
  s <- server("fault")
  key <- unique_key()
  f <- nimbraOpen(s$url(paste0("sample.tarn?key=", key)))
  on.exit(tarnlib::tarn_close(f), add = TRUE)
  opened <- length(requested_ranges(s, key))
  got <- tarnlib::tarn_read_slices(tarnlib::tarn_node(f, "grid/values"), cbind(rows, 1), c(1, 500))
  expect_identical(got, local_read_slices(rows))
  ranges <- requested_ranges(s, key)[-seq_len(opened)]
  # 2500 runs; far fewer requests, none of them repeated.
  expect_lte(length(ranges), 8)
  expect_false(anyDuplicated(ranges) > 0)
  # Scattered points: each request starts and ends on wanted bytes, never a
  # whole aligned block (the open brought block 0).
  opened <- length(requested_ranges(s, key))
  nimbraCacheClear()
  got <- tarnlib::tarn_read_points(tarnlib::tarn_node(f, "grid/values"), points)
  expect_identical(got, local_read("sample.tarn", "grid/values")[points])
  ranges <- requested_ranges(s, key)[-seq_len(opened)]
  starts <- as.numeric(sub("bytes=([0-9]+)-.*", "\\1", ranges))
  ends <- as.numeric(sub(".*-([0-9]+)$", "\\1", ranges))
  expect_gt(length(ranges), 0)
  expect_false(any(starts %% 1048576 == 0), info = toString(ranges))
  expect_true(all((ends + 1 - starts) %% 8 == 0), info = toString(ranges))

  key <- unique_key()
  bad <- s$url(sprintf("sample.tarn?range_from=1048576&status=404&body=gone&key=%s", key))
  g <- nimbraOpen(bad)
  on.exit(tarnlib::tarn_close(g), add = TRUE)
  e <- tryCatch(tarnlib::tarn_read_points(tarnlib::tarn_node(g, "grid/values"), points),
                error = identity)
  expect_s3_class(e, "nimbra_http_error")
  expect_equal(e$status, 404)
})

# tarnlib's property test of selections (its cases and their expected values
# come from tarnlib's own test helper), on a remote copy of its file.
test_that("random points and slices of a remote file equal R's indexing of the array", {
  s <- server("fault")
  helper <- file.path(repo_dir(), "tarnlib", "tests", "testthat", "helper-selections.R")
  if (!file.exists(helper)) skip("tarnlib's test helpers are not reachable")
  sys.source(helper, envir = environment())
  cases <- selection_cases(seed = 2802, n = 24)
  name <- sprintf("selections-%s.tarn", unique_key())
  selection_file(cases, file.path(served_files(), name))
  for (serial in c(FALSE, TRUE)) {
    before <- with_setting(serial)
    f <- nimbraOpen(s$url(paste0(name, "?key=", unique_key())))
    expect_selections_match(f, cases, if (serial) "serial" else "default")
    tarnlib::tarn_close(f)
    nimbraOptions(before)
  }
})

test_that("a pencil through the planes of a cube asks a web server for many pieces per request", {
  before <- nimbraOptions()
  on.exit(nimbraOptions(before))
  nimbraOptions(max_connections = 8, max_small_connections = 64, readahead_mb = 64)
  path <- file.path(served_files(), "cube.tarn")
  if (!file.exists(path)) {
    # 30 planes of 512 KiB: a pencil is 30 values of 8 bytes, 512 KiB apart,
    # too far apart for fetching the gaps between them to pay even on loopback.
    f <- tarnlib::tarn_create(path)
    tarnlib::tarn_add(f, "cube", array(seq_len(256 * 256 * 30) / 3, c(256, 256, 30)))
    tarnlib::tarn_close(f)
  }
  # A server of its own: what the other suites taught nimbra of the link to
  # theirs (a fast loopback, where fetching the gaps too costs little) would
  # make it merge the pieces.
  s <- server("nginx", name = "nginx-pencil")
  ranges_of <- function(key) {
    sub('.*"range": ?"([^"]*)".*', "\\1", grep(key, server_requests(s), value = TRUE, fixed = TRUE))
  }
  pencil <- function(per_request) {
    nimbraOptions(max_ranges_per_request = per_request)
    key <- unique_key()
    f <- nimbraOpen(s$url(paste0("cube.tarn?key=", key)))
    on.exit(tarnlib::tarn_close(f))
    opened <- length(ranges_of(key))
    got <- tarnlib::tarn_read(tarnlib::tarn_node(f, "cube"), c(17, 42, 1), c(1, 1, 30))
    list(values = got, ranges = ranges_of(key)[-seq_len(opened)])
  }
  local <- local_read("cube.tarn", "cube", c(17, 42, 1), c(1, 1, 30))
  several <- pencil(64)
  expect_identical(several$values, local)
  expect_lte(length(several$ranges), 2)
  expect_gt(max(lengths(strsplit(several$ranges, ",", fixed = TRUE))), 10, label = toString(several$ranges))
  # One range per request, as before several went in one.
  one <- pencil(1)
  expect_identical(one$values, local)
  expect_false(any(grepl(",", one$ranges, fixed = TRUE)), info = toString(one$ranges))
  expect_gt(length(one$ranges), 10)
})
