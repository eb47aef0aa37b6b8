# Printing file and node objects: one line that says what it is and where,
# plus the children of a folder, so that a file can be explored at the console.

tarn_describe <- function(info) {
  if (identical(info$kind, "folder")) {
    return("folder")
  }
  paste0(info$type, " [", paste(info$dim, collapse = " x "), "]")
}

print.tarn_file <- function(x, ...) {
  open <- .Call(C_tarn_r_is_open, x)
  mode <- if (isTRUE(x[["readonly"]])) "read-only" else "writable"
  cat("<tarn_file> ", x[["filename"]], " (", if (open) mode else "closed", ")\n", sep = "")
  if (open) {
    print_children(x)
  }
  invisible(x)
}

print.tarn_node <- function(x, ...) {
  open <- .Call(C_tarn_r_is_open, x)
  path <- paste0("/", x[["path"]])
  if (!open) {
    cat("<tarn_node> ", path, " (file closed)\n", sep = "")
    return(invisible(x))
  }
  info <- tarn_info(x)
  cat("<tarn_node> ", path, ": ", tarn_describe(info), "\n", sep = "")
  if (identical(info$kind, "folder")) {
    print_children(x)
  }
  invisible(x)
}

print_children <- function(x) {
  names <- tarn_ls(x)
  for (name in utils::head(names, 20)) {
    cat("  ", name, ": ", tarn_describe(tarn_info(tarn_node(x, name))), "\n", sep = "")
  }
  if (length(names) > 20) {
    cat("  ... and ", length(names) - 20, " more\n", sep = "")
  }
}
