nimbraOptions <- function(connect_timeout = NA, stall_timeout = NA, max_retries = NA,
                          max_connections = NA, readahead_mb = NA, total_cache_mb = NA) {
  for (name in c("connect_timeout", "stall_timeout", "max_retries", "max_connections",
                 "readahead_mb", "total_cache_mb")) {
    value <- get(name)
    if (!(is.numeric(value) || (is.logical(value) && all(is.na(value)))) || length(value) != 1L) {
      stop(sprintf("'%s' must be one number (NA leaves the setting unchanged)", name), call. = FALSE)
    }
  }
  .Call(nimbra_set_options, as.numeric(connect_timeout), as.numeric(stall_timeout),
        as.numeric(max_retries))
  .Call(nimbra_set_transfer_options, as.numeric(max_connections), as.numeric(readahead_mb),
        as.numeric(total_cache_mb))
  invisible(NULL)
}

nimbraCacheInfo <- function() .Call(nimbra_cache_info)

nimbraCacheClear <- function() invisible(.Call(nimbra_cache_clear))

nimbraStreams <- function() .Call(nimbra_list_streams)
