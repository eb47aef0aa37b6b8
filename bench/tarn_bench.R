# Opening a remote TARN file through nimbra, as a user does it in R: open,
# list, read one slice; and the same on the local copy. Run by
# bench/run_bench.py, which serves the file over loopback and reads the
# server's access log between the byte offsets this script prints.
#
#   Rscript tarn_bench.R URL PATH LOG REPEAT
#
# Writes a sample file to PATH (served as URL), then REPEAT times: the remote
# steps (offsets of LOG after each, once the log has settled) and the local
# steps. Prints one JSON line.
suppressPackageStartupMessages({
  library(tarnlib)
  library(nimbra)
})

args <- commandArgs(trailingOnly = TRUE)
url <- args[[1]]
path <- args[[2]]
log <- args[[3]]
repeats <- as.integer(args[[4]])

# A gridded variable of about 24 MiB with its coordinates and attributes.
set.seed(20240601)
f <- tarn_create(path)
tarn_set_attr(f, "title", "nimbra benchmark sample")
grid <- tarn_add(f, "grid")
tarn_add(grid, "temperature", array(round(rnorm(360 * 180 * 48, 15, 8), 2), dim = c(360, 180, 48)))
tarn_add(grid, "lat", seq(-89.5, 89.5, by = 1))
tarn_add(grid, "lon", seq(-179.5, 179.5, by = 1))
tarn_add(grid, "time", seq_len(48))
tarn_add(f, "stations", sprintf("station-%04d", 1:500))
tarn_close(f)

now <- function() as.numeric(Sys.time())

# The log's size once nothing more is being appended to it.
settled_size <- function() {
  size <- file.size(log)
  for (i in 1:40) {
    Sys.sleep(0.05)
    later <- file.size(log)
    if (identical(later, size)) break
    size <- later
  }
  size
}

# The steps, on a file object from `open`; returns the seconds of each step
# and, when `marks` is true, the log offset after each.
steps <- function(open, marks) {
  offsets <- if (marks) settled_size() else numeric()
  t0 <- now()
  file <- open()
  t1 <- now()
  if (marks) offsets <- c(offsets, settled_size())
  t1b <- now()
  listed <- c(tarn_ls(file), tarn_ls(tarn_node(file, "grid")))
  info <- tarn_info(tarn_node(file, "grid/temperature"))
  t2 <- now()
  if (marks) offsets <- c(offsets, settled_size())
  t2b <- now()
  slice <- tarn_read(tarn_node(file, "grid/temperature"), start = c(1, 1, 24), count = c(360, 180, 1))
  t3 <- now()
  if (marks) offsets <- c(offsets, settled_size())
  tarn_close(file)
  list(open = t1 - t0, list = t2 - t1b, read = t3 - t2b, offsets = offsets,
       entries = length(listed), slice = slice, dim = info$dim)
}

remote <- list()
local <- list()
same <- TRUE
for (i in seq_len(repeats)) {
  r <- steps(function() nimbraOpen(url), TRUE)
  l <- steps(function() tarn_open(path), FALSE)
  same <- same && identical(r$slice, l$slice) && r$entries == l$entries
  remote[[i]] <- r
  local[[i]] <- l
}

num <- function(x) sprintf("%.6f", x)
run_json <- function(r) {
  sprintf('{"open_s":%s,"list_s":%s,"read_s":%s,"offsets":[%s]}', num(r$open), num(r$list),
          num(r$read), paste(sprintf("%.0f", r$offsets), collapse = ","))
}
cat(sprintf('{"file_bytes":%.0f,"entries":%d,"slice_bytes":%d,"identical":%s,"remote":[%s],"local":[%s]}\n',
            file.size(path), remote[[1]]$entries, 8L * length(remote[[1]]$slice),
            if (same) "true" else "false",
            paste(vapply(remote, run_json, ""), collapse = ","),
            paste(vapply(local, run_json, ""), collapse = ",")))
