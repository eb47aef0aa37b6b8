\name{nimbraConfigGCS}
\alias{nimbraConfigGCS}
\title{Credentials for Google Cloud Storage}
\description{
Sets the session's Google Cloud Storage configuration, used by
\code{\link{nimbraOpen}} for \code{gs://bucket/key} locations. Without an access
token, requests are sent anonymously (public buckets). Requests go to the
service's public host unless an endpoint names another server, such as an
emulator.
}
\usage{
nimbraConfigGCS(access_token = Sys.getenv("GOOGLE_OAUTH_ACCESS_TOKEN",
                                         Sys.getenv("GCS_ACCESS_TOKEN")),
                endpoint = Sys.getenv("STORAGE_EMULATOR_HOST"), set = TRUE)
}
\arguments{
  \item{access_token}{an OAuth2 access token, sent as a bearer token (for
    example the output of \code{gcloud auth print-access-token}). Tokens expire
    after about an hour.}
  \item{endpoint}{the server to send requests to instead of the public host,
    written \code{"https://host[:port][/prefix]"} (without a scheme, https is
    used); objects are then addressed as \code{ENDPOINT/BUCKET/KEY}. Empty
    means the public host. The default comes from the
    \env{STORAGE_EMULATOR_HOST} environment variable, as GCS emulators set it;
    its common form \code{"host:port"}, without a scheme, means plain
    \code{http://host:port}.}
  \item{set}{whether to make this the session's configuration.}
}
\value{The configuration, invisibly.}
\examples{
nimbraConfigGCS(access_token = "ya29.not-a-real-token", set = FALSE)
nimbraConfigGCS(endpoint = "http://localhost:4443", set = FALSE)
}
