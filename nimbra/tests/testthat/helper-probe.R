# Builds the test probe (probe/probe.cpp, with nimbra's r_layer/r_args.cpp)
# once per test run and opens it on nimbra's loaded library. The probe needs
# nimbra's source tree: from NIMBRA_SOURCE_DIR when set, else from the package
# tree around the tests.
nimbra_source_dir <- function() {
  candidates <- c(Sys.getenv("NIMBRA_SOURCE_DIR"),
                  normalizePath(file.path(test_path(), "..", ".."), mustWork = FALSE))
  for (dir in candidates[nzchar(candidates)]) {
    if (file.exists(file.path(dir, "src", "r_layer", "boundary.h"))) return(dir)
  }
  NA_character_
}

probe_env <- new.env()

probe <- function() {
  if (!is.null(probe_env$dll)) return(probe_env$dll)
  src <- nimbra_source_dir()
  if (is.na(src)) {
    skip("nimbra's source tree is not reachable; set NIMBRA_SOURCE_DIR to run the probe tests")
  }
  dir <- tempfile("nimbra-probe-")
  dir.create(dir)
  # Copied, so that the objects are built here and never beside nimbra's sources.
  sources <- file.path(dir, c("probe.cpp", "r_args.cpp"))
  file.copy(c(test_path("probe", "probe.cpp"), file.path(src, "src", "r_layer", "r_args.cpp")),
            sources)
  flags <- sprintf("-I%s -I%s",
                   shQuote(file.path(src, "src")),
                   shQuote(system.file("include", package = "tarnlib")))
  r <- file.path(R.home("bin"), "R")
  out <- withr_env(c(PKG_CPPFLAGS = flags, PKG_CXXFLAGS = "-std=gnu++17"),
                   system2(r, c("CMD", "SHLIB", "-o", shQuote(file.path(dir, "probe.so")),
                                shQuote(sources)),
                           stdout = TRUE, stderr = TRUE))
  so <- file.path(dir, "probe.so")
  if (!file.exists(so)) stop("building the probe failed:\n", paste(out, collapse = "\n"))
  dll <- dyn.load(so)
  .Call(getNativeSymbolInfo("probe_open", dll), getLoadedDLLs()[["nimbra"]][["path"]])
  probe_env$dll <- dll
  dll
}

probe_call <- function(name, ...) .Call(getNativeSymbolInfo(name, probe()), ...)

withr_env <- function(vars, code) {
  old <- Sys.getenv(names(vars), unset = NA, names = TRUE)
  do.call(Sys.setenv, as.list(vars))
  on.exit({
    for (v in names(old)) if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v]))
  })
  force(code)
}
