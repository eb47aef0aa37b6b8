\name{nimbraOptions}
\alias{nimbraOptions}
\title{Transfer Settings}
\description{
Reads and sets the process-wide settings of nimbra's transfers, like
\code{\link{options}}: with no arguments it returns every setting; with
arguments it sets them and returns their previous values invisibly, so that
they can be restored.
}
\usage{
nimbraOptions(connect_timeout = NULL, stall_timeout = NULL, max_retries = NULL,
              cache_size_mb = NULL, total_cache_mb = NULL, max_connections = NULL,
              readahead_mb = NULL, ca_bundle = NULL, progress = NULL,
              follow_bucket_region = NULL, credential_process_timeout = NULL,
              max_list_pages = NULL, max_small_connections = NULL, min_rate = NULL,
              deadline_rate = NULL, require_validator = NULL, disk_cache = NULL,
              disk_cache_mb = NULL, disk_cache_unvalidated = NULL,
              user_agent = NULL, max_ranges_per_request = NULL)
}
\arguments{
  \item{connect_timeout}{seconds to wait for a connection; whole, 1 to 86400
    (initially 30).}
  \item{stall_timeout}{a transfer that moves less than \code{min_rate} bytes
    per second for this many seconds is abandoned; whole, 1 to 86400
    (initially 60).}
  \item{max_retries}{how often a failed request is repeated, with back-off of
    0.5, 1, 2, 4 and then 8 seconds; whole, 0 to 100 (initially 3). 0 turns
    retrying off.}
  \item{cache_size_mb}{the cache budget in MiB of a file opened without one
    (\code{\link{nimbraOpen}}'s \code{cache_size_mb = 0}); whole, 1 to 1048576
    (initially 64). Files already open keep theirs.}
  \item{total_cache_mb}{the limit in MiB of all open files' caches together,
    beside each file's own budget; whole, 1 to 1048576 (initially 1024). Past
    it, the blocks used longest ago go first, whichever file they belong to.}
  \item{max_connections}{how many requests a read may have in flight at once;
    whole, 1 to 256 (initially 8). The blocks a read misses are fetched
    together, adjacent ones merged into one request when there are more of
    them than connections. All open files share one pool of connections of
    this size (at least 8).}
  \item{max_small_connections}{how many requests a read of scattered small
    runs may have in flight at once; whole, 1 to 256 (initially 64), and never
    fewer than \code{max_connections}. When a selection (a pencil through the
    planes of an array, say) needs many small pieces of the file, each waits
    on its round trip rather than on its bytes, so more of them at once cost
    fewer waits. nimbra uses these connections only when every piece of the
    fetch is small enough that they together ask no more of the link than
    \code{max_connections} busy ones; otherwise it merges the pieces and
    fetches them over \code{max_connections}, whichever it expects to finish
    first.}
  \item{max_ranges_per_request}{how many small pieces of a file one request
    to a plain web server (an \code{http://} or \code{https://} URL) may ask
    for at once; whole, 1 to 256 (initially 64). A pencil through the planes
    of an array, say, then costs a few requests instead of one per plane. A
    server that answers such a request with the whole file is asked for one
    piece per request from then on, without that file being downloaded. 1
    asks for each piece in a request of its own. Object stores (S3, GCS,
    Azure) always get one piece per request.}
  \item{readahead_mb}{the largest read-ahead window in MiB; whole, 0 to 1024
    (initially 64). While reads follow one another, each fetches ahead a
    window that doubles up to this size; any other read drops it. 0 turns
    read-ahead off.}
  \item{ca_bundle}{the path of a PEM file of certificate authorities that
    HTTPS servers are checked against, or \code{""} for the system's store.
    Initially the value of the environment variable \code{CURL_CA_BUNDLE},
    else \code{SSL_CERT_FILE}, when set as nimbra is loaded.}
  \item{progress}{whether a read that takes more than about two seconds shows
    its progress on one line of the console, in an interactive session only
    (initially \code{TRUE}); see Details.}
  \item{follow_bucket_region}{whether an S3 bucket that answers that it lives
    in another region than the one signed for (\code{x-amz-bucket-region}) is
    asked once more, signed for that region, which is remembered for the
    bucket for the rest of the session (initially \code{TRUE}). \code{FALSE}
    makes such a request fail with a hint naming the bucket's region.}
  \item{credential_process_timeout}{how many seconds an AWS profile's
    \code{credential_process} may run; whole, 1 to 86400 (initially 60). One
    that runs longer, or prints more than 1 MiB, is stopped together with the
    processes it started, and the request it was to sign fails; an interrupt
    (Ctrl-C) stops it at once.}
  \item{min_rate}{the least rate, in bytes per second, a transfer must keep
    up, averaged over \code{stall_timeout}: one that moves less for that long
    is abandoned (and retried like any time-out); whole, 1 to 1e9 (initially
    1024). A server that trickles a few bytes a second would otherwise hold a
    read for hours. On a link slower than \code{max_connections} times this
    rate, lower it.}
  \item{deadline_rate}{the rate, in bytes per second, that sets each request's
    deadline: a request for \emph{n} bytes must end within
    \code{connect_timeout + stall_timeout +} \emph{n}\code{ / deadline_rate}
    seconds, so that a server that sends just enough to pass \code{min_rate},
    or sends in bursts, cannot hold a read for hours either; whole, 0 to 1e9
    (initially 1024). 0 turns the deadline off. A request cut at its deadline
    is retried like any time-out. Listings, metadata and token requests count
    the most they may receive.}
  \item{require_validator}{whether an object whose server sends neither an
    ETag nor a Last-Modified header is refused when opened (initially
    \code{FALSE}); see Details.}
  \item{user_agent}{the \code{User-Agent} header of every request: one line
    of text (no control characters), or \code{""} (initially) for nimbra's
    own, \code{"nimbra/<version> libcurl/<version>"}, which tells a server's
    log which release of nimbra and of libcurl sent a request. A proxy or
    service that admits only some clients, or a log that must keep its
    former form, may need another.}
  \item{max_list_pages}{the most pages \code{\link{nimbraList}} asks for in one
    listing; whole, 1 to 1e9 (initially 1e5, that is 1e8 names with the
    default page size). A listing that needs more stops with an error, as
    does one whose service sends ten empty pages in a row that each say more
    follow, or repeats a page token.}
  \item{disk_cache}{a folder in which the blocks read are kept across
    sessions and shared by processes, \code{TRUE} for nimbra's folder in the
    user's cache (\code{tools::R_user_dir("nimbra", "cache")}), or \code{FALSE}
    (initially: nothing is kept on disk); see Details.}
  \item{disk_cache_mb}{the most MiB the disk cache may hold; whole, 1 to 1e9
    (initially 1024). Past it, the entries used least recently are removed.}
  \item{disk_cache_unvalidated}{whether objects whose server sends neither an
    ETag nor a Last-Modified header are kept on disk too, told apart by their
    size only (initially \code{FALSE}). Say \code{TRUE} only for objects that
    never change.}
}
\details{
\code{NULL} leaves a setting as it is. A value outside its range (a fraction
where a whole number is needed, a negative number, \code{NA}, \code{NaN},
\code{Inf}) is refused with an error of class \code{nimbra_error} that names
the setting and its range; a call with one refused value changes nothing.
A list of settings, as returned by an earlier call, may be given as the only
argument.

With \code{max_connections = 1} and \code{readahead_mb = 0} every read
fetches the blocks it misses one request at a time, in ascending order, after
a one-byte request for the size, as nimbra did before it fetched blocks
together.

A transfer that is cut for \code{min_rate} or at its deadline ends with an
error of \code{kind} \code{"timeout"} whose message names the setting.
\code{min_rate = 1, deadline_rate = 0} restore the earlier rule, under which
only a transfer that moved less than one byte per second for
\code{stall_timeout} seconds was abandoned.

An open file is guarded against a change on the server by the ETag or
Last-Modified header of its first answer: every later request asks for that
version, and an answer of another version is an error
(\code{\link{nimbra_error}}, class \code{nimbra_changed_error}). A server
that sends neither leaves only the size to compare, so an object replaced by
one of the same size while it is open would be read as a mix of both
versions. \code{\link{nimbraOpen}} warns about such a server once per
session (a warning of class \code{nimbra_unvalidated_warning});
\code{require_validator = TRUE} refuses its objects instead. A validator
that later answers lack (a proxy that removes ETags, say) is no sign of a
change: the other one and the size still guard the object, and a warning says
so once per file.

With \code{disk_cache} set, the blocks and pieces a read fetches are kept on
disk, under a hash of the object's URL (without user information or the
query parameters that carry credentials or signatures) and of its identity:
its ETag, Last-Modified date and size. An open file asks the server for its
first block as always, and that answer tells the object's identity, so the
entries of a replaced object are never read: they are removed, and the new
bytes fetched. Each entry is written under a temporary name and renamed into
place, and carries a checksum that every read verifies; an entry that fails
it is removed and read from the network again. Several R sessions and
workers can share one folder. A folder that can't be written (read-only,
full) gives one warning (class \code{nimbra_disk_cache_warning}) and reads go
on from the network. \code{\link{nimbraCacheInfo}} shows what the folder
holds and \code{nimbraCacheClear(disk = TRUE)} empties it. The folder is made
readable by its owner only.

With \code{progress = TRUE}, a read of an open remote file (by
\code{tarn_read()}, say) that is still going after about two seconds shows
one line on the console, written like a message and updated a few times a
second: the bytes received, their rate and, when the size of the read is
known, how much is left and for how long, as in
\samp{nimbra: 12.3 MiB of 40.0 MiB (31\%), 3.1 MiB/s, 9 s left}: tarnlib
tells the size of the selection a \code{tarn_read()} needs. A read whose size
is not known shows the bytes so far and their rate instead
(\samp{nimbra: 12.3 MiB in 5 s, 2.5 MiB/s}). The line is
cleared when the read ends, also when it fails or is interrupted, and it is
never written in a non-interactive session (\code{Rscript}, \code{R CMD
BATCH}, knitting), whatever the setting. \code{progress = FALSE} turns it
off.

Proxies are libcurl's: set the environment variables \code{https_proxy} (and
\code{http_proxy}) to the proxy's URL, and \code{no_proxy} to a
comma-separated list of hosts to reach directly, before the first transfer.
}
\value{
Without arguments, a named list of every setting. With arguments, a named list
of the previous values of the settings given, invisibly.
}
\seealso{\code{\link{nimbra_error}} for the conditions nimbra raises.}
\examples{
nimbraOptions()$stall_timeout
old <- nimbraOptions(stall_timeout = 120, max_retries = 5)
nimbraOptions()[c("stall_timeout", "max_retries")]
nimbraOptions(old)

f <- function() {
  old <- nimbraOptions(connect_timeout = 5)
  on.exit(nimbraOptions(old))
  nimbraOptions()$connect_timeout
}
f()
try(nimbraOptions(max_retries = 0.5))
}
