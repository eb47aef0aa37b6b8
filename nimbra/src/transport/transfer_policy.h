/* Transfer policy: the process-wide settings that govern every transfer, the
 * user-interrupt hook, the retry decision with its back-off, and the texts of
 * failed transfers.
 *
 * Everything here runs on R's main thread; the settings are plain globals
 * without locks, written only between transfers by routines called from R.
 * Settings live for the life of the process and are never persisted.
 * Times carry their unit in their name; sizes are bytes. */
#ifndef NIMBRA_TRANSPORT_TRANSFER_POLICY_H
#define NIMBRA_TRANSPORT_TRANSFER_POLICY_H

#include <stdint.h>
#include <curl/curl.h>

#include "util/export.h"
#ifdef __cplusplus
#include "util/settings_registry.h"
#include "util/transfer_settings.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Returns non-zero when the user asked to interrupt. Null until the R layer
 * installs its check at load; the policy then polls nothing. */
extern NIMBRA_EXPORT int (*cloud_interrupt_hook)(void);

/* The setters below change one setting each of the one settings value
 * (cloud_apply_settings, further down).
 * Stores each value only when it is greater than 0. */
NIMBRA_EXPORT void cloud_set_timeouts(int connect_seconds, int stall_seconds);
/* Stores `count` only when it is 0 or more; 0 turns retrying off. */
NIMBRA_EXPORT void cloud_set_max_retries(int count);
/* Null or "" removes the bundle. Returns 0, or -1 when the path cannot be
 * copied (the old setting then stays). Applies to transfers set up afterwards. */
NIMBRA_EXPORT int cloud_set_ca_bundle(const char *path);
/* The budget, in bytes, of a stream created without one (64 MiB at load);
 * stored only when greater than 0. Existing streams keep their capacity. */
NIMBRA_EXPORT void nimbra_set_max_cache_size(int64_t bytes);
NIMBRA_EXPORT int64_t nimbra_get_max_cache_size(void);
/* Retries granted since load, on any stream; never reset. */
NIMBRA_EXPORT int64_t cloud_total_retries(void);

/* Response body bytes handed over by libcurl since load, on every stream,
 * for showing a read's progress; never reset. Every write callback that takes
 * the body of a stream's transfer from libcurl calls cloud_note_received with
 * the bytes it was given (the range backend's does; a transfer engine's write
 * callback must too). One relaxed atomic add, so that it costs a transfer
 * nothing measurable; safe from any thread. Both stay inside the library
 * (not exported): only its own write callbacks feed the count. */
void cloud_note_received(size_t bytes);
int64_t cloud_received_total(void);

/* Per request, in this order:
 * 1. cloud_curl_setup right after curl_easy_reset: clears *interrupted and
 *    applies the settings and the progress callback. Returns the result of
 *    its last curl_easy_setopt.
 * 2. after each curl_easy_perform: cloud_should_retry(attempt = 0, 1, ...);
 *    1 means perform again (the back-off has already been slept), 0 stop.
 *    A user interrupt during the back-off sets *interrupted and returns 0
 *    without counting a retry.
 * 3. after the last attempt: cloud_transfer_interrupted; 1 means the request
 *    failed with the message it wrote into `out`. */
NIMBRA_EXPORT CURLcode cloud_curl_setup(CURL *handle, int *interrupted);
NIMBRA_EXPORT int cloud_curl_callback(void *interrupted, curl_off_t download_total,
                                      curl_off_t download_now, curl_off_t upload_total,
                                      curl_off_t upload_now);
NIMBRA_EXPORT int cloud_should_retry(int *interrupted, int result, CURL *handle, int attempt);
/* The retry decision without the wait, for transfers that run side by side
 * (the transfer engine): the back-off in milliseconds before attempt
 * `attempt` + 1, or -1 when the result of `attempt` is final (a success, a
 * status or libcurl error that is not transient, or the retry limit reached).
 * Counts nothing; a caller that does repeat the request calls
 * cloud_count_retry. cloud_interrupt_requested: whether the user asked to
 * interrupt (the hook, when there is one). Inside the library only. */
