/* The fetch scheduler: every decision about which ranges of which streams to
 * ask for, in how many requests, over how many connections. The stream's
 * read loop, its background fetches and its range reads ask it; the backend
 * and the transfer engine only carry out what it decided.
 *
 * What it decides:
 * - the way of a read: whole blocks or pieces, in the foreground or in the
 *   background, and the read-ahead window of a sequential reader (doubling
 *   per read that continues the previous one, up to the limit; once more when
 *   the reader catches up with it; none after a seek);
 * - which blocks a read that missed fetches (the missing blocks to the read's
 *   end within the budgets, then the read-ahead window past it);
 * - the read-ahead kept in flight: runs of a share of the window each, one
 *   per connection;
 * - the pieces a small read fetches (each run of neighbouring missing 64 KiB
 *   pieces as one range);
 * - how the blocks of one fetch are grouped into requests over its
 *   connections (sched_group_blocks);
 * - for a list of ranges: read through the cache as whole blocks, or planned
 *   pieces (stream/fetch_plan.h) over the connections the plan chose, with
 *   the link estimate of the stream's endpoint (cloud_stream_link_key);
 * - for the runs of several streams at once, one plan (sched_plan_streams).
 *
 * A caller's own four-slot backend and the serial settings get the plain
 * way: exactly the blocks a read touches, one request each, ascending, no
 * pieces, no read-ahead.
 *
 * Inside the library only (C++). Errors: none; the planners may throw
 * std::bad_alloc where said. Threads: none; R's thread. Units: bytes. */
#ifndef NIMBRA_STREAM_FETCH_SCHEDULER_H
#define NIMBRA_STREAM_FETCH_SCHEDULER_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "stream/fetch_plan.h"
#include "stream/stream_state.h"

/* -- the way a stream reads ------------------------------------------------ */

/* Whether `stream` reads the serial way: exactly the blocks a read touches,
 * one request each, after a get_size probe, never pieces or read-ahead. */
bool sched_reads_serially(const stream_state *stream);

/* Whether the size comes with the first block (only a batched operation can
 * tell it; the serial way asks get_size first). */
bool sched_size_with_first_block(const stream_state *stream);

/* Whether fetches of `stream` go on in the background between reads. */
bool sched_fetches_in_background(const stream_state *stream);

/* What one read does, decided as it begins. */
struct read_plan {
    bool pieces;     /* a block it misses is fetched as the pieces the read needs */
    bool background; /* its fetches go through the background operations */
};

/* Decides the way of a read of `length` bytes (at most what is left of the
 * object) at the stream's position and sets its read-ahead window: grown for
 * a read that continues the previous one, dropped (and streaming ended) for
 * any other. `pieces_allowed` false keeps whole blocks. */
read_plan sched_begin_read(stream_state *stream, int64_t length, bool pieces_allowed);

/* The reader has met a block not at hand while streaming: its window grows
 * once more, so that fewer of the next reads wait. */
void sched_reader_caught_up(stream_state *stream);

/* How the block at `key` (not cached) is served: through the background
 * fetches (already in flight there, or started there), as pieces, or by a
 * fetch the read waits for. `given_up` counts the read's background fetches
 * that ended without an answer: after two the read asks in the foreground. */
enum class block_way { background, pieces, foreground };
block_way sched_block_way(const stream_state *stream, int64_t key, const read_plan &plan, int given_up);

/* -- blocks ---------------------------------------------------------------- */

/* The blocks a read that missed the block at `key` fetches in one go: the
 * missing ones from `key` to the read's end (up to the budgets; one only the
 * serial way), then, when that reaches the read's end and `window` > 0, the
 * missing blocks of the window past it (counted from `key`). */
struct miss_plan {
    key_list keys;   /* ascending */
    size_t needed;   /* keys[0..needed) are the read's own; the rest read-ahead */
    int64_t pin_last; /* the last key the read looked at: [key, pin_last] must stay */
};
miss_plan sched_plan_miss(stream_state *stream, int64_t key, int64_t read_end, int64_t window);

/* The read-ahead to start now, for a reader at `from`: runs of missing
 * blocks of a share of the window each, as many as connections are free,
 * none cut short by the window's end (such a share waits until the reader
 * moves on). Blocks in [pin_first, pin_last] are not to be evicted for them. */
