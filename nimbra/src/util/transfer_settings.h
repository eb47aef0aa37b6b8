/* The process-wide transfer settings, as one value.
 *
 * The transport owns the one instance and changes it through one routine
 * (transport/transfer_policy.h: cloud_settings, cloud_apply_settings); the
 * stream reads the same instance through the pointer the transport hands it
 * at every change (stream/stream_registry.h: cloud_stream_use_settings). The
 * type lives here, below both, so that the stream needs no header of the
 * transport. A value built with the defaults below is what a process starts
 * with.
 *
 * Plain data; times are seconds, sizes bytes. Which values a field accepts is
 * the transport's rule (cloud_apply_settings keeps the one in force for any
 * other). Read and written on R's thread only. */
#ifndef NIMBRA_UTIL_TRANSFER_SETTINGS_H
#define NIMBRA_UTIL_TRANSFER_SETTINGS_H

#include <stdint.h>

#include <string>

struct transfer_settings {
    int32_t connect_timeout_s = 30;                  /* > 0 */
    int32_t stall_time_s = 60;                       /* > 0: below min_rate_bytes_per_s for this long ends a
                                                      * transfer */
    int64_t min_rate_bytes_per_s = 1024;             /* >= 1: the least a transfer must move per second,
                                                      * averaged over stall_time_s; 1 cuts only a stall */
    int64_t deadline_rate_bytes_per_s = 1024;        /* >= 0: a request of n bytes must end within
                                                      * connect_timeout_s + stall_time_s + n / this seconds,
                                                      * so that a trickle cannot hold it for hours; 0 is
                                                      * no deadline */
    int32_t max_retries = 3;                         /* >= 0: a request is performed at most this + 1 times */
    std::string ca_bundle;                           /* PEM file of trusted authorities; "" for libcurl's own */
    std::string user_agent;                          /* the User-Agent of every request; "" for
                                                      * cloud_default_user_agent() */
    int64_t default_cache_bytes = 64LL * 1048576;    /* > 0: the budget of a stream created without one */
    int32_t max_connections = 8;                     /* > 0: requests of one batched fetch at once */
    int32_t max_small_connections = 64;              /* > 0: requests at once of a planned fetch whose pieces
                                                      * are all small (waiting on round trips, not on
                                                      * bytes); never fewer than max_connections */
    int64_t readahead_bytes = 64LL * 1048576;        /* >= 0: the largest read-ahead window; 0 is none */
    int64_t total_cache_bytes = 1024LL * 1048576;    /* > 0: all streams' caches together */
    int32_t max_ranges_per_request = 64;             /* > 0: small ranges one request to a plain HTTP(S)
                                                      * server may ask for at once (a multipart answer);
                                                      * 1 asks for each in a request of its own */

    /* One connection and no read-ahead: each missing block is its own
     * request, in ascending order, after a size probe. */
    bool serial() const { return max_connections == 1 && readahead_bytes == 0; }
};

#endif
