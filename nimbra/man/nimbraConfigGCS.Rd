\name{nimbraConfigGCS}
\alias{nimbraConfigGCS}
\title{Credentials for Google Cloud Storage}
\description{
Sets the session's Google Cloud Storage configuration, used by
\code{\link{nimbraOpen}} for \code{gs://bucket/key} locations. Without an access
token argument, the token is found where Google's own client libraries find
one: a service account key file, gcloud's application default credentials, or
the metadata server of a Google Cloud machine; without any, requests are sent
anonymously (public buckets). Tokens from these sources expire within the
hour and are renewed a few minutes before, also in the middle of a long read.
Requests go to the service's public host unless an endpoint names another
server, such as an emulator.
}
\usage{
nimbraConfigGCS(access_token = NULL, endpoint = Sys.getenv("STORAGE_EMULATOR_HOST"),
                set = TRUE, anonymous = FALSE)
}
\arguments{
  \item{access_token}{an OAuth2 access token, sent as a bearer token (for
    example the output of \code{gcloud auth print-access-token}); it takes
    priority over everything found elsewhere, and is not renewed.}
  \item{endpoint}{the server to send requests to instead of the public host,
    written \code{"https://host[:port][/prefix]"}; objects are then addressed
    as \code{ENDPOINT/BUCKET/KEY}. Empty means the public host. The default
    comes from the \env{STORAGE_EMULATOR_HOST} environment variable, as GCS
    emulators set it. Written without a scheme (\code{"host:port"}), here, in
    that variable or per call in \code{\link{nimbraOpen}}, an endpoint on this
    machine (\code{127.0.0.1}, \code{localhost}, \code{[::1]}) means plain
    \code{http://}, as emulators speak; any other host means
    \code{https://}, so that a token never travels in clear for want of a
    scheme: write \code{http://} for an emulator elsewhere.}
  \item{set}{whether to make this the session's configuration.}
  \item{anonymous}{\code{TRUE} sends every request without a token (public
    buckets), whatever is configured elsewhere.}
}
\details{
The token is searched in this order, the first that yields wins:
\enumerate{
  \item the argument;
  \item \env{GOOGLE_OAUTH_ACCESS_TOKEN}, then \env{GCS_ACCESS_TOKEN};
  \item the JSON key file named by \env{GOOGLE_APPLICATION_CREDENTIALS};
  \item gcloud's \file{application_default_credentials.json} in
    \env{CLOUDSDK_CONFIG}, else in \file{~/.config/gcloud} (written by
    \code{gcloud auth application-default login});
  \item the metadata server (\env{GCE_METADATA_HOST}, default
    \code{169.254.169.254}) unless \env{NO_GCE_CHECK=true}; off Google Cloud
    requests go anonymously.
}
A key file of a service account (\code{"type": "service_account"}) is turned
into tokens by signing a request with its private key (RS256) and exchanging it
at the file's \code{token_uri}; an authorized user's file
(\code{"type": "authorized_user"}) by its refresh token. Only read access to
Cloud Storage is asked for.

Printing a configuration says where the token came from (for example
\code{"service account reader@project.iam.gserviceaccount.com from
GOOGLE_APPLICATION_CREDENTIALS (/path/key.json)"}) and never shows a secret. A
file that is not valid JSON, lacks a field, or holds a key that is not a PEM
RSA key fails with a message naming the file and the problem, and sets
nothing. A token that cannot be renewed fails the read with a message naming
its source.
}
\value{The configuration, invisibly.}
\examples{
nimbraConfigGCS(access_token = "ya29.not-a-real-token", set = FALSE)
nimbraConfigGCS(endpoint = "http://localhost:4443", anonymous = TRUE, set = FALSE)
}
