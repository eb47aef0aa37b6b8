\name{nimbraConfigGCS}
\alias{nimbraConfigGCS}
\title{Credentials for Google Cloud Storage}
\description{
Sets the session's Google Cloud Storage configuration, used by
\code{\link{nimbraOpen}} for \code{gs://bucket/key} locations. Without an access
token, requests are sent anonymously (public buckets).
}
\usage{
nimbraConfigGCS(access_token = Sys.getenv("GOOGLE_OAUTH_ACCESS_TOKEN",
                                         Sys.getenv("GCS_ACCESS_TOKEN")),
                set = TRUE)
}
\arguments{
  \item{access_token}{an OAuth2 access token, sent as a bearer token (for
    example the output of \code{gcloud auth print-access-token}). Tokens expire
    after about an hour.}
  \item{set}{whether to make this the session's configuration.}
}
\value{The configuration, invisibly.}
\examples{
nimbraConfigGCS(access_token = "ya29.not-a-real-token", set = FALSE)
}
