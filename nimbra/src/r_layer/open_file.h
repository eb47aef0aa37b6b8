/* Opening a remote TARN file: the common procedure behind every open routine
 * and the four callbacks through which tarnlib reads the stream. An opened
 * stream is published in the stream registry (stream/stream_registry.h) with
 * tarnlib's file as its owner; the administration routines read it there.
 *
 * All of it runs on R's main thread. */
#ifndef NIMBRA_R_LAYER_OPEN_FILE_H
#define NIMBRA_R_LAYER_OPEN_FILE_H

#include <Rinternals.h>

#include "providers/cloud_provider.h"
#include "stream/cloud_stream.h"

/* Block size of every stream: 1 MiB. */
const int64_t kStreamBlockSize = 1048576;

/* Builds the transfer stack for `url` (a curl backend over `provider` and
 * `config`, under a cloud stream), proves the object can be reached by
 * learning its size, hands the stream to tarnlib and returns tarnlib's R file
 * object, whose "filename" element carries the attributes pkgname = "nimbra" and
 * reopen = "nimbraOpen()" and is the URL without its credentials (redact_url,
 * util/redact.h); the object itself carries nimbra_stream, the stream's serial
 * number (cloud_stream_by_serial finds it while the file is open). The stream and every message show the URL redacted too; the request
 * itself goes to the URL as given. A failure is reworded and remembered
 * (failure.h). Under require_validator, an object without validators is
 * refused before tarnlib reads it. A validator that later answers lack (see
 * transport/response_checks.h) is said as an R warning once per file, after
 * the stream call that met it.
 * `cache_size_mb` is the cache budget in MiB; 0 or less, NA, NaN, an infinity
 * or a budget beyond 64 bits means the process default.
 * Takes ownership of `config` at the call, also when it fails. Throws
 * ErrNimbra; a failed open leaves nothing allocated and nothing registered. */
SEXP open_cloud_file(const char *url, const cloud_provider *provider, void *config,
                     double cache_size_mb);

/* Whether an object whose first answer carries neither an ETag nor a
 * Last-Modified header is refused at open (false at load). Without either, a
 * replacement of the same size while it is open cannot be told from the
 * object, so its reads could mix two versions. open_cloud_file then fails
 * with a failure of kind "unvalidated" that names the setting. */
void set_require_validator(bool required);
bool require_validator();

/* Closes the tarnlib file of every open stream, as when the library is about
 * to be unloaded: tarnlib would otherwise call back into code that is gone
 * (a read, or the close of a garbage-collected file object). The R file
 * objects stay, as closed files. Failures to close are ignored. */
void close_open_files();

/* Converts a budget in MiB to bytes: truncated toward zero, -1 for anything
 * that is not a finite product within the signed 64-bit range. */
int64_t cache_budget_bytes(double cache_size_mb);

#endif
