\name{nimbraDownload}
\alias{nimbraDownload}
\alias{nimbraConnection}
\title{Any Object: a Local Copy or an R Connection}
\description{
The CSV, Parquet or RDS file next to the TARN files, or any other object, read
with the session's configuration and credentials, as \code{\link{nimbraOpen}}
reads a TARN file.

\code{nimbraDownload} copies an object to a local file: by ranges, several
at once (as many as \code{nimbraOptions(max_connections =)} allows), with the
progress line of slow reads. It writes to \code{paste0(dest, ".nimbra-part")}
and renames that to \code{dest} only once every byte is there, so \code{dest}
is never a torn or partial file. An interrupted download (an error, the user's
interrupt, a process that ended) leaves the part and a small record of the
object's identity beside it (\code{.nimbra-part.dcf}: size, ETag,
Last-Modified); the next call for the same \code{dest} goes on from where it
stopped when the object still has that identity, and starts over otherwise.
Within one call every request is conditional on the object's first answer,
so an object replaced during the download fails with a
\code{nimbra_changed_error} instead of mixing two versions.

\code{nimbraConnection} returns a read-only R connection over the object's
stream, with its block cache, read-ahead and parallel fetches: \code{readLines},
\code{read.csv}, \code{scan}, \code{readRDS(gzcon(con))} and \code{readBin} work
on it.
}
\usage{
nimbraDownload(url, dest, ..., resume = TRUE, cache_size_mb = 0)
nimbraConnection(url, open = "", ..., cache_size_mb = 0)
}
\arguments{
\item{url}{the object: \code{http://} or \code{https://}, \code{s3://bucket/key},
\code{gs://bucket/key} or \code{az://container/blob}.}
\item{dest}{the path of the local file to write; an existing file is replaced
once the download is complete.}
\item{...}{per-call configuration, as for \code{\link{nimbraOpen}}.}
\item{resume}{\code{FALSE} starts over even when an earlier download of the
same object left its part.}
\item{cache_size_mb}{the stream's cache budget, as for \code{\link{nimbraOpen}}.}
\item{open}{\code{""} (the default) leaves the connection closed, and each
reader opens it and reads from the first byte, as with \code{url()};
\code{"r"}, \code{"rt"} or \code{"rb"} opens it at once, after which reads
go on where the previous one stopped.}
}
\details{
A connection cannot seek: \code{seek()} is an error. Readers that need to seek,
such as \code{arrow::read_parquet()}, take the bytes instead:
\code{arrow::read_parquet(readBin(con, "raw", n))}, with \code{n} the object's
size (\code{\link{nimbraStat}}). Closing the connection (\code{close(con)})
releases its stream and cache.

An object whose server sends neither ETag nor Last-Modified cannot be told
from a replacement of the same size, so its download never resumes: it starts
over each time.
}
\value{
\code{nimbraDownload}: \code{dest}, invisibly, with the identity of the object
the file holds as attributes: \code{url} (without credentials), \code{size}
(bytes), \code{etag} and \code{last_modified} (as the server sent them,
\code{""} when it sent none), and \code{resumed_from} (the bytes an earlier,
interrupted download had written, 0 when it started afresh).

\code{nimbraConnection}: a connection of class \code{"nimbra_connection"}.
}
\seealso{\code{\link{nimbraStat}} for an object's size and identity without reading it.}
\examples{
\dontrun{
path <- nimbraDownload("s3://my-bucket/climate/stations.csv", tempfile(fileext = ".csv"))
attr(path, "etag")

stations <- read.csv(nimbraConnection("s3://my-bucket/climate/stations.csv"))
model <- readRDS(gzcon(nimbraConnection("s3://my-bucket/models/fit.rds")))
daily_url <- "s3://my-bucket/climate/daily.parquet"
con <- nimbraConnection(daily_url, open = "rb")
daily <- arrow::read_parquet(readBin(con, "raw", nimbraStat(daily_url)$size))
close(con)
}
}
