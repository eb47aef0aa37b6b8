\name{tarn_ls}
\alias{tarn_ls}
\title{List the Children of a Folder}
\description{Returns the names of a folder's children, in the order they were added.}
\usage{
tarn_ls(node)
}
\arguments{
  \item{node}{A node object or a file object.}
}
\value{A character vector; empty for an array or an empty folder.}
\examples{
path <- tempfile(fileext = ".tarn")
f <- tarn_create(path)
tarn_add(f, "first", 1)
tarn_add(f, "second")
tarn_ls(f)
tarn_close(f)
}
