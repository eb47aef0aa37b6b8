\name{nimbraList}
\alias{nimbraList}
\title{List the Objects Under a Prefix}
\description{
Lists the objects of an S3 bucket, a GCS bucket or an Azure container whose
names begin with a prefix, with their sizes and modification times, following
the service's pages to the end.
}
\usage{
nimbraList(prefix, recursive = FALSE, ..., page_size = 1000L)
}
\arguments{
  \item{prefix}{\code{s3://bucket/prefix}, \code{gs://bucket/prefix} or
    \code{az://container/prefix}. The prefix is matched as text: \code{"data/"}
    lists the folder \code{data}, while \code{"data"} also matches
    \code{"database.tarn"}. \code{"s3://bucket"} lists the whole bucket.
    The key may hold a pattern, as in \code{"s3://bucket/daily/2024-*.tarn"}:
    see Details.}
  \item{recursive}{\code{FALSE} (the default) lists one level, like
    \code{\link{list.files}}: names are cut at the first \code{"/"} after the
    prefix, and each such "directory" is listed once, with
    \code{is_prefix = TRUE}. \code{TRUE} lists every object below the prefix.}
  \item{\dots}{credentials and settings for this call, overriding the session's
    configuration, as in \code{\link{nimbraOpen}}.}
  \item{page_size}{the most entries the service returns per request, 1 to
    1000; every page is fetched in turn either way.}
}
\value{A data frame with one row per object or directory, sorted by name:
  \item{name}{the whole object name (key), prefix included; directories end
    with \code{"/"}.}
  \item{size}{bytes (a double); \code{NA} for a directory.}
  \item{last_modified}{\code{POSIXct} in UTC; \code{NA} for a directory.}
  \item{is_prefix}{\code{TRUE} for a directory (a common prefix).}
A prefix that matches nothing gives a data frame with no rows.
}
\details{
The requests are S3's \code{ListObjectsV2}, Azure's \code{List Blobs} and the
GCS JSON API's \code{objects.list}, signed with the session's credentials
(\code{\link{nimbraConfigS3}}, \code{\link{nimbraConfigGCS}},
\code{\link{nimbraConfigAzure}}), each page under the transfer settings of
\code{\link{nimbraOptions}}. Plain web servers have no listing.

A key with a wildcard is a pattern of the whole name: \code{*} matches any
characters (\code{"/"} too), \code{?} one character, \code{[abc]} or
\code{[a-z]} one of a set and \code{[!abc]} one outside it; a backslash
makes the next character itself (\code{"data/\\\\*.tarn"} in R lists the key
\code{"data/*.tarn"}); every other character stands for itself. The service lists the literal part before the
first wildcard (\code{"daily/2024-"} for \code{"daily/2024-*.tarn"}), with
\code{recursive} as given, and only the names that match are returned; a
directory matches by its name without the closing \code{"/"}. A pattern with
a \code{"/"} after a wildcard (\code{"*/data.tarn"}) reaches below the first
level, so it is listed recursively. The pages of the literal part are all
fetched, so a pattern far down a short literal prefix lists much to keep
little: give as much literal prefix as you can.

Failures are conditions of class \code{\link{nimbra_error}}: a missing bucket
is a \code{nimbra_http_error} with \code{status} 404, refused credentials a
\code{nimbra_credentials_error}; an answer that cannot be read (not a listing,
cut short) says so.
}
\seealso{\code{\link{nimbraStat}}, \code{\link{nimbraOpen}}}
\examples{
# Failures are classed conditions; nothing listens on port 9 here.
old <- nimbraOptions(max_retries = 0)
e <- tryCatch(nimbraList("s3://my-bucket/data/", endpoint = "http://127.0.0.1:9",
                         access_key = "", secret_key = ""),
              nimbra_error = identity)
class(e)
nimbraOptions(old)
\dontrun{
nimbraConfigS3(region = "eu-west-1")
nimbraList("s3://my-bucket/climate/")
files <- nimbraList("s3://my-bucket/climate/", recursive = TRUE)
files <- files[endsWith(files$name, ".tarn"), ]
f <- nimbraOpen(paste0("s3://my-bucket/", files$name[1]))
# A pattern: the files of 2024 in the folder daily.
daily <- nimbraList("s3://my-bucket/daily/2024-*.tarn")
}
}
