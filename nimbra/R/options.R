# Process-wide settings. Those the native transfer code reads (time-outs, the
# least rate and the deadline's rate, retries, the default cache budget, the
# CA bundle, the transfer engine's connections, read-ahead and total cache,
# and whether objects without validators are refused) live there and are read back from
# it, so that what nimbraOptions() shows is what is in force. `progress` is
# kept here; the native side only learns whether to show the line, which it
# never does outside an interactive session.

# One row per setting: its check and the range shown when a value is refused.
setting_rules <- list(
  connect_timeout = list(min = 1, max = 86400, whole = TRUE,
                         range = "a whole number of seconds from 1 to 86400"),
  stall_timeout = list(min = 1, max = 86400, whole = TRUE,
                       range = "a whole number of seconds from 1 to 86400"),
  min_rate = list(min = 1, max = 1e9, whole = TRUE,
                  range = "a whole number of bytes per second from 1 to 1e9"),
  deadline_rate = list(min = 0, max = 1e9, whole = TRUE,
                       range = "a whole number of bytes per second from 0 to 1e9"),
  max_retries = list(min = 0, max = 100, whole = TRUE,
                     range = "a whole number from 0 to 100"),
  cache_size_mb = list(min = 1, max = 1048576, whole = TRUE,
                       range = "a whole number of MiB from 1 to 1048576"),
  total_cache_mb = list(min = 1, max = 1048576, whole = TRUE,
                        range = "a whole number of MiB from 1 to 1048576"),
  max_connections = list(min = 1, max = 256, whole = TRUE,
                         range = "a whole number from 1 to 256"),
  max_small_connections = list(min = 1, max = 256, whole = TRUE,
                               range = "a whole number from 1 to 256"),
  readahead_mb = list(min = 0, max = 1024, whole = TRUE,
                      range = "a whole number of MiB from 0 to 1024"),
  ca_bundle = list(range = "the path of a PEM file of certificate authorities, or \"\" for the system's"),
  progress = list(range = "TRUE or FALSE"),
  follow_bucket_region = list(range = "TRUE or FALSE"),
  require_validator = list(range = "TRUE or FALSE"),
  credential_process_timeout = list(min = 1, max = 86400, whole = TRUE,
                                    range = "a whole number of seconds from 1 to 86400"),
  max_list_pages = list(min = 1, max = 1e9, whole = TRUE,
                        range = "a whole number from 1 to 1e9"))

native_settings <- c("connect_timeout", "stall_timeout", "max_retries", "cache_size_mb",
                     "ca_bundle", "total_cache_mb", "max_connections", "max_small_connections",
                     "readahead_mb", "follow_bucket_region", "credential_process_timeout",
                     "min_rate", "deadline_rate", "require_validator")

# The settings kept in R, with their values at load. nimbraList() stops after
# max_list_pages pages: a service that never stops handing out continuation
# tokens must not page forever (1e5 pages of 1000 names is 1e8 objects).
r_setting_defaults <- list(progress = TRUE, max_list_pages = 1e5)

.settings <- new.env(parent = emptyenv())

check_setting <- function(name, value) {
  rule <- setting_rules[[name]]
  refuse <- function() {
    shown <- if (is.character(value) && length(value) == 1L && !is.na(value)) {
      sprintf("\"%s\"", substr(value, 1, 80))
    } else {
      paste(utils::head(format(value), 3), collapse = ", ")
    }
    if (!length(value)) shown <- "a value of length 0"
    nimbra_abort(sprintf("'%s' must be %s, not %s", name, rule$range, shown))
  }
  if (name %in% c("progress", "follow_bucket_region", "require_validator")) {
    if (!is.logical(value) || length(value) != 1L || is.na(value)) refuse()
    return(value)
  }
  if (name == "ca_bundle") {
    if (!is.character(value) || length(value) != 1L || is.na(value)) refuse()
    if (nzchar(value) && !identical(value, current_settings()$ca_bundle) &&
        !file.exists(value)) {
      nimbra_abort(sprintf("'ca_bundle' must be %s; the file '%s' does not exist",
                           rule$range, value))
    }
    return(value)
  }
  if (!is.numeric(value) || length(value) != 1L || is.na(value) || !is.finite(value) ||
      value < rule$min || value > rule$max || (rule$whole && value != trunc(value))) {
    refuse()
  }
  as.numeric(value)
}

