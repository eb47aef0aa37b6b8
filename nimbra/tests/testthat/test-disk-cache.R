# The disk cache across R sessions: each session is a worker process of its
# own (Rscript), reading through nginx on loopback into one cache folder.

# A TARN file of its own in nginx's folder, a few 1 MiB blocks long.
disk_cube <- function(name, seed) {
  set.seed(seed)
  values <- array(runif(160 * 100 * 30), c(160, 100, 30))
  f <- tarnlib::tarn_create(file.path(served_files(), name))
  tarnlib::tarn_add(f, "cube", values)
  tarnlib::tarn_close(f)
  values
}

# Runs `code` (text, which sees `url` and `want`, the values expected) in a
# new R session with the disk cache in `folder`, and returns its value, its
# warnings and its disk cache counts. The default code tells whether the
# cube read matches `want`. `shell` goes before Rscript in a bash command.
in_session <- function(url, folder, want,
                       code = "identical(tarnlib::tarn_read(tarnlib::tarn_node(nimbraOpen(url), 'cube')), want)",
                       shell = "", env = character()) {
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  saveRDS(want, wanted <- tempfile(fileext = ".rds"))
  writeLines(c(
    "suppressPackageStartupMessages(library(nimbra))",
    sprintf("url <- %s", deparse(url)),
    sprintf("want <- readRDS(%s)", deparse(wanted)),
    "warned <- character()",
    sprintf("value <- withCallingHandlers({ nimbraOptions(disk_cache = %s, progress = FALSE); %s },",
            deparse(folder), code),
    "  warning = function(w) {",
    "  warned <<- c(warned, conditionMessage(w)); invokeRestart('muffleWarning') })",
    sprintf("saveRDS(list(value = value, warned = warned, disk = nimbraCacheInfo()$disk), %s)",
            deparse(out))), script)
  command <- paste(shell, shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
  log <- system2("bash", c("-c", shQuote(command)), stdout = TRUE, stderr = TRUE,
                 env = c(sprintf("R_LIBS=%s", paste(.libPaths(), collapse = ":")), env))
  if (!file.exists(out)) stop("the session failed:\n", paste(log, collapse = "\n"))
  result <- readRDS(out)
  result$log <- log
  result
}

requests_for <- function(s, name, since) {
  lines <- server_requests(s)
  lines <- lines[seq_along(lines) > since]
  lines[grepl(name, lines, fixed = TRUE)]
}

entry_files <- function(folder) {
  files <- list.files(folder, recursive = TRUE, full.names = TRUE, all.files = FALSE)
  files[!grepl("/\\.", files)]
}

test_that("a later session reads from the disk what an earlier one fetched, checked against the server", {
  s <- server("nginx")
  name <- sprintf("disk-%s.tarn", unique_key())
  values <- disk_cube(name, 1)
  folder <- tempfile("disk-cache-")
  first <- in_session(s$url(name), folder, values)
  expect_true(first$value)
  expect_gt(first$disk$entries, 3)

  # Warm: the open's one request, which tells the object's identity.
  since <- length(server_requests(s))
  second <- in_session(s$url(name), folder, values)
  expect_true(second$value)
  expect_length(requests_for(s, name, since), 1)
  expect_gt(second$disk$hits, 0)

  # Replaced on the server between sessions (another modification time, so
  # another ETag): the new bytes, never a cached one of the old version.
  replaced <- disk_cube(name, 2)
  Sys.setFileTime(file.path(served_files(), name), Sys.time() + 10)
  third <- in_session(s$url(name), folder, replaced)
  expect_true(third$value)
  expect_equal(third$disk$hits, 0)

  # An entry altered on disk is found out, removed and fetched again.
  files <- entry_files(folder)
  bytes <- readBin(files[2], "raw", file.size(files[2]))
  bytes[length(bytes) - 10] <- xor(bytes[length(bytes) - 10], as.raw(1))
  writeBin(bytes, files[2])
  fourth <- in_session(s$url(name), folder, replaced)
  expect_true(fourth$value)
  expect_equal(fourth$disk$bad_entries, 1)
})

test_that("four sessions reading one cold object at once never read a partial entry", {
  s <- server("nginx")
  name <- sprintf("disk-%s.tarn", unique_key())
  values <- disk_cube(name, 3)
  folder <- tempfile("disk-cache-")
  # Every other round empties the folder first, so rounds start cold while
  # the other sessions are writing and reading.
  code <- paste(
    "{ f <- nimbraOpen(url); node <- tarnlib::tarn_node(f, 'cube');",
    "ok <- vapply(1:6, function(round) { nimbraCacheClear(disk = round %% 2 == 0);",
    "identical(tarnlib::tarn_read(node), want) }, TRUE); all(ok) }")
  sessions <- lapply(1:4, function(i) {
    parallel::mcparallel(in_session(s$url(name), folder, values, code))
  })
  results <- parallel::mccollect(sessions)
  for (r in results) {
    expect_true(isTRUE(r$value), info = paste(r$log, collapse = "\n"))
    expect_equal(r$disk$bad_entries, 0)
  }
})

test_that("a cache folder that can't be written warns once and the read goes on", {
  s <- server("nginx")
  name <- sprintf("disk-%s.tarn", unique_key())
  values <- disk_cube(name, 4)
  # A folder below a plain file can never be made, whoever runs the test.
  plain <- tempfile()
  writeLines("x", plain)
  not_folder <- in_session(s$url(name), file.path(plain, "cache"), values)
  expect_true(not_folder$value)
  expect_length(not_folder$warned, 1)
  expect_match(not_folder$warned, "is not a folder")

  # A full disk: files of this session may not grow past 512 KiB.
  full <- in_session(s$url(name), tempfile("disk-cache-"), values, shell = "trap '' XFSZ; ulimit -f 512;")
  expect_true(full$value)
  # Said during a read, the warning is R's to show when the call ends.
  expect_equal(sum(grepl("is full", c(full$warned, full$log))), 1)
})

test_that("nothing reaches the disk with the cache off, and no secret with it on", {
  s <- server("nginx")
  name <- sprintf("disk-%s.tarn", unique_key())
  values <- disk_cube(name, 5)
  home_cache <- tempfile("user-cache-")
  dir.create(home_cache)
  off <- in_session(s$url(name), FALSE, values, env = sprintf("R_USER_CACHE_DIR=%s", home_cache))
  expect_true(off$value)
  expect_length(list.files(home_cache, recursive = TRUE, all.files = TRUE), 0)

  on <- in_session(s$url(name), TRUE, values, env = sprintf("R_USER_CACHE_DIR=%s", home_cache))
  expect_true(on$value)
  expect_true(startsWith(on$disk$folder, home_cache))
  expect_gt(length(entry_files(on$disk$folder)), 0)

  folder <- tempfile("disk-cache-")
  url <- sub("http://", "http://reader:pa55w0rd@", s$url(paste0(name, "?sig=S1GNATURE&X-Amz-Credential=AKIDDISK")))
  signed <- in_session(url, folder, values)
  expect_true(signed$value)
  for (f in list.files(folder, recursive = TRUE, all.files = TRUE, full.names = TRUE)) {
    content <- readBin(f, "raw", file.size(f))
    for (secret in c("pa55w0rd", "S1GNATURE", "AKIDDISK", name)) {
      expect_length(grepRaw(secret, content, fixed = TRUE), 0)
      expect_false(grepl(secret, f, fixed = TRUE))
    }
  }
  expect_equal(unname(file.info(folder)$mode & as.octmode("077")), as.octmode("0"))
})
