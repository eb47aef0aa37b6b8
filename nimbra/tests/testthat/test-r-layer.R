test_that("r_string_arg takes the first element of a character vector, else empty text", {
  cases <- list(
    list(NULL, ""), list(42, ""), list(character(0), ""), list(NA_character_, ""),
    list(c(NA, "b"), ""), list(c("a", "b"), "a"), list("", ""), list(list("a"), ""),
    list(factor("a"), ""), list("h\u00e9", "h\u00e9"))
  for (case in cases) {
    expect_identical(probe_call("probe_string_arg", case[[1]]), case[[2]],
                     info = deparse(case[[1]]))
  }
})

test_that("r_named_string_arg finds the first element of that exact name in a list", {
  cases <- list(
    list(list(region = "eu-west-1", region = "us-east-1"), "region", "eu-west-1"),
    list(list("eu-west-1"), "region", ""),
    list(c(region = "eu-west-1"), "region", ""),
    list(list(region = 5, region = "b"), "region", ""),
    list(list(Region = "a"), "region", ""),
    list(list(a = "1", region = NA_character_), "region", ""),
    list(list(a = "1", region = c("x", "y")), "region", "x"),
    list(NULL, "region", ""),
    list(list(), "region", ""))
  for (case in cases) {
    expect_identical(probe_call("probe_named_string_arg", case[[1]], case[[2]]), case[[3]],
                     info = deparse(case[[1]]))
  }
})

test_that("the boundary turns every exception into one R error through tarnlib's slot", {
  long <- strrep("0123456789", 200)
  # R itself cuts error messages at the option warning.length (1000 by default).
  old <- options(warning.length = 8170)
  on.exit(options(old))
  msg <- function(kind, text) {
    tryCatch({ probe_call("probe_boundary", kind, text); NA_character_ },
             error = function(e) conditionMessage(e))
  }
  expect_identical(msg("format", long), substr(long, 1, 1023))
  expect_identical(msg("string", long), long)
  expect_identical(msg("string", "50%d of %s done"), "50%d of %s done")
  expect_identical(msg("format", "50%d of %s done"), "50%d of %s done")
  expect_identical(msg("std", "a standard exception"), "a standard exception")
  expect_identical(msg("chars", "a thrown text"), "a thrown text")
  expect_identical(msg("other", ""), "unknown error!")
  expect_identical(probe_call("probe_boundary", "none", ""), "no error")
  # The message went through tarnlib's error slot.
  msg("std", "kept in the slot")
  expect_identical(probe_call("probe_tarn_error"), "kept in the slot")
})

test_that("a pending interrupt is taken without unwinding the caller", {
  expect_identical(probe_call("probe_interrupt_pending", FALSE), 0L)
  skip_on_os("windows")
  expect_identical(probe_call("probe_interrupt_pending", TRUE), 1L)
  # Taken once: nothing is left pending for R to act on afterwards.
  expect_identical(probe_call("probe_interrupt_pending", FALSE), 0L)
})
