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
