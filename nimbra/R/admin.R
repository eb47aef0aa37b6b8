nimbraCacheInfo <- function() {
  structure(.Call(nimbra_cache_info), class = "nimbra_cache_info")
}

format.nimbra_cache_info <- function(x, ...) {
  lookups <- x$hits + x$misses
  sprintf("nimbra cache: %d open file%s, %.0f hits, %.0f misses%s, %.0f retries",
          x$num_streams, if (x$num_streams == 1L) "" else "s", x$hits, x$misses,
          if (lookups > 0) sprintf(" (%.0f%% hits)", 100 * x$hits / lookups) else "",
          x$retries)
}

print.nimbra_cache_info <- function(x, ...) {
  writeLines(format(x, ...))
  invisible(x)
}

nimbraCacheClear <- function() invisible(.Call(nimbra_cache_clear))

nimbraStreams <- function() .Call(nimbra_list_streams)
