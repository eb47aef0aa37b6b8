# The native API as another package meets it, through the probe.

test_that("every function of tarnlib.h is registered as a C callable", {
  header <- readLines(system.file("include", "tarnlib.h", package = "tarnlib"))
  calls <- regmatches(header, regexpr("\\bTARN_[A-Za-z0-9_]+(?=\\()", header, perl = TRUE))
  names <- unique(calls)
  # The 83 functions other packages bind, and TARN_File_SetReadRuns.
  expect_length(names, 84)
  for (name in names) expect_true(probe("probe_has_callable", name), label = name)
})

test_that("the error slot keeps text literally", {
  for (text in c("plain", "100% sure: %d %s %n", "", strrep("long ", 500), "\u00e9t\u00e9")) {
    expect_identical(probe("probe_error_roundtrip", text), text)
  }
})

test_that("sparse matrices report 'not supported' through the error slot", {
  result <- probe("probe_sparse")
  expect_true(result[[1]])
  expect_match(result[[2]], "not supported")
})

test_that("selections by flags match R's logical subsetting", {
  m <- matrix(as.double(1:42), 6)
  g <- tarn_open(write_tarn(list(m = m)))
  on.exit(tarn_close(g))
  node <- tarn_node(g, "m")
  cases <- list(
    list(rep(TRUE, 6), rep(TRUE, 7)),
    list(c(TRUE, FALSE, TRUE, TRUE, FALSE, TRUE), c(FALSE, TRUE, TRUE, FALSE, FALSE, FALSE, TRUE)),
    list(rep(FALSE, 6), rep(TRUE, 7)),
    list(c(FALSE, FALSE, FALSE, FALSE, FALSE, TRUE), c(TRUE, rep(FALSE, 6)))
  )
  for (cs in cases) {
    expect_identical(probe("probe_read_selected", node, cs[[1]], cs[[2]]), as.vector(m[cs[[1]], cs[[2]]]))
  }
})

test_that("the buffered slice reader returns every slice along each margin", {
  small <- array(as.double(1:60), c(3, 4, 5))
  # Slices of 480 and 640 KB: one MiB of buffer holds two, or one, of them.
  large <- array(as.double(seq_len(20000 * 3 * 4)), c(20000, 3, 4))
  g <- tarn_open(write_tarn(list(small = small, large = large)))
  on.exit(tarn_close(g))
  slice <- function(a, margin, i) {
    idx <- lapply(dim(a), seq_len)
    idx[[margin + 1]] <- i
    as.vector(do.call(`[`, c(list(a), idx)))
  }
  cases <- list(
    list("small", 0, FALSE, -1), list("small", 1, FALSE, 0), list("small", 2, TRUE, 0),
    list("large", 2, FALSE, -1), list("large", 1, FALSE, -1), list("large", 0, TRUE, -1)
  )
  for (cs in cases) {
    a <- get(cs[[1]])
    got <- probe("probe_slices", tarn_node(g, cs[[1]]), as.integer(cs[[2]]), cs[[3]], as.integer(cs[[4]]))
    want <- lapply(seq_len(dim(a)[cs[[2]] + 1]), function(i) slice(a, cs[[2]], i))
    expect_identical(got, want, label = paste(cs, collapse = " "))
  }
})

test_that("the slice reader keeps flagged slices along the margin and across it", {
  a <- array(as.double(1:120), c(4, 5, 6))
  g <- tarn_open(write_tarn(list(a = a)))
  on.exit(tarn_close(g))
  node <- tarn_node(g, "a")
  f1 <- c(TRUE, FALSE, TRUE, TRUE)
  f2 <- c(FALSE, TRUE, TRUE, FALSE, TRUE)
  f3 <- c(TRUE, FALSE, FALSE, TRUE, TRUE, FALSE)
  cases <- list(
    list(2L, list(f1, f2, f3), FALSE), list(2L, list(NULL, f2, f3), TRUE),
    list(0L, list(f1, NULL, f3), FALSE), list(1L, list(f1, f2, NULL), FALSE)
  )
  for (cs in cases) {
    keep <- lapply(seq_along(dim(a)), function(d) {
      if (is.null(cs[[2]][[d]])) seq_len(dim(a)[d]) else which(cs[[2]][[d]])
    })
    want <- lapply(keep[[cs[[1]] + 1]], function(i) {
      idx <- keep
      idx[[cs[[1]] + 1]] <- i
      as.vector(do.call(`[`, c(list(a), idx)))
    })
    got <- probe("probe_slice_reader", node, cs[[1]], cs[[2]], cs[[3]], 100L)
    expect_identical(got[[1]], want, label = paste("margin", cs[[1]]))
    expect_false(got[[2]])
  }
})

