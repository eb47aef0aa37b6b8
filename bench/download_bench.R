# Any object copied or read whole: nimbraDownload() and a connection's
# readBin() of a 256 MiB object served by nginx on 127.0.0.1, against curl
# writing the same object to a file (one connection), and the bytes checked.
# Prints one line per tool: seconds, MB/s, and the ratio to curl. Nothing is
# asserted; the numbers depend on the machine.
#
#   R_LIBS=.rlib Rscript bench/download_bench.R [MiB]
suppressPackageStartupMessages(library(nimbra))

args <- commandArgs(trailingOnly = TRUE)
mib <- if (length(args)) as.numeric(args[[1]]) else 256
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1]))
repo <- dirname(dirname(script))

root <- tempfile("download-bench-")
dir.create(root)
state <- tempfile("nginx-")
dir.create(state)
path <- file.path(root, "object.bin")
set.seed(1)
con <- file(path, "wb")
for (i in seq_len(mib)) writeBin(as.raw(sample(0:255, 1048576, replace = TRUE)), con)
close(con)

system2("/usr/bin/python3", c(shQuote(file.path(repo, "tests", "servers", "launch.py")), "nginx",
                              "--root", shQuote(root), "--state-dir", shQuote(state),
                              "--log", shQuote(file.path(state, "requests.log")),
                              "--parent-pid", Sys.getpid()),
        stdout = file.path(state, "stdout.txt"), stderr = file.path(state, "stderr.txt"), wait = FALSE)
while (!file.exists(file.path(state, "port"))) Sys.sleep(0.05)
port <- as.integer(readLines(file.path(state, "port")))
pid <- as.integer(readLines(file.path(state, "pid")))
on.exit(tools::pskill(pid, tools::SIGTERM))
url <- sprintf("http://127.0.0.1:%d/object.bin", port)
expected <- tools::md5sum(path)

timed <- function(label, run, check) {
  gc()
  seconds <- system.time(result <- run())[["elapsed"]]
  data.frame(tool = label, seconds = seconds, mb_per_s = mib * 1.048576 / seconds, same = check(result))
}
out <- file.path(root, "copy.bin")
rows <- rbind(
  timed("curl -o (1 connection)", function() system2("curl", c("-s", "-o", shQuote(out), url)),
        function(r) unname(tools::md5sum(out) == expected)),
  timed("nimbraDownload", function() nimbraDownload(url, out),
        function(r) unname(tools::md5sum(out) == expected)),
  timed("nimbraDownload, max_connections = 1", function() {
    old <- nimbraOptions(max_connections = 1)
    on.exit(nimbraOptions(old))
    nimbraDownload(url, out)
  }, function(r) unname(tools::md5sum(out) == expected)),
  timed("readBin(nimbraConnection())", function() {
    con <- nimbraConnection(url, open = "rb")
    on.exit(close(con))
    readBin(con, "raw", mib * 1048576)
  }, function(r) identical(r, readBin(path, "raw", mib * 1048576))))
rows$vs_curl <- rows$seconds / rows$seconds[1]
print(rows, digits = 3, row.names = FALSE)
