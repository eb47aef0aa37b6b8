# Hyperslabs read from files agree with R's own subsetting, for every element
# type, through a local file and through the callback API (with and without
# the runs callback).

base <- array(seq_len(4 * 5 * 3), c(4, 5, 3))
typed <- list(
  double = base + 0.5,
  integer = base,
  logical = array(rep(c(TRUE, NA, FALSE), length.out = length(base)), dim(base)),
  character = array(ifelse(base %% 7 == 0, NA, paste0("s\u00e9", base)), dim(base)),
  raw = array(as.raw(base), dim(base))
)

# start/count as tarn_read takes them; NULL means "from 1" / "to the end".
cases <- list(
  list(start = NULL, count = NULL),
  list(start = c(2, 3, 2), count = c(2, 2, 2)),
  list(start = c(1, 2, 1), count = c(4, 2, 3)), # whole columns: runs coalesce
  list(start = c(3, 1, 1), count = c(1, 5, 3)), # one row: many short runs
  list(start = c(4, 5, 3), count = c(1, 1, 1)),
  list(start = c(2, 1, 1), count = c(0, 5, 3)), # empty
  list(start = c(2, 2, 2), count = NULL),
  list(start = NULL, count = c(2, 1, 1))
)

expected_slice <- function(a, start, count) {
  d <- dim(a)
  if (is.null(start)) start <- rep(1, length(d))
  if (is.null(count)) count <- d - start + 1
  idx <- lapply(seq_along(d), function(i) start[i] + seq_len(count[i]) - 1)
  do.call(`[`, c(list(a), idx, list(drop = FALSE)))
}

openers <- list(
  local = tarn_open,
  callback = function(path) probe("probe_open", path),
  runs = function(path) probe("probe_open_runs", path)
)

test_that("hyperslabs match R's subsetting for every type and opener", {
  path <- write_tarn(typed)
  for (how in names(openers)) {
    g <- openers[[how]](path)
    for (type in names(typed)) {
      node <- tarn_node(g, type)
      for (k in seq_along(cases)) {
        cs <- cases[[k]]
        expect_identical(
          tarn_read(node, cs$start, cs$count),
          expected_slice(typed[[type]], cs$start, cs$count),
          label = sprintf("%s %s case %d", how, type, k)
        )
      }
    }
    tarn_close(g)
  }
})

test_that("one-dimensional slices are plain vectors", {
  v <- c(10L, NA, 30L, 40L, 50L)
  g <- tarn_open(write_tarn(list(v = v)))
  on.exit(tarn_close(g))
  node <- tarn_node(g, "v")
  for (cs in list(list(2, 3), list(5, 1), list(1, 0), list(NULL, 2), list(4L, NULL))) {
    first <- if (is.null(cs[[1]])) 1 else cs[[1]]
    n <- if (is.null(cs[[2]])) length(v) - first + 1 else cs[[2]]
    expect_identical(tarn_read(node, cs[[1]], cs[[2]]), v[first + seq_len(n) - 1])
  }
})
