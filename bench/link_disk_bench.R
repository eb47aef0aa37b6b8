# The disk cache workloads of the link benchmark: the 184 MB array of the
# slice workloads (400 x 320 x 180 doubles), read through nimbra over the link
# emulator by one R session with the disk cache in FOLDER. run_bench.py runs
# it twice per workload on one folder: the first session finds the folder
# cold, the second warm.
#
#   Rscript link_disk_bench.R URL PATH LOG FOLDER WORKLOAD
#
# WORKLOAD is "whole array" (open, then read it all) or "pencils" (open, one
# pencil through the planes, then 40 pencils in one call, the memory cache
# cleared between). Prints one JSON line: per step its seconds and the log
# offsets around it, and whether every value matched the local file.
suppressPackageStartupMessages({
  library(tarnlib)
  library(nimbra)
})

args <- commandArgs(trailingOnly = TRUE)
url <- args[[1]]
path <- args[[2]]
log <- args[[3]]
folder <- args[[4]]
workload <- args[[5]]
dims <- c(400, 320, 180)

script_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])))
source(file.path(script_dir, "link_helpers.R"))
write_field_once(path, dims, 20)
nimbraOptions(disk_cache = folder, disk_cache_mb = 1024)

set.seed(7)
stations <- cbind(sample(dims[1], 40), sample(dims[2], 40))
local <- tarn_open(path)
lnode <- tarn_node(local, "field")
results <- list()
same <- TRUE
timed <- function(name, expr_remote, expr_local = NULL) {
  nimbraCacheClear()
  before <- settled_size(log)
  t0 <- as.numeric(Sys.time())
  value <- expr_remote()
  seconds <- as.numeric(Sys.time()) - t0
  after <- settled_size(log)
  if (!is.null(expr_local)) same <<- same && identical(value, expr_local())
  results[[name]] <<- sprintf('{"seconds":%.6f,"from":%.0f,"to":%.0f}', seconds, before, after)
  value
}

if (workload == "whole array") {
  timed("session", function() {
    f <- nimbraOpen(url)
    on.exit(tarn_close(f))
    tarn_read(tarn_node(f, "field"))
  }, function() tarn_read(lnode))
} else {
  file <- timed("open", function() nimbraOpen(url))
  node <- tarn_node(file, "field")
  timed("pencil", function() tarn_read(node, c(stations[1, ], 1), c(1, 1, dims[3])),
        function() tarn_read(lnode, c(stations[1, ], 1), c(1, 1, dims[3])))
  timed("40 pencils", function() tarn_read_slices(node, cbind(stations, 1), c(1, 1, dims[3])),
        function() tarn_read_slices(lnode, cbind(stations, 1), c(1, 1, dims[3])))
  tarn_close(file)
}
tarn_close(local)
disk <- nimbraCacheInfo()$disk
cat(sprintf('{"identical":%s,"disk_hits":%.0f,"bad_entries":%.0f,"steps":{%s}}\n',
            if (same) "true" else "false", disk$hits, disk$bad_entries,
            paste(sprintf('"%s":%s', names(results), unlist(results)), collapse = ",")))
