\name{tarn_info}
\alias{tarn_info}
\title{Describe a Node}
\description{Tells what a node is, without reading array elements.}
\usage{
tarn_info(node)
}
\arguments{
  \item{node}{A node object or a file object.}
}
\value{
A list with the elements \code{name} (\code{""} for the root), \code{kind}
(\code{"folder"} or \code{"array"}), \code{type} (\code{"logical"},
\code{"integer"}, \code{"double"}, \code{"character"} or \code{"raw"}) and
\code{dim} (the extents). \code{type} and \code{dim} are \code{NULL} for a
folder.
}
\examples{
path <- tempfile(fileext = ".tarn")
f <- tarn_create(path)
tarn_add(f, "cube", array(0, c(2, 3, 4)))
tarn_info(tarn_node(f, "cube"))
tarn_close(f)
}
