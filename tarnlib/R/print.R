# Printing file and node objects: one line that says what it is and where,
# plus the children of a folder, so that a file can be explored at the console.

# What a node holds: "folder", or the type and extents of an array ("factor"
# for the integer codes of a stored factor).
tarn_describe <- function(node) {
  info <- tarn_info(node)
  if (identical(info$kind, "folder")) {
    return("folder")
  }
  type <- if ("factor" %in% tarn_attrs(node)[["class"]]) "factor" else info$type
  paste0(type, " [", paste(info$dim, collapse = " x "), "]")
}

# `header`, when given, replaces the first line: a package that opened the
# file by other means says what it knows of it there.
print.tarn_file <- function(x, ..., header = NULL) {
  open <- .Call(C_tarn_r_is_open, x)
  if (is.null(header)) {
    mode <- if (isTRUE(x[["readonly"]])) "read-only" else "writable"
    header <- paste0("<tarn_file> ", x[["filename"]], " (", if (open) mode else "closed", ")")
  }
  writeLines(header)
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
  what <- tarn_describe(x)
  cat("<tarn_node> ", path, ": ", what, "\n", sep = "")
  if (identical(what, "folder")) {
    print_children(x)
  }
  invisible(x)
}

print_children <- function(x) {
  names <- tarn_ls(x)
  for (name in utils::head(names, 20)) {
    cat("  ", name, ": ", tarn_describe(tarn_node(x, name)), "\n", sep = "")
  }
  if (length(names) > 20) {
    cat("  ... and ", length(names) - 20, " more\n", sep = "")
  }
}
