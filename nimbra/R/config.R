# Session credentials per service. The native library reads no environment:
# defaults come from the variables users already have, read here, when a
# configuration is made.
.nimbra <- new.env(parent = emptyenv())

config_keys <- list(
  s3 = c("access_key", "secret_key", "region", "session_token", "endpoint", "path_style"),
  gcs = c("access_token", "endpoint"),
  azure = c("account_name", "account_key", "sas_token", "access_token", "endpoint_suffix",
            "endpoint"),
  http = "auth")

secret_keys <- c("secret_key", "session_token", "access_token", "account_key", "sas_token", "auth")

env_default <- function(...) {
  for (name in c(...)) {
    value <- Sys.getenv(name)
    if (nzchar(value)) return(value)
  }
  ""
}

check_text <- function(value, name) {
  if (is.null(value) || (length(value) == 1L && is.na(value))) return("")
  if (!is.character(value) || length(value) != 1L) {
    stop(sprintf("'%s' must be one character string", name), call. = FALSE)
  }
  if (grepl("[\r\n]", value)) {
    stop(sprintf("'%s' must not contain a line break", name), call. = FALSE)
  }
  value
}

check_path_style <- function(value) {
  if (is.null(value) || (length(value) == 1L && is.na(value))) return(NA)
  if (!is.logical(value) || length(value) != 1L) {
    stop("'path_style' must be TRUE (path-style), FALSE (virtual-hosted) or NA (automatic)",
         call. = FALSE)
  }
  value
}

new_config <- function(service, values) {
  structure(values, service = service, class = "nimbra_config")
}

# The configuration in force for a service: the one set this session, else the
# defaults from the environment.
current_config <- function(service) {
  if (!is.null(.nimbra[[service]])) return(.nimbra[[service]])
  switch(service,
    s3 = nimbraConfigS3(set = FALSE),
    gcs = nimbraConfigGCS(set = FALSE),
    azure = nimbraConfigAzure(set = FALSE),
    http = new_config("http", list(auth = "")))
}

nimbraConfigS3 <- function(access_key = env_default("AWS_ACCESS_KEY_ID"),
                           secret_key = env_default("AWS_SECRET_ACCESS_KEY"),
                           region = env_default("AWS_REGION", "AWS_DEFAULT_REGION"),
                           session_token = env_default("AWS_SESSION_TOKEN"),
                           endpoint = env_default("AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"),
                           path_style = NA, set = TRUE) {
  config <- new_config("s3", list(
    access_key = check_text(access_key, "access_key"),
    secret_key = check_text(secret_key, "secret_key"),
    region = check_text(region, "region"),
    session_token = check_text(session_token, "session_token"),
    endpoint = check_text(endpoint, "endpoint"),
    path_style = check_path_style(path_style)))
  if (isTRUE(set)) .nimbra$s3 <- config
  invisible(config)
}

# GCS emulators are announced by STORAGE_EMULATOR_HOST, often as "host:port"
# with no scheme; they speak plain HTTP, so that form means http://.
gcs_emulator_endpoint <- function() {
  host <- Sys.getenv("STORAGE_EMULATOR_HOST")
  if (!nzchar(host) || grepl("://", host, fixed = TRUE)) return(host)
  paste0("http://", host)
}

nimbraConfigGCS <- function(access_token = env_default("GOOGLE_OAUTH_ACCESS_TOKEN",
                                                       "GCS_ACCESS_TOKEN"),
                            endpoint = gcs_emulator_endpoint(),
                            set = TRUE) {
  config <- new_config("gcs", list(access_token = check_text(access_token, "access_token"),
                                   endpoint = check_text(endpoint, "endpoint")))
  if (isTRUE(set)) .nimbra$gcs <- config
  invisible(config)
}

nimbraConfigAzure <- function(account_name = env_default("AZURE_STORAGE_ACCOUNT"),
                              account_key = env_default("AZURE_STORAGE_KEY"),
                              sas_token = env_default("AZURE_STORAGE_SAS_TOKEN"),
                              access_token = env_default("AZURE_STORAGE_ACCESS_TOKEN"),
                              endpoint_suffix = env_default("AZURE_STORAGE_ENDPOINT_SUFFIX"),
                              endpoint = env_default("AZURE_STORAGE_BLOB_ENDPOINT"),
                              set = TRUE) {
  config <- new_config("azure", list(
    account_name = check_text(account_name, "account_name"),
    account_key = check_text(account_key, "account_key"),
    sas_token = check_text(sas_token, "sas_token"),
    access_token = check_text(access_token, "access_token"),
    endpoint_suffix = check_text(endpoint_suffix, "endpoint_suffix"),
    endpoint = check_text(endpoint, "endpoint")))
  if (isTRUE(set)) .nimbra$azure <- config
  invisible(config)
}

format.nimbra_config <- function(x, ...) {
  shown <- vapply(names(x), function(key) {
    value <- x[[key]]
    if (key == "path_style") {
      return(if (is.na(value)) "NA (automatic)" else as.character(value))
    }
    if (!nzchar(value)) return("<not set>")
    if (key %in% secret_keys) return(sprintf("<set, %d characters>", nchar(value)))
    value
  }, "")
  c(sprintf("nimbra %s configuration", attr(x, "service")),
    sprintf("  %-16s %s", names(x), shown))
}

print.nimbra_config <- function(x, ...) {
  writeLines(format(x, ...))
  invisible(x)
}
