# Native state read back through nimbra's own routines, now that the library
# exports none of its internals.

# The transfer settings in force in the native library (connect time-out,
# stall time, retry limit), as its settings routine reads the globals.
native_settings <- function() {
  settings <- .Call(nimbra:::nimbra_settings, list())
  as.integer(unlist(settings[c("connect_timeout", "stall_timeout", "max_retries")],
                    use.names = FALSE))
}

# The cache capacity, in blocks, of the stream behind file object `f`.
stream_capacity_blocks <- function(f) {
  status <- .Call(nimbra:::nimbra_stream_status, attr(f, "nimbra_stream"))
  as.integer(status$cache_capacity_bytes / 1048576)
}
