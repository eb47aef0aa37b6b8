# Writes the first inputs of the tarnlib fuzzer into the folder given as the
# argument: a few good files with every element type, attributes, folders,
# factors and empty arrays, and every damaged file of the bad-input tables of
# tarnlib's tests (tarnlib/tests/testthat/helper-hostile-files.R).
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 1) stop("usage: Rscript fuzz/tarn-seeds.R OUTPUT_DIR")
out <- args[[1]]
dir.create(out, recursive = TRUE, showWarnings = FALSE)
suppressPackageStartupMessages(library(tarnlib))

here <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  dirname(normalizePath(sub("^--file=", "", file_arg)))
})
tests <- file.path(here, "..", "tarnlib", "tests", "testthat")
source(file.path(tests, "helper-files.R"))
source(file.path(tests, "helper-hostile-files.R"))

rich <- function() {
  path <- tmp_tarn()
  f <- tarn_create(path)
  tarn_set_attr(f, "title", "seed")
  tarn_set_attr(f, "version", 2L)
  g <- tarn_add(f, "group")
  tarn_set_attr(g, "flags", c(TRUE, NA, FALSE))
  a <- tarn_add(g, "grid", matrix(c(1.5, NA, -3, 1e300, 0, 7), 2))
  tarn_set_attr(a, "units", c("m", NA, ""))
  tarn_add(tarn_add(g, "deeper"), "cube", array(1:24, c(2, 3, 4)))
  tarn_add(f, "text", c("a", NA, "", "\u00e9t\u00e9", strrep("x", 40)))
  tarn_add(f, "bytes", as.raw(c(0, 1, 255)))
  tarn_add(f, "logical", c(TRUE, FALSE, NA))
  tarn_add(f, "factor", factor(c("lo", "hi", NA), levels = c("lo", "hi")))
  tarn_add(f, "ordered", factor(c("b", "a"), levels = c("b", "a"), ordered = TRUE))
  tarn_add(f, "empty", double(0))
  tarn_add(f, "no_rows", matrix(integer(0), 0, 3))
  tarn_add(f, "empty_text", character(0))
  tarn_close(f)
  path
}

empty_matrix <- write_tarn(list(x = matrix(numeric(0), 0, 0)))
seeds <- c(
  list(list("good", good), list("text", text_file), list("rich", rich()),
       list("empty matrix", empty_matrix),
       list("huge empty extent", patch_copy(empty_matrix, 57, c(le_bytes(2^34, 8), le_bytes(0, 8))))),
  open_cases, text_offset_cases
)
written <- 0
for (s in seeds) {
  path <- s[[2]]
  if (!file.exists(path) || dir.exists(path)) next
  name <- gsub("[^a-z0-9]+", "-", tolower(s[[1]]))
  file.copy(path, file.path(out, paste0(name, ".tarn")), overwrite = TRUE)
  written <- written + 1
}
cat(sprintf("%d tarnlib seeds in %s\n", written, out))
