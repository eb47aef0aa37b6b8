# A user's interrupt (SIGINT, as from Ctrl-C) sent to a real R process while
# nimbra waits on the network: during a stalled transfer, during a back-off,
# during a read of an open file, during a later block of a read whose first
# blocks came through, and with several transfers of one read in flight. Each call must end at once as R's own interrupt
# (a condition of class "interrupt", which try() and tryCatch(error = ) do not
# take), and the session and the stream must go on working.
test_that("an interrupt ends stalled transfers and back-offs, and the session goes on", {
  skip_on_os("windows")
  fault <- server("fault")
  nginx <- server("nginx")
  key <- unique_key()
  urls <- c(
    stall = fault$url(sprintf("second.tarn?stall_ms=30000&key=s%s", key)),
    backoff = fault$url(sprintf("second.tarn?status=503&key=b%s", key)),
    # The open's requests go through; the next one stalls, once.
    read = fault$url(sprintf("sample.tarn?only=3&stall_ms=30000&key=r%s", key)),
    good = nginx$url("second.tarn"),
    # Every block past the first MiB stalls: a read of grid/values gets its
    # first block, then waits in the second.
    later = fault$url(sprintf("sample.tarn?stall_from=1048576&stall_ms=30000&key=l%s", key)),
    # The same with the transfer engine's defaults: the read's blocks past the
    # first all wait at once.
    side = fault$url(sprintf("sample.tarn?stall_from=1048576&stall_ms=30000&key=p%s", key)))
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "suppressMessages(library(nimbra))",
    "nimbraOptions(max_connections = 1, readahead_mb = 0)",
    "urls <- commandArgs(TRUE)",
    "step <- function(label, expr) {",
    "  cat('waiting', label, '\\n')",
    "  msg <- tryCatch({ force(expr); 'no error' }, error = conditionMessage,",
    "                  interrupt = function(i) 'interrupted R itself')",
    "  cat('result', label, msg, '\\n', sep = '|')",
    "}",
    "step('stall', nimbraOpen(urls[1]))",
    "step('backoff', nimbraOpen(urls[2]))",
    "f <- nimbraOpen(urls[3])",
    "node <- tarnlib::tarn_node(f, 'counts')",
    "step('read', tarnlib::tarn_read(node))",
    "cat('again', identical(tarnlib::tarn_read(node), 1:100000), '\\n', sep = '|')",
    "g <- nimbraOpen(urls[4])",
    "cat('after', tarnlib::tarn_ls(g), '\\n', sep = '|')",
    "h <- nimbraOpen(urls[5])",
    "values <- tarnlib::tarn_node(h, 'grid/values')",
    "step('later', tryCatch(try(tarnlib::tarn_read(values), silent = TRUE),",
    "                       error = function(e) 'taken as an error'))",
    "nimbraOptions(stall_timeout = 120)",
    "cat('usable', length(tarnlib::tarn_read(values, c(1, 1), c(10, 1))), '\\n', sep = '|')",
    "nimbraOptions(max_connections = 8, readahead_mb = 64)",
    "k <- nimbraOpen(urls[6])",
    "step('side', tarnlib::tarn_read(tarnlib::tarn_node(k, 'grid/values')))",
    "cat('side-usable', tarnlib::tarn_ls(k), '\\n', sep = '|')"), script)

  p <- processx::process$new(file.path(R.home("bin"), "Rscript"), c(script, urls),
                             stdout = "|", stderr = "2>&1")
  on.exit(p$kill())
  lines <- character(0)
  next_line <- function(prefix) {
    deadline <- Sys.time() + 60
    repeat {
      hit <- grep(paste0("^", prefix), lines, value = TRUE)
      if (length(hit)) {
        lines <<- lines[-match(hit[1], lines)]
        return(hit[1])
      }
      if (Sys.time() > deadline || !p$is_alive() && !p$is_incomplete_output()) {
        stop("no '", prefix, "' line from the R process; it printed:\n", paste(lines, collapse = "\n"))
      }
      p$poll_io(200)
      lines <<- c(lines, p$read_output_lines())
    }
  }
  expected <- c(stall = "interrupted R itself", backoff = "interrupted R itself",
                read = "interrupted R itself")
  check_step <- function(label) {
    next_line(paste("waiting", label))
    Sys.sleep(1.2)  # inside the transfer, or inside a back-off wait
    sent <- Sys.time()
    p$signal(tools::SIGINT)
    result <- next_line(paste0("result\\|", label))
    elapsed <- as.numeric(Sys.time() - sent, units = "secs")
    expect_identical(result, paste0("result|", label, "|", expected[[label]], "|"), info = label)
    # Without the interrupt each call would wait 30 s or more.
    expect_lt(elapsed, 10)
  }
  for (label in names(expected)) check_step(label)
  expect_identical(next_line("again"), "again|TRUE|")
  expect_identical(next_line("after"), "after|letters|")
  expected <- c(later = "interrupted R itself")
  check_step("later")
  expect_identical(next_line("usable"), "usable|10|")
  expected <- c(side = "interrupted R itself")
  check_step("side")
  expect_identical(next_line("side-usable"), "side-usable|grid|counts|flags|")
})
