# Files that travel. A file that nimbraOpen() opened carries a recipe (the
# attribute "tarn_reopen", which tarnlib keeps beside its pointer): where the
# object is and which version was opened. A copy sent to another R process (a
# parallel or future worker, saveRDS()) reopens from it on its first use
# there, through the reopen hook this package registers with tarnlib.
#
# The recipe travels in the clear with every copy, so it holds nothing
# secret: no user information or query of the URL (a password, a token, a
# signature), no credential of the configuration. The worker signs with its
# own credential chain, as a fresh nimbraOpen() there would.

# The configuration keys that say where an object is, carried from the
# opening session's configuration so that a worker reaches the same store
# whatever its own configuration says about places.
travel_location_keys <- list(s3 = c("region", "endpoint", "path_style"), gcs = "endpoint",
                             azure = c("account_name", "endpoint_suffix", "endpoint"), http = character())

# Keys never carried: the credentials themselves, and what holds one.
travel_secret_keys <- c(secret_keys, "access_key", "connection_string")

# `url` without user information, query and fragment.
travel_url <- function(url) {
  parts <- regmatches(url, regexec("^([A-Za-z][A-Za-z0-9+.-]*://)([^/?#]*)([^?#]*)", url))[[1]]
  if (!length(parts)) return(sub("[?#].*$", "", url))
  paste0(parts[2], sub("^.*@", "", parts[3]), parts[4])
}

# The recipe for `file`, opened from `url` with the per-call `overrides`, the
# resulting `config` of `service`, and the cache budget `cache_size_mb`.
travel_recipe <- function(file, url, overrides, config, service, cache_size_mb) {
  options <- overrides[setdiff(names(overrides), travel_secret_keys)]
  # A profile or anonymous access that travels makes the worker's
  # configuration from it; otherwise (a connection string, which holds a key,
  # stays here) the places of this one travel.
  if (!any(search_keys %in% names(options))) {
    for (key in setdiff(travel_location_keys[[service]], names(overrides))) {
      value <- config[[key]]
      if (is.character(value) && length(value) == 1L && !is.na(value) && nzchar(value)) {
        options[[key]] <- value
      } else if (is.logical(value) && length(value) == 1L && !is.na(value)) {
        options[[key]] <- value
      }
    }
  }
  # An endpoint is a place, but one written with a password in it keeps the
  # place alone.
  if (is.character(options$endpoint)) options$endpoint <- travel_url(options$endpoint)
  list(url = travel_url(url), options = options, cache_size_mb = cache_size_mb,
       identity = .Call(nimbra_stream_identity, attr(file, "nimbra_stream")))
}

# tarnlib's reopen hook: opens the recipe's object in this process and checks
# that it is the version the copy was opened at, by its ETag, Last-Modified
# and size as the first answer gave them. Another version would mix in values
# the opening session never saw: the fresh file is closed and the error is a
# nimbra_changed_error.
reopen_travelled <- function(recipe) {
  if (!is.list(recipe) || !is.character(recipe$url) || length(recipe$url) != 1L) {
    nimbra_abort("this nimbra file came from another R process without a usable recipe to reopen it")
  }
  file <- do.call(nimbraOpen, c(list(recipe$url), recipe$options,
                                list(cache_size_mb = recipe$cache_size_mb)))
  now <- .Call(nimbra_stream_identity, attr(file, "nimbra_stream"))
  if (is.character(recipe$identity) && !identical(now, recipe$identity)) {
    tarnlib::tarn_close(file)
    nimbra_abort(sprintf(paste0("'%s' changed since it was opened in the R process that sent this ",
                                "file here (opened as %s, now %s): open it again with nimbraOpen() ",
                                "to read the new version"),
                         redact_url(recipe$url), recipe$identity, now),
                 "nimbra_changed_error", kind = "changed")
  }
  file
}
