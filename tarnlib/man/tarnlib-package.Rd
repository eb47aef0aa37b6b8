\name{tarnlib-package}
\alias{tarnlib-package}
\alias{tarnlib}
\docType{package}
\title{Read and Write TARN Files}
\description{
TARN files hold a tree of folders and typed, N-dimensional arrays, with
attributes on every node; \code{\link{tarn_format}} describes the bytes.

From R: \code{\link{tarn_create}} writes a new file and
\code{\link{tarn_open}} reads one; \code{\link{tarn_add}},
\code{\link{tarn_set_attr}}, \code{\link{tarn_ls}}, \code{\link{tarn_node}},
\code{\link{tarn_info}}, \code{\link{tarn_attrs}} and \code{\link{tarn_read}}
work on the tree; \code{\link{tarn_close}} ends the work.

From C and C++: the header \file{tarnlib.h} (installed in the package's
\file{include} folder, so \code{LinkingTo: tarnlib} finds it) declares the
native API, which tarnlib registers for \code{R_GetCCallable("tarnlib",
name)}. It includes \code{TARN_File_Open_Callback}, which opens a file whose
bytes come from the caller's callbacks, for example a stream over a network,
and \code{TARN_R_MakeFileObj}, which turns such a file into the R object the
functions above take. A package that opens files this way can give the errors
raised on its files classes of its own with
\code{\link{tarn_register_condition_hook}}, and let copies of its files that
travel to another R process reopen there with
\code{\link{tarn_register_reopen_hook}}.
}
\examples{
path <- tempfile(fileext = ".tarn")
f <- tarn_create(path)
tarn_add(f, "x", matrix(1:6, 2))
tarn_close(f)
g <- tarn_open(path)
tarn_read(tarn_node(g, "x"), start = c(1, 2), count = c(2, 2))
tarn_close(g)
}
\keyword{package}
