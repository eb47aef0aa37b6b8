# The R workloads of the link benchmark: a remote TARN file with one array of
# about 200 MB (360 x 360 x 200 doubles), read through nimbra over the link
# emulator. Run by bench/run_bench.py, which reads the server's access log
# between the byte offsets printed here.
#
#   Rscript link_tarn_bench.R URL PATH LOG SETTING
#
# Writes the file to PATH (served as URL) when it is missing. SETTING is
# "serial" (max_connections 1, no read-ahead) or "default". For each workload
# (open + list, a 100 x 100 slab of one plane, a pencil across the 200 planes,
# the whole array): its seconds and the log offsets before and after it.
# Prints one JSON line; "identical" compares every result with the local file.
suppressPackageStartupMessages({
  library(tarnlib)
  library(nimbra)
})

args <- commandArgs(trailingOnly = TRUE)
url <- args[[1]]
path <- args[[2]]
log <- args[[3]]
setting <- args[[4]]

if (!file.exists(path)) {
  set.seed(20240601)
  f <- tarn_create(path)
  tarn_set_attr(f, "title", "nimbra link benchmark")
  g <- tarn_add(f, "grid")
  tarn_add(g, "field", array(rnorm(360 * 360 * 200), dim = c(360, 360, 200)))
  tarn_add(g, "x", seq_len(360))
  tarn_add(g, "y", seq_len(360))
  tarn_close(f)
}
if (setting == "serial") nimbraOptions(max_connections = 1, readahead_mb = 0)

script_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])))
source(file.path(script_dir, "link_helpers.R"))

local <- tarn_open(path)
results <- list()
same <- TRUE
timed <- function(name, expr_remote, expr_local) {
  before <- settled_size(log)
  t0 <- as.numeric(Sys.time())
  value <- expr_remote()
  seconds <- as.numeric(Sys.time()) - t0
  after <- settled_size(log)
  if (!is.null(expr_local)) same <<- same && identical(value, expr_local())
  results[[name]] <<- sprintf('{"seconds":%.6f,"from":%.0f,"to":%.0f}', seconds, before, after)
  value
}

file <- timed("open + list", function() {
  f <- nimbraOpen(url)
  tarn_ls(f)
  tarn_ls(tarn_node(f, "grid"))
  tarn_info(tarn_node(f, "grid/field"))
  f
}, NULL)
node <- tarn_node(file, "grid/field")
lnode <- tarn_node(local, "grid/field")
timed("100x100 slab", function() tarn_read(node, start = c(101, 101, 100), count = c(100, 100, 1)),
      function() tarn_read(lnode, start = c(101, 101, 100), count = c(100, 100, 1)))
timed("pencil, 200 planes", function() tarn_read(node, start = c(200, 17, 1), count = c(1, 1, 200)),
      function() tarn_read(lnode, start = c(200, 17, 1), count = c(1, 1, 200)))
nimbraCacheClear()
timed("whole 200 MB array", function() tarn_read(node), function() tarn_read(lnode))
tarn_close(file)
tarn_close(local)

cat(sprintf('{"setting":"%s","identical":%s,"file_bytes":%.0f,"workloads":{%s}}\n', setting,
            if (same) "true" else "false", file.size(path),
            paste(sprintf('"%s":%s', names(results), unlist(results)), collapse = ",")))
