# Shared by the R scripts of the link benchmark (sourced, not a package).

# The size of the server's access log once nginx has stopped writing to it:
# the byte offsets that bound a workload's entries.
settled_size <- function(log) {
  size <- file.size(log)
  for (i in 1:40) {
    Sys.sleep(0.05)
    later <- file.size(log)
    if (identical(later, size)) break
    size <- later
  }
  size
}

# Writes one array of standard normal doubles, named "field", to the TARN file
# at `path` when it is missing (the seed makes it the same file every time).
write_field_once <- function(path, dims, seed) {
  if (file.exists(path)) return(invisible(FALSE))
  set.seed(seed)
  f <- tarn_create(path)
  tarn_add(f, "field", array(rnorm(prod(dims)), dim = dims))
  tarn_close(f)
  invisible(TRUE)
}
