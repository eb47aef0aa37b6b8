\name{tarn_node}
\alias{tarn_node}
\title{Find a Node by Path}
\description{
Returns the node at \code{path} below \code{node}. Path parts are separated by
\code{/}; a leading \code{/} starts from the root folder.
}
\usage{
tarn_node(node, path)
}
\arguments{
  \item{node}{Where the path starts: a node object or a file object.}
  \item{path}{A string such as \code{"a/b/c"}.}
}
\value{
A node object (class \code{"tarn_node"}): a list holding the file object and
the node's path. It names the node by its path, so it stays valid as long as
the file is open and the path exists.
}
\details{
An unknown path is an error that names the missing part and what the folder
holds instead.
}
\examples{
path <- tempfile(fileext = ".tarn")
f <- tarn_create(path)
tarn_add(tarn_add(f, "a"), "b", 1:3)
n <- tarn_node(f, "a/b")
tarn_read(n)
tarn_close(f)
}
