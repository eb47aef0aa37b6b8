# Many points or slices in one call agree with reading them one at a time, for
# every element type and opener, and reach the storage in one request.

base <- array(seq_len(6 * 5 * 4), c(6, 5, 4))
typed <- list(
  double = base + 0.25,
  integer = base,
  logical = array(rep(c(TRUE, NA, FALSE), length.out = length(base)), dim(base)),
  character = array(ifelse(base %% 7 == 0, NA, paste0("s\u00e9", base)), dim(base)),
  raw = array(as.raw(base), dim(base)),
  factor = factor(rep(c("lo", "hi", "mid"), length.out = 9), levels = c("lo", "mid", "hi"))
)

openers <- list(
  local = tarn_open,
  callback = function(path) probe("probe_open", path),
  runs = function(path) probe("probe_open_runs", path)
)

# Points repeat and come out of order on purpose.
points3 <- rbind(c(1, 1, 1), c(6, 5, 4), c(2, 3, 1), c(6, 5, 4), c(1, 1, 2), c(3, 2, 4))
starts3 <- rbind(c(1, 1, 1), c(4, 2, 1), c(2, 5, 3), c(4, 2, 1))
counts3 <- rbind(c(1, 1, 4), c(2, 3, 4), c(5, 1, 2), c(1, 1, 1))

test_that("points and slices equal separate reads for every type and opener", {
  path <- write_tarn(typed)
  for (how in names(openers)) {
    g <- openers[[how]](path)
    for (type in names(typed)) {
      node <- tarn_node(g, type)
      label <- paste(how, type)
      if (type == "factor") {
        pts <- cbind(c(9, 1, 4, 1))
        st <- cbind(c(2, 7))
        ct <- cbind(c(3, 3))
      } else {
        pts <- points3
        st <- starts3
        ct <- counts3
      }
      separate <- do.call(c, lapply(seq_len(nrow(pts)), function(i) {
        tarn_read(node, pts[i, ], rep(1, ncol(pts)))
      }))
      expect_identical(tarn_read_points(node, pts), separate, label = label)
      if (type != "factor") expect_identical(tarn_read_points(node, pts), typed[[type]][pts])
      expect_identical(
        tarn_read_slices(node, st, ct),
        lapply(seq_len(nrow(st)), function(i) tarn_read(node, st[i, ], ct[i, ])),
        label = label
      )
    }
    tarn_close(g)
  }
})

test_that("40 pencils are one request of the runs callback", {
  a <- array(as.double(seq_len(20 * 16 * 30)), c(20, 16, 30))
  g <- probe("probe_open_runs", write_tarn(list(a = a)))
  on.exit(tarn_close(g))
  node <- tarn_node(g, "a")
  set.seed(20)
  xy <- cbind(sample(20, 40, replace = TRUE), sample(16, 40, replace = TRUE))
  before <- probe_counters()
  got <- tarn_read_slices(node, cbind(xy, 1), c(1, 1, 30))
  used <- probe_counters() - before
  expect_identical(got, lapply(1:40, function(i) a[xy[i, 1], xy[i, 2], , drop = FALSE]))
  expect_identical(used[["runs_calls"]], 1)
  expect_identical(used[["reads"]], 0)
  unique_bytes <- 8 * 30 * nrow(unique(xy))
  expect_identical(used[["runs_bytes"]], unique_bytes)
  expect_identical(probe_counters()[["selection_bytes"]], unique_bytes)
  expect_identical(probe_counters()[["disorder"]], 0)
  # One count row serves every slice; a vector is one point or one slice.
  expect_identical(tarn_read_points(node, c(3, 4, 5)), a[3, 4, 5])
  expect_identical(tarn_read_slices(node, c(1, 1, 1), c(2, 2, 1)), list(a[1:2, 1:2, 1, drop = FALSE]))
  expect_identical(tarn_read_points(node, matrix(0, 0, 3)), double(0))
})

