\name{tarn_format}
\alias{tarn_format}
\title{The TARN File Format}
\description{
A TARN file holds a tree of folders and arrays. Every node, the root folder
included, can carry attributes. Arrays have one to 32 dimensions and hold
logical, integer, double, character or raw elements, stored column-major
(the first dimension varies fastest), as in R.

The layout is made for reading over a network: a fixed header is followed at
once by the metadata of the whole tree, and only then by the array data. A
reader learns the whole tree from the start of the file (usually one read of
its first 64 KiB) and reads a slice of an array as a few runs of bytes.

This page describes version 1.0 of the layout byte by byte.
}
\section{Conventions}{
All numbers are little-endian. \code{u8}, \code{u16}, \code{u32} and
\code{u64} are unsigned integers of 1, 2, 4 and 8 bytes. A \emph{text} is a
\code{u32} byte length followed by that many bytes of UTF-8, without a
terminating NUL; no text contains a NUL byte. Offsets are absolute byte
positions in the file, counted from 0.

Element types have these codes, and these stored forms:
\tabular{rll}{
  \strong{code} \tab \strong{type} \tab \strong{stored element} \cr
  1 \tab logical   \tab one byte: 0 FALSE, 1 TRUE, 255 NA \cr
  2 \tab integer   \tab 4-byte two's complement; NA is -2147483648 \cr
  3 \tab double    \tab 8-byte IEEE 754; NA is R's NA bit pattern (\code{0x7FF00000000007A2}) \cr
  4 \tab character \tab variable length, see \sQuote{Array data} \cr
  5 \tab raw       \tab one byte \cr
}
}
\section{Header}{
The first 32 bytes:
\tabular{rrll}{
  \strong{offset} \tab \strong{size} \tab \strong{field} \tab \strong{content} \cr
  0  \tab 8 \tab signature \tab the bytes \code{54 41 52 4E 0D 0A 1A 0A} ("TARN", CR, LF, SUB, LF) \cr
  8  \tab 2 \tab major version \tab 1; readers refuse other major versions \cr
  10 \tab 2 \tab minor version \tab 0 \cr
  12 \tab 4 \tab flags \tab 0; none are defined \cr
  16 \tab 8 \tab M \tab length of the metadata in bytes (at most 256 MiB) \cr
  24 \tab 8 \tab D \tab length of the data region in bytes \cr
}
The metadata occupies bytes \code{[32, 32 + M)} and the data region
\code{[32 + M, 32 + M + D)}. The file has at least \code{32 + M + D} bytes;
a shorter file is truncated.
}
\section{Metadata}{
The metadata is exactly one node record, the root folder, whose name is
empty. A node record is, in order:
\tabular{ll}{
  \code{u8} kind \tab 1 for a folder, 2 for an array \cr
  text name \tab empty for the root; otherwise non-empty, without \code{/}, unique among its siblings \cr
  \code{u32} attribute count \tab then that many attributes: a text name (unique on the node) and a value \cr
}
A folder continues with a \code{u32} child count and that many node records,
depth first. An array continues with:
\tabular{ll}{
  \code{u8} element type \tab a code from the table above \cr
  \code{u8} dimension count \tab 1 to 32 \cr
  \code{u64} extents \tab one per dimension \cr
  \code{u64} data offset \tab where the array's data starts, inside the data region \cr
  \code{u64} data length \tab the bytes of its data \cr
}
An attribute value is a one-dimensional typed vector: a \code{u8} element
type, a \code{u64} element count, then the elements. Fixed-width types store
their elements as in arrays; character elements are each a \code{u32} length
and the bytes, where the length \code{0xFFFFFFFF} (with no bytes) is NA.

R's factors are integer arrays with a character attribute \code{"levels"}
and a character attribute \code{"class"} that names \code{"factor"} (and
\code{"ordered"} for an ordered factor). An integer array whose class does
not name \code{"factor"} is read as plain integers, whatever other attributes
it has. A factor's levels are distinct (one of them may be NA), and its codes
are NA or lie in 1 to the number of levels; a factor that breaks these rules
is an error when read.
}
\section{Array data}{
An array of \eqn{n} elements of a fixed-width type stores them one after the
other in column-major order: its data length is \eqn{n} times the element
width.

A character array stores an offset table of \eqn{n + 1} \code{u64} entries,
followed directly by the bytes of all elements. Entry \eqn{k} (from 0) is
where element \eqn{k} starts, counted from the first byte after the table;
entry \eqn{n} is the total length of the bytes, and entry 0 is 0. Element
\eqn{k} is the bytes from entry \eqn{k} to entry \eqn{k + 1}, each taken
without its top bit. The top bit of entry \eqn{k + 1} (\eqn{2^{63}}) marks
element \eqn{k} as NA; an NA element has no bytes. The data length is
\eqn{8(n + 1)} plus the length of the bytes.

Writers place the arrays' data in the order of the tree; readers rely only
on the offsets.
}
\section{Reading a slice}{
A slice (hyperslab) of an array is a range of indices in each dimension.
Its elements form runs of consecutive stored elements along the first
dimension; runs that touch are merged, so reading whole columns reads one run.
For fixed-width types each run is one range of bytes. For character arrays a
run of \eqn{m} elements reads \eqn{m + 1} table entries and then only the
bytes those entries point to.
}
\section{Checks}{
Readers check everything before they use it: the signature and the major
version; that the file is as long as the header says; every count against
the metadata bytes that remain; extents (their product is bounded); every
array's data lying inside the data region and its length matching its
extents and type; names; and, as elements are read, the character offsets.
A file that fails a check is reported as not a TARN file, as truncated, or
as damaged, with the place of the problem.
}
\seealso{
\code{\link{tarn_create}}, \code{\link{tarn_open}}, \code{\link{tarn_read}}.
}
\examples{
path <- tempfile(fileext = ".tarn")
f <- tarn_create(path)
tarn_add(f, "x", c(TRUE, NA))
tarn_close(f)
bytes <- readBin(path, "raw", file.size(path))
bytes[1:8]              # the signature
tail(bytes, 2)          # the two stored logicals: 01 ff
}
\keyword{file}
