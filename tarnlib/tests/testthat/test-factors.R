# Factors come back as R would make them, or not as factors at all: an
# integer array is a factor only when its class says so, and a factor whose
# levels or codes cannot be right is an error naming the array.

# A file with one integer array "a" holding `codes`, with the given attributes.
factor_file <- function(codes, attrs) {
  path <- tmp_tarn()
  f <- tarn_create(path)
  a <- tarn_add(f, "a", codes)
  for (name in names(attrs)) tarn_set_attr(a, name, attrs[[name]])
  tarn_close(f)
  path
}

read_a <- function(path, start = NULL, count = NULL) {
  g <- tarn_open(path)
  on.exit(tarn_close(g))
  tarn_read(tarn_node(g, "a"), start, count)
}

test_that("factors, ordered factors and NA levels read back as written", {
  cases <- list(
    factor = factor(c("lo", "hi", NA, "lo"), levels = c("lo", "hi")),
    ordered = factor(c("b", "a", "c", "a"), levels = c("c", "b", "a"), ordered = TRUE),
    na_level = addNA(factor(c("x", NA, "y"))),
    no_levels = factor(character(0)),
    all_na = factor(c(NA, NA), levels = "z")
  )
  g <- tarn_open(write_tarn(cases))
  on.exit(tarn_close(g))
  for (name in names(cases)) {
    expect_identical(tarn_read(tarn_node(g, name)), cases[[name]], label = name)
  }
  expect_identical(tarn_read(tarn_node(g, "ordered"), 2, 2), cases$ordered[2:3])
})

test_that("an integer array that only carries levels reads as plain integers", {
  cases <- list(
    list(levels = c("x", "y")),
    list(levels = c("x", "y"), class = "myclass"),
    list(levels = c("x", "y"), class = NA_character_)
  )
  for (attrs in cases) {
    expect_identical(read_a(factor_file(c(1L, 2L, 7L), attrs)), c(1L, 2L, 7L),
                     label = toString(unlist(attrs)))
  }
})

test_that("a factor with codes outside its levels, or bad levels, is an error", {
  lv <- c("x", "y")
  cases <- list(
    list("code past the levels", c(1L, 3L), list(levels = lv, class = "factor"), "must lie in 1 to 2 .*one is 3"),
    list("code 0", c(0L, 1L), list(levels = lv, class = "factor"), "one is 0"),
    list("negative code", c(-1L, NA), list(levels = lv, class = c("ordered", "factor")), "one is -1"),
    list("no levels at all", 1:2, list(class = "factor"), "no text \"levels\""),
    list("levels that are numbers", 1:2, list(levels = c(1, 2), class = "factor"), "no text \"levels\""),
    list("duplicate level", 1:2, list(levels = c("x", "y", "x"), class = "factor"), "level 3 \\('x'\\) appears twice"),
    list("two NA levels", 1:2, list(levels = c(NA, "y", NA), class = "factor"), "level 3 \\(NA\\) appears twice")
  )
  for (cs in cases) {
    expect_error(read_a(factor_file(cs[[2]], cs[[3]])), paste0("'/a' is a damaged factor: .*", cs[[4]]),
                 label = cs[[1]])
  }
  # Only what is read is checked: the good part of such an array still reads.
  expect_identical(read_a(factor_file(c(1L, 2L, 9L), list(levels = lv, class = "factor")), 1, 2),
                   factor(c("x", "y")))
})

test_that("the tree shows a stored factor as a factor", {
  f <- tarn_open(write_tarn(list(f = factor(c("a", "b", "a")), i = 1:2)))
  on.exit(tarn_close(f))
  out <- capture.output(print(f))
  expect_identical(out[-1], c("  f: factor [3]", "  i: integer [2]"))
  expect_identical(capture.output(print(tarn_node(f, "f"))), "<tarn_node> /f: factor [3]")
  expect_identical(capture.output(print(f, header = "first line"))[1], "first line")
})
