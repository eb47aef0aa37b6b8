# The main job on a local default: write a sample TARN file with tarnlib and
# read it back. (Served over HTTP and read through nimbra once the HTTP opener
# lands.)
library(tarnlib)
library(nimbra)

path <- file.path(tempdir(), "sample.tarn")
f <- tarn_create(path)
tarn_set_attr(f, "title", "nimbra sample")
grid <- tarn_add(f, "grid")
tarn_add(grid, "temperature", array(round(rnorm(4 * 3 * 2, 15, 5), 1), dim = c(4, 3, 2)))
tarn_add(grid, "station", c("north", "east", "south", "west"))
tarn_add(f, "flags", c(TRUE, FALSE, NA))
tarn_close(f)

f <- tarn_open(path)
cat("file:", path, "\n")
cat("attributes:\n"); str(tarn_attrs(f))
cat("tree:", tarn_ls(f), "/", tarn_ls(tarn_node(f, "grid")), "\n")
t <- tarn_node(f, "grid/temperature")
str(tarn_info(t))
cat("temperature[2:3, , 1]:\n"); print(tarn_read(t, start = c(2, 1, 1), count = c(2, 3, 1)))
tarn_close(f)