struct ahead_plan {
    std::vector<key_list> runs;
    int64_t pin_first;
    int64_t pin_last;
};
ahead_plan sched_plan_ahead(stream_state *stream, int64_t from);

/* The connections a read's own blocks are fetched over in the background. */
int32_t sched_read_connections();

/* How the blocks of one fetch (ascending, not overlapping) go out as
 * requests over `connections`: each entry is the count of consecutive blocks
 * of one request, in order. One request per block while there are no more
 * blocks than connections; otherwise runs of adjacent blocks, about one
 * request per connection. */
std::vector<int32_t> sched_group_blocks(const cloud_block_fetch *blocks, int32_t count, int connections);

/* -- pieces ---------------------------------------------------------------- */

/* A small read that is not sequential takes aligned pieces of this size from
 * the blocks it misses. */
constexpr int64_t kSchedPieceBytes = 64 * 1024;

/* Whether a read of `length` bytes is small enough for pieces. */
bool sched_small_read(const cloud_stream *stream, int64_t length);

/* One stretch of a read as the cache holds it: part of a whole block, a
 * piece, or a piece not held (`entry` null). Stretches are consecutive. */
struct held_part {
    int64_t key;        /* the block's or the piece's first byte */
    int64_t length;     /* the block's or the piece's bytes */
    cache_block *entry; /* null: a piece not held */
    bool piece;
};

/* The fetches for the parts not held: one range per run of neighbouring
 * ones (buffers left null). fetch_of[i] is the fetch of part i, SIZE_MAX for
 * a part held. Throws std::bad_alloc. */
std::vector<cloud_block_fetch> sched_plan_pieces(const std::vector<held_part> &parts, std::vector<size_t> *fetch_of);

/* -- lists of ranges ------------------------------------------------------- */

/* Pieces that cross gaps land in a staging buffer first; one batch stages at
 * most this many bytes, whatever the selection, so that memory stays bounded
 * while the bytes stream through to the caller. */
constexpr int64_t kSchedStageBytes = 64LL << 20;
/* Each piece of a batch is a request record while the batch runs (its
 * signed URL, header lines and answer: about a kibibyte), so a batch holds at
 * most this many pieces: 8 MiB of records, bounded as the staging is. A
 * hundred waves over the connections a batch of small pieces may use, so
 * the wait for a batch's last pieces costs little. */
constexpr size_t kSchedBatchPieces = 8192;

/* How the ranges of a list not found in the cache are fetched. */
enum class ranges_way {
    plain,        /* each as cloud_stream_read reads it */
    whole_blocks, /* through the cache as whole blocks */
    planned,      /* the planned pieces, not cached */
};

/* Whether `stream` plans lists of ranges at all (a batched operation, not
 * the serial way); plain otherwise. */
bool sched_plans_ranges(const cloud_stream *stream);

/* The way for `missing` (ascending, not overlapping, inside the object):
 * whole blocks when the blocks they touch fit the cache budget and they fill
 * at least half of them (a later read of the same data then needs no
 * request), planned pieces otherwise. */
ranges_way sched_ranges_way(const cloud_stream *stream, const std::vector<wanted_range> &missing);

/* Runs of one stream for a joint plan: `count` ranges, ascending, not
 * overlapping. */
struct stream_runs {
    cloud_stream *stream;
    const wanted_range *ranges;
    size_t count;
};

/* One request of a joint plan: a piece of the stream at `stream` (index into
 * the runs given). */
struct scheduled_piece {
    size_t stream;
    planned_piece piece;
};

/* One fetch for the runs of several streams: the pieces of all of them
 * (each stream's ascending; the streams' interleaved so that each has
 * requests out from the first wave), the requests in flight at once and
 * when it is expected to end. Pieces of different streams never merge. */
struct joint_plan {
    std::vector<scheduled_piece> pieces;
    int32_t connections;
    double seconds;
    int64_t max_piece; /* the longest piece any stream allowed */
};
joint_plan sched_plan_streams(const stream_runs *runs, size_t count);

/* The plan for the ranges of one stream: sched_plan_streams of that one. */
joint_plan sched_plan_ranges(cloud_stream *stream, const std::vector<wanted_range> &ranges);

/* Learns from a batch of `pieces` requests of `bytes` over `connections`
 * that took `seconds`, for the stream's endpoint. */
void sched_observe(cloud_stream *stream, int64_t pieces, int64_t bytes, int32_t connections, double seconds);

#endif
