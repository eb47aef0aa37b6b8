\name{nimbraOptions}
\alias{nimbraOptions}
\title{Transfer Settings}
\description{
Sets the process-wide transfer settings used by every later request, also on
files that are already open.
}
\usage{
nimbraOptions(connect_timeout = NA, stall_timeout = NA, max_retries = NA)
}
\arguments{
  \item{connect_timeout}{seconds to wait for a connection (initially 30).
    Values under 1 and \code{NA} leave it unchanged.}
  \item{stall_timeout}{a transfer that moves less than one byte per second for
    this many seconds is abandoned (initially 60). Values under 1 and \code{NA}
    leave it unchanged.}
  \item{max_retries}{how often a failed request is repeated, with back-off of
    0.5, 1, 2, 4 and then 8 seconds (initially 3). 0 turns retrying off;
    negative values and \code{NA} leave it unchanged.}
}
\details{Fractional values are truncated toward zero.}
\value{\code{NULL}, invisibly.}
\examples{
nimbraOptions(stall_timeout = 120)
nimbraOptions(max_retries = 5)
nimbraOptions(stall_timeout = 60, max_retries = 3)
}
