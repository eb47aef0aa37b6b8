# The R interface of tarnlib. Each function checks nothing the native code
# checks again: argument and state errors come from the .Call routines, which
# turn every failure into an R error with a message that says what to do.
# Functions given a file or node pass their errors through the condition hook
# of the package that opened the file, if it registered one (hooks.R); the
# .Call stays in the function itself so that an error names the user's call.

# Raises an error of tarnlib's: class `class`, then "tarn_error" (see
# ?tarn_error), as the native routines raise theirs.
tarn_stop <- function(message, class = character(), call = NULL) {
  stop(structure(class = c(class, "tarn_error", "error", "condition"),
                 list(message = message, call = call)))
}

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
  # A URL would only fail as a missing local file: say where remote files open.
  if (is.character(path) && length(path) == 1L && !is.na(path) &&
      grepl("^[A-Za-z][A-Za-z0-9+.-]*://", path) && !file.exists(path)) {
    tarn_stop(sprintf(paste0("'%s' is a URL, and tarn_open() opens local files only: open a remote ",
                             "file with nimbra::nimbraOpen()"),
                      sub("://[^/@]*@", "://", sub("[?#].*$", "", path))), "tarn_argument_error")
  }
  .Call(C_tarn_r_open, path)
}

tarn_close <- function(file) {
  hook <- condition_hook(file)
  if (is.null(hook)) return(invisible(.Call(C_tarn_r_close, file)))
  invisible(through_hook(hook, file, .Call(C_tarn_r_close, file), reopen = FALSE))
}

tarn_root <- function(file) {
  hook <- condition_hook(file)
  if (is.null(hook)) return(.Call(C_tarn_r_root, file))
  through_hook(hook, file, .Call(C_tarn_r_root, file))
}

tarn_add <- function(node, name, value = NULL) {
  hook <- condition_hook(node)
  if (is.null(hook)) return(invisible(.Call(C_tarn_r_add, node, name, value)))
  invisible(through_hook(hook, node, .Call(C_tarn_r_add, node, name, value)))
}

tarn_set_attr <- function(node, name, value) {
  hook <- condition_hook(node)
  if (is.null(hook)) return(invisible(.Call(C_tarn_r_set_attr, node, name, value)))
  invisible(through_hook(hook, node, .Call(C_tarn_r_set_attr, node, name, value)))
}

tarn_attrs <- function(node) {
  hook <- condition_hook(node)
  if (is.null(hook)) return(.Call(C_tarn_r_attrs, node))
  through_hook(hook, node, .Call(C_tarn_r_attrs, node))
}

tarn_node <- function(node, path) {
  hook <- condition_hook(node)
  if (is.null(hook)) return(.Call(C_tarn_r_node, node, path))
  through_hook(hook, node, .Call(C_tarn_r_node, node, path))
}

tarn_ls <- function(node) {
  hook <- condition_hook(node)
  if (is.null(hook)) return(.Call(C_tarn_r_ls, node))
  through_hook(hook, node, .Call(C_tarn_r_ls, node))
}

tarn_info <- function(node) {
  hook <- condition_hook(node)
  if (is.null(hook)) return(.Call(C_tarn_r_info, node))
  through_hook(hook, node, .Call(C_tarn_r_info, node))
}

tarn_read <- function(node, start = NULL, count = NULL) {
  hook <- condition_hook(node)
  if (is.null(hook)) return(.Call(C_tarn_r_read, node, start, count))
  through_hook(hook, node, .Call(C_tarn_r_read, node, start, count))
}

tarn_read_points <- function(node, points) {
  hook <- condition_hook(node)
  if (is.null(hook)) return(.Call(C_tarn_r_read_many, node, points, NULL, TRUE))
  through_hook(hook, node, .Call(C_tarn_r_read_many, node, points, NULL, TRUE))
}

tarn_read_slices <- function(node, start, count) {
  hook <- condition_hook(node)
  if (is.null(hook)) return(.Call(C_tarn_r_read_many, node, start, count, FALSE))
  through_hook(hook, node, .Call(C_tarn_r_read_many, node, start, count, FALSE))
}
