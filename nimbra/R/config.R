# Session credentials per service. The native library reads no environment:
# defaults come from the variables users already have, read here, when a
# configuration is made.
.nimbra <- new.env(parent = emptyenv())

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
    nimbra_abort(sprintf("'%s' must be one character string", name))
  }
  if (grepl("[\r\n]", value)) {
    nimbra_abort(sprintf("'%s' must not contain a line break", name))
  }
  value
}

check_path_style <- function(value) {
  if (is.null(value) || (length(value) == 1L && is.na(value))) return(NA)
  if (!is.logical(value) || length(value) != 1L) {
    nimbra_abort("'path_style' must be TRUE (path-style), FALSE (virtual-hosted) or NA (automatic)")
  }
  value
}

# A configuration also keeps, as its attribute "args", the arguments it was
# made from, so that a call's own arguments can make it anew with only what
# they name changed (see with_overrides()).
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

# The environment as the credential search reads it: every AWS_ variable that
# is set, and the home directory (for ~/.aws).
aws_environment <- function() {
  env <- Sys.getenv()
  env <- env[startsWith(names(env), "AWS_") & nzchar(env)]
  c(env, HOME = path.expand("~"))
}

check_flag <- function(value, name) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    nimbra_abort(sprintf("'%s' must be TRUE or FALSE", name))
  }
  value
}

# Arguments left NULL are searched for where AWS's own tools look: the
# environment, then the profile of ~/.aws/config and ~/.aws/credentials, then
# the container and instance endpoints (see ?nimbraConfigS3). The search runs
# here, so a broken file fails now and nothing is half set.
nimbraConfigS3 <- function(access_key = NULL, secret_key = NULL, region = NULL,
                           session_token = NULL, endpoint = NULL, path_style = NA, set = TRUE,
                           profile = NULL, anonymous = FALSE) {
  args <- list(
    access_key = check_text(access_key, "access_key"),
    secret_key = check_text(secret_key, "secret_key"),
    session_token = check_text(session_token, "session_token"),
    region = check_text(region, "region"),
    endpoint = check_text(endpoint, "endpoint"),
    profile = check_text(profile, "profile"),
    anonymous = check_flag(anonymous, "anonymous"))
  path_style <- check_path_style(path_style)
  path_style_arg <- path_style
  resolved <- tryCatch(.Call(nimbra_resolve_s3, args, aws_environment()),
                       error = function(e) nimbra_abort(conditionMessage(e),
                                                        "nimbra_credentials_error"))
  origin <- resolved$origin
  if (!is.na(path_style)) {
    origin[["path_style"]] <- "the arguments of nimbraConfigS3()"
  } else {
    path_style <- resolved$path_style
  }
  config <- new_config("s3", list(
    access_key = resolved$access_key,
    secret_key = resolved$secret_key,
    region = resolved$region,
    session_token = resolved$session_token,
    endpoint = resolved$endpoint,
    path_style = path_style,
    profile = resolved$profile,
    anonymous = args$anonymous))
  attr(config, "origin") <- origin
  attr(config, "source") <- resolved$source
  attr(config, "args") <- c(args, list(path_style = path_style_arg))
  if (isTRUE(set)) .nimbra$s3 <- config
  invisible(config)
}

# GCS emulators are announced by STORAGE_EMULATOR_HOST, often as "host:port"
# with no scheme, and speak plain HTTP. One rule for an endpoint without a
# scheme, wherever it comes from: http:// on this machine (an emulator's
# loopback address), https:// elsewhere, so that a token never crosses the
# network in clear because a scheme was left out.
gcs_emulator_endpoint <- function(host) {
  if (!nzchar(host) || grepl("://", host, fixed = TRUE)) return(host)
  local <- grepl("^(127\\.[0-9.]+|localhost|\\[::1\\])(:[0-9]+)?(/|$)", host, ignore.case = TRUE)
  paste0(if (local) "http://" else "https://", host)
}

# The environment as Google's credential search reads it.
google_environment <- function() {
  names <- c("GOOGLE_OAUTH_ACCESS_TOKEN", "GCS_ACCESS_TOKEN", "GOOGLE_APPLICATION_CREDENTIALS",
             "CLOUDSDK_CONFIG", "GCE_METADATA_HOST", "NO_GCE_CHECK")
  env <- Sys.getenv(names)
  c(env[nzchar(env)], HOME = path.expand("~"))
}

# An access token left NULL is searched for where Google's client libraries
# look: GOOGLE_OAUTH_ACCESS_TOKEN, a key file named by
# GOOGLE_APPLICATION_CREDENTIALS, gcloud's application default credentials,
# the metadata server (see ?nimbraConfigGCS). Files are read here, so a
# broken one fails now and nothing is half set.
nimbraConfigGCS <- function(access_token = NULL, endpoint = Sys.getenv("STORAGE_EMULATOR_HOST"),
                            set = TRUE, anonymous = FALSE) {
  args <- list(access_token = check_text(access_token, "access_token"),
               anonymous = check_flag(anonymous, "anonymous"))
  endpoint <- gcs_emulator_endpoint(check_text(endpoint, "endpoint"))
  resolved <- tryCatch(.Call(nimbra_resolve_gcs, args, google_environment()),
                       error = function(e) nimbra_abort(conditionMessage(e),
                                                        "nimbra_credentials_error"))
  config <- new_config("gcs", list(access_token = resolved$access_token, endpoint = endpoint,
                                   anonymous = args$anonymous))
  attr(config, "origin") <- resolved$origin
  attr(config, "source") <- resolved$source
  attr(config, "args") <- c(args, list(endpoint = endpoint))
  if (isTRUE(set)) .nimbra$gcs <- config
  invisible(config)
}

