# Other processes around an open file: forked workers (parallel::mclapply,
# future's multicore plan), fresh worker sessions (future's multisession plan),
# and the library unloaded while a file is open.

# Random column slices of grid/values (600 x 500 doubles, about 2.4 MB: its
# slices span several 1 MiB blocks), as list(start, count).
random_slices <- function(n, seed) {
  set.seed(seed)
  lapply(seq_len(n), function(i) {
    first <- sample.int(480, 1)
    list(start = c(1, first), count = c(600, sample.int(20, 1)))
  })
}

test_that("forked workers read one open file on connections of their own", {
  skip_on_os("windows")
  s <- server("nginx")
  f <- nimbraOpen(s$url("sample.tarn"))
  on.exit(tarnlib::tarn_close(f))
  node <- tarnlib::tarn_node(f, "grid/values")
  local <- local_read("sample.tarn", "grid/values")
  # The parent has read: its handle holds an open connection when it forks.
  expect_identical(tarnlib::tarn_read(node, c(1, 1), c(600, 2)), local[, 1:2])
  slices <- lapply(1:8, function(w) random_slices(20, w))
  results <- parallel::mclapply(1:8, function(w) {
    vapply(slices[[w]], function(sl) {
      nimbraCacheClear()  # every slice goes to the server
      got <- tarnlib::tarn_read(node, sl$start, sl$count)
      cols <- sl$start[2] + seq_len(sl$count[2]) - 1
      identical(got, local[, cols, drop = FALSE])
    }, TRUE)
  }, mc.cores = 8, mc.preschedule = FALSE)
  for (w in 1:8) {
    expect_true(is.logical(results[[w]]), info = paste(w, format(results[[w]])))
    expect_true(all(results[[w]]), info = w)
  }
  # The parent goes on reading on its own connection.
  nimbraCacheClear()
  expect_identical(tarnlib::tarn_read(node, c(1, 300), c(600, 7)), local[, 300:306])
})

test_that("future's multicore and multisession workers open files by URL", {
  skip_on_os("windows")
  skip_if_not_installed("future.apply")
  s <- server("nginx")
  url <- s$url("sample.tarn")
  parent <- nimbraOpen(url)
  on.exit(tarnlib::tarn_close(parent))
  expect_identical(tarnlib::tarn_read(tarnlib::tarn_node(parent, "counts"), 1, 5), 1:5)
  expected <- local_read("sample.tarn", "counts")
  read_counts <- function(i) {
    g <- nimbra::nimbraOpen(url)
    on.exit(tarnlib::tarn_close(g))
    start <- 1 + (i - 1) * 20000
    identical(tarnlib::tarn_read(tarnlib::tarn_node(g, "counts"), start, 20000),
              expected[start:(start + 19999)])
  }
  for (strategy in c("multicore", "multisession")) {
    old <- future::plan(strategy, workers = 2)
    got <- future.apply::future_lapply(1:5, read_counts, future.seed = TRUE,
                                       future.packages = c("nimbra", "tarnlib"))
    future::plan(old)
    expect_identical(unlist(got), rep(TRUE, 5), info = strategy)
  }
  nimbraCacheClear()
  expect_identical(tarnlib::tarn_read(tarnlib::tarn_node(parent, "counts")), expected)
})

test_that("unloading the library with a file open, then collecting it, does not crash R", {
  skip_on_os("windows")
  s <- server("nginx")
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "suppressMessages(library(nimbra))",
    "f <- nimbraOpen(commandArgs(TRUE)[1])",
    "node <- tarnlib::tarn_node(f, 'counts')",
    "stopifnot(identical(tarnlib::tarn_read(node, 1, 3), 1:3))",
    "library.dynam.unload('nimbra', system.file(package = 'nimbra'))",
    "msg <- tryCatch({ tarnlib::tarn_read(node); 'read' }, error = function(e) 'closed')",
    "cat('after unload:', msg, '\\n')",
    "rm(f, node); invisible(gc()); invisible(gc())",
    "cat('survived\\n')"), script)
  out <- processx::run(file.path(R.home("bin"), "Rscript"), c(script, s$url("sample.tarn")),
                       error_on_status = FALSE, timeout = 60)
  expect_identical(out$status, 0L, info = paste(out$stdout, out$stderr))
  # The file is either closed cleanly or still reads: never a crash.
  expect_match(out$stdout, "after unload: (read|closed)")
  expect_match(out$stdout, "survived")
})

test_that("an open file among future's globals: forked workers read it, new sessions reopen it", {
  skip_on_os("windows")
  skip_if_not_installed("future.apply")
  s <- server("nginx")
  f <- nimbraOpen(s$url("sample.tarn"))
  on.exit(tarnlib::tarn_close(f))
  node <- tarnlib::tarn_node(f, "counts")
  # future measures its globals with object.size(): no endless recursion.
  expect_true(object.size(list(f, node)) > 0)
  old <- future::plan("multicore", workers = 2)
  on.exit(future::plan(old), add = TRUE)
  got <- future.apply::future_lapply(1:2, function(i) tarnlib::tarn_read(node, i, 2),
                                     future.seed = TRUE)
  expect_identical(got, list(1:2, 2:3))
  future::plan("multisession", workers = 2)
  expect_identical(future.apply::future_lapply(1, function(i) tarnlib::tarn_read(node, i, 2)),
                   list(1:2))
})
