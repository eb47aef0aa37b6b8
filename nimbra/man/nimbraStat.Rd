\name{nimbraStat}
\alias{nimbraStat}
\title{Describe a Remote Object Without Opening It}
\description{
Asks for the size, last modification time, entity tag and content type of
objects, one request each, without opening them as TARN files.
}
\usage{
nimbraStat(url, ..., missing = c("na", "stop"))
}
\arguments{
  \item{url}{the objects' locations, as for \code{\link{nimbraOpen}}:
    \code{http://} or \code{https://} URLs, \code{s3://bucket/key},
    \code{gs://bucket/key} or \code{az://container/blob}, mixed freely.}
  \item{\dots}{credentials and settings for this call (every URL), overriding
    the session's configuration, as in \code{\link{nimbraOpen}}.}
  \item{missing}{what an object that does not exist (status 404 or 410)
    gives: \code{"na"} (the default), a row of \code{NA}s with the failure's
    message in \code{error}; \code{"stop"}, an error, as any other failure
    is.}
}
\value{A data frame of one row per URL, in their order. Every URL is checked
before the first request; a failure other than a missing object (refused
credentials, an unreachable server) stops the call:
  \item{url}{the URL as given, without password or query.}
  \item{size}{the size in bytes (a double; \code{NA} when the server gave none).}
  \item{last_modified}{\code{POSIXct} in UTC from the \code{Last-Modified}
    header; \code{NA} when absent.}
  \item{etag}{the entity tag as the service wrote it, quotes included; \code{""}
    when absent. It changes when the object does.}
  \item{content_type}{the \code{Content-Type}; \code{""} when absent.}
  \item{error}{\code{NA} for an object that was found; for a missing one, the
    message its error would have had (\code{size}, \code{last_modified},
    \code{etag} and \code{content_type} are then \code{NA}).}
}
\details{
For S3, GCS and Azure the request is a \code{HEAD}, signed as one with the
session's credentials (\code{\link{nimbraConfigS3}},
\code{\link{nimbraConfigGCS}}, \code{\link{nimbraConfigAzure}}). For a plain
web URL it is a \code{GET} of one byte (\code{Range: bytes=0-0}), which servers
that refuse \code{HEAD} answer too, and which a URL signed for \code{GET} (a
presigned link) allows; an empty file, which has no first byte, has size 0.

The request follows the transfer settings of \code{\link{nimbraOptions}}
(time-outs, retries, CA bundle) and can be interrupted. Failures are
conditions of class \code{\link{nimbra_error}}: a missing object is a
\code{nimbra_http_error} with \code{status} 404 (with \code{missing =
"stop"}), refused credentials a \code{nimbra_credentials_error}. A URL that
ends in \code{/} on S3, GCS or Azure names a prefix, not an object: its
message suggests \code{\link{nimbraList}}.
}
\seealso{\code{\link{nimbraList}}, \code{\link{nimbraOpen}}}
\examples{
# Failures are classed conditions; nothing listens on port 9 here.
old <- nimbraOptions(max_retries = 0)
e <- tryCatch(nimbraStat("http://127.0.0.1:9/data.tarn"), nimbra_error = identity)
class(e)
nimbraOptions(old)
\dontrun{
nimbraStat("https://example.org/data/sample.tarn")
# Several objects at once: one row each, a missing one with NAs and its error
info <- nimbraStat(c("s3://my-bucket/climate/2023.tarn",
                     "s3://my-bucket/climate/2024.tarn"))
info[, c("url", "size", "error")]
sum(info$size, na.rm = TRUE)
# Missing objects as an error instead
nimbraStat("s3://my-bucket/climate/2024.tarn", missing = "stop")
}
}
