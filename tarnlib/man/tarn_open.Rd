\name{tarn_open}
\alias{tarn_open}
\title{Open a TARN File for Reading}
\description{
Opens an existing TARN file read-only. Only the header and the metadata are
read now; array elements are read when \code{\link{tarn_read}} asks for them.
}
\usage{
tarn_open(path)
}
\arguments{
  \item{path}{The file to open, a single string; \code{~} is expanded.}
}
\value{
A file object (class \code{"tarn_file"}), as from \code{\link{tarn_create}},
with \code{readonly} set.
}
\details{
A missing file, a file that is not a TARN file, and a truncated or damaged
file are errors that say which. The same file may be open more than once.
}
\seealso{\code{\link{tarn_ls}}, \code{\link{tarn_node}}, \code{\link{tarn_read}}, \code{\link{tarn_close}}.}
\examples{
path <- tempfile(fileext = ".tarn")
tarn_close(tarn_create(path))
g <- tarn_open(path)
g
tarn_close(g)
}
