\name{nimbraOpen}
\alias{nimbraOpen}
\title{Open a Remote TARN File}
\description{
Opens a TARN file that lives on a web server and returns \pkg{tarnlib}'s file
object, which all of \pkg{tarnlib}'s functions accept (\code{\link[tarnlib]{tarn_ls}},
\code{\link[tarnlib]{tarn_read}}, \dots). The file is read by HTTP range requests
in blocks of 1 MiB, which are kept in a cache of the file's own.
}
\usage{
nimbraOpen(url, ..., cache_size_mb = 0)
}
\arguments{
  \item{url}{the file's location: an \code{http://} or \code{https://} URL. The
    server must honour \code{Range} requests.}
  \item{\dots}{credentials: \code{auth}, the value of the \code{Authorization}
    header to send (for example \code{"Bearer <token>"}).}
  \item{cache_size_mb}{the file's cache budget in MiB; 0 (the default) uses the
    process-wide default of 64 MiB.}
}
\value{tarnlib's file object; close it with \code{\link[tarnlib]{tarn_close}}.}
\details{
Opening asks the server for one byte to learn the object's size, so a missing
file or a refused access fails at once, with the server's status and message.
Transient failures (time-outs, resets, HTTP 408, 429, 500, 502, 503, 504) are
retried with back-off; a transfer can be interrupted with the usual interrupt key.
}
\examples{
\dontrun{
f <- nimbraOpen("https://example.org/data/sample.tarn")
tarnlib::tarn_ls(f)
tarnlib::tarn_close(f)
}
}
