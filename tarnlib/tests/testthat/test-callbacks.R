# A file opened by another package through TARN_File_Open_Callback (here the
# probe, over stdio) works with the whole R API, is closed exactly once, and
# lets the other package's exceptions through as its own.

content <- list(
  m = matrix(c(1.5, NA, 3, 4, 5, 6), 2),
  s = c("a", NA, "\u00e9t\u00e9"),
  f = factor(c("x", "y", "x"))
)
good <- write_tarn(content)

test_that("the R API lists and reads a callback-opened file", {
  obj <- probe("probe_open", good)
  on.exit(tarn_close(obj))
  expect_s3_class(obj, "tarn_file")
  expect_identical(names(obj), c("filename", "id", "readonly", "ref"))
  expect_identical(obj$filename, good)
  expect_true(obj$readonly)
  # The opening package marks the filename element; nothing may mind.
  attr(obj$filename, "pkgname") <- "probe"
  expect_identical(tarn_ls(obj), names(content))
  for (name in names(content)) {
    expect_identical(tarn_read(tarn_node(obj, name)), content[[name]], label = name)
  }
  expect_identical(tarn_info(tarn_node(tarn_root(obj), "m"))$dim, c(2L, 3L))
  expect_error(tarn_add(obj, "new", 1), "read-only")
})

test_that("close is called exactly once, by tarn_close, from C or by the collector", {
  closers <- list(
    tarn_close = function(obj) tarn_close(obj),
    from_c = function(obj) expect_identical(probe("probe_close_from_c", obj), 0L),
    collector = function(obj) NULL # the object is dropped and collected
  )
  for (how in names(closers)) {
    before <- probe_counters()
    local({
      obj <- probe("probe_open", good)
      tarn_read(tarn_node(obj, "m"))
      closers[[how]](obj)
      if (how != "collector") {
        expect_false(tarn_close(obj))
        expect_error(tarn_ls(obj), "is closed")
      }
    })
    gc()
    after <- probe_counters()
    expect_identical(after[["close"]] - before[["close"]], 1, label = how)
  }
  expect_identical(probe_counters()[["late"]], 0)
})

test_that("bytes that are not TARN give NULL and the stream stays the caller's", {
  plain <- tempfile("tarnlib-plain-")
  writeLines("definitely not a TARN file", plain)
  truncated <- tempfile("tarnlib-truncated-")
  writeBin(read_bytes(good)[1:50], truncated)
  for (path in c(plain, truncated)) {
    before <- probe_counters()
    expect_error(probe("probe_open", path), "^refused: .*(not a TARN file|truncated)")
    expect_identical(probe_counters()[["close"]], before[["close"]])
  }
})

test_that("a throwing read callback surfaces with its own text", {
  on.exit(probe("probe_fail_reads", FALSE))
  message <- "probe: the read failed on purpose (50% done)"

  before <- probe_counters()
  probe("probe_fail_reads", TRUE)
  # The probe sees its own exception type come out of the open call.
  expect_error(probe("probe_open", good), paste("probe error left the open:", message), fixed = TRUE)
  expect_identical(probe_counters()[["close"]], before[["close"]])

  probe("probe_fail_reads", FALSE)
  obj <- probe("probe_open", good)
  node <- tarn_node(obj, "s")
  probe("probe_fail_reads", TRUE)
  expect_error(tarn_read(node), message, fixed = TRUE)
  expect_error(tarn_read(tarn_node(obj, "m")), message, fixed = TRUE)
  probe("probe_fail_reads", FALSE)
  # A failed read leaves the file usable.
  expect_identical(tarn_read(node), content$s)
  tarn_close(obj)
})

