/* The .Call routines that tune the process-wide transfer settings and look at
 * or empty the caches of the open streams, and the URL redaction for the R
 * code. They read stream and cache fields directly: no stream operation and
 * no request runs. Only nimbra_settings and nimbra_redact_url can fail
 * (through the boundary, boundary.h); in the others an R error (R failing to
 * allocate) propagates as R's own. */
#ifndef NIMBRA_R_LAYER_ADMIN_ROUTINES_H
#define NIMBRA_R_LAYER_ADMIN_ROUTINES_H

#include <Rinternals.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Time-outs in whole seconds (a value under 1 leaves that setting as it is)
 * and the retry limit (0 turns retrying off; negative leaves it). Returns NULL. */
SEXP nimbra_set_options(SEXP connect_timeout, SEXP stall_timeout, SEXP max_retries);
/* Applies the named elements of the list `changes` that are present:
 * ca_bundle (text; "" removes it), cache_size_mb (the default cache budget
 * of streams opened later, in MiB; a value that is no positive budget leaves
 * it), follow_bucket_region (logical: whether an S3 bucket's region is
 * followed, s3_provider_set_follow_region) and the transfer engine's
 * max_connections (1 or more), max_small_connections (1 or more: the
 * connections of a fetch planned in small pieces), readahead_mb (0 turns
 * read-ahead off) and
 * total_cache_mb (the limit of all caches together, above 0),
 * credential_process_timeout (whole seconds, 1 to 86400), min_rate (whole
 * bytes per second, 1 to 2^31 - 1: the least rate of a transfer over the
 * stall time), deadline_rate (whole bytes per second, 0 to 2^31 - 1: the rate
 * that sets each request's deadline, 0 for none) and require_validator
 * (logical: refuse objects without ETag or Last-Modified at open); a value
 * outside those ranges leaves its setting. The R code has checked them.
 * Returns the native settings: list(connect_timeout, stall_timeout,
 * max_retries, cache_size_mb, ca_bundle, follow_bucket_region,
 * max_connections, readahead_mb, total_cache_mb, credential_process_timeout,
 * max_small_connections, min_rate, deadline_rate, require_validator).
 * max_connections = 1 with readahead_mb = 0
 * gives the serial request pattern. */
SEXP nimbra_settings(SEXP changes);
/* list(url, file_size, cache_blocks, cache_bytes, cache_capacity_bytes,
 * cache_hits, cache_misses, validator, origin) of the open stream with this
 * serial number (the file object's nimbra_stream attribute), the URL without
 * password or query; validator is what guards the object against a change
 * while it is open ("ETag", "Last-Modified", or "" for none) and origin the
 * "scheme://host[:port]" its answers came from (transport/response_checks.h);
 * NULL once its file is closed. */
SEXP nimbra_stream_status(SEXP serial);
/* Empties every open stream's cache and its counters. Returns NULL. */
SEXP nimbra_cache_clear(void);
/* list(num_streams, hits, misses, retries) over the open streams. */
SEXP nimbra_cache_info(void);
/* A data frame: url (without password or query), file_size, cache_blocks, cache_hits, cache_misses. */
SEXP nimbra_list_streams(void);
/* The URL `url` (one string, not NA) as messages show it (redact_url,
 * util/redact.h), so that the R code shows URLs by the same rule. */
SEXP nimbra_redact_url(SEXP url);

#ifdef __cplusplus
}
#endif

#endif
