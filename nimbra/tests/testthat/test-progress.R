# The progress line of slow reads: written to the console of an interactive
# session ("\r" + text, then taken back with "\r" + blanks + "\r" when the
# read ends), never in a non-interactive one, and not when turned off. The
# read is made slow by the fault server: every block past the first stalls
# two seconds, so reading grid/values (three blocks) takes about four.

# A script that opens the slow file, then reads it between two markers.
# `settings` is the text of nimbraOptions()'s arguments, if any.
slow_read_script <- function(url, settings = NULL) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "suppressMessages(library(nimbra))",
    if (!is.null(settings)) sprintf("invisible(nimbraOptions(%s))", settings),
    sprintf("f <- nimbraOpen(%s)", deparse(url)),
    "values <- tarnlib::tarn_node(f, 'grid/values')",
    "cat('BEFORE-READ\\n')",
    "v <- tryCatch(tarnlib::tarn_read(values), nimbra_error = function(e) 'failed')",
    "cat('AFTER-READ', if (is.character(v)) v else identical(dim(v), c(600L, 500L)), '\\n')"),
    script)
  script
}

slow_url <- function() {
  server("fault")$url(sprintf("sample.tarn?stall_from=1048576&stall_ms=2000&key=p%s", unique_key()))
}

# What the session wrote between the markers (the read itself).
during_read <- function(output) {
  from <- regexpr("BEFORE-READ", output, fixed = TRUE)
  to <- regexpr("AFTER-READ", output, fixed = TRUE)
  expect_true(from > 0 && to > from, info = output)
  substr(output, from + nchar("BEFORE-READ"), to - 1)
}

line_drawn <- "\rnimbra: [^\r\n]+"
line_cleared <- "\r {20,}\r"

# Checks that the line was drawn during the read and taken back after its
# last drawing, before anything else was written.
expect_drawn_then_cleared <- function(output, result) {
  expect_match(output, paste("AFTER-READ", result), fixed = TRUE)
  read <- during_read(output)
  expect_match(read, "\rnimbra: [0-9.]+ [KMG]?i?B (of|in) ", info = read)
  last_line <- max(gregexpr(line_drawn, read)[[1]])
  rest <- substr(read, last_line + 1, nchar(read))
  expect_match(rest, paste0("^[^\r]*", line_cleared, "$"), info = rest)
  # Nothing of the line is left once the read is over.
  after <- substr(output, regexpr("AFTER-READ", output, fixed = TRUE), nchar(output))
  expect_no_match(after, "nimbra:", fixed = TRUE)
}

test_that("a slow read in an interactive session shows its progress, then clears it", {
  skip_on_os("windows")
  script <- slow_read_script(slow_url())
  output <- run_on_terminal(c(sprintf("source(%s)", deparse(script)), "q('no')"))
  expect_drawn_then_cleared(output, "TRUE")
  # tarnlib tells the size of the whole selection: the line shows the total,
  # the share done and the time left (or that it waits for data).
  expect_match(during_read(output),
               "\rnimbra: [0-9.]+ [KMG]?i?B of 2\\.3 MiB \\([0-9]+%\\), ([^\r]* left|waiting for data)")
})

test_that("the line is cleared when a slow read fails", {
  skip_on_os("windows")
  # The open's request (the first block, with the size) goes through; every
  # later one answers 500 and stalls before its body, which without retries
  # fails the read once the line is up.
  url <- server("fault")$url(sprintf("sample.tarn?fail_after=1&status=500&body_size=64&stall_ms=2500&key=e%s",
                                     unique_key()))
  script <- slow_read_script(url, settings = "max_retries = 0")
  output <- run_on_terminal(c(sprintf("source(%s)", deparse(script)), "q('no')"))
  expect_drawn_then_cleared(output, "failed")
})

test_that("no progress is shown when turned off, nor in a non-interactive session", {
  skip_on_os("windows")
  # Interactive, with the setting off.
  script <- slow_read_script(slow_url(), settings = "progress = FALSE")
  output <- run_on_terminal(c(sprintf("source(%s)", deparse(script)), "q('no')"))
  expect_match(output, "AFTER-READ TRUE", fixed = TRUE)
  read <- during_read(output)
  expect_no_match(read, "nimbra:", fixed = TRUE)
  expect_no_match(read, line_cleared)

  # Rscript, with the setting on (its default).
  script <- slow_read_script(slow_url())
  out <- processx::run(file.path(R.home("bin"), "Rscript"), script, error_on_status = FALSE,
                       timeout = 60, env = c("current", R_LIBS = paste(.libPaths(), collapse = ":")))
  expect_identical(out$status, 0L, info = paste(out$stdout, out$stderr))
  expect_identical(out$stdout, "BEFORE-READ\nAFTER-READ TRUE \n")
  expect_identical(out$stderr, "")
})

test_that("Ctrl-C during a slow read takes the line back", {
  skip_on_os("windows")
  # Every block past the first stalls long enough for the line to show.
  url <- server("fault")$url(sprintf("sample.tarn?stall_from=1048576&stall_ms=20000&key=c%s",
                                     unique_key()))
  script <- slow_read_script(url)
  output <- run_on_terminal(sprintf("source(%s)", deparse(script)), ctrl_c_after_s = 4,
                            after_ctrl_c = c("cat('AFTER-READ interrupted', '\\n')", "q('no')"))
  expect_match(output, "AFTER-READ interrupted \r\n", fixed = TRUE)
  # The line was drawn, and taken back before R said anything of the interrupt.
  read <- during_read(output)
  last_line <- max(gregexpr(line_drawn, read)[[1]])
  expect_true(last_line > 0, info = read)
  rest <- substr(read, last_line + 1, nchar(read))
  expect_match(rest, paste0("^[^\r]*", line_cleared), info = rest)
  expect_no_match(sub(paste0("^[^\r]*", line_cleared), "", rest), "nimbra:", fixed = TRUE)
})

test_that("a planned read shows the bytes its plan moves, not only those it selected", {
  skip_on_os("windows")
  # Twelve points fifty rows apart in one column past the first block: 96
  # bytes selected, which the plan fetches as one piece across the gaps
  # between them (some KiB), stalled long enough for the line to show.
  url <- server("fault")$url(sprintf("sample.tarn?stall_from=1048576&stall_ms=3000&key=m%s", unique_key()))
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "suppressMessages(library(nimbra))",
    sprintf("f <- nimbraOpen(%s)", deparse(url)),
    "values <- tarnlib::tarn_node(f, 'grid/values')",
    "points <- cbind(seq(1L, 600L, by = 50L), 250L)",
    "cat('BEFORE-READ\\n')",
    "v <- tarnlib::tarn_read_points(values, points)",
    "cat('AFTER-READ', identical(v, (seq_len(600 * 500) / 7)[600L * 249L + points[, 1]]), '\\n')",
    "info <- nimbraCacheInfo()",
    "cat(sprintf('PLANNED %.0f MOVED %.1f KiB\\n', info$planned_bytes, info$moved_bytes / 1024))"),
    script)
  output <- run_on_terminal(c(sprintf("source(%s)", deparse(script)), "q('no')"))
  expect_drawn_then_cleared(output, "TRUE")
  moved <- regmatches(output, regexec("PLANNED 96 MOVED ([0-9.]+ KiB)", output))[[1]]
  expect_length(moved, 2)
  # The total the line shows is the plan's, and the received bytes count against it.
  expect_match(during_read(output), paste0("\rnimbra: [0-9.]+ [KMG]?i?B of ", moved[2], " \\("))
  expect_no_match(during_read(output), "of 96 B", fixed = TRUE)
})
