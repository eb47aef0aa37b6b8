# Points and slices read in a worker R process: one whose memory is capped, to
# show that a read of millions of runs takes the result and a bounded amount
# beside it, and one that is sent SIGINT (as Ctrl-C sends it) while it reads.

test_that("points and slices fit in their result and 64 MiB, whatever their number", {
  skip_on_os(c("windows", "mac")) # the cap is Linux's data limit
  w <- start_worker(c(
    "suppressMessages(library(tarnlib))",
    "dyn.load(commandArgs(TRUE)[1])",
    "limit <- function(mb) invisible(.Call('probe_limit_data', mb, PACKAGE = 'tarn_probe'))",
    "set.seed(3)",
    "v <- as.double(seq_len(2e5))",
    "a <- array(as.double(seq_len(50 * 40 * 60)), c(50, 40, 60))",
    "path <- tempfile(fileext = '.tarn')",
    "f <- tarn_create(path); tarn_add(f, 'v', v); tarn_add(f, 'a', a); tarn_close(f)",
    # Two million points (one run each) and a hundred thousand pencils of 60
    # runs, repeats and all.
    "pts <- cbind(sample.int(2e5, 2e6, replace = TRUE))",
    "xy <- cbind(sample.int(50, 1e5, TRUE), sample.int(40, 1e5, TRUE), 1L)",
    "openers <- list(local = function() tarn_open(path),",
    "                runs = function() .Call('probe_open_runs', path, PACKAGE = 'tarn_probe'))",
    "for (how in names(openers)) {",
    "  g <- openers[[how]]()",
    "  cases <- list(",
    "    points = list(read = function() tarn_read_points(tarn_node(g, 'v'), pts),",
    "                  want = function() v[pts]),",
    "    slices = list(read = function() tarn_read_slices(tarn_node(g, 'a'), xy, c(1, 1, 60)),",
    "                  want = function() lapply(seq_len(nrow(xy)),",
    "                                           function(i) a[xy[i, 1], xy[i, 2], , drop = FALSE])))",
    "  for (case in names(cases)) {",
    "    want <- cases[[case]]$want()",
    "    invisible(gc())",
    "    limit(as.numeric(object.size(want)) / 2^20 + 64)",
    "    got <- tryCatch(cases[[case]]$read(), error = conditionMessage)",
    "    limit(-1)",
    "    cat(sprintf('result|%s %s|%s\\n', how, case,",
    "                if (identical(got, want)) 'same' else paste(format(got)[1:2], collapse = ' ')))",
    "    rm(got, want)",
    "  }",
    "  tarn_close(g)",
    "}"), probe_dll()[["path"]])
  on.exit(w$process$kill())
  for (label in c("local points", "local slices", "runs points", "runs slices")) {
    expect_identical(worker_line(w, paste0("result\\|", label)), paste0("result|", label, "|same"))
  }
})

test_that("Ctrl-C stops a read of many slices at once, and the file stays usable", {
  skip_on_os("windows")
  # Through the probe's runs callback, which reads run by run (a slow
  # storage): eight million runs of one byte take 62 hand-overs of 131072 and
  # many seconds. Signalled soon after the call began, it must stop within
  # the hand-over under way, long before half of them.
  w <- start_worker(c(
    "suppressMessages(library(tarnlib))",
    "dyn.load(commandArgs(TRUE)[1])",
    "counters <- function() .Call('probe_counters', PACKAGE = 'tarn_probe')",
    "set.seed(4)",
    "a <- array(as.raw(seq_len(200^3) %% 251), c(200, 200, 200))",
    "path <- tempfile(fileext = '.tarn')",
    "f <- tarn_create(path); tarn_add(f, 'a', a); tarn_close(f)",
    "g <- .Call('probe_open_runs', path, PACKAGE = 'tarn_probe')",
    "node <- tarn_node(g, 'a')",
    # Forty thousand pencils through the planes, every grid point once.
    "xy <- as.matrix(expand.grid(1:200, 1:200))",
    "start <- cbind(xy[sample(nrow(xy)), ], 1L)",
    "before <- counters()[['runs_calls']]",
    "cat('waiting\\n')",
    "msg <- tryCatch({ tarn_read_slices(node, start, c(1, 1, 200)); 'no interrupt' },",
    "                interrupt = function(i) 'interrupted')",
    "cat('result|', msg, '|', counters()[['runs_calls']] - before, '\\n', sep = '')",
    "cat('after|', identical(tarn_read(node, c(1, 2, 3), c(2, 2, 2)), a[1:2, 2:3, 3:4, drop = FALSE]),",
    "    '\\n', sep = '')"), probe_dll()[["path"]])
  on.exit(w$process$kill())
  worker_line(w, "waiting")
  Sys.sleep(0.3)
  w$process$signal(tools::SIGINT)
  result <- strsplit(worker_line(w, "result"), "|", fixed = TRUE)[[1]]
  expect_identical(result[2], "interrupted")
  expect_lt(as.numeric(result[3]), 31)
  expect_identical(worker_line(w, "after"), "after|TRUE")
})