test_that("bad rows are errors that name the row", {
  g <- tarn_open(write_tarn(list(m = matrix(1:12, 3), v = 1:5)))
  on.exit(tarn_close(g))
  m <- tarn_node(g, "m")
  expect_error(tarn_read_points(m, rbind(c(1, 1), c(4, 1))), "row 2\\).*dimension 1")
  expect_error(tarn_read_points(m, cbind(1, 1, 1)), "one column per dimension of the array \\(2\\)")
  expect_error(tarn_read_points(m, rbind(c(1, NA))), "whole numbers; row 1, column 2")
  # Whole numbers beyond any extent are out of range, not fractions.
  for (huge in c(1e18, 2^53 + 2, -1e18)) {
    label <- format(huge, digits = 17)
    expect_error(tarn_read_points(m, rbind(c(1, 1), c(1, huge))),
                 "'points' is out of range: row 2, column 2 is .*beyond the extent", label = label)
    expect_error(tarn_read_slices(m, c(1, 1), c(huge, 1)),
                 "'count' is out of range: row 1, column 1", label = label)
    expect_error(tarn_read(m, c(1, huge)), "'start' is out of range: entry 2 is", label = label)
  }
  expect_error(tarn_read_points(m, "a"), "numeric matrix")
  expect_error(tarn_read_slices(m, rbind(c(1, 1), c(2, 2)), rbind(c(1, 1), c(1, 1), c(1, 1))),
               "one row, or one row per row of 'start' \\(2\\)")
  expect_error(tarn_read_slices(m, rbind(c(1, 1), c(2, 4)), c(1, 2)), "row 2\\).*dimension 2")
  expect_identical(tarn_read_points(tarn_node(g, "v"), cbind(c(5, 2))), c(5L, 2L))
  expect_error(tarn_read_points(g, c(1, 1)), "is a folder")
})

test_that("runs go to the storage in ascending calls of at most 131072, joined only where memory continues too", {
  v <- as.double(seq_len(270000))
  g <- probe("probe_open_runs", write_tarn(list(v = v)))
  on.exit(tarn_close(g))
  node <- tarn_node(g, "v")
  cases <- list(
    # Every other element from the end backwards: 135000 runs that no join
    # may merge, so two calls, each a stretch of the array after the last.
    list(name = "scattered", points = cbind(seq(269999, 1, by = -2)), calls = 2, runs = 135000),
    # Neighbours in storage written backwards in memory: joining them would
    # write past the result.
    list(name = "adjacent, backwards", points = cbind(300:1), calls = 1, runs = 300),
    list(name = "adjacent, in order", points = cbind(1:300), calls = 1, runs = 1),
    # Points that overlap are read once, through a staging buffer.
    list(name = "repeated", points = cbind(c(7, 7, 8, 7)), calls = 1, runs = 1)
  )
  for (cs in cases) {
    probe("probe_forget_reach")
    before <- probe_counters()
    expect_identical(tarn_read_points(node, cs$points), v[cs$points], label = cs$name)
    used <- probe_counters() - before
    expect_identical(used[["runs_calls"]], cs$calls, label = cs$name)
    expect_identical(used[["runs"]], cs$runs, label = cs$name)
    expect_lte(probe_counters()[["most_runs"]], 131072)
    expect_identical(used[["disorder"]], 0, label = cs$name)
    expect_identical(used[["backtrack"]], 0, label = cs$name)
  }
  # Slices the same way: rows of a matrix, three strided runs each, from the
  # last row up.
  m <- matrix(as.double(seq_len(60000 * 3)), 60000)
  h <- probe("probe_open_runs", write_tarn(list(m = m)))
  on.exit(tarn_close(h), add = TRUE)
  rows <- 60000:1
  probe("probe_forget_reach")
  before <- probe_counters()
  got <- tarn_read_slices(tarn_node(h, "m"), cbind(rows, 1), c(1, 3))
  used <- probe_counters() - before
  expect_identical(got, lapply(rows, function(r) m[r, , drop = FALSE]))
  expect_identical(used[["runs"]], 3 * length(rows))
  expect_identical(used[["runs_calls"]], 2)
  expect_identical(used[["backtrack"]], 0)
})

test_that("a result larger than the memory there is is refused before anything is allocated", {
  path <- write_tarn(list(big = as.raw(seq_len(5e6) %% 256), m = matrix(1:6, 2)))
  for (how in names(openers)) {
    g <- openers[[how]](path)
    big <- tarn_node(g, "big")
    # A hundred thousand copies of a 5 MB array: 500 GB.
    e <- tryCatch(tarn_read_slices(big, matrix(1, 1e5, 1), 5e6), error = identity)
    expect_s3_class(e, "tarn_too_large_error")
    expect_match(conditionMessage(e), "the slices would take about 4[0-9.]+ GiB, more than the .* of memory")
    expect_gt(e$bytes, 5e11)
    expect_lt(e$room, e$bytes)
    # The file is still there to read.
    expect_identical(tarn_read(big, 9, 3), as.raw(9:11))
    tarn_close(g)
  }
})
