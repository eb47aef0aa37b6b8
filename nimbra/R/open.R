nimbraOpen <- function(url, ..., cache_size_mb = 0) {
  check_url(url)
  if (!is.numeric(cache_size_mb) && !identical(cache_size_mb, NA) || length(cache_size_mb) != 1L) {
    stop("'cache_size_mb' must be one number (MiB; 0 means the default budget of 64 MiB)",
         call. = FALSE)
  }
  service <- url_service(url)
  if (is.na(service)) {
    stop(sprintf(paste0("'%s' is not a supported location: use http:// or https://, ",
                        "s3://bucket/key, gs://bucket/key or az://container/blob"), url),
         call. = FALSE)
  }
  config <- with_overrides(current_config(service), list(...), service)
  cache_size_mb <- as.numeric(cache_size_mb)
  switch(service,
    http = .Call(nimbra_open_http, url, config$auth, cache_size_mb),
    s3 = .Call(nimbra_open_s3, url, config$access_key, config$secret_key, config$region,
               config$session_token, config$endpoint, path_style_text(config$path_style),
               cache_size_mb),
    gcs = .Call(nimbra_open_gcs_endpoint, url, config$access_token, config$endpoint, cache_size_mb),
    azure = .Call(nimbra_open_azure, url, config$account_name, config$account_key,
                  config$sas_token, config$access_token, config$endpoint_suffix,
                  config$endpoint, cache_size_mb))
}

nimbraPrepareRequest <- function(url, credentials = NULL, range = "bytes=0-0", time = Sys.time()) {
  check_url(url)
  if (is.null(credentials)) {
    service <- url_service(url)
    credentials <- if (is.na(service)) list() else unclass(current_config(service))
  }
  if (!is.list(credentials) || (length(credentials) && is.null(names(credentials)))) {
    stop("'credentials' must be a named list, such as list(access_key = ..., secret_key = ...)",
         call. = FALSE)
  }
  if (is.logical(credentials$path_style)) {
    credentials$path_style <- path_style_text(credentials$path_style)
  }
  range <- check_text(range, "range")
  if (inherits(time, "POSIXt")) time <- as.numeric(as.POSIXct(time))
  if (!is.numeric(time) || length(time) != 1L || !is.finite(time)) {
    stop("'time' must be one date-time or number of seconds since 1970-01-01 UTC", call. = FALSE)
  }
  .Call(nimbra_prepare_request, url, credentials, range, time)
}

check_url <- function(url) {
  if (!is.character(url) || length(url) != 1L || is.na(url) || !nzchar(url)) {
    stop("'url' must be one non-empty character string, such as \"https://host/path/file.tarn\"",
         call. = FALSE)
  }
}

url_service <- function(url) {
  scheme <- tolower(sub("^([A-Za-z][A-Za-z0-9+.-]*)://.*$", "\\1", url))
  switch(scheme, http = , https = "http", s3 = "s3", gs = "gcs", az = "azure", NA_character_)
}

with_overrides <- function(config, overrides, service) {
  if (length(overrides) && (is.null(names(overrides)) || any(!nzchar(names(overrides))))) {
    stop("credentials in '...' must be named, such as region = \"eu-west-1\"", call. = FALSE)
  }
  unknown <- setdiff(names(overrides), config_keys[[service]])
  if (length(unknown)) {
    stop(sprintf("unknown argument%s for %s locations: %s (known: %s)",
                 if (length(unknown) > 1) "s" else "", service,
                 paste(unknown, collapse = ", "), paste(config_keys[[service]], collapse = ", ")),
         call. = FALSE)
  }
  for (key in names(overrides)) {
    config[[key]] <- if (key == "path_style") check_path_style(overrides[[key]])
                     else check_text(overrides[[key]], key)
  }
  config
}

path_style_text <- function(value) if (is.na(value)) "" else if (value) "TRUE" else "FALSE"
