/* Any object of a store read as plain bytes, not as a TARN file: what
 * nimbraDownload() and nimbraConnection() read through.
 *
 * An object_reader is a cloud stream over the curl backend, made as a TARN
 * file's is (same provider configuration, credentials, cache budget, transfer
 * settings and response checks), whose size was learned at open and whose
 * identity (size, ETag, Last-Modified of its first answer) is kept. Every
 * later request is conditional on that first answer, so a change of the
 * object while it is read fails with kind "changed" instead of mixing two
 * versions. The stream is not published to tarnlib; it is counted with every
 * stream alive against the process-wide cache limit.
 *
 * The R handle (an external pointer, tag "nimbra_object") owns the reader
 * until nimbra_object_close, its garbage collection, or a connection that
 * takes it over (r_layer/connection.h).
 *
 * Failures are R errors after the C++ below has unwound (r_layer/boundary.h),
 * with the failure remembered for the R code's conditions (failure.h). R's
 * main thread only. */
#ifndef NIMBRA_R_LAYER_OBJECT_READER_H
#define NIMBRA_R_LAYER_OBJECT_READER_H

#include <stdint.h>

#include <memory>
#include <string>

#include <Rinternals.h>

#include "stream/cloud_stream.h"

struct object_reader {
    cloud_stream *stream = nullptr; /* owned; closed with the reader */
    std::string shown_url;          /* without credentials (redact_url) */
    int64_t size = -1;              /* bytes, learned at open */
    std::string etag;               /* "" when the server sent none */
    std::string last_modified;      /* "" when the server sent none */

    object_reader() = default;
    ~object_reader();
    object_reader(const object_reader &) = delete;
    object_reader &operator=(const object_reader &) = delete;
};

/* The failure of the reader's last stream call, worded for R and remembered
 * (failure.h): the backend's record of it, or `fallback` when there is none.
 * Returns the message. */
std::string object_reader_failure(object_reader &reader, const char *fallback);

/* Forgets the backend's record of an earlier failure: each call on the
 * stream owns its outcome. */
void object_reader_begin_call(object_reader &reader);

/* The reader behind an R handle, or null when it is none or was closed or
 * taken over. Takes it out of the handle when `take` is true. */
object_reader *object_reader_of(SEXP handle);
std::unique_ptr<object_reader> object_reader_take(SEXP handle);

#ifdef __cplusplus
extern "C" {
#endif

/* Opens `url` (any store the provider table knows; `config` and `source` as
 * nimbra_open_location takes them) and returns the handle, with the
 * attributes url (redacted), size (double), etag and last_modified (texts,
 * "" when absent). An object whose server ignores Range is refused when it
 * is larger than one block. */
SEXP nimbra_object_open(SEXP url, SEXP config, SEXP source, SEXP cache_size_mb);

/* The bytes [offset, offset + length) of the handle's object as a raw
 * vector, fetched in `pieces` ranges (>= 1), as many at once as the
 * max_connections setting allows;
 * bytes already cached are copied. `total` is the size of the whole
 * download this belongs to (for the progress line), or <= 0. Fails whole:
 * never a vector with bytes missing. */
SEXP nimbra_object_fetch(SEXP handle, SEXP offset, SEXP length, SEXP pieces, SEXP total);

/* Closes the handle's reader now (a closed handle is ignored). Returns NULL. */
SEXP nimbra_object_close(SEXP handle);

#ifdef __cplusplus
}
#endif

#endif
