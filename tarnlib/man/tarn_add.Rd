\name{tarn_add}
\alias{tarn_add}
\title{Add a Folder or an Array}
\description{
Adds a child to a folder of a file opened with \code{\link{tarn_create}}.
\code{NULL} adds a folder; a logical, integer, double, character or raw
vector, matrix or array adds an array of that type and those dimensions.
}
\usage{
tarn_add(node, name, value = NULL)
}
\arguments{
  \item{node}{The folder: a node object or a file object (its root).}
  \item{name}{The child's name: a non-empty string without \code{/},
    not already used in the folder.}
  \item{value}{\code{NULL} for a folder, else the array's content. Text is
    stored as UTF-8. A factor is stored as its integer codes with the
    attributes \code{"levels"} and \code{"class"}, and read back as a factor.
    Other R attributes (such as names) are not stored.}
}
\value{Invisibly, the node object of the new child.}
\seealso{\code{\link{tarn_set_attr}}, \code{\link{tarn_read}}.}
\examples{
path <- tempfile(fileext = ".tarn")
f <- tarn_create(path)
g <- tarn_add(f, "group")
tarn_add(g, "m", matrix(c(1.5, NA, 3, 4), 2))
tarn_add(g, "labels", c("a", NA, "b"))
tarn_ls(g)
tarn_close(f)
}
