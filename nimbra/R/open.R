nimbraOpen <- function(url, ..., cache_size_mb = 0) {
  if (!is.character(url) || length(url) != 1L || is.na(url) || !nzchar(url)) {
    stop("'url' must be one non-empty character string, such as \"https://host/path/file.tarn\"",
         call. = FALSE)
  }
  if (!is.numeric(cache_size_mb) || length(cache_size_mb) != 1L) {
    stop("'cache_size_mb' must be one number (MiB; 0 means the default budget)", call. = FALSE)
  }
  args <- list(...)
  scheme <- tolower(sub("^([A-Za-z][A-Za-z0-9+.-]*)://.*$", "\\1", url))
  switch(scheme,
    http = , https = .Call(nimbra_open_http, url, text_arg(args$auth, "auth"), cache_size_mb),
    stop(sprintf("'%s' is not a supported location: use an http:// or https:// URL", url),
         call. = FALSE))
}

# A credential or option given as text: NULL (absent) or one character string.
text_arg <- function(value, name) {
  if (is.null(value)) return(NULL)
  if (!is.character(value) || length(value) != 1L) {
    stop(sprintf("'%s' must be one character string", name), call. = FALSE)
  }
  value
}
