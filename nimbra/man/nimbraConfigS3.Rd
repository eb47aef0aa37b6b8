\name{nimbraConfigS3}
\alias{nimbraConfigS3}
\title{Credentials for Amazon S3 and S3-Compatible Stores}
\description{
Sets the session's S3 configuration, used by \code{\link{nimbraOpen}} for
\code{s3://bucket/key} locations. Without access key and secret key, requests
are sent anonymously (public buckets).
}
\usage{
nimbraConfigS3(access_key = Sys.getenv("AWS_ACCESS_KEY_ID"),
               secret_key = Sys.getenv("AWS_SECRET_ACCESS_KEY"),
               region = Sys.getenv("AWS_REGION", Sys.getenv("AWS_DEFAULT_REGION")),
               session_token = Sys.getenv("AWS_SESSION_TOKEN"),
               endpoint = Sys.getenv("AWS_ENDPOINT_URL_S3",
                                     Sys.getenv("AWS_ENDPOINT_URL")),
               path_style = NA, set = TRUE)
}
\arguments{
  \item{access_key, secret_key}{the access key id and secret access key.}
  \item{region}{the bucket's region; \code{"us-east-1"} when empty. A request
    signed for the wrong region fails with a hint naming the bucket's region.}
  \item{session_token}{the session token of temporary credentials.}
  \item{endpoint}{an S3-compatible endpoint, such as
    \code{"https://storage.example.org:9000"}; empty for AWS.}
  \item{path_style}{\code{TRUE} for path-style addressing
    (\code{endpoint/bucket/key}), \code{FALSE} for virtual-hosted
    (\code{bucket.endpoint/key}), \code{NA} for automatic: path-style with a
    custom endpoint, virtual-hosted on AWS.}
  \item{set}{whether to make this the session's configuration.}
}
\details{
Defaults come from the environment variables named in the usage, read when the
function is called. Printing a configuration never shows a secret.
}
\value{The configuration, invisibly.}
\examples{
cfg <- nimbraConfigS3(access_key = "AKIDEXAMPLE", secret_key = "not-a-real-secret",
                      region = "eu-west-1", set = FALSE)
cfg
}
