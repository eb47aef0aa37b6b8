\name{reexports}
\docType{import}
\alias{reexports}
\alias{tarn_open}
\alias{tarn_create}
\alias{tarn_close}
\alias{tarn_root}
\alias{tarn_add}
\alias{tarn_set_attr}
\alias{tarn_attrs}
\alias{tarn_node}
\alias{tarn_ls}
\alias{tarn_info}
\alias{tarn_read}
\alias{tarn_read_points}
\alias{tarn_read_slices}
\title{tarnlib's Functions, Available With nimbra}
\description{
These functions come from \pkg{tarnlib}; \code{library(nimbra)} makes them
available, so that a session needs no \code{tarnlib::} for any of them. Follow
the links for their documentation.
\describe{
  \item{tarnlib}{\code{\link[tarnlib]{tarn_open}}, \code{\link[tarnlib]{tarn_create}},
    \code{\link[tarnlib]{tarn_close}}, \code{\link[tarnlib]{tarn_root}},
    \code{\link[tarnlib]{tarn_add}}, \code{\link[tarnlib]{tarn_set_attr}},
    \code{\link[tarnlib]{tarn_attrs}}, \code{\link[tarnlib]{tarn_node}},
    \code{\link[tarnlib]{tarn_ls}}, \code{\link[tarnlib]{tarn_info}},
    \code{\link[tarnlib]{tarn_read}}, \code{\link[tarnlib:tarn_read]{tarn_read_points}},
    \code{\link[tarnlib:tarn_read]{tarn_read_slices}}}
}
Errors these functions raise are conditions of class
\code{\link[tarnlib]{tarn_error}}.
}
\keyword{internal}
