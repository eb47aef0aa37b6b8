/* An object read through an R connection (nimbraConnection()).
 *
 * The connection takes over an object_reader (r_layer/object_reader.h): its
 * reads are the stream's sequential reads, with its cache, read-ahead and
 * background fetches, its credentials and its checks that the object does
 * not change. Read-only, and without seek: each open starts at the object's
 * first byte (R opens a connection that was not open for every reader, as
 * it does a url()). Text and binary modes are R's; bytes are handed over as
 * they come.
 *
 * R calls the connection's functions directly, from its own C code. Each
 * does its C++ work in an inner scope that catches everything; only after
 * that scope has ended does it raise an R error (nimbra's classed condition,
 * through the package's R function connection_failure) or take the user's
 * interrupt, so no longjmp crosses a C++ frame. The reader is released when
 * R destroys the connection (close(), or its garbage collection).
 *
 * The connection interface of R is not part of R's API and may change with
 * R; the version this code was written for is checked when the package is
 * built. R's main thread only. */
#ifndef NIMBRA_R_LAYER_CONNECTION_H
#define NIMBRA_R_LAYER_CONNECTION_H

#include <Rinternals.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A connection of class "nimbra_connection", not open, over the reader of
 * `handle` (nimbra_object_open), which it takes over (the handle is then
 * closed); `description` is what summary() shows (the URL without
 * credentials). Its modes are "r", "rt" and "rb"; any other open fails. */
SEXP nimbra_object_connection(SEXP handle, SEXP description);

#ifdef __cplusplus
}
#endif

#endif
