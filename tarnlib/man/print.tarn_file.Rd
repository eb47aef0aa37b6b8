\name{print.tarn_file}
\alias{print.tarn_file}
\alias{print.tarn_node}
\title{Print TARN Files and Nodes}
\description{
Prints a file (its name, its mode and the top of its tree) or a node (its
path and what it holds; a folder's children too). An array is shown with its
type and extents; a stored factor as \code{factor}.
}
\usage{
\method{print}{tarn_file}(x, ..., header = NULL)
\method{print}{tarn_node}(x, ...)
}
\arguments{
  \item{x}{A file object or a node object.}
  \item{...}{Ignored.}
  \item{header}{the first line to print in place of the file's name and mode,
    for a package that opened the file by other means and says more of it;
    \code{NULL} (the default) for the usual line.}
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
