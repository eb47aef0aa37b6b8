\name{nimbraCacheInfo}
\alias{nimbraCacheInfo}
\alias{nimbraCacheClear}
\alias{nimbraStreams}
\title{Caches and Open Streams}
\description{
Every remote file opened with \code{\link{nimbraOpen}} has a stream with a
cache of 1 MiB blocks. \code{nimbraCacheInfo} sums the caches' statistics,
\code{nimbraStreams} lists the open streams, and \code{nimbraCacheClear} empties
every cache (the files stay open) and, with \code{disk = TRUE}, the disk cache
(\code{\link{nimbraOptions}(disk_cache = )}).
}
\usage{
nimbraCacheInfo()
nimbraCacheClear(disk = FALSE)
nimbraStreams()
}
\arguments{
  \item{disk}{whether the disk cache's folder is emptied too.}
}
\value{
\code{nimbraCacheInfo}: a list of class \code{nimbra_cache_info}, printed on
one line, with \code{num_streams} (open streams),
\code{hits} and \code{misses} (block lookups of the open streams' caches since
they were opened or cleared) and \code{retries} (requests repeated after a
transient failure since the package was loaded, on any stream), and
\code{disk}: the disk cache's \code{folder} (\code{""} when it is off),
\code{limit_mb}, \code{bytes} and \code{entries} it holds (of every process
sharing it), and this session's \code{hits} and \code{misses} (reads served
whole from disk, or not), \code{hit_bytes}, \code{stored_bytes} and
\code{bad_entries} (entries that failed their checksum and were removed).
It prints on one line, and a second one for the disk cache when it is on.

A selection read at once (\code{tarn_read_points}, \code{tarn_read_slices}, a
sparse \code{tarn_read}) that is not dense enough to be cached is fetched in
planned pieces that go around the cache, and is counted apart, for the open
streams since they were opened or cleared: \code{planned_reads} (such
selections), \code{planned_bytes} (the bytes they selected),
\code{moved_bytes} (the bytes their requests carried: the selected bytes plus
the gaps the plan merged across, to save round trips) and
\code{amplification} (\code{moved_bytes / planned_bytes}, \code{NA} before
the first). An amplification of more than a few means the plan took the link
for faster than it is; the printed line shows it.

\code{nimbraStreams}: a data frame with one row per open stream and the columns
\code{url} (without password or query), \code{file_size} (bytes), \code{cache_blocks}, \code{cache_hits} and
\code{cache_misses}.

\code{nimbraCacheClear}: \code{NULL}, invisibly.
}
\examples{
nimbraCacheInfo()
nimbraStreams()
nimbraCacheClear()
}
