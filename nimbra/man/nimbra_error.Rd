\name{nimbra_error}
\alias{nimbra_error}
\alias{nimbra_http_error}
\alias{nimbra_credentials_error}
\alias{nimbra_changed_error}
\alias{nimbra_format_error}
\alias{nimbra_warning}
\alias{nimbra_unvalidated_warning}
\title{Conditions Raised by nimbra}
\description{
Every error that nimbra's functions raise is a condition of class
\code{nimbra_error}, so that code can tell nimbra's failures apart with
\code{\link{tryCatch}}. Some carry a more precise class as well:
\describe{
  \item{\code{nimbra_http_error}}{the server answered with a failing HTTP
    status.}
  \item{\code{nimbra_credentials_error}}{credentials are malformed or missing
    where required, their source could not give them (a token service
    refused, a \code{credential_process} failed; \code{kind}
    \code{"credentials"}), or the server refused them (HTTP 401 or 403, which
    are \code{nimbra_http_error}s too).}
  \item{\code{nimbra_changed_error}}{the object changed on the server while it
    was open (its ETag, date or size is no longer that of the first answer);
    open it again to read the new version.}
  \item{\code{nimbra_format_error}}{the object was read, but it is not a TARN
    file, or a damaged one (truncated, say): the message gives
    \pkg{tarnlib}'s reason. Check the URL.}
}
}
\details{
Besides \code{message}, a condition from a failed transfer has the fields
\code{kind} (\code{"http"}, \code{"connect"}, \code{"timeout"}, \code{"tls"},
\code{"interrupted"}, \code{"changed"}, \code{"unvalidated"} (an object
without validators refused under \code{nimbraOptions(require_validator = TRUE)}),
\code{"transfer"}, \code{"credentials"}, \code{"format"} or \code{"usage"}), \code{status} (the HTTP status, or 0), \code{url} (shown
without a password or query, which may hold a token), \code{request_id} (the
service's request id, or \code{""}) and \code{provider} (\code{"HTTP"},
\code{"S3"}, \code{"GCS"} or \code{"Azure"}).

Conditions carry no call, so that an error never repeats a secret typed into
the call that failed. Messages give one cause, an error page reduced to its
text, and a hint for the common failures (a refused connection, a time-out, a
TLS failure), and stay short enough for R to show them whole.

The same conditions come from \pkg{tarnlib}'s functions
(\code{\link[tarnlib]{tarn_read}}, \code{\link[tarnlib]{tarn_node}},
\code{\link[tarnlib]{tarn_ls}}, \ldots) when a transfer fails while they
read a file that \code{\link{nimbraOpen}} opened: the server refuses a
request after the open (\code{nimbra_http_error}, and
\code{nimbra_credentials_error} for a refused credential), the object was
replaced (\code{nimbra_changed_error}), or the network failed
(\code{nimbra_error} with \code{kind} \code{"connect"}, \code{"timeout"},
\ldots). nimbra registers a condition hook with \pkg{tarnlib} for this (see
\code{\link[tarnlib]{tarn_register_condition_hook}}). Errors that are
\pkg{tarnlib}'s own, such as a path that names no node, a slice outside an
array or a closed file, stay \pkg{tarnlib}'s plain errors; each transfer
failure gives its class to the one error it caused, never to a later one.

nimbra's warnings have the class \code{nimbra_warning}. \code{\link{nimbraOpen}}
warns with \code{nimbra_unvalidated_warning}, once per server in a session,
when an object's server sends neither an ETag nor a Last-Modified header, so
that a replacement of the same size while the file is open cannot be
detected (see \code{\link{nimbraOptions}}, \code{require_validator}).

A user interrupt (Ctrl-C) during a transfer is no error: it ends the call as
R's own condition of class \code{interrupt}, which \code{try()} and
\code{tryCatch(error = )} do not take.
}
\examples{
old <- nimbraOptions(max_retries = 0)
# Nothing listens on port 9 of this machine.
tryCatch(nimbraOpen("http://127.0.0.1:9/data.tarn"),
         nimbra_http_error = function(e) sprintf("HTTP status \%d", e$status),
         nimbra_error = function(e) conditionMessage(e))
nimbraOptions(old)
\dontrun{
# A read of a file that is open: the object may have been replaced or
# deleted on the server since nimbraOpen().
f <- nimbraOpen("https://example.org/data/sample.tarn")
node <- tarnlib::tarn_node(f, "grid/values")
tryCatch(tarnlib::tarn_read(node),
         nimbra_changed_error = function(e) message("replaced on the server: open it again"),
         nimbra_http_error = function(e) if (e$status == 404) NULL else stop(e))
}
}
