# Random arrays with random lists of points and slices, and what R's own
# indexing of the array gives for them: the cases of the property test of
# selections (test-selections.R here; nimbra's suite reads the same cases from
# a remote copy of the file, so this file holds nothing tarnlib-specific).
#
# Every array has a random element type and 1 to 4 dimensions of uneven
# extents. The point lists hold no duplicate (duplicates send a read down
# another path) and are built from the shapes that have gone wrong before:
# runs of neighbouring elements, listed backwards or shuffled among each
# other, so that elements adjacent in storage are not adjacent in the result;
# the whole list backwards; the array's last element. Slices are random boxes
# in any order, overlapping or not, one of them ending at the last element.

selection_types <- c("double", "integer", "logical", "raw", "character")

selection_value <- function(type, dims) {
  n <- prod(dims)
  v <- switch(type,
    double = round(runif(n, -1e6, 1e6), 2),
    integer = sample(-100000:100000, n, replace = TRUE),
    logical = sample(c(TRUE, FALSE, NA), n, replace = TRUE),
    raw = as.raw(sample(0:255, n, replace = TRUE)),
    character = paste0("v", sample(1e6, n, replace = TRUE))
  )
  if (type %in% c("double", "integer", "character") && n > 2) v[sample(n, max(1, n %/% 10))] <- NA
  if (length(dims) == 1) v else array(v, dims)
}

# Linear indices (1-based) without duplicates: a few runs of neighbours, each
# ascending or descending, in shuffled order, and the last element at times.
selection_linear_points <- function(n, backwards = FALSE) {
  runs <- lapply(seq_len(sample(1:6, 1)), function(i) {
    from <- sample(n, 1)
    run <- from:min(n, from + sample(0:4, 1))
    if (runif(1) < 0.5) rev(run) else run
  })
  idx <- unique(unlist(runs[sample(length(runs))]))
  if (runif(1) < 0.5 && !(n %in% idx)) idx <- append(idx, n, after = sample(0:length(idx), 1))
  if (backwards) idx <- sort(idx, decreasing = TRUE)
  idx
}

selection_box <- function(dims, last = FALSE) {
  start <- vapply(dims, function(d) sample(d, 1), numeric(1))
  if (last) start <- pmax(1, dims - sample(0:2, length(dims), replace = TRUE))
  count <- vapply(seq_along(dims), function(i) {
    left <- dims[i] - start[i] + 1
    if (last) left else sample(left, 1)
  }, numeric(1))
  list(start = start, count = count)
}

# `n` cases from `seed`: each list(name, value, points (a list of index
# vectors), slices (a list of list(start, count) matrices, one row a slice)).
selection_cases <- function(seed, n) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old, envir = globalenv()))
  set.seed(seed)
  lapply(seq_len(n), function(k) {
    rank <- sample(1:4, 1)
    dims <- if (rank == 1) sample(1:300, 1) else sample(c(1:9, 11, 13, 17), rank, replace = TRUE)
    type <- selection_types[(k - 1) %% length(selection_types) + 1]
    total <- prod(dims)
    points <- list(
      neighbours = selection_linear_points(total),
      more_neighbours = selection_linear_points(total),
      backwards = selection_linear_points(total, backwards = TRUE),
      shuffled = sample(total, min(total, sample(1:40, 1))),
      last = total
    )
    boxes <- c(lapply(seq_len(sample(1:5, 1)), function(i) selection_box(dims)),
               list(selection_box(dims, last = TRUE)))
    boxes <- boxes[sample(length(boxes))]
    slices <- list(start = do.call(rbind, lapply(boxes, `[[`, "start")),
                   count = do.call(rbind, lapply(boxes, `[[`, "count")))
    list(name = sprintf("a%02d_%s_%s", k, type, paste(dims, collapse = "x")),
         value = selection_value(type, dims), points = points, slices = slices)
  })
}

# The point matrix (one column per dimension) for linear indices.
selection_point_matrix <- function(value, idx) {
  d <- dim(value)
  if (is.null(d)) cbind(idx) else arrayInd(idx, d)
}

# What the slices are in R: each box of the array, its dimensions kept (a
# one-dimensional array's slices are plain vectors).
selection_expected_slices <- function(value, slices) {
  lapply(seq_len(nrow(slices$start)), function(i) {
    idx <- lapply(seq_len(ncol(slices$start)), function(j) {
      slices$start[i, j] + seq_len(slices$count[i, j]) - 1
    })
    if (is.null(dim(value))) value[idx[[1]]] else do.call(`[`, c(list(value), idx, list(drop = FALSE)))
  })
}

# A TARN file holding every case's array at the root, under its name.
selection_file <- function(cases, path) {
  f <- tarnlib::tarn_create(path)
  for (cs in cases) tarnlib::tarn_add(f, cs$name, cs$value)
  tarnlib::tarn_close(f)
  path
}

# Reads every case's points and slices from the open file `f` and compares
# them with R's indexing; `label` says which file and setting.
expect_selections_match <- function(f, cases, label) {
  for (cs in cases) {
    node <- tarnlib::tarn_node(f, cs$name)
    for (kind in names(cs$points)) {
      idx <- cs$points[[kind]]
      testthat::expect_identical(tarnlib::tarn_read_points(node, selection_point_matrix(cs$value, idx)),
                                 as.vector(cs$value[idx]),
                                 label = sprintf("%s: %s, points %s (%s)", label, cs$name, kind,
                                                 paste(idx, collapse = ",")))
    }
    testthat::expect_identical(tarnlib::tarn_read_slices(node, cs$slices$start, cs$slices$count),
                               selection_expected_slices(cs$value, cs$slices),
                               label = sprintf("%s: %s, slices", label, cs$name))
  }
}
