\name{reexports}
\docType{import}
\alias{reexports}
\alias{tarn_ls}
\alias{tarn_node}
\alias{tarn_read}
\alias{tarn_info}
\alias{tarn_close}
\title{tarnlib's Functions, Available With nimbra}
\description{
These functions come from \pkg{tarnlib}; \code{library(nimbra)} makes them
available, so that a session needs no \code{tarnlib::} for the calls it makes
on every file. Follow the links for their documentation.
\describe{
  \item{tarnlib}{\code{\link[tarnlib]{tarn_ls}}, \code{\link[tarnlib]{tarn_node}},
    \code{\link[tarnlib]{tarn_read}}, \code{\link[tarnlib]{tarn_info}},
    \code{\link[tarnlib]{tarn_close}}}
}
}
\keyword{internal}
