\name{nimbra-package}
\alias{nimbra-package}
\alias{nimbra}
\docType{package}
\title{Read TARN Files from Web Servers and Cloud Object Storage}
\description{
nimbra opens files of the TARN format that live on remote storage (plain
HTTP(S) servers, Amazon S3 and S3-compatible stores, Google Cloud Storage and
Azure Blob Storage) and reads them through \pkg{tarnlib} as if they were local.
Each remote object is read by HTTP range requests in blocks of 1 MiB, which are
kept in a per-file cache; transient failures are retried with back-off, and a
transfer can be interrupted from R.
}
\seealso{\code{\link[tarnlib]{tarn_open}}}
\keyword{package}
