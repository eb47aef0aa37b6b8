# The main job on a local default: a sample TARN file served over HTTP by nginx
# on loopback, opened and read through nimbra.
library(tarnlib)
library(nimbra)

here <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))), ".."))

# 1. Write a sample TARN file.
root <- file.path(tempdir(), "served")
dir.create(root, showWarnings = FALSE)
path <- file.path(root, "sample.tarn")
set.seed(1)
f <- tarn_create(path)
tarn_set_attr(f, "title", "nimbra sample")
grid <- tarn_add(f, "grid")
tarn_add(grid, "temperature", array(round(rnorm(200 * 150 * 12, 15, 5), 1), dim = c(200, 150, 12)))
tarn_add(grid, "station", sprintf("station-%03d", 1:200))
tarn_add(f, "flags", c(TRUE, FALSE, NA))
tarn_close(f)

# 2. Serve it with nginx on a free loopback port.
state <- file.path(tempdir(), "nginx")
dir.create(state, showWarnings = FALSE)
log <- file.path(state, "access.log")
python <- if (file.exists("/usr/bin/python3")) "/usr/bin/python3" else "python3"
system2(python, c(shQuote(file.path(here, "tests", "servers", "launch.py")), "nginx",
                  "--root", shQuote(root), "--state-dir", shQuote(state), "--log", shQuote(log),
                  "--parent-pid", Sys.getpid()),
        wait = FALSE, stdout = FALSE, stderr = file.path(state, "launch.err"))
port_file <- file.path(state, "port")
for (i in 1:600) if (!file.exists(port_file)) Sys.sleep(0.05)
if (!file.exists(port_file)) stop("nginx did not start: ", paste(readLines(file.path(state, "launch.err")), collapse = "\n"))
url <- sprintf("http://127.0.0.1:%s/sample.tarn", readLines(port_file))
on.exit(tools::pskill(as.integer(readLines(file.path(state, "pid")))), add = TRUE)

# 3. Open it through nimbra and read it as if it were local.
cat(sprintf("serving %s (%.1f MiB) at %s\n\n", path, file.size(path) / 2^20, url))
remote <- nimbraOpen(url)
cat("attributes:\n"); str(tarn_attrs(remote))
cat("tree:\n")
for (name in tarn_ls(remote)) {
  node <- tarn_node(remote, name)
  info <- tarn_info(node)
  cat(sprintf("  %-8s %s%s\n", name, info$kind,
              if (info$kind == "array") sprintf(" %s [%s]", info$type, paste(info$dim, collapse = " x ")) else ""))
  if (info$kind == "folder") for (child in tarn_ls(node)) {
    ci <- tarn_info(tarn_node(node, child))
    cat(sprintf("    %-12s %s %s [%s]\n", child, ci$kind, ci$type, paste(ci$dim, collapse = " x ")))
  }
}
slice <- tarn_read(tarn_node(remote, "grid/temperature"), start = c(101, 1, 12), count = c(4, 5, 1))
cat("\ntemperature[101:104, 1:5, 12]:\n")
print(slice[, , 1])
local <- tarn_open(path)
same <- identical(slice, tarn_read(tarn_node(local, "grid/temperature"), start = c(101, 1, 12),
                                   count = c(4, 5, 1)))
tarn_close(local)
cat("identical to the local file:", same, "\n")

info <- nimbraCacheInfo()
cat(sprintf("\nHTTP requests served: %d (the first 1 MiB block also tells the size; then the blocks a read needs, several at once); cache hits %d, misses %d\n",
            length(readLines(log)), as.integer(info$hits), as.integer(info$misses)))
print(nimbraStreams())
tarn_close(remote)

user_lib <- strsplit(path.expand(Sys.getenv("R_LIBS_USER")), .Platform$path.sep, fixed = TRUE)[[1]][1]
cat(sprintf(paste0("\nnimbra and tarnlib are installed in your R library, %s: ",
                   "library(nimbra) works in any R session (the tests use %s).\n"),
            user_lib, file.path(here, ".rlib")))