current_settings <- function() {
  native <- .Call(nimbra_settings, list())
  values <- c(native, mget(names(r_setting_defaults), envir = .settings))
  values[names(setting_rules)]
}

nimbraOptions <- function(connect_timeout = NULL, stall_timeout = NULL, max_retries = NULL,
                          cache_size_mb = NULL, total_cache_mb = NULL, max_connections = NULL,
                          readahead_mb = NULL, ca_bundle = NULL, progress = NULL,
                          follow_bucket_region = NULL, credential_process_timeout = NULL,
                          max_list_pages = NULL, max_small_connections = NULL, min_rate = NULL,
                          deadline_rate = NULL, require_validator = NULL) {
  changes <- list(connect_timeout = connect_timeout, stall_timeout = stall_timeout,
                  max_retries = max_retries, cache_size_mb = cache_size_mb,
                  total_cache_mb = total_cache_mb, max_connections = max_connections,
                  readahead_mb = readahead_mb, ca_bundle = ca_bundle, progress = progress,
                  follow_bucket_region = follow_bucket_region,
                  credential_process_timeout = credential_process_timeout,
                  max_list_pages = max_list_pages, max_small_connections = max_small_connections,
                  min_rate = min_rate, deadline_rate = deadline_rate,
                  require_validator = require_validator)
  changes <- changes[!vapply(changes, is.null, TRUE)]
  # A list of settings, as returned by an earlier call, restores them.
  if (length(changes) == 1L && names(changes) == "connect_timeout" && is.list(connect_timeout)) {
    changes <- connect_timeout
    unknown <- setdiff(names(changes), names(setting_rules))
    if (length(changes) && (is.null(names(changes)) || length(unknown) || any(!nzchar(names(changes))))) {
      nimbra_abort(sprintf("a list given to nimbraOptions() must name its settings (known: %s)",
                           paste(names(setting_rules), collapse = ", ")))
    }
  }
  old <- current_settings()
  if (!length(changes)) return(old)
  # Every value is checked before any is set, so a refused call changes nothing.
  checked <- Map(check_setting, names(changes), changes)
  native <- checked[intersect(names(checked), native_settings)]
  if (length(native)) {
    .Call(nimbra_set_options,
          if (is.null(native$connect_timeout)) NA_real_ else native$connect_timeout,
          if (is.null(native$stall_timeout)) NA_real_ else native$stall_timeout,
          if (is.null(native$max_retries)) NA_real_ else native$max_retries)
    .Call(nimbra_settings, native[intersect(names(native),
                                            c("cache_size_mb", "ca_bundle", "total_cache_mb",
                                              "max_connections", "max_small_connections",
                                              "readahead_mb", "follow_bucket_region",
                                              "credential_process_timeout", "min_rate",
                                              "deadline_rate", "require_validator"))])
  }
  for (name in intersect(names(checked), names(r_setting_defaults))) {
    assign(name, checked[[name]], envir = .settings)
  }
  if ("progress" %in% names(checked)) apply_progress()
  invisible(old[names(checked)])
}

# The progress line of slow reads: only where someone watches the console.
apply_progress <- function() {
  .Call(nimbra_set_progress, isTRUE(get("progress", envir = .settings)) && interactive())
}

# The CA bundle defaults to the one libcurl's own tools would use.
init_settings <- function() {
  for (name in names(r_setting_defaults)) assign(name, r_setting_defaults[[name]], envir = .settings)
  apply_progress()
  bundle <- env_default("CURL_CA_BUNDLE", "SSL_CERT_FILE")
  if (nzchar(bundle)) .Call(nimbra_settings, list(ca_bundle = bundle))
}

.onLoad <- function(libname, pkgname) {
  init_settings()
  # The files nimbraOpen() opens carry pkgname "nimbra": tarnlib asks this
  # hook for the condition of an error raised while it reads them.
  tarnlib::tarn_register_condition_hook(pkgname, read_failure_condition)
}

.onUnload <- function(libpath) {
  if (isNamespaceLoaded("tarnlib")) tarnlib::tarn_register_condition_hook("nimbra", NULL)
}
