/* The .Call routines that tune the process-wide transfer settings and look at
 * or empty the caches of the open streams, and the URL redaction for the R
 * code. They read stream and cache fields directly: no stream operation and
 * no request runs. Only nimbra_settings, nimbra_setting_rules and nimbra_redact_url can fail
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
/* Changes the user settings named in the list `changes` and returns every
 * one, in the order nimbraOptions() shows them: a named list of doubles (whole
 * numbers; sizes in MiB), logicals (flags) and strings (paths). The settings,
 * their owners and the values each takes are the registry assembled here from
 * every owner's entries (util/settings_registry.h). Each change is checked
 * before any is made: an unknown name, or a value that is not one of its
 * setting's kind and range, is an error naming the setting and its range, and
 * changes nothing. max_connections = 1 with readahead_mb = 0 gives the serial
 * request pattern. */
SEXP nimbra_settings(SEXP changes);
/* The rules of the user settings, for the R code's checks and messages: a
 * list named by setting, in the order shown, of list(owner, kind
 * ("whole_number", "flag" or "path"), min, max (whole numbers only), range
 * (the values it takes, in words)). */
SEXP nimbra_setting_rules(void);
/* list(url, file_size, cache_blocks, cache_bytes, cache_capacity_bytes,
 * cache_hits, cache_misses, validator, origin) of the open stream with this
 * serial number (the file object's nimbra_stream attribute), the URL without
 * password or query; validator is what guards the object against a change
 * while it is open ("ETag", "Last-Modified", or "" for none) and origin the
 * "scheme://host[:port]" its answers came from (transport/response_checks.h);
 * NULL once its file is closed. */
SEXP nimbra_stream_status(SEXP serial);
/* The version of the open stream's object as its first answer showed it
 * (response_checks_identity, transport/response_checks.h): one string; NULL
 * once its file is closed. */
SEXP nimbra_stream_identity(SEXP serial);
/* Empties every open stream's cache and its counters. Returns NULL. */
SEXP nimbra_cache_clear(void);
/* Empties the disk cache's folder and zeroes its counts. Returns NULL. */
SEXP nimbra_disk_cache_clear(void);
/* The disk cache: its folder, limit, what it holds and this session's counts. */
SEXP nimbra_disk_cache_info(void);
/* The disk cache's waiting warning, or NULL. */
SEXP nimbra_disk_cache_warning(void);
/* list(num_streams, hits, misses, retries) over the open streams. */
SEXP nimbra_cache_info(void);
/* list(planned_reads, planned_bytes, moved_bytes, amplification) over the
 * open streams (stream/stream_registry.h, cloud_planned_counts), all
 * doubles; amplification is moved / planned bytes, NA before any. */
SEXP nimbra_planned_info(void);
/* A data frame: url (without password or query), file_size, cache_blocks, cache_hits, cache_misses. */
SEXP nimbra_list_streams(void);
/* The URL `url` (one string, not NA) as messages show it (redact_url,
 * util/redact.h), so that the R code shows URLs by the same rule. */
SEXP nimbra_redact_url(SEXP url);

#ifdef __cplusplus
}
#endif

#endif
