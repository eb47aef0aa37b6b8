/* fetch_plan.h — which pieces of an object to ask for when a reader wants a
 * list of byte ranges at once, over how many connections, and what the link
 * to each host has shown of its costs.
 *
 * The cost model: a request pays one round trip (the latency, up to its first
 * byte) and then its bytes at the connection's rate, and the connections work
 * side by side, each taking the next request as soon as it is free. A plan's
 * cost is when its last request ends. The planner weighs plans that merge
 * neighbouring ranges across ever smaller gaps, from the gap that costs as
 * much as a round trip (latency x rate) down to none, and takes the one that
 * ends first; of plans within a tenth of that time, the one that moves the
 * fewest bytes (counting a request's headers as about a kibibyte). Merging saves round trips at the price of the gaps' bytes;
 * keeping runs apart moves only what is wanted, and when every piece is small
 * the fetch may use more connections (small_connections), so many scattered
 * runs cost a few waves of round trips instead of many. A long piece is cut
 * so that every connection carries a share. A lone small range is one small
 * request, never a whole cache block.
 *
 * The link estimate of a host is learned from the batches fetched from it
 * (link_observe) and starts from a guess (20 ms, 25 MB/s) until then. The
 * estimates are process-wide, kept per link key: the endpoint the stream's
 * backend names (cloud_backend_batch.endpoint_key, so that the buckets or
 * containers behind one endpoint are one link), else the host of the
 * stream's URL text (link_host: between "://" and the next '/'). They are
 * touched on R's main thread only, like the streams.
 *
 * Units: bytes and seconds. plan_fetch is pure; both may throw std::bad_alloc. */
#ifndef NIMBRA_STREAM_FETCH_PLAN_H
#define NIMBRA_STREAM_FETCH_PLAN_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

/* A range a reader wants: `length` >= 1 bytes from `offset`. The ranges of
 * one plan come in ascending order and do not overlap. */
struct wanted_range {
    int64_t offset;
    int64_t length;
};

/* One request of a plan. `range` is the index of the wanted range that holds
 * the whole piece (its bytes can go straight to that range's buffer), or -1
 * when the piece covers a gap or several ranges (its bytes are staged and the
 * wanted parts copied out). Pieces come in ascending order, not overlapping. */
struct planned_piece {
    int64_t offset;
    int64_t length;
    int64_t range;
};

struct link_estimate {
    double latency_s;   /* time to the first byte of a request */
    double bytes_per_s; /* one connection's rate once bytes flow */
};

struct plan_settings {
    int32_t connections;       /* requests in flight at once, >= 1 */
    int64_t min_piece;         /* a span is not cut into pieces shorter than this */
    int64_t max_piece;         /* nor left in pieces longer than this */
    int32_t small_connections; /* requests in flight at once when every piece is small; fewer
                                * than `connections` (0 included) counts as `connections` */
};

/* A plan: its pieces, the requests it may have in flight at once, and when
 * it is expected to end. */
struct fetch_plan {
    std::vector<planned_piece> pieces;
    int32_t connections;
    double seconds;
};

/* The gap that costs as much as a round trip: latency x rate, in bytes. */
int64_t plan_merge_gap(const link_estimate &link);

/* The longest piece counted as small: small_connections of them in flight ask
 * no more bytes per second of the link than `connections` busy ones do. */
int64_t plan_small_piece(const link_estimate &link, const plan_settings &settings);

/* When `pieces`, started in order over `connections` connections that each
 * take the next as soon as they are free, are expected to end (seconds). */
double plan_seconds(const std::vector<planned_piece> &pieces, int32_t connections,
                    const link_estimate &link);

/* The plan that fetches `count` wanted ranges (ascending, not overlapping). */
fetch_plan plan_fetch(const wanted_range *ranges, size_t count, const link_estimate &link,
                      const plan_settings &settings);

/* The host part of a URL ("" when it has none), the key of the estimates. */
std::string link_host(const char *url);
/* The current estimate for `host`. */
link_estimate link_estimate_for(const std::string &host);
/* Learns from one batch fetched from `host`: `pieces` requests carrying
 * `bytes` in all, at most `connections` at a time, took `seconds`. Batches
 * of small requests teach the latency, those of large ones the rate. */
void link_observe(const std::string &host, int64_t pieces, int64_t bytes, int32_t connections,
                  double seconds);
/* Forgets every estimate (for tests). */
void link_forget_all(void);

#endif
