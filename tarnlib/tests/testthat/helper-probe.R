# Builds the probe (probe/tarn_probe.cpp), a tiny client of tarnlib's C API,
# once per test run, and calls its routines.

probe_state <- new.env()

probe_dll <- function() {
  if (!is.null(probe_state$dll)) {
    return(probe_state$dll)
  }
  dir <- tempfile("tarnlib-probe-")
  dir.create(dir)
  src <- file.path(dir, "tarn_probe.cpp")
  file.copy(test_path("probe", "tarn_probe.cpp"), src)
  so <- file.path(dir, paste0("tarn_probe", .Platform$dynlib.ext))
  include <- system.file("include", package = "tarnlib")
  old <- Sys.getenv("PKG_CPPFLAGS", unset = NA)
  Sys.setenv(PKG_CPPFLAGS = paste0("-I", shQuote(include)))
  on.exit(if (is.na(old)) Sys.unsetenv("PKG_CPPFLAGS") else Sys.setenv(PKG_CPPFLAGS = old))
  r <- file.path(R.home("bin"), "R")
  out <- suppressWarnings(system2(r, c("CMD", "SHLIB", "-o", shQuote(so), shQuote(src)),
    stdout = TRUE, stderr = TRUE
  ))
  status <- attr(out, "status")
  if (!is.null(status) && status != 0 || !file.exists(so)) {
    stop("building the probe failed:\n", paste(out, collapse = "\n"))
  }
  probe_state$dll <- dyn.load(so)
  probe_state$dll
}

probe <- function(routine, ...) {
  probe_dll()
  .Call(routine, ..., PACKAGE = "tarn_probe")
}

probe_counters <- function() probe("probe_counters")
