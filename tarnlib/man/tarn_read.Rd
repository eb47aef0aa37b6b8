\name{tarn_read}
\alias{tarn_read}
\title{Read an Array or a Slice of It}
\description{
Reads the elements of an array node, all of them or a hyperslab: a range of
indices in each dimension. Only the bytes of the slice are read from the
file.
}
\usage{
tarn_read(node, start = NULL, count = NULL)
}
\arguments{
  \item{node}{An array node object.}
  \item{start}{\code{NULL} (from the first element), or the 1-based first
    index in each dimension.}
  \item{count}{\code{NULL} (to the end), or the number of indices in each
    dimension; 0 gives an empty slice.}
}
\value{
A vector of the array's type for a one-dimensional array, else an array (a
matrix for two dimensions) with \code{dim} set to the counts, so that
\code{tarn_read(node, start, count)} equals
\code{a[start[1] + seq_len(count[1]) - 1, ..., drop = FALSE]} for the whole
array \code{a}. Text comes back as UTF-8; a factor comes back as a factor (ordered when it
was written ordered), and a damaged factor (codes outside its levels,
repeated or missing levels) is an error.
}
\details{
A slice that does not fit the array's extents is an error naming the
dimension.
}
\examples{
path <- tempfile(fileext = ".tarn")
f <- tarn_create(path)
x <- tarn_add(f, "m", matrix(1:20, 4))
tarn_read(x, start = c(2, 3), count = c(2, 2))
tarn_read(x, start = c(1, 5))  # the last column, to the end
tarn_close(f)
}
