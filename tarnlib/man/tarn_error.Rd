\name{tarn_error}
\alias{tarn_error}
\alias{tarn_argument_error}
\alias{tarn_path_error}
\alias{tarn_selection_error}
\alias{tarn_closed_error}
\alias{tarn_format_error}
\alias{tarn_io_error}
\alias{tarn_too_large_error}
\title{The Errors tarnlib Raises}
\description{
Every error raised by tarnlib's functions is a condition of class
\code{tarn_error} (and \code{error}, \code{condition}), most with a class
before it that says what kind of failure it is, so that a handler can tell a
path that names no node from a damaged file without reading the message:
\describe{
  \item{\code{tarn_argument_error}}{an argument of the wrong type or form
    (\code{start} that is not numeric, an object that is no TARN file or
    node), or a call the node or file does not allow (reading a folder,
    writing to a file opened read-only, a URL given to \code{tarn_open}).}
  \item{\code{tarn_path_error}}{a path that names no node; the message lists
    what the folder holds.}
  \item{\code{tarn_selection_error}}{a selection outside the array's extent,
    or with another number of entries than the array has dimensions
    (\code{start}, \code{count}, \code{points}).}
  \item{\code{tarn_closed_error}}{a file that is closed, or that was opened in
    another R process (a copy sent to a parallel worker).}
  \item{\code{tarn_format_error}}{a file that is no TARN file, is truncated or
    damaged, or has a format version this tarnlib does not read.}
  \item{\code{tarn_io_error}}{the storage under the file failed: a local file
    that cannot be opened, read or written, or the stream of a file opened by
    another package (then the error has the field \code{failure_id}, and that
    package's condition hook may raise its own condition instead, see
    \code{\link{tarn_register_condition_hook}}).}
  \item{\code{tarn_too_large_error}}{a result larger than R or the memory of
    the process can hold, refused before any of it was allocated; the fields
    \code{bytes} and \code{room} give its estimated size and the room there
    was.}
}
Any other failure is a \code{tarn_error} alone. The condition's call is the
call of the tarnlib function that failed.
}
\seealso{\code{\link{tarn_read}}, \code{\link{tarn_node}}, \code{\link{tarn_open}}}
\examples{
path <- tempfile(fileext = ".tarn")
f <- tarn_create(path)
tarn_add(tarn_root(f), "m", matrix(1:6, 2))
tarn_close(f)
f <- tarn_open(path)
e <- tryCatch(tarn_read(tarn_node(f, "m"), start = c(3, 1), count = c(1, 1)),
              tarn_selection_error = identity)
class(e)
tryCatch(tarn_node(f, "no/such"), tarn_path_error = conditionMessage)
tarn_close(f)
inherits(tryCatch(tarn_ls(f), error = identity), "tarn_closed_error")
unlink(path)
}
