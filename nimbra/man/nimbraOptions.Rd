\name{nimbraOptions}
\alias{nimbraOptions}
\title{Transfer Settings}
\description{
Sets the process-wide transfer settings used by every later request, also on
files that are already open.
}
\usage{
nimbraOptions(connect_timeout = NA, stall_timeout = NA, max_retries = NA,
              max_connections = NA, readahead_mb = NA, total_cache_mb = NA)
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
  \item{max_connections}{how many requests a read may have in flight at once
    (initially 8): the blocks a read misses are fetched together, adjacent
    ones merged into one request when there are more of them than
    connections. All open files share one pool of connections of this size
    (at least 8). Values under 1 and \code{NA} leave it unchanged.}
  \item{readahead_mb}{the largest read-ahead window in MiB (initially 64):
    while reads follow one another, each fetches ahead a window that doubles
    up to this size; any other read drops it. 0 turns read-ahead off; negative
    values and \code{NA} leave it unchanged.}
  \item{total_cache_mb}{the limit in MiB of all open files' caches together
    (initially 512), beside each file's own budget: past it, the blocks used
    longest ago go first, whichever file they belong to. Values of 0 or less
    and \code{NA} leave it unchanged.}
}
\details{Fractional values are truncated toward zero (read-ahead and cache
sizes to whole bytes). With \code{max_connections = 1} and
\code{readahead_mb = 0} every read fetches the blocks it misses one request at
a time, in ascending order, after a one-byte request for the size, as nimbra
did before it fetched blocks together.}
\value{\code{NULL}, invisibly.}
\examples{
nimbraOptions(stall_timeout = 120)
nimbraOptions(max_retries = 5)
nimbraOptions(stall_timeout = 60, max_retries = 3)
nimbraOptions(max_connections = 16, readahead_mb = 64, total_cache_mb = 1024)
nimbraOptions(max_connections = 8, readahead_mb = 64, total_cache_mb = 512)
}
