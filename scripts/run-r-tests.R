# Runs the testthat suites of the named packages (installed in the project's
# library) and ends with one summary line per package; fails when any test fails.
args <- commandArgs(trailingOnly = TRUE)
# A package whose DESCRIPTION allows it runs its test files in parallel; they
# mostly wait on their loopback servers, so twice as many as there are cores.
if (!nzchar(Sys.getenv("TESTTHAT_CPUS"))) {
  Sys.setenv(TESTTHAT_CPUS = 2 * max(1L, parallel::detectCores(), na.rm = TRUE))
}
failed_total <- 0
for (pkg in args) {
  dir <- file.path(pkg, "tests", "testthat")
  results <- as.data.frame(testthat::test_dir(dir, package = pkg, load_package = "installed",
                                              reporter = "progress", stop_on_failure = FALSE))
  failed <- sum(results$failed) + sum(results$error)
  failed_total <- failed_total + failed
  cat(sprintf("%s: %d passed, %d failed, %d skipped\n", pkg,
              sum(results$passed), failed, sum(results$skipped)))
}
if (failed_total > 0) quit(status = 1)
