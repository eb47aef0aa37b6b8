# One of the processes of the disk cache race: ROUNDS rounds, each in a
# folder of its own below BASE, so that every round starts cold while the
# other processes fetch, write and read the same object at the same moment.
#
#   Rscript disk_race_bench.R URL PATH BASE ROUNDS
#
# Writes the array to PATH when it is missing (run_bench.py writes it first).
# Prints one JSON line: the rounds whose values differed from the local file,
# the entries found bad, and the reads served from disk.
suppressPackageStartupMessages({
  library(tarnlib)
  library(nimbra)
})

args <- commandArgs(trailingOnly = TRUE)
url <- args[[1]]
path <- args[[2]]
base <- args[[3]]
rounds <- as.integer(args[[4]])

script_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])))
source(file.path(script_dir, "link_helpers.R"))
write_field_once(path, c(200, 160, 100), 21)
local <- tarn_open(path)
want <- tarn_read(tarn_node(local, "field"))
tarn_close(local)

wrong <- 0
bad <- 0
hits <- 0
for (round in seq_len(rounds)) {
  nimbraOptions(disk_cache = file.path(base, round), progress = FALSE)
  f <- nimbraOpen(url)
  got <- tarn_read(tarn_node(f, "field"))
  tarn_close(f)
  wrong <- wrong + !identical(got, want)
  disk <- nimbraCacheInfo()$disk
  bad <- bad + disk$bad_entries
  hits <- hits + disk$hits
  nimbraCacheClear()
}
cat(sprintf('{"wrong":%d,"bad_entries":%.0f,"disk_hits":%.0f}\n', wrong, bad, hits))
