\name{tarn_register_condition_hook}
\alias{tarn_register_condition_hook}
\title{Let the Package That Opened a File Shape Its Errors}
\description{
A package that opens TARN files by means of its own (through
\code{TARN_File_Open_Callback}, reading the bytes from a network, say) can
register a hook that turns the errors raised while tarnlib works on those
files into conditions of its own classes, with fields its users can test.
}
\usage{
tarn_register_condition_hook(pkgname, hook)
}
\arguments{
  \item{pkgname}{The name the opening package gives its files: the value of
    the attribute \code{"pkgname"} of the file object's \code{filename}
    element, which the package sets when it makes the file object.}
  \item{hook}{A function \code{function(error, file)}, or \code{NULL} to
    remove the hook of \code{pkgname}.}
}
\value{
The hook registered before for \code{pkgname} (or \code{NULL}), invisibly.
}
\details{
tarnlib's functions that take a file or node object (\code{\link{tarn_read}},
\code{\link{tarn_ls}}, \code{\link{tarn_node}}, \code{\link{tarn_info}},
\code{\link{tarn_attrs}}, \code{\link{tarn_root}}, \code{\link{tarn_add}},
\code{\link{tarn_set_attr}} and \code{\link{tarn_close}}) raise a plain
\code{simpleError} when they fail, with the message of the failure: a stream
callback's own text when a callback failed. When the file's
\code{filename} carries a \code{"pkgname"} for which a hook is registered,
the error is first given to \code{hook(error, file)}, where \code{file} is
the file object. The hook returns the condition to raise instead (a condition
of class \code{"error"}), or \code{NULL} to raise \code{error} as it is, for
example when the failure is not the package's own (a bad argument, a closed
file). The original error is also raised when the hook fails or returns
anything else, so that a broken hook never hides a failure.

Only errors reach a hook: a user interrupt (R's condition of class
\code{"interrupt"}) and warnings go on untouched. Files without a hook, such
as those from \code{\link{tarn_open}} and \code{\link{tarn_create}}, pay two
attribute lookups per call.

A package registers its hook when it loads (in \code{.onLoad}) and removes it
when it unloads (in \code{.onUnload}).
}
\seealso{\code{\link{tarnlib-package}} for the native API, \code{\link[base]{conditions}}.}
\examples{
path <- tempfile(fileext = ".tarn")
f <- tarn_create(path)
tarn_add(f, "x", 1:3)
tarn_close(f)
g <- tarn_open(path)
# As an opening package would mark its files:
attr(g$filename, "pkgname") <- "example"
old <- tarn_register_condition_hook("example", function(error, file) {
  structure(class = c("example_error", "error", "condition"),
            list(message = conditionMessage(error), call = NULL, file = file$filename))
})
tryCatch(tarn_read(tarn_node(g, "x"), start = 5),
         example_error = function(e) cat("example_error:", conditionMessage(e), "\n"))
tarn_register_condition_hook("example", old)
tarn_close(g)
}
