# Conditions. Every error nimbra raises has the class "nimbra_error"; below it
# "nimbra_http_error" (the server answered with a failing status),
# "nimbra_credentials_error" (credentials missing, malformed or refused),
# "nimbra_changed_error" (the object changed while it was open) and
# "nimbra_format_error" (the object was read, but it is no TARN file). Conditions
# carry no call: the call could repeat a secret typed into it.

nimbra_condition <- function(message, class = character(), ...) {
  structure(class = c(class, "nimbra_error", "error", "condition"),
            list(message = message, call = NULL, ...))
}

# A warning of nimbra's: class "nimbra_warning" with `class` before it, no call.
nimbra_warning <- function(message, class = character()) {
  structure(class = c(class, "nimbra_warning", "warning", "condition"),
            list(message = message, call = NULL))
}

# An error raised in R, before any request: a call nimbra cannot carry out as
# given ("usage"), or credentials refused before they were sent. It has the
# fields of a recorded failure, so that handlers can read them alike.
nimbra_abort <- function(message, class = character(),
                         kind = if ("nimbra_credentials_error" %in% class) "credentials" else "usage") {
  stop(nimbra_condition(message, class, kind = kind, status = 0L, url = "", request_id = "",
                        provider = ""))
}

# The condition for the failure the native code recorded last; `message` is
# the text of the R error it raised.
failure_condition <- function(message) {
  f <- .Call(nimbra_last_failure)
  if (!nzchar(f$kind)) return(nimbra_condition(message))
  recorded_condition(message, f)
}

# A condition of the class that the record `f` (from nimbra_last_failure)
# calls for, with its fields.
recorded_condition <- function(message, f) {
  class <- switch(f$kind,
    http = c(if (f$status %in% c(401L, 403L)) "nimbra_credentials_error", "nimbra_http_error"),
    credentials = "nimbra_credentials_error",
    changed = "nimbra_changed_error",
    format = "nimbra_format_error",
    character())
  nimbra_condition(message, class, kind = f$kind, status = f$status, url = f$url,
                   request_id = f$request_id, provider = f$provider)
}

# tarnlib's condition hook for the files nimbraOpen() opened: an error that
# tarnlib raises while it reads one of them (the read callback failed, say)
# comes back with tarnlib's plain class. A failure of nimbra's stream callback
# in that very call comes with the number of nimbra's record of it
# (`failure_id`); while the record is that failure and no other error has
# claimed it, the error becomes nimbra's classed condition. Any other error (a
# bad argument, a closed file) has no number and stays tarnlib's, whatever its
# text, so a stale failure never colours it.
read_failure_condition <- function(error, file) {
  id <- error$failure_id
  if (!is.double(id) || length(id) != 1L || is.na(id)) return(NULL)
  f <- .Call(nimbra_take_failure, id)
  if (is.null(f)) return(NULL)
  recorded_condition(conditionMessage(error), f)
}

# Evaluates a .Call of a routine that can fail; its R error becomes a classed one.
native_call <- function(call) {
  tryCatch(call, error = function(e) stop(failure_condition(conditionMessage(e))))
}
