/* The .Call routines that tune the process-wide transfer settings and look at
 * or empty the caches of the open streams. They read stream and cache fields
 * directly: no stream operation and no request runs. Nothing in them throws;
 * an R error (R failing to allocate) propagates as R's own. */
#ifndef NIMBRA_R_LAYER_ADMIN_ROUTINES_H
#define NIMBRA_R_LAYER_ADMIN_ROUTINES_H

#include <Rinternals.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Time-outs in whole seconds (a value under 1 leaves that setting as it is)
 * and the retry limit (0 turns retrying off; negative leaves it). Returns NULL. */
SEXP nimbra_set_options(SEXP connect_timeout, SEXP stall_timeout, SEXP max_retries);
/* The transfer engine's settings: concurrent connections (whole numbers of 1
 * or more), the largest read-ahead in MiB (0 turns it off) and the limit of
 * all caches together in MiB (above 0); NA or a value outside those ranges
 * leaves that setting as it is. Returns the settings now in force as
 * c(max_connections, readahead_mb, total_cache_mb). max_connections = 1 with
 * readahead_mb = 0 gives the serial request pattern. */
SEXP nimbra_set_transfer_options(SEXP max_connections, SEXP readahead_mb, SEXP total_cache_mb);
/* Empties every open stream's cache and its counters. Returns NULL. */
SEXP nimbra_cache_clear(void);
/* list(num_streams, hits, misses, retries) over the open streams. */
SEXP nimbra_cache_info(void);
/* A data frame: url, file_size, cache_blocks, cache_hits, cache_misses. */
SEXP nimbra_list_streams(void);

#ifdef __cplusplus
}
#endif

#endif
