nimbraCacheInfo <- function() {
  info <- c(.Call(nimbra_cache_info), .Call(nimbra_planned_info))
  info$disk <- .Call(nimbra_disk_cache_info)
  structure(info, class = "nimbra_cache_info")
}

format.nimbra_cache_info <- function(x, ...) {
  lookups <- x$hits + x$misses
  line <- sprintf("nimbra cache: %d open file%s, %.0f hits, %.0f misses%s%s, %.0f retries",
          x$num_streams, if (x$num_streams == 1L) "" else "s", x$hits, x$misses,
          if (lookups > 0) sprintf(" (%.0f%% hits)", 100 * x$hits / lookups) else "",
          format_planned(x), x$retries)
  disk <- x$disk
  if (!is.null(disk) && nzchar(disk$folder)) {
    line <- c(line, sprintf(
      "disk cache: %s, %.1f of %.0f MiB in %.0f entr%s, %.0f hits, %.0f misses this session",
      disk$folder, disk$bytes / 1048576, disk$limit_mb, disk$entries,
      if (disk$entries == 1) "y" else "ies", disk$hits, disk$misses))
  }
  line
}

# Planned reads fetch around the cache; what they moved against what they
# selected shows a plan that merged far more than was asked for.
format_planned <- function(x) {
  if (is.null(x$planned_reads) || x$planned_reads == 0) return("")
  bytes <- function(n) format(structure(n, class = "object_size"), units = "auto", standard = "IEC")
  sprintf(", %.0f planned read%s: %s moved for %s selected (%.1fx)", x$planned_reads,
          if (x$planned_reads == 1) "" else "s", bytes(x$moved_bytes), bytes(x$planned_bytes),
          x$amplification)
}

print.nimbra_cache_info <- function(x, ...) {
  writeLines(format(x, ...))
  invisible(x)
}

nimbraCacheClear <- function(disk = FALSE) {
  if (!isTRUE(disk) && !isFALSE(disk)) nimbra_abort("'disk' must be TRUE or FALSE")
  .Call(nimbra_cache_clear)
  if (disk) {
    .Call(nimbra_disk_cache_clear)
    say_disk_cache_warning()
  }
  invisible(NULL)
}

nimbraStreams <- function() .Call(nimbra_list_streams)