test_that("an empty selection costs the slice reader nothing, whatever the other extents", {
  # A 0 x 0 double matrix: extents at bytes 57 and 65 of its 89-byte file.
  empty <- write_tarn(list(x = matrix(numeric(0), 0, 0)))
  b <- read_bytes(empty)
  expect_identical(c(le_uint(b, 58, 8), le_uint(b, 66, 8), le_uint(b, 82, 8)), c(0, 0, 0))
  # Before, the reader walked every index of the large extent (2^34: most of
  # a minute) or kept one entry per slice (2^30 along the margin: 8 GB).
  cases <- list(
    list(c(2^34, 0), 0L), list(c(2^34, 0), 1L), list(c(0, 2^34), 0L), list(c(0, 2^34), 1L),
    list(c(2^30, 0), 0L), list(c(0, 2^30), 1L)
  )
  for (cs in cases) {
    path <- patch_copy(empty, 57, c(le_bytes(cs[[1]][1], 8), le_bytes(cs[[1]][2], 8)))
    g <- tarn_open(path)
    got <- probe("probe_slice_reader", tarn_node(g, "x"), cs[[2]], NULL, FALSE, 5L)
    tarn_close(g)
    expect_identical(got, list(list(), TRUE), label = paste(toString(cs[[1]]), "margin", cs[[2]]))
  }
})

test_that("C code edits arrays of writable files and is refused on read-only ones", {
  path <- tmp_tarn()
  f <- tarn_create(path)
  x <- tarn_add(f, "x", as.double(1:5))
  expect_identical(probe("probe_edit", x), "")
  expect_identical(tarn_read(x), c(1, 20, 30, 4, 50, 6, 7))
  tarn_close(f)

  g <- tarn_open(path)
  on.exit(tarn_close(g))
  x <- tarn_node(g, "x")
  expect_identical(tarn_read(x), c(1, 20, 30, 4, 50, 6, 7))
  expect_match(probe("probe_edit", x), "read-only")
  expect_identical(tarn_read(x), c(1, 20, 30, 4, 50, 6, 7))
})

test_that("iterators walk the elements in storage order", {
  cases <- list(
    list(matrix(c(1.5, NA, 3, 4), 2), "1.5"),
    list(c(TRUE, NA, FALSE), "TRUE"),
    list(c(NA, 7L), "NA"),
    list(as.raw(c(255, 1)), "ff")
  )
  g <- tarn_open(write_tarn(setNames(lapply(cases, `[[`, 1), paste0("v", seq_along(cases)))))
  on.exit(tarn_close(g))
  for (i in seq_along(cases)) {
    got <- probe("probe_iterate", tarn_node(g, paste0("v", i)))
    expect_identical(got[[1]], as.double(as.vector(cases[[i]][[1]])), label = i)
    expect_identical(got[[2]], cases[[i]][[2]], label = i)
  }
})

test_that("C code deletes, syncs and reopens; node pointers of kept paths stay good", {
  path <- tmp_tarn()
  f <- tarn_create(path)
  on.exit(tarn_close(f))
  kept <- tarn_add(tarn_add(f, "a"), "b", 1:3)
  doomed <- tarn_add(f, "c")
  tarn_add(doomed, "inside", "x")
  expect_identical(as.list(probe("probe_tree_ops", f, kept, doomed)), list(1L, "/a/b"))
  expect_identical(tarn_ls(f), "a")
  expect_error(tarn_node(f, "c"), "no child 'c'")
  expect_identical(tarn_read(kept), 1:3)
  g <- tarn_open(path)
  expect_identical(tarn_ls(g), "a")
  tarn_close(g)
})

test_that("worker threads share a mutex and meet at a suspension point", {
  for (n in c(1L, 2L, 4L)) {
    got <- probe("probe_threads", n)
    expect_identical(got[1:3], c(0L, n * 1000L, 0L), label = n)
    expect_gte(got[4], 1L)
  }
})
