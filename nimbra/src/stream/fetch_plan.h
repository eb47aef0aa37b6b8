/* fetch_plan.h — which pieces of an object to ask for when a reader wants a
 * list of byte ranges at once, and what the link to each host has shown of
 * its costs.
 *
 * The cost model: a request pays one round trip (the latency, up to its first
 * byte) and then its bytes at the connection's rate. Two neighbouring ranges
 * are fetched as one piece when the gap between them costs less than a round
 * trip, gap <= latency x rate, so a round trip is never paid to skip fewer
 * bytes than it could have carried. A long piece is cut so that every
 * connection of the pool carries a share. Only what is wanted (and the gaps
 * worth crossing) is asked for: a lone small range is one small request, not
 * a whole cache block.
 *
 * The link estimate of a host is learned from the batches fetched from it
 * (link_observe) and starts from a guess (20 ms, 25 MB/s) until then. The
 * estimates are process-wide, kept per host (the text between "://" and the
 * next '/'), and touched on R's main thread only, like the streams.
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
    int32_t connections; /* requests in flight at once, >= 1 */
    int64_t min_piece;   /* a span is not cut into pieces shorter than this */
    int64_t max_piece;   /* nor left in pieces longer than this */
};

/* The gap that costs as much as a round trip: latency x rate, in bytes. */
int64_t plan_merge_gap(const link_estimate &link);

/* The pieces that fetch `count` wanted ranges (ascending, not overlapping). */
std::vector<planned_piece> plan_fetch(const wanted_range *ranges, size_t count,
                                      const link_estimate &link, const plan_settings &settings);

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