# The environment as Azure's credential search reads it, and whether the
# machine's firmware calls it an Azure machine (the asset tag Azure gives its
# machines), without which the instance metadata service is not asked.
azure_environment <- function() {
  env <- Sys.getenv()
  env <- env[(startsWith(names(env), "AZURE_") |
              names(env) %in% c("IDENTITY_ENDPOINT", "IDENTITY_HEADER")) & nzchar(env)]
  c(env, HOME = path.expand("~"), azure_vm = if (on_azure_machine()) "true" else "false")
}

on_azure_machine <- function(tag_file = "/sys/class/dmi/id/chassis_asset_tag") {
  tag <- tryCatch(suppressWarnings(readLines(tag_file, n = 1L)), error = function(e) "")
  identical(tag, "7783-7084-3265-9085-8269-3286-77")
}

# Settings left NULL are searched for where Azure's tools look: a connection
# string, AZURE_STORAGE_ACCOUNT and its companions, then Microsoft Entra ID
# (client secret, workload identity, managed identity); see ?nimbraConfigAzure.
nimbraConfigAzure <- function(account_name = NULL, account_key = NULL, sas_token = NULL,
                              access_token = NULL, endpoint_suffix = NULL, endpoint = NULL,
                              set = TRUE, connection_string = NULL, anonymous = FALSE) {
  args <- list(
    account_name = check_text(account_name, "account_name"),
    account_key = check_text(account_key, "account_key"),
    sas_token = check_text(sas_token, "sas_token"),
    access_token = check_text(access_token, "access_token"),
    endpoint_suffix = check_text(endpoint_suffix, "endpoint_suffix"),
    endpoint = check_text(endpoint, "endpoint"),
    connection_string = check_text(connection_string, "connection_string"),
    anonymous = check_flag(anonymous, "anonymous"))
  resolved <- tryCatch(.Call(nimbra_resolve_azure, args, azure_environment()),
                       error = function(e) nimbra_abort(conditionMessage(e),
                                                        "nimbra_credentials_error"))
  config <- new_config("azure", list(
    account_name = resolved$account_name,
    account_key = resolved$account_key,
    sas_token = resolved$sas_token,
    access_token = resolved$access_token,
    endpoint_suffix = resolved$endpoint_suffix,
    endpoint = resolved$endpoint,
    anonymous = args$anonymous))
  attr(config, "origin") <- resolved$origin
  attr(config, "source") <- resolved$source
  attr(config, "args") <- args
  if (isTRUE(set)) .nimbra$azure <- config
  invisible(config)
}

# An access key id is no secret on its own, but it names an account: it is
# shown by its last four characters, as AWS's own tools show it. A secret only
# by its length.
shown_value <- function(key, value) {
  if (key == "access_key" && nchar(value) >= 8) {
    return(paste0(strrep("*", 16), substring(value, nchar(value) - 3)))
  }
  if (key %in% c(secret_keys, "access_key")) return(sprintf("<set, %d characters>", nchar(value)))
  value
}

format.nimbra_config <- function(x, ...) {
  origin <- attr(x, "origin")
  shown <- vapply(names(x), function(key) {
    value <- x[[key]]
    if (key == "path_style") {
      text <- if (is.na(value)) "NA (automatic)" else as.character(value)
    } else if (is.logical(value)) {
      return(as.character(value))
    } else if (!nzchar(value)) {
      return("<not set>")
    } else {
      text <- shown_value(key, value)
    }
    if (!is.null(origin) && key %in% names(origin) && nzchar(origin[[key]])) {
      text <- sprintf("%s (from %s)", text, origin[[key]])
    }
    text
  }, "")
  lines <- c(sprintf("nimbra %s configuration", attr(x, "service")),
             sprintf("  %-16s %s", names(x), shown))
  if (!is.null(origin) && "credentials" %in% names(origin)) {
    from <- if (isTRUE(x$anonymous)) "none: requests are sent anonymously"
            else if (nzchar(origin[["credentials"]])) sprintf("from %s", origin[["credentials"]])
            else "none found: requests are sent anonymously"
    lines <- c(lines, sprintf("  %-16s %s", "credentials", from))
  }
  lines
}

# str() shows the values as format() does: a secret only by its length.
str.nimbra_config <- function(object, ...) {
  shown <- lapply(names(object), function(key) {
    value <- object[[key]]
    if (is.character(value) && nzchar(value)) shown_value(key, value) else value
  })
  names(shown) <- names(object)
  cat(sprintf("nimbra %s configuration: ", attr(object, "service")))
  utils::str(shown, ...)
  invisible()
}

print.nimbra_config <- function(x, ...) {
  writeLines(format(x, ...))
  invisible(x)
}
