# Every error tarnlib raises is a "tarn_error", with the class of its kind
# before it, and names the user's call: one case per kind, the classes as
# ?tarn_error documents them.

test_that("each kind of failure has its class, and the error names the call", {
  path <- write_tarn(list(m = matrix(1:6, 2), s = c("a", "b"), folder = NULL))
  f <- tarn_open(path)
  on.exit(tarn_close(f), add = TRUE)
  m <- tarn_node(f, "m")
  closed <- tarn_open(write_tarn(list(m = 1:3)))
  tarn_close(closed)
  not_tarn <- tempfile("tarnlib-plain-")
  writeLines("just some text, not a TARN file", not_tarn)
  truncated <- tempfile("tarnlib-truncated-", fileext = ".tarn")
  writeBin(read_bytes(path)[1:40], truncated)
  writing <- tarn_create(tmp_tarn())
  on.exit(tarn_close(writing), add = TRUE)
  cases <- list(
    list(quote(tarn_node(f, "no/such")), "path"),
    list(quote(tarn_node(f, "m/child")), "path"),
    list(quote(tarn_read(m, c(3, 1), c(1, 1))), "selection"),
    list(quote(tarn_read(m, c(1, 1, 1))), "selection"),
    list(quote(tarn_read_points(m, cbind(1, 7))), "selection"),
    list(quote(tarn_read_slices(m, cbind(2, 1), cbind(2, 1))), "selection"),
    list(quote(tarn_read(m, "a")), "argument"),
    list(quote(tarn_read(tarn_node(f, "folder"))), "argument"),
    list(quote(tarn_ls(list())), "argument"),
    list(quote(tarn_add(f, "new", 1)), "argument"),
    list(quote(tarn_open("https://example.org/x.tarn")), "argument"),
    list(quote(tarn_register_condition_hook(NA, NULL)), "argument"),
    list(quote(tarn_ls(closed)), "closed"),
    list(quote(tarn_info(closed)), "closed"),
    list(quote(tarn_open(not_tarn)), "format"),
    list(quote(tarn_open(truncated)), "format"),
    list(quote(tarn_open(file.path(tempdir(), "no-such-file.tarn"))), "io"),
    list(quote(tarn_open(tempdir())), "io"),
    # A failure of no kind above: tarnlib's class alone.
    list(quote(tarn_add(writing, "a", list(1))), NA))
  for (case in cases) {
    label <- deparse(case[[1]])
    e <- tryCatch(eval(case[[1]]), error = identity)
    kind <- if (is.na(case[[2]])) character() else paste0("tarn_", case[[2]], "_error")
    expect_identical(class(e), c(kind, "tarn_error", "error", "condition"), info = label)
    call <- conditionCall(e)
    # The URL refusal names no call: it could carry a secret.
    if (!grepl("https://", label, fixed = TRUE)) {
      expect_identical(call[[1]], case[[1]][[1]], info = label)
    }
  }
})
