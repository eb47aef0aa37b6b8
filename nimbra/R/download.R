# Any object of a store, not only TARN files: a copy on disk
# (nimbraDownload) or an R connection (nimbraConnection), through the same
# stream, cache, credentials and checks as nimbraOpen().

# The native reader of `url`, configured as nimbraOpen() configures it; its
# attributes carry the object's identity (size, etag, last_modified).
object_handle <- function(url, overrides, cache_size_mb) {
  check_url(url)
  url <- normalize_url(url)
  if (!(is.numeric(cache_size_mb) && length(cache_size_mb) == 1L && isTRUE(cache_size_mb == 0))) {
    cache_size_mb <- check_setting("cache_size_mb", cache_size_mb)
  }
  service <- url_service(url)
  if (is.na(service)) {
    nimbra_abort(sprintf(paste0("'%s' is not a supported location: use http:// or https://, ",
                                "s3://bucket/key, gs://bucket/key or az://container/blob"),
                         redact_url(url)))
  }
  config <- with_overrides(current_config(service), overrides, service)
  native_call(.Call(nimbra_object_open, url, native_config(config), attr(config, "source"),
                    as.numeric(cache_size_mb)))
}

nimbraConnection <- function(url, open = "", ..., cache_size_mb = 0) {
  if (!is.character(open) || length(open) != 1L || !open %in% c("", "r", "rt", "rb")) {
    nimbra_abort("'open' must be \"\" (opened by each reader), \"r\", \"rt\" or \"rb\": the connection is read-only")
  }
  handle <- object_handle(url, list(...), cache_size_mb)
  con <- .Call(nimbra_object_connection, handle, attr(handle, "url"))
  if (nzchar(open)) open(con, open)
  con
}

# Raised by a connection's read that failed, from the native code (which has
# let go of everything of its own by then): nimbra's classed condition for
# the failure it recorded.
connection_failure <- function(message) stop(failure_condition(message))

# The side record of a partial download: the identity of the object its bytes
# came from. A download resumes only from bytes of the very same object.
identity_fields <- c("size", "etag", "last_modified")

read_identity <- function(path) {
  record <- tryCatch(read.dcf(path, fields = identity_fields, all = FALSE), error = function(e) NULL,
                     warning = function(w) NULL)
  if (is.null(record) || nrow(record) != 1L || anyNA(record[1, ])) return(NULL)
  as.list(record[1, ])
}

write_identity <- function(path, identity) {
  record <- matrix(c(format(identity$size, scientific = FALSE), identity$etag, identity$last_modified),
                   nrow = 1L, dimnames = list(NULL, identity_fields))
  write.dcf(record, path, keep.white = identity_fields)
}

same_identity <- function(kept, identity) {
  !is.null(kept) && identical(kept$size, format(identity$size, scientific = FALSE)) &&
    identical(kept$etag, identity$etag) && identical(kept$last_modified, identity$last_modified)
}

# Bytes fetched per request and per chunk: every connection gets a share of a
# chunk, a chunk is written before the next is asked for (a resumed download
# loses at most one), and no chunk holds more than 64 MiB in memory.
download_plan <- function(remaining, connections) {
  mib <- 1048576
  piece <- min(max(ceiling(remaining / (4 * connections)), mib), 16 * mib, floor(64 * mib / connections))
  piece <- max(piece, mib)
  list(piece = piece, chunk = piece * connections)
}

nimbraDownload <- function(url, dest, ..., resume = TRUE, cache_size_mb = 0) {
  if (!is.character(dest) || length(dest) != 1L || is.na(dest) || !nzchar(dest)) {
    nimbra_abort("'dest' must be one file path, such as \"data/2024.csv\"")
  }
  resume <- check_flag(resume, "resume")
  dest <- path.expand(dest)
  if (!dir.exists(dirname(dest))) {
    nimbra_abort(sprintf("the folder of 'dest' (%s) does not exist", dirname(dest)))
  }
  if (dir.exists(dest)) {
    nimbra_abort(sprintf("'dest' (%s) is a folder: name the file to write", dest))
  }
  handle <- object_handle(url, list(...), cache_size_mb)
  on.exit(.Call(nimbra_object_close, handle), add = TRUE)
  identity <- list(size = attr(handle, "size"), etag = attr(handle, "etag"),
                   last_modified = attr(handle, "last_modified"))
  part <- paste0(dest, ".nimbra-part")
  record <- paste0(part, ".dcf")

  # Bytes on disk are resumed from only when the object is the one they came
  # from: same size and validators. Without a validator a replacement of the
  # same size could not be told, so such an object starts over every time.
  validated <- nzchar(identity$etag) || nzchar(identity$last_modified)
  start <- 0
  if (resume && validated && file.exists(part) && same_identity(read_identity(record), identity)) {
    start <- file.size(part)
    if (is.na(start) || start > identity$size) start <- 0
  }
  if (start == 0) {
    # The old bytes go before the new record is written: a record never
    # vouches for bytes of another object.
    unlink(c(part, record))
    write_identity(record, identity)
  }

  out <- file(part, if (start > 0) "ab" else "wb")
  closed <- FALSE
  on.exit(if (!closed) close(out), add = TRUE)
  plan <- download_plan(identity$size - start, setting("max_connections"))
  offset <- start
  while (offset < identity$size) {
    n <- min(plan$chunk, identity$size - offset)
    bytes <- native_call(.Call(nimbra_object_fetch, handle, offset, n, ceiling(n / plan$piece),
                               identity$size - start))
    writeBin(bytes, out)
    flush(out)
    offset <- offset + n
  }
  close(out)
  closed <- TRUE

  if (!isTRUE(file.size(part) == identity$size)) {
    nimbra_abort(sprintf("the copy of '%s' at '%s' has %.0f bytes, not the object's %.0f; it was kept for the next try",
                         attr(handle, "url"), part, file.size(part), identity$size), kind = "transfer")
  }
  if (!file.rename(part, dest)) {
    nimbra_abort(sprintf("the finished copy '%s' could not be renamed to '%s'", part, dest), kind = "transfer")
  }
  unlink(record)
  invisible(structure(dest, url = attr(handle, "url"), size = identity$size, etag = identity$etag,
                      last_modified = identity$last_modified, resumed_from = start))
}
