\name{nimbraPrepareRequest}
\alias{nimbraPrepareRequest}
\title{Show the Request for a Location Without Sending It}
\description{
Builds the request that \code{\link{nimbraOpen}} would send for one range of a
remote object, signed as its service requires, and returns it without sending
anything. Useful to check an endpoint, addressing style or credentials.
}
\usage{
nimbraPrepareRequest(url, credentials = NULL, range = "bytes=0-0", time = Sys.time())
}
\arguments{
  \item{url}{the location, as for \code{\link{nimbraOpen}}.}
  \item{credentials}{a named list of the service's credentials (the argument
    names of \code{\link{nimbraConfigS3}}, \code{\link{nimbraConfigGCS}},
    \code{\link{nimbraConfigAzure}}, or \code{auth} for HTTP); \code{NULL} uses
    the session's configuration for the location's service.}
  \item{range}{the value of the request's \code{Range} header.}
  \item{time}{the request time, a date-time or seconds since 1970-01-01 UTC;
    the same inputs always give the same request.}
}
\value{
A list with \code{url}, the request URL, and \code{headers}, the header lines
the service's signing adds (the \code{Range} line itself is not among them).
The lines may carry credentials: do not share them.
}
\examples{
nimbraPrepareRequest("s3://my-bucket/data/file.tarn",
                     list(access_key = "AKIDEXAMPLE", secret_key = "not-a-real-secret",
                          region = "eu-west-1"),
                     range = "bytes=0-1048575", time = 0)
}
