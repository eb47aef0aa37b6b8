\name{tarn_attrs}
\alias{tarn_attrs}
\title{The Attributes of a Node}
\description{Returns all attributes of a node, in the order they were set.}
\usage{
tarn_attrs(node)
}
\arguments{
  \item{node}{A node object, or a file object for the root folder.}
}
\value{A named list of vectors; an empty list when the node has none.}
\examples{
path <- tempfile(fileext = ".tarn")
f <- tarn_create(path)
tarn_set_attr(f, "created_by", "example")
tarn_set_attr(f, "flags", c(TRUE, FALSE))
tarn_attrs(f)
tarn_close(f)
}
