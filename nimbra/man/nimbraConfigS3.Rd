\name{nimbraConfigS3}
\alias{nimbraConfigS3}
\title{Credentials for Amazon S3 and S3-Compatible Stores}
\description{
Sets the session's S3 configuration, used by \code{\link{nimbraOpen}} for
\code{s3://bucket/key} locations. What is not given as an argument is found
where AWS's own tools find it: the environment, the shared files
\file{~/.aws/config} and \file{~/.aws/credentials}, a role or web identity
(through STS), the container credentials endpoint and the EC2 instance
metadata. Temporary credentials are renewed a few minutes before they expire,
also in the middle of a long read.
}
\usage{
nimbraConfigS3(access_key = NULL, secret_key = NULL, region = NULL,
               session_token = NULL, endpoint = NULL, path_style = NA, set = TRUE,
               profile = NULL, anonymous = FALSE)
}
\arguments{
  \item{access_key, secret_key}{the access key id and secret access key; they
    take priority over everything found elsewhere.}
  \item{region}{the bucket's region; else \env{AWS_REGION},
    \env{AWS_DEFAULT_REGION} or the profile's \code{region}; \code{"us-east-1"}
    when none is set.}
  \item{session_token}{the session token of temporary credentials.}
  \item{endpoint}{an S3-compatible endpoint, such as
    \code{"https://storage.example.org:9000"}; else \env{AWS_ENDPOINT_URL_S3},
    \env{AWS_ENDPOINT_URL}, the profile's \code{services} section or its
    \code{endpoint_url}; empty for AWS.}
  \item{path_style}{\code{TRUE} for path-style addressing
    (\code{endpoint/bucket/key}), \code{FALSE} for virtual-hosted
    (\code{bucket.endpoint/key}), \code{NA} for the profile's
    \code{s3 = addressing_style}, else automatic: path-style with a custom
    endpoint, virtual-hosted on AWS.}
  \item{set}{whether to make this the session's configuration.}
  \item{profile}{the profile of the shared files to use; else
    \env{AWS_PROFILE}, else \code{"default"}. A profile named here is used
    even when \env{AWS_ACCESS_KEY_ID} is set.}
  \item{anonymous}{\code{TRUE} sends every request unsigned (public buckets),
    as \env{AWS_NO_SIGN_REQUEST=true} does.}
}
\details{
Credentials are searched in this order, the first that yields wins:
\enumerate{
  \item the arguments;
  \item \env{AWS_ACCESS_KEY_ID}, \env{AWS_SECRET_ACCESS_KEY} and
    \env{AWS_SESSION_TOKEN} (not when \code{profile} is given);
  \item the profile in \env{AWS_CONFIG_FILE} (default \file{~/.aws/config},
    sections \code{[profile name]}) and \env{AWS_SHARED_CREDENTIALS_FILE}
    (default \file{~/.aws/credentials}, sections \code{[name]}): a role
    (\code{role_arn} with \code{source_profile} or \code{credential_source},
    assumed through STS), a web identity (\env{AWS_WEB_IDENTITY_TOKEN_FILE} and
    \env{AWS_ROLE_ARN}, or the profile's \code{web_identity_token_file}), IAM
    Identity Center (single sign-on: see below), keys, or a
    \code{credential_process};
  \item the container credentials endpoint
    (\env{AWS_CONTAINER_CREDENTIALS_RELATIVE_URI} or
    \env{AWS_CONTAINER_CREDENTIALS_FULL_URI}, with
    \env{AWS_CONTAINER_AUTHORIZATION_TOKEN} or
    \env{AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE});
  \item the EC2 instance metadata service (IMDSv2), unless
    \env{AWS_EC2_METADATA_DISABLED=true}; off EC2 requests go anonymously.
}
An IAM Identity Center profile names an \code{[sso-session name]} section
with \code{sso_session} (or carries \code{sso_start_url} and
\code{sso_region} itself), and \code{sso_account_id} and
\code{sso_role_name}. Sign in with \code{aws sso login --profile name} first:
nimbra reads the sign-in that command caches in \file{~/.aws/sso/cache}, and
exchanges it at the SSO portal for the role's temporary credentials, renewed
before they expire. When the sign-in is missing or has expired, the error
(class \code{nimbra_credentials_error}) says to sign in again; the next
request after that succeeds. The portal is
\code{https://portal.sso.<sso_region>.amazonaws.com}, or
\env{AWS_ENDPOINT_URL_SSO} (or the profile's \code{services} section,
\code{sso = endpoint_url = ...}) for a stand-in service: https, or plain http
to this machine only. \env{AWS_ENDPOINT_URL} does not move it, so that a
sign-in is never sent to an endpoint meant for S3.

A \code{credential_process} is started directly, not through a shell: its
command line is split into words with the shell's quoting rules, as the AWS
command line does, but no variable, pipe or redirection is interpreted.

Printing a configuration says where each setting came from and never shows a
secret. A broken file, a missing profile or a \code{source_profile} loop fails
with a message naming the file and the problem, and sets nothing.
}
\value{The configuration, invisibly.}
\examples{
cfg <- nimbraConfigS3(access_key = "AKIDEXAMPLE", secret_key = "not-a-real-secret",
                      region = "eu-west-1", set = FALSE)
cfg
}
