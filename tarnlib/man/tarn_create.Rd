\name{tarn_create}
\alias{tarn_create}
\title{Create a TARN File}
\description{
Creates a new, empty TARN file at \code{path}, replacing any file there, and
opens it for writing. Its content is kept in memory and written as a whole
when the file is closed with \code{\link{tarn_close}} (or when the file object
is garbage-collected, or R ends).
}
\usage{
tarn_create(path)
}
\arguments{
  \item{path}{The file to create, a single string; \code{~} is expanded.}
}
\value{
A file object (class \code{"tarn_file"}): a list with the elements
\code{filename}, \code{id}, \code{readonly} and \code{ref}. It stands for the
file's root folder wherever a node is expected.
}
\details{
The empty file is written at once, so a missing folder or a missing
permission is reported here. Each later write replaces the file in one step:
readers that have it open keep seeing the old content.
}
\seealso{\code{\link{tarn_add}}, \code{\link{tarn_set_attr}}, \code{\link{tarn_close}}.}
\examples{
path <- tempfile(fileext = ".tarn")
f <- tarn_create(path)
tarn_add(f, "numbers", c(1.5, 2.5))
tarn_close(f)
}
