nimbraOpen <- function(url, ..., cache_size_mb = 0) {
  check_url(url)
  url <- normalize_url(url)
  # 0 is the process default; anything else follows nimbraOptions()'s rule.
  if (!(is.numeric(cache_size_mb) && length(cache_size_mb) == 1L && isTRUE(cache_size_mb == 0))) {
    cache_size_mb <- check_setting("cache_size_mb", cache_size_mb)
  }
  service <- url_service(url)
  if (is.na(service)) {
    nimbra_abort(sprintf(paste0("'%s' is not a supported location: use http:// or https://, ",
                                "s3://bucket/key, gs://bucket/key or az://container/blob"),
                         redact_url(url)))
  }
  config <- with_overrides(current_config(service), list(...), service)
  cache_size_mb <- as.numeric(cache_size_mb)
  # The store is the URL's: the native provider table picks it, and takes the
  # configuration's texts by name, and its credential source when it has one.
  file <- tryCatch(
    native_call(.Call(nimbra_open_location, url, native_config(config), attr(config, "source"),
                      cache_size_mb)),
    nimbra_http_error = function(e) stop(directory_hint(e, url)))
  class(file) <- c("nimbra_file", class(file))
  attr(file, "tarn_reopen") <- travel_recipe(file, url, list(...), config, service, cache_size_mb)
  warn_unvalidated(file)
  file
}

# The servers whose objects came without a validator, each warned about once
# in a session.
warned_servers <- new.env(parent = emptyenv())

# An object whose first answer carried neither ETag nor Last-Modified is
# guarded by its size alone: a replacement of the same size while it is open
# would be read as a mix of both versions. Said once per server, as a
# warning of class "nimbra_unvalidated_warning".
warn_unvalidated <- function(file) {
  status <- .Call(nimbra_stream_status, attr(file, "nimbra_stream"))
  if (is.null(status) || nzchar(status$validator)) return(invisible())
  server <- if (nzchar(status$origin)) status$origin else status$url
  if (exists(server, envir = warned_servers, inherits = FALSE)) return(invisible())
  assign(server, TRUE, envir = warned_servers)
  warning(nimbra_warning(
    sprintf(paste0("the server %s sent neither an ETag nor a Last-Modified header for '%s', so nimbra ",
                   "cannot detect if an object there is replaced while it is open: a replacement of the ",
                   "same size would be read as a mix of both versions. ",
                   "nimbraOptions(require_validator = TRUE) refuses such objects. ",
                   "(Said once per server in a session.)"),
            server, status$url),
    "nimbra_unvalidated_warning"))
}

nimbraPrepareRequest <- function(url, credentials = NULL, range = "bytes=0-0", time = Sys.time()) {
  check_url(url)
  url <- normalize_url(url)
  if (is.null(credentials)) {
    service <- url_service(url)
    credentials <- if (is.na(service)) list() else unclass(current_config(service))
  }
  if (!is.list(credentials) || (length(credentials) && is.null(names(credentials)))) {
    nimbra_abort("'credentials' must be a named list, such as list(access_key = ..., secret_key = ...)")
  }
  if (is.logical(credentials$path_style)) {
    credentials$path_style <- path_style_text(credentials$path_style)
  }
  range <- check_text(range, "range")
  if (inherits(time, "POSIXt")) time <- as.numeric(as.POSIXct(time))
  if (!is.numeric(time) || length(time) != 1L || !is.finite(time)) {
    nimbra_abort("'time' must be one date-time or number of seconds since 1970-01-01 UTC")
  }
  tryCatch(.Call(nimbra_prepare_request, url, credentials, range, time),
           error = function(e) nimbra_abort(conditionMessage(e)))
}

check_url <- function(url) {
  if (!is.character(url) || length(url) != 1L || is.na(url) || !nzchar(url)) {
    nimbra_abort("'url' must be one non-empty character string, such as \"https://host/path/file.tarn\"")
  }
}

# Schemes are case-insensitive ("HTTP://" is "http://"), and a space in the
# path of a web URL is sent encoded, as a browser would. Object keys of the
# storage services are encoded by their providers.
normalize_url <- function(url) {
  parts <- regmatches(url, regexec("^([A-Za-z][A-Za-z0-9+.-]*)://(.*)$", url))[[1]]
  if (!length(parts)) return(url)
  scheme <- tolower(parts[2])
  rest <- parts[3]
  if (scheme %in% c("http", "https")) {
    cut <- regexpr("[?#]", rest)
    path <- if (cut > 0) substr(rest, 1L, cut - 1L) else rest
    tail <- if (cut > 0) substring(rest, cut) else ""
    rest <- paste0(gsub(" ", "%20", path, fixed = TRUE), tail)
  }
  paste0(scheme, "://", rest)
}

# The URL as nimbra shows it: a password, a lone user name (which may be a
# token), a query and a fragment become "***". The native library's rule, so
# that R and C++ messages show a URL alike.
redact_url <- function(url) .Call(nimbra_redact_url, url)

url_service <- function(url) {
  scheme <- tolower(sub("^([A-Za-z][A-Za-z0-9+.-]*)://.*$", "\\1", url))
  switch(scheme, http = , https = "http", s3 = "s3", gs = "gcs", az = "azure", NA_character_)
}