int cloud_retry_delay_ms(int result, CURL *handle, int attempt);
/* The deadline of one attempt of a request that carries `bytes` (what it
 * asks for, sends and may receive), in milliseconds: connect_timeout_s +
 * stall_time_s + bytes / deadline_rate_bytes_per_s, at most about 24 days;
 * 0 when the deadline is off (deadline_rate_bytes_per_s 0). Inside the
 * library only; the transfer engine sets it on every request. */
long cloud_request_deadline_ms(int64_t bytes);
void cloud_count_retry(void);
int cloud_interrupt_requested(void);
NIMBRA_EXPORT int cloud_transfer_interrupted(const int *interrupted, int result, const char *name,
                                             char *out, size_t out_capacity);

/* Writes the message of a failed transfer into `out` (cut to out_capacity,
 * always terminated; nothing at all when out is null or out_capacity is 0):
 * a libcurl error when `result` is not 0, otherwise the HTTP status with up
 * to 1024 bytes of the response body. */
NIMBRA_EXPORT void cloud_format_error(char *out, size_t out_capacity, const char *name,
                                      const char *url, int result, int status, const char *body,
                                      int64_t body_length);

/* Forked processes (parallel::mclapply, future's multicore plan). A child
 * inherits the parent's easy handles and with them the parent's connections
 * (sockets, TLS sessions); using one, or closing it, would mix or break the
 * parent's transfers. So every handle is tied to the process that first used
 * it:
 *   cloud_init_fork_tracking: called once at load; forgets every handle.
 *   cloud_check_reinit_curl: called before each request with the slot of the
 *       handle to be used. A handle first seen now is taken as this process's.
 *       One that another process used is left alone for good (neither used
 *       nor cleaned up: its memory is the child's small price) and the slot
 *       gets a fresh handle of this process, or null when none can be made.
 *       Returns 1 when it replaced the handle, else 0.
 *   cloud_release_curl: instead of curl_easy_cleanup; cleans up a handle of
 *       this process, and only forgets one inherited from another. Null is
 *       ignored. The library's own: not exported, as no documented
 *       interface hands a caller a handle to release. */
NIMBRA_EXPORT void cloud_init_fork_tracking(void);
NIMBRA_EXPORT int cloud_check_reinit_curl(CURL **handle_slot);
void cloud_release_curl(CURL *handle);

#ifdef __cplusplus
}

/* The settings in force (util/transfer_settings.h): the one value, owned
 * here, read by every transfer and, through the pointer handed down, by the
 * streams. Not part of the C interface. */
const transfer_settings &cloud_settings();

/* The one routine that changes the settings: takes each field of `wanted`
 * that is acceptable (the rules in util/transfer_settings.h: times and counts
 * above 0, retries and read-ahead 0 or more, the least rate from 1 and the
 * deadline's rate from 0, both up to 2^31 - 1 bytes per second, any CA path,
 * "" for none, a User-Agent without control characters, "" for the default)
 * and keeps the one in force for any other. Then hands the value to the
 * streams (cloud_stream_use_settings), which evict at once what a lowered
 * total cache limit no longer holds. Throws std::bad_alloc only while copying
 * the CA path or the User-Agent,
 * changing nothing. Change one field by copying cloud_settings() first. */
void cloud_apply_settings(const transfer_settings &wanted);

/* Adds the user settings of the transfer settings value to `registry`
 * (util/settings_registry.h): connect_timeout, stall_timeout, min_rate,
 * deadline_rate, max_retries, cache_size_mb, total_cache_mb, max_connections,
 * max_small_connections, max_ranges_per_request, readahead_mb (sizes in MiB), ca_bundle
 * and user_agent, each with
 * the range users may set, which lies within what cloud_apply_settings takes.
 * Their setters go through cloud_apply_settings. */
void transfer_policy_register_settings(settings_registry &registry);

/* Sleeps one slice of a back-off, in milliseconds; the real clock (nanosleep,
 * resumed after signals) unless replaced. Only tests replace it, so that retry
 * paths run without waiting; the slicing and the interrupt polling between
 * slices stay as they are. Not part of the C interface. */
extern void (*cloud_backoff_sleep)(int milliseconds);
#endif

#endif
