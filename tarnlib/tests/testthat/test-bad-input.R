# Bad input gets a clear R error and never a crash: damaged files, wrong
# paths and slices, writes to read-only files, closed files, wrong objects.

test_that("the test file has the layout the cases below rely on", {
  b <- read_bytes(good)
  expect_identical(le_uint(b, 17, 8), 49) # metadata length
  expect_identical(le_uint(b, 66, 8), 81) # data offset of "x"
  expect_identical(le_uint(b, 74, 8), 24) # data length of "x"
})

test_that("opening a damaged or foreign file fails with a clear error", {
  for (cs in open_cases) {
    expect_error(tarn_open(cs[[2]]), cs[[3]], label = cs[[1]])
  }
})

test_that("damaged text offsets are caught when the elements are read", {
  for (cs in text_offset_cases) {
    g <- tarn_open(cs[[2]])
    expect_error(tarn_read(tarn_node(g, "s")), "text offsets", label = cs[[1]])
    tarn_close(g)
  }
})

test_that("no single damaged byte of the metadata crashes a reader", {
  size <- file.size(good)
  for (at in 8:80) {
    for (value in c(0x00, 0x7f, 0xff)) {
      damaged <- patch_copy(good, at, as.raw(value))
      result <- tryCatch(
        {
          g <- tarn_open(damaged)
          for (name in tarn_ls(g)) tarn_read(tarn_node(g, name))
          tarn_close(g)
          "ok"
        },
        error = function(e) "error"
      )
      expect_true(result %in% c("ok", "error"))
      unlink(damaged)
    }
  }
  for (keep in seq_len(size - 1) - 1) {
    expect_error(tarn_open(truncated_copy(good, keep)), "TARN|truncated", label = keep)
  }
})

test_that("misuse of the R functions gets a clear error", {
  path <- write_tarn(list(x = c(1.5, 2.5, 3.5), m = matrix(1:6, 2)))
  g <- tarn_open(path)
  x <- tarn_node(g, "x")
  m <- tarn_node(g, "m")
  w <- tarn_create(tmp_tarn())
  folder <- tarn_add(w, "folder")
  cases <- list(
    list("unknown path", function() tarn_node(g, "nope/deeper"), "no node 'nope/deeper'.*has no child 'nope'"),
    list("path through an array", function() tarn_node(g, "x/y"), "is an array"),
    list("slice past the end", function() tarn_read(x, 3, 2), "leaves array '/x' in dimension 1"),
    list("slice start 0", function() tarn_read(x, 0, 1), "leaves array"),
    list("negative count", function() tarn_read(m, c(1, 1), c(1, -1)), "dimension 2"),
    list("start of wrong length", function() tarn_read(m, 1), "one entry per dimension"),
    list("fractional start", function() tarn_read(x, 1.5), "whole numbers"),
    list("text start", function() tarn_read(x, "1"), "numeric"),
    list("read a folder", function() tarn_read(g), "is a folder"),
    list("add to a read-only file", function() tarn_add(g, "y", 1), "read-only"),
    list("attribute on a read-only file", function() tarn_set_attr(x, "u", "m"), "read-only"),
    list("add below an array", function() tarn_add(tarn_add(w, "arr", 1:2), "y"), "is an array"),
    list("duplicate name", function() tarn_add(w, "folder"), "already has a child"),
    list("name with a slash", function() tarn_add(w, "a/b"), "contains '/'"),
    list("empty name", function() tarn_add(w, ""), "cannot be empty"),
    list("NA name", function() tarn_add(w, NA_character_), "single string"),
    list("list value", function() tarn_add(w, "l", list(1, 2)), "cannot store .*list"),
    list("complex value", function() tarn_add(w, "c", 1i), "cannot store .*complex"),
    list("list attribute", function() tarn_set_attr(w, "a", list(1)), "cannot store"),
    list("not a tarn object", function() tarn_ls(42), "expected a TARN file or node object"),
    list("close a node", function() tarn_close(x), "needs a file object"),
    list("bad path argument", function() tarn_open(c("a", "b")), "single file path"),
    list("create in a missing folder", function() tarn_create(file.path(tempdir(), "no", "dir.tarn")), "cannot write")
  )
  for (cs in cases) {
    expect_error(cs[[2]](), cs[[3]], label = cs[[1]])
  }
  tarn_close(w)
  tarn_close(g)
  closed_cases <- list(
    list("ls", function() tarn_ls(g)),
    list("read a node", function() tarn_read(x)),
    list("node", function() tarn_node(g, "x")),
    list("info", function() tarn_info(m)),
    list("attrs", function() tarn_attrs(g)),
    list("add", function() tarn_add(folder, "late"))
  )
  for (cs in closed_cases) {
    expect_error(cs[[2]](), "is closed; open it again", label = cs[[1]])
  }
})

test_that("a closed file names the opener its package recorded, else tarn_open()", {
  path <- tempfile(fileext = ".tarn")
  g <- tarn_create(path)
  tarn_add(g, "x", 1:3)
  tarn_close(g)
  f <- tarn_open(path)
  tarn_close(f)
  expect_error(tarn_ls(f), "is closed; open it again with tarn_open()", fixed = TRUE)
  attr(f$filename, "reopen") <- "otherOpen()"
  expect_error(tarn_ls(f), sprintf("the TARN file '%s' is closed; open it again with otherOpen()", path),
               fixed = TRUE)
})

test_that("file and node objects can be measured, and a copy from another process says so", {
  path <- write_tarn(list(x = 1:3))
  f <- tarn_open(path)
  on.exit(tarn_close(f))
  node <- tarn_node(f, "x")
  # No cycle between the file object and its pointer: object.size() ends.
  expect_true(object.size(f) > 0)
  expect_true(object.size(list(f, node)) > 0)
  # The file object a node made from C refers to is still the one the user has.
  expect_identical(tarn_node(f, "x")$file, f)
  # What another process gets: a serialized copy, restored with a null pointer.
  copy <- unserialize(serialize(node, NULL))
  expect_error(tarn_read(copy),
               sprintf("the TARN file '%s' was opened in another R process", path), fixed = TRUE)
  expect_error(tarn_read(copy), "open it in this one with tarn_open()", fixed = TRUE)
  expect_identical(tarn_read(node), 1:3)
  # A file closed before it was copied still reads as closed.
  g <- tarn_open(path)
  tarn_close(g)
  expect_error(tarn_ls(unserialize(serialize(g, NULL))), "is closed; open it again", fixed = TRUE)
})

test_that("a URL given to tarn_open() points to the opener of remote files", {
  expect_error(tarn_open("https://example.org/data.tarn?sig=SECRET"),
               "'https://example.org/data.tarn' is a URL, and tarn_open() opens local files only: open a remote file with nimbra::nimbraOpen()",
               fixed = TRUE)
  expect_error(tarn_open("s3://bucket/key.tarn"), "nimbraOpen()", fixed = TRUE)
})
