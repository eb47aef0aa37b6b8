\name{tarn_register_reopen_hook}
\alias{tarn_register_reopen_hook}
\alias{tarn_file_of}
\title{Let Files Opened by a Package Work in Another R Process}
\description{
A file object sent to another R process (a \pkg{parallel} or \pkg{future}
worker, or saved with \code{saveRDS()}) arrives there without its open file.
A package whose files can be opened again anywhere (a remote object, by its
URL) can register a hook that reopens such a copy on its first use there.
}
\usage{
tarn_register_reopen_hook(pkgname, hook)
tarn_file_of(x)
}
\arguments{
  \item{pkgname}{The name the opening package gives its files: the value of
    the attribute \code{"pkgname"} of the file object's \code{filename}
    element.}
  \item{hook}{A function \code{function(recipe)} that returns a file object
    opened in the calling process, or \code{NULL} to remove the hook of
    \code{pkgname}.}
  \item{x}{A file or node object.}
}
\value{
\code{tarn_register_reopen_hook()}: the hook registered before for
\code{pkgname} (or \code{NULL}), invisibly.

\code{tarn_file_of()}: the file object that works for \code{x}: the file
itself, or for a copy from another process, the file its opener reopened in
this process (reopening it now). A copy that cannot be reopened comes back
as it is; using it says that it was opened in another process.
}
\details{
The opening package puts a recipe on the file object it returns, in the
attribute \code{"tarn_reopen"}: a list of its own that says how to open the
same file again. The recipe travels with every copy of the file object and
of its nodes, so it must hold nothing secret.

When a function of tarnlib is given a copy from another process whose file
carries a recipe, tarnlib loads the package named by \code{"pkgname"} (which
registers its hook when it loads) and calls \code{hook(recipe)}. The copy,
and every node made from it, then works through the returned file; nodes name
their node by path and find it there. An error of the hook (the file changed
since it was opened, say) is raised as it is. Files without a recipe, such as
those from \code{\link{tarn_open}} and \code{\link{tarn_create}}, are never
reopened: a copy of one says that it was opened in another process.

Closing a copy that was never reopened does nothing. Closing a reopened copy
closes the file opened for it.
}
\seealso{\code{\link{tarn_register_condition_hook}}.}
\examples{
path <- tempfile(fileext = ".tarn")
f <- tarn_create(path)
tarn_add(f, "x", 1:3)
tarn_close(f)
g <- tarn_open(path)
# As an opening package would mark its files:
attr(g$filename, "pkgname") <- "example"
attr(g, "tarn_reopen") <- list(path = path)
old <- tarn_register_reopen_hook("example", function(recipe) {
  h <- tarn_open(recipe$path)
  attr(h$filename, "pkgname") <- "example"
  h
})
# What a worker receives:
copy <- unserialize(serialize(tarn_node(g, "x"), NULL))
tarn_read(copy)
tarn_register_reopen_hook("example", old)
tarn_close(g)
}
