\name{print.tarn_file}
\alias{print.tarn_file}
\alias{print.tarn_node}
\title{Print TARN Files and Nodes}
\description{
Prints a file (its name, its mode and the top of its tree) or a node (its
path and what it holds; a folder's children too).
}
\usage{
\method{print}{tarn_file}(x, ...)
\method{print}{tarn_node}(x, ...)
}
\arguments{
  \item{x}{A file object or a node object.}
  \item{...}{Ignored.}
}
\value{\code{x}, invisibly.}
\examples{
path <- tempfile(fileext = ".tarn")
f <- tarn_create(path)
tarn_add(tarn_add(f, "group"), "x", 1:10)
print(f)
print(tarn_node(f, "group"))
tarn_close(f)
}
