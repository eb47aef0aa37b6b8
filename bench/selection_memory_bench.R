# The memory of reading many points or slices at once: the peak resident
# memory of one tarn_read_points() of 4e6 points or one tarn_read_slices() of
# 2e5 pencils through the 160 planes of a 500 x 400 x 160 array of doubles
# (256 MB), from the local file or from the same file served over loopback,
# against the size of the result. Run by bench/run_bench.py, once per
# process, so that each peak is its own.
#
#   Rscript selection_memory_bench.R URL PATH LOG CASE WHERE
#
# Writes the file to PATH (served as URL) when it is missing, and stops there
# when CASE is "write"; otherwise CASE is "points" or "pencils", WHERE "local"
# or "remote". The peak is VmHWM after the
# read, less VmRSS just before it, with the peak reset (/proc/self/clear_refs)
# once the file is open and the arguments are made. Prints one JSON line:
# seconds, the two memory figures, the result's size, the log offsets around
# the read, and whether the result equals the local file's (read afterwards).
suppressPackageStartupMessages({
  library(tarnlib)
  library(nimbra)
})

args <- commandArgs(trailingOnly = TRUE)
url <- args[[1]]
path <- args[[2]]
log <- args[[3]]
case <- args[[4]]
where <- args[[5]]
dims <- c(500, 400, 160)

script_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])))
source(file.path(script_dir, "link_helpers.R"))
write_field_once(path, dims, 27)
if (case == "write") quit(save = "no")

status_kib <- function(key) {
  line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

set.seed(28)
if (case == "points") {
  what <- cbind(sample.int(dims[1], 4e6, TRUE), sample.int(dims[2], 4e6, TRUE),
                sample.int(dims[3], 4e6, TRUE))
  read <- function(node) tarn_read_points(node, what)
} else {
  # Every grid point once, in no particular order.
  grid <- as.matrix(expand.grid(seq_len(dims[1]), seq_len(dims[2])))
  what <- cbind(grid[sample.int(nrow(grid)), ], 1L)
  rm(grid)
  read <- function(node) tarn_read_slices(node, what, c(1, 1, dims[3]))
}

file <- if (where == "remote") nimbraOpen(url) else tarn_open(path)
node <- tarn_node(file, "field")
invisible(gc())
before <- settled_size(log)
rss_before <- status_kib("VmRSS")
cat("5", file = "/proc/self/clear_refs")
t0 <- as.numeric(Sys.time())
value <- read(node)
seconds <- as.numeric(Sys.time()) - t0
hwm <- status_kib("VmHWM")
after <- settled_size(log)
result_bytes <- as.numeric(object.size(value))
tarn_close(file)

same <- TRUE
if (where == "remote") {
  local <- tarn_open(path)
  same <- identical(value, read(tarn_node(local, "field")))
  tarn_close(local)
}
cat(sprintf('{"case":"%s","where":"%s","seconds":%.6f,"rss_before_kib":%.0f,"hwm_kib":%.0f,"result_bytes":%.0f,"from":%.0f,"to":%.0f,"identical":%s}\n',
            case, where, seconds, rss_before, hwm, result_bytes, before, after,
            if (same) "true" else "false"))
