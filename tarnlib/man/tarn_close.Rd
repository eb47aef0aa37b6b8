\name{tarn_close}
\alias{tarn_close}
\title{Close a TARN File}
\description{
Closes a file: a file opened by \code{\link{tarn_create}} is written first.
Afterwards the file object and its nodes can no longer be used; they say so
when tried.
}
\usage{
tarn_close(file)
}
\arguments{
  \item{file}{A file object.}
}
\value{
Invisibly, \code{TRUE} when the file was open, \code{FALSE} when it was
already closed.
}
\details{
A file whose object is garbage-collected while still open is closed then.
If writing fails, the file is still closed and the error says why.
}
\examples{
path <- tempfile(fileext = ".tarn")
f <- tarn_create(path)
tarn_close(f)
tarn_close(f)  # FALSE: nothing left to do
}