test_that("the tree comes from the first read and slices read only their bytes", {
  nrow <- 1000
  ncol <- 300
  big <- matrix(as.double(seq_len(nrow * ncol)), nrow)
  words <- sprintf("word%05d", 1:2000)
  path <- write_tarn(list(big = big, words = words))
  delta <- function(expr) {
    before <- probe_counters()
    force(expr)
    probe_counters()[c("reads", "bytes")] - before[c("reads", "bytes")]
  }

  obj <- NULL
  opened <- delta(obj <- probe("probe_open", path))
  on.exit(tarn_close(obj))
  expect_identical(opened[["reads"]], 1)
  expect_lte(opened[["bytes"]], 65536)
  expect_identical(delta(tarn_info(tarn_node(obj, "big")))[["bytes"]], 0)

  node <- tarn_node(obj, "big")
  cases <- list(
    list("one column", c(1, 7), c(nrow, 1), reads = 1, bytes = nrow * 8),
    list("five columns", c(1, 5), c(nrow, 5), reads = 1, bytes = 5 * nrow * 8),
    list("part of a column", c(11, 2), c(20, 1), reads = 1, bytes = 20 * 8),
    list("one row", c(3, 1), c(1, ncol), reads = ncol, bytes = ncol * 8)
  )
  for (cs in cases) {
    got <- NULL
    used <- delta(got <- tarn_read(node, cs[[2]], cs[[3]]))
    rows <- cs[[2]][1] + seq_len(cs[[3]][1]) - 1
    cols <- cs[[2]][2] + seq_len(cs[[3]][2]) - 1
    expect_identical(got, big[rows, cols, drop = FALSE], label = cs[[1]])
    expect_identical(used[["reads"]], cs$reads, label = cs[[1]])
    expect_identical(used[["bytes"]], cs$bytes, label = cs[[1]])
  }

  # Text: the offsets of the slice (one more than its length) and its bytes.
  used <- delta(got <- tarn_read(tarn_node(obj, "words"), 101, 10))
  expect_identical(got, words[101:110])
  expect_identical(used[["bytes"]], 11 * 8 + 10 * 9)
})

test_that("with the runs callback a selection is one call that names its total", {
  big <- array(as.double(seq_len(30 * 20 * 12)), c(30, 20, 12))
  path <- write_tarn(list(big = big, flags = big > 100))
  obj <- probe("probe_open_runs", path)
  on.exit(tarn_close(obj))
  delta <- function(expr) {
    before <- probe_counters()
    force(expr)
    probe_counters() - before
  }
  node <- tarn_node(obj, "big")
  cases <- list(
    # name, start, count, runs in the call
    list("a pencil through the planes", c(4, 5, 1), c(1, 1, 12), runs = 12),
    list("a row of every plane", c(2, 1, 1), c(1, 20, 12), runs = 240),
    list("whole planes", c(1, 1, 3), c(30, 20, 4), runs = 1),
    list("the whole array", NULL, NULL, runs = 1)
  )
  for (cs in cases) {
    got <- NULL
    used <- delta(got <- tarn_read(node, cs[[2]], cs[[3]]))
    bytes <- 8 * length(got)
    expect_identical(got, do.call(`[`, c(list(big), lapply(seq_len(3), function(d) {
      if (is.null(cs[[2]])) seq_len(dim(big)[d]) else cs[[2]][d] + seq_len(cs[[3]][d]) - 1
    }), list(drop = FALSE))), label = cs[[1]])
    expect_identical(used[["runs_calls"]], 1, label = cs[[1]])
    expect_identical(used[["runs"]], cs$runs, label = cs[[1]])
    expect_identical(used[["runs_bytes"]], bytes, label = cs[[1]])
    expect_identical(probe_counters()[["selection_bytes"]], bytes, label = cs[[1]])
    expect_identical(used[["reads"]], 0, label = cs[[1]])
  }
  # Logicals are stored in one byte and converted after the call.
  used <- delta(got <- tarn_read(tarn_node(obj, "flags"), c(1, 1, 2), c(30, 20, 1)))
  expect_identical(got, big[, , 2, drop = FALSE] > 100)
  expect_identical(used[c("runs_calls", "runs_bytes")], c(runs_calls = 1, runs_bytes = 600))
  expect_identical(probe_counters()[["disorder"]], 0)

  # A failing runs callback fails the read with its own message.
  probe("probe_fail_reads", TRUE)
  on.exit(probe("probe_fail_reads", FALSE), add = TRUE)
  expect_error(tarn_read(node, c(1, 1, 1), c(1, 1, 12)), "runs read failed on purpose")
  probe("probe_fail_reads", FALSE)
  expect_identical(tarn_read(node, c(1, 1, 1), c(1, 1, 2)), big[1, 1, 1:2, drop = FALSE])
})
