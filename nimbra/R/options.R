# Process-wide settings. Every one lives in the native library, entered in its
# registry by the subsystem that keeps it, with the values it takes and those
# values in words; the checks and messages below, the names nimbraOptions()
# knows and the order it shows them in all come from there, so what
# nimbraOptions() shows is what is in force. `progress` is the user's choice:
# the native side only learns whether to show the line, which it never does
# outside an interactive session.

.settings <- new.env(parent = emptyenv())

# The rules of every setting (owner, kind, min, max, range in words), named in
# the order shown; they never change while the library is loaded.
setting_rules <- function() {
  if (is.null(.settings$rules)) .settings$rules <- .Call(nimbra_setting_rules)
  .settings$rules
}

check_setting <- function(name, value) {
  rule <- setting_rules()[[name]]
  refuse <- function() {
    shown <- if (is.character(value) && length(value) == 1L && !is.na(value)) {
      sprintf("\"%s\"", substr(value, 1, 80))
    } else {
      paste(utils::head(format(value), 3), collapse = ", ")
    }
    if (!length(value)) shown <- "a value of length 0"
    nimbra_abort(sprintf("'%s' must be %s, not %s", name, rule$range, shown))
  }
  if (rule$kind == "flag") {
    if (!is.logical(value) || length(value) != 1L || is.na(value)) refuse()
    return(value)
  }
  if (rule$kind == "folder") {
    # TRUE is nimbra's own folder in the user's cache; FALSE turns it off.
    if (isTRUE(value)) return(tools::R_user_dir("nimbra", "cache"))
    if (isFALSE(value)) return("")
    if (!is.character(value) || length(value) != 1L || is.na(value)) refuse()
    return(if (nzchar(value)) normalizePath(path.expand(value), mustWork = FALSE) else value)
  }
  if (rule$kind == "text") {
    if (!is.character(value) || length(value) != 1L || is.na(value) ||
        grepl("[[:cntrl:]]", value)) {
      refuse()
    }
    return(value)
  }
  if (rule$kind == "path") {
    if (!is.character(value) || length(value) != 1L || is.na(value)) refuse()
    # A path other than the one in force must name a file, so that a typo is
    # caught here rather than at the next request.
    if (nzchar(value) && !identical(value, current_settings()[[name]]) &&
        !file.exists(value)) {
      nimbra_abort(sprintf("'%s' must be %s; the file '%s' does not exist",
                           name, rule$range, value))
    }
    return(value)
  }
  if (!is.numeric(value) || length(value) != 1L || is.na(value) || !is.finite(value) ||
      value < rule$min || value > rule$max || value != trunc(value)) {
    refuse()
  }
  as.numeric(value)
}

current_settings <- function() .Call(nimbra_settings, list())

# One setting in force.
setting <- function(name) current_settings()[[name]]

nimbraOptions <- function(connect_timeout = NULL, stall_timeout = NULL, max_retries = NULL,
                          cache_size_mb = NULL, total_cache_mb = NULL, max_connections = NULL,
                          readahead_mb = NULL, ca_bundle = NULL, progress = NULL,
                          follow_bucket_region = NULL, credential_process_timeout = NULL,
                          max_list_pages = NULL, max_small_connections = NULL, min_rate = NULL,
                          deadline_rate = NULL, require_validator = NULL, disk_cache = NULL,
                          disk_cache_mb = NULL, disk_cache_unvalidated = NULL,
                          user_agent = NULL, max_ranges_per_request = NULL) {
  changes <- list(connect_timeout = connect_timeout, stall_timeout = stall_timeout,
                  max_retries = max_retries, cache_size_mb = cache_size_mb,
                  total_cache_mb = total_cache_mb, max_connections = max_connections,
                  readahead_mb = readahead_mb, ca_bundle = ca_bundle, progress = progress,
                  follow_bucket_region = follow_bucket_region,
                  credential_process_timeout = credential_process_timeout,
                  max_list_pages = max_list_pages, max_small_connections = max_small_connections,
                  min_rate = min_rate, deadline_rate = deadline_rate,
                  require_validator = require_validator, disk_cache = disk_cache,
                  disk_cache_mb = disk_cache_mb, disk_cache_unvalidated = disk_cache_unvalidated,
                  user_agent = user_agent,
                  max_ranges_per_request = max_ranges_per_request)
  changes <- changes[!vapply(changes, is.null, TRUE)]
  # A list of settings, as returned by an earlier call, restores them.
  if (length(changes) == 1L && names(changes) == "connect_timeout" && is.list(connect_timeout)) {
    changes <- connect_timeout
    unknown <- setdiff(names(changes), names(setting_rules()))
    if (length(changes) && (is.null(names(changes)) || length(unknown) || any(!nzchar(names(changes))))) {
      nimbra_abort(sprintf("a list given to nimbraOptions() must name its settings (known: %s)",
                           paste(names(setting_rules()), collapse = ", ")))
    }
  }
  old <- current_settings()
  if (!length(changes)) return(old)
  # Every value is checked before any is set, so a refused call changes nothing.
  checked <- Map(check_setting, names(changes), changes)
  .Call(nimbra_settings, checked)
  if ("progress" %in% names(checked)) apply_progress()
  say_disk_cache_warning()
  invisible(old[names(checked)])
}

# A disk cache folder that can't be written is said once; reads go on from
# the network.
say_disk_cache_warning <- function() {
  text <- .Call(nimbra_disk_cache_warning)
  if (!is.null(text)) warning(nimbra_warning(text, "nimbra_disk_cache_warning"))
}

# The progress line of slow reads: only where someone watches the console.
apply_progress <- function() {
  .Call(nimbra_set_progress, isTRUE(setting("progress")) && interactive())
}

# The CA bundle defaults to the one libcurl's own tools would use.
init_settings <- function() {
  apply_progress()
  bundle <- env_default("CURL_CA_BUNDLE", "SSL_CERT_FILE")
  if (nzchar(bundle)) .Call(nimbra_settings, list(ca_bundle = bundle))
}

.onLoad <- function(libname, pkgname) {
  init_settings()
  # The files nimbraOpen() opens carry pkgname "nimbra": tarnlib asks this
  # hook for the condition of an error raised while it reads them.
  tarnlib::tarn_register_condition_hook(pkgname, read_failure_condition)
  # A copy of one sent to another R process reopens there through this hook.
  tarnlib::tarn_register_reopen_hook(pkgname, reopen_travelled)
}

.onUnload <- function(libpath) {
  if (isNamespaceLoaded("tarnlib")) {
    tarnlib::tarn_register_condition_hook("nimbra", NULL)
    tarnlib::tarn_register_reopen_hook("nimbra", NULL)
  }
}
