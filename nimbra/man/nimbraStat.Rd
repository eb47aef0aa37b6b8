\name{nimbraStat}
\alias{nimbraStat}
\title{Describe a Remote Object Without Opening It}
\description{
Asks for the size, last modification time, entity tag and content type of
objects, one request each, without opening them as TARN files.
}
\usage{
nimbraStat(url, ...)
}
\arguments{
  \item{url}{the objects' locations, as for \code{\link{nimbraOpen}}:
    \code{http://} or \code{https://} URLs, \code{s3://bucket/key},
    \code{gs://bucket/key} or \code{az://container/blob}, mixed freely.}
  \item{\dots}{credentials and settings for this call (every URL), overriding
    the session's configuration, as in \code{\link{nimbraOpen}}.}
}
\value{A data frame of one row per URL, in their order; the first failure
stops the call:
  \item{url}{the URL as given, without password or query.}
  \item{size}{the size in bytes (a double; \code{NA} when the server gave none).}
  \item{last_modified}{\code{POSIXct} in UTC from the \code{Last-Modified}
    header; \code{NA} when absent.}
  \item{etag}{the entity tag as the service wrote it, quotes included; \code{""}
    when absent. It changes when the object does.}
  \item{content_type}{the \code{Content-Type}; \code{""} when absent.}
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
\code{nimbra_http_error} with \code{status} 404, refused credentials a
\code{nimbra_credentials_error}.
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
info <- nimbraStat("s3://my-bucket/climate/2024.tarn")
info$size
# Several objects at once
do.call(rbind, lapply(c("s3://my-bucket/a.tarn", "s3://my-bucket/b.tarn"), nimbraStat))
}
}
