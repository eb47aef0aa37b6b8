\name{nimbraOpen}
\alias{nimbraOpen}
\title{Open a Remote TARN File}
\description{
Opens a TARN file on a web server or in cloud object storage and returns
\pkg{tarnlib}'s file object, which all of \pkg{tarnlib}'s functions accept
(\code{\link[tarnlib]{tarn_ls}}, \code{\link[tarnlib]{tarn_read}}, \dots). The
file is read by HTTP range requests in blocks of 1 MiB, which are kept in a
cache of the file's own.
}
\usage{
nimbraOpen(url, ..., cache_size_mb = 0)
}
\arguments{
  \item{url}{the file's location: \code{http://} or \code{https://} URL (the
    server must honour \code{Range} requests), \code{s3://bucket/key},
    \code{gs://bucket/key} or \code{az://container/blob}.}
  \item{\dots}{credentials for this call, overriding the session's configuration
    (\code{\link{nimbraConfigS3}}, \code{\link{nimbraConfigGCS}},
    \code{\link{nimbraConfigAzure}}): for HTTP \code{auth}, the value of the
    \code{Authorization} header; for the cloud services any argument of their
    configuration functions but \code{set}. Each changes only what it names:
    values such as \code{region} replace the session's, and everything else
    stays. A credential (\code{access_key} with \code{secret_key},
    \code{account_key}, \code{sas_token}, \code{access_token}) replaces the
    session's credential of that store whatever its kind, so an account key
    given here is used even when the session has a SAS token. \code{profile},
    \code{connection_string} or \code{anonymous} make this call's
    configuration through the configuration function from the session's
    arguments with this call's in their place: \code{anonymous = TRUE} keeps
    the session's endpoint and region; a profile or a connection string
    brings its own credentials (a connection string also its account and
    endpoint). So two accounts can be used side by side. The session's
    configuration is not changed.}
  \item{cache_size_mb}{the file's cache budget in MiB; 0 (the default) uses the
    process-wide default, \code{nimbraOptions()$cache_size_mb} (64 MiB unless
    changed). Any other value follows that setting's rule, a whole number from
    1 to 1048576; anything else (\code{NA}, a negative number, \code{Inf}) is
    refused with an error.}
}
\value{tarnlib's file object, with the class \code{nimbra_file} in front:
printing it shows its URL (without password or query), its size and the use
of its cache. Close it with \code{\link[tarnlib]{tarn_close}}.}
\details{
Opening fetches the file's first block, whose answer also gives the object's
size (with \code{max_connections = 1} and no read-ahead, see
\code{\link{nimbraOptions}}, a request for one byte comes first), so a
missing file or a refused access fails at once, with the server's status,
message and a hint where one helps. Transient failures (time-outs, resets, HTTP 408, 429, 500,
502, 503, 504) are retried with back-off (see \code{\link{nimbraOptions}}); a
transfer can be interrupted with the usual interrupt key.

The first answer's ETag (or else its Last-Modified date) and size identify the
version opened: later requests ask for that version, and an object replaced on
the server while it is open is an error (\code{nimbra_changed_error}), never
a mix of two versions. That holds only where the server sends one of the
two: without them only a change of size can be detected. For such an object
\code{nimbraOpen()} warns once per server in a session (class
\code{nimbra_unvalidated_warning}), and
\code{nimbraOptions(require_validator = TRUE)} refuses it.

A file, or a node of it, sent to another R process (a \pkg{parallel} or
\pkg{future} worker, or saved with \code{saveRDS()}) reopens there on its
first use: from its URL without user information, query or fragment, with the
non-secret arguments of this call (region, endpoint, profile and the like) and
the session's endpoint, region and account name. It signs with the
credentials that process finds itself (its own configuration and
environment): no credential, password, token or signed query travels with a
file. A URL that works only with its query (a presigned URL) therefore cannot
be reopened elsewhere; open such a URL in the worker. The copy reads only the
version opened here: if the object's ETag, Last-Modified date or size differ
there, its first use is a \code{nimbra_changed_error}. Closing a copy closes
the file opened for it, not the original.

The scheme may be written in any case (\code{HTTP://} is \code{http://}); a
space in the path of a web URL is sent as \code{\%20}.

Failures are conditions of class \code{\link{nimbra_error}}, such as
\code{nimbra_http_error} with the status, URL, request id and provider.
}
\seealso{\code{\link{nimbraStreams}}, \code{\link{nimbraPrepareRequest}},
  \code{vignette("remote-files", package = "nimbra")}}
\examples{
# A failed open is a classed condition; nothing listens on port 9 here.
old <- nimbraOptions(max_retries = 0)
e <- tryCatch(nimbraOpen("http://127.0.0.1:9/data.tarn"), nimbra_error = identity)
class(e)
e$kind
nimbraOptions(old)
\dontrun{
f <- nimbraOpen("https://example.org/data/sample.tarn")
tarnlib::tarn_ls(f)
tarnlib::tarn_close(f)

nimbraConfigS3(region = "eu-west-1")
f <- nimbraOpen("s3://my-bucket/climate/2024.tarn")
}
}
