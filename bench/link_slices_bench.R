# The slice workloads of the link benchmark: a remote TARN file with one
# 400 x 320 x 180 array of doubles (184 MB), read through nimbra over the link
# emulator the way array users read it: a pencil through the planes (the time
# series of one grid point), ten pencils one call each, forty pencils in one
# call (tarn_read_slices), and the whole array. Run by bench/run_bench.py,
# which reads the server's access log between the byte offsets printed here.
#
#   Rscript link_slices_bench.R URL PATH LOG SETTING
#
# Writes the file to PATH (served as URL) when it is missing. SETTING is
# "serial" (max_connections 1, no read-ahead) or "default". The cache is
# cleared before each workload, so each starts cold. For each workload: its
# seconds, the tarnlib calls it made, the bytes its selection needs, and the
# log offsets before and after it. Prints one JSON line; "identical" compares
# every result with the local file.
suppressPackageStartupMessages({
  library(tarnlib)
  library(nimbra)
})

args <- commandArgs(trailingOnly = TRUE)
url <- args[[1]]
path <- args[[2]]
log <- args[[3]]
setting <- args[[4]]
dims <- c(400, 320, 180)

script_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])))
source(file.path(script_dir, "link_helpers.R"))
write_field_once(path, dims, 20)
if (setting == "serial") nimbraOptions(max_connections = 1, readahead_mb = 0)
# A run of the same workloads with small pieces asked for one per request
# (NIMBRA_BENCH_MAX_RANGES=1) or several, to compare the two on one machine.
if (nzchar(Sys.getenv("NIMBRA_BENCH_MAX_RANGES")))
  nimbraOptions(max_ranges_per_request = as.numeric(Sys.getenv("NIMBRA_BENCH_MAX_RANGES")))

set.seed(7)
stations <- cbind(sample(dims[1], 40), sample(dims[2], 40))

local <- tarn_open(path)
lnode <- tarn_node(local, "field")
results <- list()
same <- TRUE
timed <- function(name, calls, bytes, expr_remote, expr_local) {
  nimbraCacheClear()
  before <- settled_size(log)
  t0 <- as.numeric(Sys.time())
  value <- expr_remote()
  seconds <- as.numeric(Sys.time()) - t0
  after <- settled_size(log)
  if (!is.null(expr_local)) same <<- same && identical(value, expr_local())
  results[[name]] <<- sprintf('{"seconds":%.6f,"calls":%d,"bytes":%.0f,"from":%.0f,"to":%.0f}',
                              seconds, calls, bytes, before, after)
  value
}

pencil <- function(node, i) tarn_read(node, c(stations[i, ], 1), c(1, 1, dims[3]))
pencils <- function(node, n) lapply(seq_len(n), function(i) pencil(node, i))
together <- function(node, n) tarn_read_slices(node, cbind(stations[seq_len(n), ], 1), c(1, 1, dims[3]))

file <- timed("open + list", 1, 0, function() {
  f <- nimbraOpen(url)
  tarn_ls(f)
  tarn_info(tarn_node(f, "field"))
  f
}, NULL)
node <- tarn_node(file, "field")
timed("pencil, 180 planes", 1, 8 * dims[3], function() pencil(node, 1), function() pencil(lnode, 1))
timed("10 separate pencils", 10, 10 * 8 * dims[3], function() pencils(node, 10),
      function() pencils(lnode, 10))
timed("40 pencils, one call", 1, 40 * 8 * dims[3], function() together(node, 40),
      function() together(lnode, 40))
timed("whole array", 1, 8 * prod(dims), function() tarn_read(node), function() tarn_read(lnode))
tarn_close(file)
tarn_close(local)

cat(sprintf('{"setting":"%s","identical":%s,"file_bytes":%.0f,"workloads":{%s}}\n', setting,
            if (same) "true" else "false", file.size(path),
            paste(sprintf('"%s":%s', names(results), unlist(results)), collapse = ",")))
