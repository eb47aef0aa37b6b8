# What goes in comes out: every element type in every shape, attributes of
# every type on every kind of node, and nested folders.

values <- list(
  integer = c(1L, NA, -2147483647L, 0L, 2147483647L, 7L),
  double = c(1.5, NA, -Inf, Inf, NaN, 1e-300),
  logical = c(TRUE, NA, FALSE, TRUE, FALSE, NA),
  character = c("a", NA, "h\u00e9llo w\u00f6rld", "", "\u65e5\u672c\u8a9e", "\U0001F600 ok"),
  raw = as.raw(c(0, 1, 127, 128, 254, 255))
)
shapes <- list(vector = NULL, matrix = c(2L, 3L), array3 = c(1L, 3L, 2L))

with_dim <- function(v, d) {
  if (!is.null(d)) dim(v) <- d
  v
}

test_that("every type survives a round trip as a vector, a matrix and a 3-d array", {
  expected <- list()
  for (type in names(values)) {
    for (shape in names(shapes)) {
      expected[[paste(type, shape, sep = "_")]] <- with_dim(values[[type]], shapes[[shape]])
    }
  }
  g <- tarn_open(write_tarn(expected))
  on.exit(tarn_close(g))
  expect_identical(tarn_ls(g), names(expected))
  for (name in names(expected)) {
    expect_identical(tarn_read(tarn_node(g, name)), expected[[name]], label = name)
  }
})

test_that("empty arrays, factors and non-UTF-8 input round-trip", {
  latin1 <- iconv("caf\u00e9", "UTF-8", "latin1")
  expected <- list(
    empty_double = double(0),
    empty_text = character(0),
    no_rows = matrix(integer(0), 0, 3),
    factor = factor(c("lo", "hi", NA, "lo"), levels = c("lo", "hi")),
    latin1 = latin1
  )
  g <- tarn_open(write_tarn(expected))
  on.exit(tarn_close(g))
  for (name in setdiff(names(expected), "latin1")) {
    expect_identical(tarn_read(tarn_node(g, name)), expected[[name]], label = name)
  }
  text <- tarn_read(tarn_node(g, "latin1"))
  expect_identical(text, "caf\u00e9")
  expect_identical(Encoding(text), "UTF-8")
  expect_identical(tarn_info(tarn_node(g, "no_rows"))$dim, c(0L, 3L))
})

test_that("attributes of every type live on the root, on folders and on arrays", {
  attrs <- c(values, list(scalar = 3.25, empty = character(0)))
  path <- tmp_tarn()
  f <- tarn_create(path)
  folder <- tarn_add(f, "folder")
  array <- tarn_add(folder, "array", 1:4)
  for (node in list(f, folder, array)) {
    for (name in names(attrs)) tarn_set_attr(node, name, attrs[[name]])
  }
  # Setting again replaces in place; NULL removes.
  tarn_set_attr(array, "scalar", "replaced")
  tarn_set_attr(array, "empty", NULL)
  tarn_close(f)

  g <- tarn_open(path)
  on.exit(tarn_close(g))
  expect_identical(tarn_attrs(g), attrs)
  expect_identical(tarn_attrs(tarn_node(g, "folder")), attrs)
  on_array <- attrs[names(attrs) != "empty"]
  on_array$scalar <- "replaced"
  expect_identical(tarn_attrs(tarn_node(g, "folder/array")), on_array)
})

test_that("nested folders are found by path from any node", {
  path <- tmp_tarn()
  f <- tarn_create(path)
  a <- tarn_add(f, "a")
  b <- tarn_add(a, "b")
  tarn_add(b, "c", 1:3)
  tarn_add(a, "z")
  tarn_add(f, "\u00fcber", "x")
  tarn_close(f)

  g <- tarn_open(path)
  on.exit(tarn_close(g))
  a <- tarn_node(g, "a")
  for (p in list(list(g, "a/b/c"), list(a, "b/c"), list(a, "/a/b/c"), list(g, "a//b/c/"))) {
    expect_identical(tarn_read(tarn_node(p[[1]], p[[2]])), 1:3, label = p[[2]])
  }
  expect_identical(tarn_ls(g), c("a", "\u00fcber"))
  expect_identical(tarn_ls(a), c("b", "z"))
  expect_identical(tarn_ls(tarn_node(g, "a/z")), character(0))
  expect_identical(tarn_ls(tarn_root(g)), tarn_ls(g))
  expect_identical(
    tarn_info(tarn_node(g, "a/b")),
    list(name = "b", kind = "folder", type = NULL, dim = NULL)
  )
  expect_identical(
    tarn_info(tarn_node(g, "a/b/c")),
    list(name = "c", kind = "array", type = "integer", dim = 3L)
  )
  expect_identical(tarn_info(g)$name, "")
})

test_that("a file dropped without tarn_close() is written when collected", {
  path <- tmp_tarn()
  local({
    f <- tarn_create(path)
    tarn_add(f, "x", c(2.5, 3.5))
  })
  gc()
  g <- tarn_open(path)
  on.exit(tarn_close(g))
  expect_identical(tarn_read(tarn_node(g, "x")), c(2.5, 3.5))
})

test_that("closing twice is harmless and printing shows the state", {
  path <- write_tarn(list(m = matrix(1:6, 2), s = "a"))
  g <- tarn_open(path)
  expect_output(print(g), "read-only")
  expect_output(print(g), "m: integer \\[2 x 3\\]")
  expect_output(print(tarn_node(g, "m")), "/m: integer \\[2 x 3\\]")
  expect_true(tarn_close(g))
  expect_false(tarn_close(g))
  expect_output(print(g), "closed")
})

test_that("a path held by an open writer is refused until the writer is gone", {
  path <- tmp_tarn()
  f <- tarn_create(path)
  expect_error(tarn_create(path), "already open for writing")
  tarn_add(f, "old", 1)
  f <- NULL # unreachable now: creating again collects it first
  g <- tarn_create(path)
  tarn_add(g, "new", 2)
  tarn_close(g)
  h <- tarn_open(path)
  on.exit(tarn_close(h))
  expect_identical(tarn_ls(h), "new")
})