# The configuration functions, and the arguments of theirs that start a
# search for credentials rather than set one value.
config_functions <- list(s3 = "nimbraConfigS3", gcs = "nimbraConfigGCS", azure = "nimbraConfigAzure")
search_keys <- c("profile", "anonymous", "connection_string")
# The arguments that carry a store's credential: S3's keys and session token
# are one credential; Azure's account key, SAS token and access token are
# three kinds, one of which is used.
credential_keys <- list(s3 = c("access_key", "secret_key", "session_token"), gcs = "access_token",
                        azure = c("account_key", "sas_token", "access_token"), http = "auth")
# What a credential named for a call takes away from the session's: S3's
# session token belongs to the session's keys; one kind of Azure credential
# excludes the others.
credential_drops <- list(
  s3 = list(access_key = "session_token", secret_key = "session_token"),
  azure = list(account_key = c("sas_token", "access_token"), sas_token = c("account_key", "access_token"),
               access_token = c("account_key", "sas_token")))
# What a connection string says besides the credential.
replaced_by_connection_string <- c("account_name", "endpoint_suffix", "endpoint")

# Every argument of the service's configuration function but `set` may be
# given per call; a web URL takes the Authorization header's value.
call_keys <- function(service) {
  if (service == "http") return("auth")
  setdiff(names(formals(get(config_functions[[service]]))), "set")
}

with_overrides <- function(config, overrides, service) {
  if (length(overrides) && (is.null(names(overrides)) || any(!nzchar(names(overrides))))) {
    nimbra_abort("credentials in '...' must be named, such as region = \"eu-west-1\"")
  }
  known <- call_keys(service)
  unknown <- setdiff(names(overrides), known)
  if (length(unknown)) {
    nimbra_abort(sprintf("unknown argument%s for %s locations: %s (known: %s)",
                         if (length(unknown) > 1) "s" else "", service,
                         paste(unknown, collapse = ", "), paste(known, collapse = ", ")))
  }
  # A call's arguments change only what they name. A credential named here
  # replaces the session's credential of that kind and what goes with it
  # (credential_drops), so an account key given for one call is not beaten by
  # the session's SAS token, and a new key pair does not carry the session's
  # token.
  named_credential <- intersect(names(overrides), credential_keys[[service]])
  dropped <- setdiff(unlist(credential_drops[[service]][named_credential]), names(overrides))
  # A profile, a connection string or anonymous access makes this call's
  # configuration anew through the configuration function, from the
  # session's own arguments with this call's in their place: the session's
  # endpoint, region and the like stay, and the session's configuration
  # itself is not changed. A profile or connection string brings its own
  # credentials, so the session's explicit ones are left out.
  if (any(search_keys %in% names(overrides))) {
    base <- attr(config, "args")
    if (is.null(base)) base <- list()
    if (any(c("profile", "connection_string") %in% names(overrides))) {
      dropped <- union(dropped, setdiff(credential_keys[[service]], names(overrides)))
    }
    if ("connection_string" %in% names(overrides)) {
      dropped <- union(dropped, setdiff(replaced_by_connection_string, names(overrides)))
    }
    base <- base[setdiff(names(base), c(dropped, names(overrides)))]
    return(do.call(config_functions[[service]], c(base, overrides, list(set = FALSE))))
  }
  if (length(named_credential)) {
    attr(config, "source") <- NULL
    for (key in intersect(dropped, names(config))) config[[key]] <- ""
    if ("anonymous" %in% names(config)) config$anonymous <- FALSE
  }
  for (key in names(overrides)) {
    config[[key]] <- if (key == "path_style") check_path_style(overrides[[key]])
                     else check_text(overrides[[key]], key)
  }
  if (service == "gcs" && "endpoint" %in% names(overrides)) {
    config$endpoint <- gcs_emulator_endpoint(config$endpoint)
  }
  config
}

path_style_text <- function(value) if (is.na(value)) "" else if (value) "TRUE" else "FALSE"

format_bytes <- function(bytes) {
  units <- c("bytes", "KiB", "MiB", "GiB", "TiB")
  power <- if (bytes < 1024) 0 else min(floor(log(bytes, 1024)), length(units) - 1)
  if (power == 0) return(sprintf("%.0f bytes", bytes))
  sprintf("%.1f %s", bytes / 1024^power, units[power + 1])
}

format.nimbra_file <- function(x, ...) {
  # A copy from another process shows the file it reopened here.
  x <- tarnlib::tarn_file_of(x)
  status <- .Call(nimbra_stream_status, attr(x, "nimbra_stream"))
  if (is.null(status)) {
    return(sprintf("<nimbra_file> %s (closed)", x[["filename"]]))
  }
  lookups <- status$cache_hits + status$cache_misses
  c(sprintf("<nimbra_file> %s (read-only)", status$url),
    sprintf("  size %s; cache %s of %s in %d block%s, %.0f hit%s and %.0f miss%s%s",
            format_bytes(status$file_size), format_bytes(status$cache_bytes),
            format_bytes(status$cache_capacity_bytes), status$cache_blocks,
            if (status$cache_blocks == 1) "" else "s",
            status$cache_hits, if (status$cache_hits == 1) "" else "s",
            status$cache_misses, if (status$cache_misses == 1) "" else "es",
            if (lookups > 0) sprintf(" (%.0f%% hits)", 100 * status$cache_hits / lookups) else ""))
}

print.nimbra_file <- function(x, ...) {
  NextMethod(header = format(x, ...))
}

# The file as printed, on one line: the attributes nimbra and tarnlib keep on
# the object are theirs, not the user's.
str.nimbra_file <- function(object, ...) {
  cat("", format(object)[1], "\n")
  invisible()
}
