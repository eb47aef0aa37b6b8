\name{tarn_read}
\alias{tarn_read}
\alias{tarn_read_points}
\alias{tarn_read_slices}
\title{Read an Array, a Slice of It, or Many Points or Slices at Once}
\description{
\code{tarn_read} reads the elements of an array node, all of them or a
hyperslab: a range of indices in each dimension. Only the bytes of the slice
are read from the file.

\code{tarn_read_points} and \code{tarn_read_slices} read many points, or many
slices (the time series of a set of stations, say), in one call. tarnlib then
hands the bytes they need to the file's storage in ascending order, many
thousand runs at a time, so that a remote file fetches them in planned
transfers, each byte once, instead of one request per point or per plane;
beside the result they take a bounded amount of memory (about 8 bytes per
point or slice, and a few MiB).
}
\usage{
tarn_read(node, start = NULL, count = NULL)
tarn_read_points(node, points)
tarn_read_slices(node, start, count)
}
\arguments{
  \item{node}{An array node object.}
  \item{start}{\code{NULL} (from the first element), or the 1-based first
    index in each dimension.}
  \item{count}{\code{NULL} (to the end), or the number of indices in each
    dimension; 0 gives an empty slice. For \code{tarn_read_slices}, a matrix
    like \code{start}, or one row of counts for every slice.}
  \item{points}{A numeric matrix with one row per point and one column per
    dimension, holding 1-based indices (a vector for a single point). Points
    may repeat and come in any order.}
}
\value{
A vector of the array's type for a one-dimensional array, else an array (a
matrix for two dimensions) with \code{dim} set to the counts, so that
\code{tarn_read(node, start, count)} equals
\code{a[start[1] + seq_len(count[1]) - 1, ..., drop = FALSE]} for the whole
array \code{a}.

\code{tarn_read_points} returns one vector of the array's type with an
element per row of \code{points}, in their order:
\code{a[points]} for the whole array \code{a}. \code{tarn_read_slices}
returns a list with one element per row of \code{start}, element \code{i}
equal to \code{tarn_read(node, start[i, ], count[i, ])}.

Text comes back as UTF-8; a factor comes back as a factor (ordered when it
was written ordered), and a damaged factor (codes outside its levels,
repeated or missing levels) is an error.
}
\details{
A slice that does not fit the array's extents is an error naming the
dimension (and, for the functions that read many, the row).

A result that R cannot hold (a vector longer than R's longest), or that
would take more memory than the R session can still get, is refused before
any of it is allocated, with an error of class \code{"tarn_too_large_error"}
whose fields \code{bytes} and \code{room} give the estimated size and the
room there was.

The reads can be interrupted (Ctrl-C) while they order and read their
selection.
}
\examples{
path <- tempfile(fileext = ".tarn")
f <- tarn_create(path)
x <- tarn_add(f, "m", matrix(1:20, 4))
tarn_read(x, start = c(2, 3), count = c(2, 2))
tarn_read(x, start = c(1, 5))  # the last column, to the end
tarn_read_points(x, cbind(c(1, 4, 2), c(1, 5, 3)))  # x[1, 1], x[4, 5], x[2, 3]
tarn_read_slices(x, start = cbind(c(1, 3), 1), count = c(1, 5))  # rows 1 and 3
tarn_close(f)
}
