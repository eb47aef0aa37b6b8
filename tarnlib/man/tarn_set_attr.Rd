\name{tarn_set_attr}
\alias{tarn_set_attr}
\title{Set or Remove an Attribute}
\description{
Sets the attribute \code{name} of a node of a writable file to \code{value},
replacing an attribute of that name, or removes it when \code{value} is
\code{NULL}.
}
\usage{
tarn_set_attr(node, name, value)
}
\arguments{
  \item{node}{A node object, or a file object for the root folder.}
  \item{name}{The attribute's name, a non-empty string.}
  \item{value}{A logical, integer, double, character or raw vector (stored
    without dimensions), or \code{NULL}.}
}
\value{Invisibly, \code{node}.}
\seealso{\code{\link{tarn_attrs}}.}
\examples{
path <- tempfile(fileext = ".tarn")
f <- tarn_create(path)
x <- tarn_add(f, "speed", c(3.1, 4.2))
tarn_set_attr(x, "units", "m/s")
tarn_set_attr(f, "version", 2L)
tarn_attrs(x)
tarn_close(f)
}
