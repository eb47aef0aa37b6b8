# Random selections agree with R's indexing of the array in memory, through
# every opener (a local file, plain callbacks, the runs callback), and a
# selection with more runs than one hand-over takes goes to the byte source in
# several, none larger than the limit the C API states.

openers <- list(
  local = tarn_open,
  callback = function(path) probe("probe_open", path),
  runs = function(path) probe("probe_open_runs", path)
)

test_that("random points and slices equal R's indexing of the same array", {
  cases <- selection_cases(seed = 2801, n = 30)
  path <- selection_file(cases, tmp_tarn())
  for (how in names(openers)) {
    f <- openers[[how]](path)
    expect_selections_match(f, cases, how)
    tarn_close(f)
  }
  # The shape that first showed the fault: neighbours in storage, not in the
  # result.
  f <- probe("probe_open_runs", write_tarn(list(x = as.double(1:12))))
  on.exit(tarn_close(f))
  expect_identical(tarn_read_points(tarn_node(f, "x"), cbind(c(3, 2, 10, 9, 8))), c(3, 2, 10, 9, 8))
})

test_that("more separate runs than one hand-over takes come in several, each within the limit", {
  limit <- 131072
  n <- limit + 7
  # Every other element: no two points are neighbours, so each is a run of
  # its own. Doubles go straight into R's vector; logicals (one byte stored,
  # an int in R) through the staging buffer.
  values <- list(double = as.double(seq_len(2 * n)),
                 logical = rep(c(TRUE, FALSE, NA, TRUE), length.out = 2 * n))
  path <- write_tarn(values)
  f <- probe("probe_open_runs", path)
  on.exit(tarn_close(f))
  set.seed(28)
  idx <- sample(seq(1, by = 2, length.out = n))
  for (type in names(values)) {
    before <- probe_counters()
    got <- tarn_read_points(tarn_node(f, type), cbind(idx))
    used <- probe_counters() - before
    expect_identical(got, values[[type]][idx], label = type)
    expect_gte(used[["runs_calls"]], 2, label = type)
    expect_identical(used[["runs"]], n, label = type)
    expect_lte(probe_counters()[["most_runs"]], limit, label = type)
    expect_identical(probe_counters()[["disorder"]], 0)
  }
})
