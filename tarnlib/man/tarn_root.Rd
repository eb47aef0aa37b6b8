\name{tarn_root}
\alias{tarn_root}
\title{The Root Folder of a TARN File}
\description{
Returns the node object of a file's root folder. A file object can be used
wherever a node is expected, so this is needed only to hold the root as a
node.
}
\usage{
tarn_root(file)
}
\arguments{
  \item{file}{A file object (or any node object of the file).}
}
\value{A node object (class \code{"tarn_node"}) with the path \code{""}.}
\examples{
path <- tempfile(fileext = ".tarn")
f <- tarn_create(path)
tarn_info(tarn_root(f))
tarn_close(f)
}
