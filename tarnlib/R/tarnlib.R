# The R interface of tarnlib. Each function checks nothing the native code
# checks again: argument and state errors come from the .Call routines, which
# turn every failure into an R error with a message that says what to do.

tarn_create <- function(path) {
  tryCatch(.Call(C_tarn_r_create, path), error = function(e) {
    if (!grepl("already open for writing", conditionMessage(e), fixed = TRUE)) {
      stop(e)
    }
    # A file object that nothing refers to any more still holds the path
    # until the collector closes it: collect, then try once more.
    gc()
    .Call(C_tarn_r_create, path)
  })
}

tarn_open <- function(path) {
  .Call(C_tarn_r_open, path)
}

tarn_close <- function(file) {
  invisible(.Call(C_tarn_r_close, file))
}

tarn_root <- function(file) {
  .Call(C_tarn_r_root, file)
}

tarn_add <- function(node, name, value = NULL) {
  invisible(.Call(C_tarn_r_add, node, name, value))
}

tarn_set_attr <- function(node, name, value) {
  invisible(.Call(C_tarn_r_set_attr, node, name, value))
}

tarn_attrs <- function(node) {
  .Call(C_tarn_r_attrs, node)
}

tarn_node <- function(node, path) {
  .Call(C_tarn_r_node, node, path)
}

tarn_ls <- function(node) {
  .Call(C_tarn_r_ls, node)
}

tarn_info <- function(node) {
  .Call(C_tarn_r_info, node)
}

tarn_read <- function(node, start = NULL, count = NULL) {
  .Call(C_tarn_r_read, node, start, count)
}
