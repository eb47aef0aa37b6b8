# Objects without opening them: the metadata of one object, and the objects
# under a prefix. Both use the session's configuration, as nimbraOpen() does.

# The configuration as the native routines read it: texts only.
native_config <- function(config) {
  values <- unclass(config)
  attributes(values) <- list(names = names(values))
  if (!is.null(values$path_style)) values$path_style <- path_style_text(values$path_style)
  values[vapply(values, is.character, TRUE)]
}

# One row per URL, each as given (redacted); `...` applies to every one. Every
# URL is checked before the first request, so a typing error in the tenth
# costs no nine requests. An object that does not exist (404 or 410) is a row
# of NAs with the failure's text in `error`, unless `missing = "stop"`; every
# other failure (refused credentials, an unreachable host) stops the call, as
# it would stop every other row too.
nimbraStat <- function(url, ..., missing = c("na", "stop")) {
  if (!is.character(url) || !length(url) || anyNA(url) || !all(nzchar(url))) {
    nimbra_abort(paste0("'url' must be non-empty character strings, such as ",
                        "\"https://host/path/file.tarn\""))
  }
  if (!is.character(missing) || !length(missing) || anyNA(missing) ||
      !all(missing %in% c("na", "stop"))) {
    nimbra_abort("'missing' must be \"na\" (a row of NAs for an object that does not exist) or \"stop\"")
  }
  missing <- missing[[1L]]
  locations <- vapply(url, normalize_url, "", USE.NAMES = FALSE)
  services <- vapply(locations, url_service, "", USE.NAMES = FALSE)
  for (i in which(is.na(services))) {
    nimbra_abort(sprintf(paste0("'%s' is not a supported location: use http:// or https://, ",
                                "s3://bucket/key, gs://bucket/key or az://container/blob"),
                         redact_url(locations[[i]])))
  }
  overrides <- list(...)
  rows <- lapply(seq_along(locations), function(i) {
    location <- locations[[i]]
    config <- with_overrides(current_config(services[[i]]), overrides, services[[i]])
    info <- tryCatch(
      native_call(.Call(nimbra_stat, location, native_config(config), attr(config, "source"))),
      nimbra_http_error = function(e) {
        if (missing == "stop" || !e$status %in% c(404L, 410L)) stop(directory_hint(e, location))
        list(size = NA_real_, last_modified = NA_real_, etag = NA_character_,
             content_type = NA_character_, error = conditionMessage(directory_hint(e, location)))
      })
    data.frame(url = redact_url(location), size = info$size,
               last_modified = as.POSIXct(info$last_modified, origin = "1970-01-01", tz = "UTC"),
               etag = info$etag, content_type = info$content_type,
               error = if (is.null(info$error)) NA_character_ else info$error,
               stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}

# A missing object whose name ends in "/" on a store without directories is
# most likely a prefix the user meant to list: say so in the error.
directory_hint <- function(e, location) {
  if (!inherits(e, "nimbra_http_error") || !identical(e$status, 404L) ||
      !grepl("^(s3|gs|az)://[^/]+/(.*/)?$", location)) {
    return(e)
  }
  e$message <- paste0(e$message, sprintf(paste0(" [Hint: '%s' names a \"directory\" (a prefix ",
                                                "of names), not an object: list what it holds with ",
                                                "nimbraList(\"%s\")]"),
                                         redact_url(location), redact_url(location)))
  e
}

nimbraList <- function(prefix, recursive = FALSE, ..., page_size = 1000L) {
  if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix) || !nzchar(prefix)) {
    nimbra_abort("'prefix' must be one character string, such as \"s3://bucket/path/\"")
  }
  recursive <- check_flag(recursive, "recursive")
  if (!is.numeric(page_size) || length(page_size) != 1L || is.na(page_size) ||
      page_size != round(page_size) || page_size < 1 || page_size > 1000) {
    nimbra_abort("'page_size' must be a whole number from 1 to 1000")
  }
  prefix <- normalize_url(prefix)
  service <- url_service(prefix)
  if (identical(service, "http")) return(list_web_directory(prefix, recursive, list(...)))
  parts <- regmatches(prefix, regexec("^([a-z0-9]+://)([^/]*)/?(.*)$", prefix))[[1]]
  if (!service %in% c("s3", "gcs", "azure") || !length(parts)) {
    nimbra_abort(sprintf(paste0("'%s' cannot be listed: use s3://bucket/prefix, gs://bucket/prefix, ",
                                "az://container/prefix or the http(s):// URL of a directory index"),
                         redact_url(prefix)))
  }
  if (!nzchar(parts[3])) {
    nimbra_abort(sprintf("'%s' names no %s, such as \"%sname/path/\"", prefix,
                         if (service == "azure") "container" else "bucket", parts[2]))
  }
  # A pattern in the key: the service lists the literal part before its
  # first wildcard, and the names are filtered here. A pattern with a "/"
  # after a wildcard spans levels, which only a listing without delimiter sees.
  key_pattern <- NULL
  if (grepl("[*?[]", parts[4])) {
    glob <- glob_parts(parts[4])
    key_pattern <- glob$regex
    if (glob$deep) recursive <- TRUE
    parts[4] <- glob$prefix
  }
  config <- with_overrides(current_config(service), list(...), service)
  container <- paste0(parts[2], parts[3])
  native <- native_config(config)
  source <- attr(config, "source")
  delimiter <- if (recursive) "" else "/"
  max_pages <- setting("max_list_pages")
  pages <- vector("list", 16L)
  count <- 0L
  empty_run <- 0L
  token <- ""
  # The tokens seen so far, hashed: a service that hands back a token it gave
  # before would list forever.
  seen <- new.env(hash = TRUE, parent = emptyenv())
  repeat {
    page <- native_call(.Call(nimbra_list_page, container, native, source, parts[4], delimiter,
                              token, as.integer(page_size)))
    count <- count + 1L
    if (count > length(pages)) length(pages) <- 2L * length(pages)
    pages[[count]] <- page
    token <- page$next_token
    if (!nzchar(token)) break
    # A page with nothing on it that says more follow: the services allow a
    # few (deleted names being skipped), a run of them is a service that
    # would page forever.
    empty_run <- if (length(page$name)) 0L else empty_run + 1L
    if (empty_run >= 10L) {
      nimbra_abort(sprintf(paste0("listing '%s' stopped: the service sent %d empty pages in a row ",
                                  "that each said more names follow"), prefix, empty_run))
    }
    if (count >= max_pages) {
      nimbra_abort(sprintf(paste0("listing '%s' stopped after %d pages, the most ",
                                  "nimbraOptions(max_list_pages =) allows"), prefix, count))
    }
    key <- if (nchar(token, "bytes") <= 4000L) token else {
      paste(nchar(token, "bytes"), substr(token, 1L, 2000L),
            substr(token, nchar(token) - 1999L, nchar(token)))
    }
    if (exists(key, envir = seen, inherits = FALSE)) {
      nimbra_abort(sprintf("listing '%s' stopped: the service repeated a page token", prefix),
                   kind = "transfer")
    }
    assign(key, TRUE, envir = seen)
  }
  pages <- pages[seq_len(count)]
  column <- function(name) unlist(lapply(pages, `[[`, name), use.names = FALSE)
  out <- data.frame(name = as.character(column("name")), size = as.numeric(column("size")),
                    last_modified = as.POSIXct(as.numeric(column("last_modified")),
                                               origin = "1970-01-01", tz = "UTC"),
                    is_prefix = as.logical(column("is_prefix")), stringsAsFactors = FALSE)
  # Stores that page by key hand a directory back on every page its keys span.
  out <- out[!(out$is_prefix & duplicated(out$name)), , drop = FALSE]
  out <- out[order(out$name, method = "radix"), , drop = FALSE]
  # A "directory" matches by its name without the closing "/".
  if (!is.null(key_pattern)) out <- out[grepl(key_pattern, sub("/$", "", out$name), perl = TRUE), , drop = FALSE]
  rownames(out) <- NULL
  out
}

# A web server's directory: the entries of its index page (nginx's autoindex,
# Apache's mod_autoindex), each a direct child of the directory on the same
# host (the native reader drops every other link). Names are relative to the
# directory's URL. Recursively, the index of every subdirectory is read too,
# breadth first, within nimbraOptions(max_list_pages =) pages, and only files
# are listed, as for a bucket. Times are NA: a page shows them to the minute,
# in a zone it does not name.
list_web_directory <- function(url, recursive, overrides) {
  if (grepl("[?#]", url)) {
    nimbra_abort(sprintf("'%s' cannot be listed: a directory's URL has no query or fragment",
                         redact_url(url)))
  }
  if (!grepl("/$", url)) url <- paste0(url, "/")
  config <- with_overrides(current_config("http"), overrides, "http")
  native <- native_config(config)
  source <- attr(config, "source")
  max_pages <- setting("max_list_pages")
  queue <- ""  # the directories still to read, relative to `url` as the pages link them
  shown <- ""  # the same, decoded, as names show them
  pages <- list()
  while (length(queue)) {
    if (length(pages) >= max_pages) {
      nimbra_abort(sprintf(paste0("listing '%s' stopped after %d index pages, the most ",
                                  "nimbraOptions(max_list_pages =) allows"), redact_url(url),
                           length(pages)))
    }
    page <- native_call(.Call(nimbra_list_index, normalize_url(paste0(url, queue[[1]])), native, source))
    page$name <- paste0(shown[[1]], page$name)
    page$href <- paste0(queue[[1]], page$href)
    queue <- queue[-1L]
    shown <- shown[-1L]
    if (recursive) {
      queue <- c(queue, page$href[page$is_prefix])
      shown <- c(shown, page$name[page$is_prefix])
      keep <- !page$is_prefix
      page <- lapply(page, `[`, keep)
    }
    pages[[length(pages) + 1L]] <- page
  }
  column <- function(name) unlist(lapply(pages, `[[`, name), use.names = FALSE)
  out <- data.frame(name = as.character(column("name")), size = as.numeric(column("size")),
                    last_modified = as.POSIXct(rep(NA_real_, length(column("name"))),
                                               origin = "1970-01-01", tz = "UTC"),
                    is_prefix = as.logical(column("is_prefix")), stringsAsFactors = FALSE)
  out <- out[order(out$name, method = "radix"), , drop = FALSE]
  rownames(out) <- NULL
  out
}

# A key with wildcards, as list(prefix, regex, deep): the literal part before
# the first wildcard, the Perl regular expression for a whole name that
# matches, and whether a "/" follows a wildcard (the pattern spans levels).
# "*" is any run of characters ("/" too), "?" one character, "[abc]", "[a-z]"
# one of a set and "[!abc]" one outside it; a backslash makes the next
# character itself, so that keys with "*", "?" or "[" can be listed; every
# other character stands for itself (utils::glob2rx leaves sets, and
# characters such as "+" or "|", to the regular expression, where keys have
# them literally). An unclosed "[" is a character like any other. No
# wildcard left (all escaped): regex NULL and the whole key is the prefix.
glob_parts <- function(key) {
  chars <- strsplit(key, "", fixed = TRUE)[[1]]
  # ASCII punctuation is escaped; letters and digits of any script are themselves.
  special <- strsplit("\\^$.|?*+()[]{}/-!\"#%&',:;<=>@_`~", "", fixed = TRUE)[[1]]
  literal <- function(ch) ifelse(ch %in% special, paste0("\\", ch), ch)
  out <- character(0)
  prefix <- character(0)
  wild <- FALSE
  deep <- FALSE
  i <- 1L
  while (i <= length(chars)) {
    ch <- chars[i]
    piece <- switch(ch, "*" = ".*", "?" = ".", NULL)
    if (ch == "\\" && i < length(chars)) {
      i <- i + 1L
      ch <- chars[i]
    } else if (ch == "[") {
      # A set ends at the first "]" after its first member, so "[]a]" holds "]".
      j <- i + 1L
      negate <- j <= length(chars) && chars[j] == "!"
      if (negate) j <- j + 1L
      first <- j
      if (j <= length(chars) && chars[j] == "]") j <- j + 1L
      while (j <= length(chars) && chars[j] != "]") j <- j + 1L
      if (j <= length(chars)) {
        members <- chars[first:(j - 1L)]
        # "-" between two members makes a range; every other member is itself.
        members <- ifelse(members == "-", members, literal(members))
        piece <- paste0("[", if (negate) "^", paste(members, collapse = ""), "]")
        i <- j
      }
    }
    if (is.null(piece)) {
      if (!wild) prefix <- c(prefix, ch)
      if (wild && ch == "/") deep <- TRUE
      piece <- literal(ch)
    } else {
      wild <- TRUE
    }
    out <- c(out, piece)
    i <- i + 1L
  }
  list(prefix = paste(prefix, collapse = ""),
       regex = if (wild) paste0("^", paste(out, collapse = ""), "$"),
       deep = deep)
}
