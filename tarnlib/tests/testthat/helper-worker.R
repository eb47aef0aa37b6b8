# A worker R process (processx) running a script, for what a test cannot do
# to its own process: cap its memory, send it an interrupt. The worker finds
# tarnlib where the tests do.

start_worker <- function(lines, args = character()) {
  script <- tempfile("tarnlib-worker-", fileext = ".R")
  writeLines(lines, script)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  w <- new.env()
  w$process <- processx::process$new(file.path(R.home("bin"), "Rscript"), c(script, args),
                                     stdout = "|", stderr = "2>&1",
                                     env = c("current", R_LIBS = libs))
  w$lines <- character(0)
  w
}

# The first line of the worker's output that begins with `prefix` (taken
# from what is still unread); fails, showing the output, when none comes
# within `seconds`.
worker_line <- function(w, prefix, seconds = 120) {
  deadline <- Sys.time() + seconds
  p <- w$process
  repeat {
    hit <- grep(paste0("^", prefix), w$lines, value = TRUE)
    if (length(hit)) {
      w$lines <- w$lines[-match(hit[1], w$lines)]
      return(hit[1])
    }
    if (Sys.time() > deadline || !p$is_alive() && !p$is_incomplete_output()) {
      stop("no '", prefix, "' line from the worker; it printed:\n", paste(w$lines, collapse = "\n"))
    }
    p$poll_io(200)
    w$lines <- c(w$lines, p$read_output_lines())
  }
}
