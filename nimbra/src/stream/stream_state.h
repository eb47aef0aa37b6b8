/* What the library keeps of a stream beyond the documented record, shared by
 * the stream's own files: the API and read loop (cloud_stream.cpp), the
 * registry (stream_registry.cpp), the budgets and cross-stream eviction
 * (cache_budget.cpp), fetches in the background (background_fetches.cpp),
 * pieces (piece_reads.cpp) and the fetch scheduler (fetch_scheduler.cpp).
 *
 * Streams are allocated by cloud_stream_create_ex only, so the record callers
 * read is the base of stream_state and its fields keep their documented
 * places. Block buffers come from the pool (stream/buffer_pool.h) at the
 * stream's block size and are owned by whoever holds the record they sit in:
 * an inflight_fetch until it lands, then the cache.
 *
 * Inside the library only (C++, not exported). Threads: none; R's thread. */
#ifndef NIMBRA_STREAM_STREAM_STATE_H
#define NIMBRA_STREAM_STREAM_STATE_H

#include <stdint.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "disk_cache/disk_cache.h"
#include "stream/cloud_stream.h"
#include "stream/stream_registry.h"
#include "util/transfer_outcome.h"
#include "util/transfer_settings.h"

/* A fetch under way in the background: its blocks (buffers from the pool,
 * owned here until they land in the cache) and the backend's handle. */
struct inflight_fetch {
    void *handle = nullptr;
    std::vector<cloud_block_fetch> blocks;
    bool done = false; /* the backend reported it done; it lands at the next chance */
};

struct stream_state : cloud_stream {
    /* The backend's batched operation, or null: the adapter over read_range. */
    int32_t (*read_blocks)(void *ctx, cloud_stream *stream, cloud_block_fetch *blocks, int32_t count,
                           int64_t *object_size) = nullptr;
    /* The backend's operation for planned ranges, or null: read_blocks. */
    int32_t (*read_planned)(void *ctx, cloud_stream *stream, cloud_block_fetch *blocks, int32_t count,
                            int32_t connections) = nullptr;
    /* The backend's fetches in the background, or null (all three or none). */
    void *(*start_blocks)(void *ctx, cloud_stream *stream, cloud_block_fetch *blocks, int32_t count,
                          int32_t connections) = nullptr;
    int32_t (*poll_blocks)(void *ctx, cloud_stream *stream, int32_t wait, void **done, int32_t capacity) = nullptr;
    int32_t (*finish_blocks)(void *ctx, cloud_stream *stream, void *fetch) = nullptr;
    /* The backend's endpoint key, or null: the host of the URL text. */
    int32_t (*endpoint_key)(void *ctx, char *out, int32_t capacity) = nullptr;
    /* The backend's record of its failures, or null: the stream keeps text alone. */
    const transfer_outcome *(*last_outcome)(void *ctx) = nullptr;
    /* The record behind last_error, copied with it; kind none until the
     * backend hands one over, and after cloud_stream_forget_outcome. */
    transfer_outcome outcome;
    /* The backend's identity of the object, or null: nothing kept on disk. */
    int32_t (*object_identity)(void *ctx, char *out, int32_t capacity) = nullptr;
    /* The object in the disk cache, once its first answer told its identity;
     * null while the disk cache is off, for a caller's own backend, and for an
     * object without a validator (stream/disk_tier.h). */
    std::unique_ptr<disk_object> disk;
    std::string link_key; /* learned at its first use */
    bool link_key_known = false;
    /* Fetches started and not yet landed in the cache, in order of start. */
    std::vector<std::unique_ptr<inflight_fetch>> inflight;
    int64_t inflight_bytes = 0; /* their blocks, each counted at the block size */
    /* Blocks whose read-ahead failed: not read ahead again, so a failing
     * server is not asked over and over; a read that needs one asks for it. */
    std::vector<int64_t> failed_ahead;
    /* A sequential reader that has met a block not at hand: from then on its
     * window is kept in flight. Reads served from what is cached start
     * nothing (opening a file reads its first block over and over), and any
     * other read ends it. */
    bool streaming = false;
    int64_t next_sequential = 0; /* where a read continuing the previous one starts */
    int64_t readahead_bytes = 0; /* current read-ahead window; 0 after a seek */
    /* A caller's own four-slot backend, given no extension: it sees exactly
     * the documented pattern whatever the settings (one request per missed
     * whole block, the size from get_size, no pieces, no read-ahead). */
    bool documented_only = false;
    int serial = 0;        /* > 0 once published (a TARN file has it open) */
    void *owner = nullptr; /* the publisher's handle for it */
    /* Selections fetched in planned pieces, which bypass the cache and so its
     * hits and misses (stream/range_reads.cpp counts them here). */
    cloud_planned_counts planned;
};

inline stream_state *state_of(cloud_stream *stream)
{
    return static_cast<stream_state *>(stream);
}

inline const stream_state *state_of(const cloud_stream *stream)
{
    return static_cast<const stream_state *>(stream);
}

/* Block keys (first bytes of aligned blocks), ascending. */
typedef std::vector<int64_t> key_list;

/* -- what is in flight (read by the read loop, the scheduler and the
 *    background fetches alike) ---------------------------------------------- */

/* The fetch in flight that holds the block at `key`, or null. */
inline inflight_fetch *background_fetch_holding(const stream_state *stream, int64_t key)
{
    for (const std::unique_ptr<inflight_fetch> &f : stream->inflight) {
        const std::vector<cloud_block_fetch> &b = f->blocks;
        if (key < b.front().offset || key > b.back().offset) {
            continue;
        }
        for (const cloud_block_fetch &block : b) {
            if (block.offset == key) {
                return f.get();
            }
        }
    }
    return nullptr;
}

/* Whether the block at `key` is to be fetched: neither cached nor in flight. */
inline bool background_block_missing(stream_state *stream, int64_t key)
{
    return cache_find(&stream->cache, key) == NULL && background_fetch_holding(stream, key) == NULL;
}

/* Whether the read-ahead of the block at `key` failed earlier (it is not read
 * ahead again; a read that needs it asks for it). */
inline bool background_failed_ahead(const stream_state *stream, int64_t key)
{
    return std::find(stream->failed_ahead.begin(), stream->failed_ahead.end(), key) != stream->failed_ahead.end();
}

/* -- the registry (stream_registry.cpp) ----------------------------------- */

/* Every stream alive, in order of creation. Not owning. */
const std::vector<stream_state *> &registry_streams();
/* Lists `stream`; false when memory ran out (nothing listed). */
bool registry_add(stream_state *stream);
/* Takes `stream` off the list. */
void registry_remove(stream_state *stream);
/* Makes every stream read `settings` (not owned; null for the defaults);
 * cloud_stream_use_settings (cache_budget.cpp) also applies the new limit. */
void registry_use_settings(const transfer_settings *settings);

/* -- the calls that reach the backend (backend_calls.cpp) ------------------- */

/* The bytes of the block at `key`: a full block, or what is left of the object. */
int64_t stream_block_length(const cloud_stream *stream, int64_t key);
/* Fills *blocks with one record per key, each with a buffer of the block size
 * from the pool. False, with every buffer given back, when memory ran out. */
bool stream_take_blocks(const stream_state *stream, const key_list &keys, std::vector<cloud_block_fetch> *blocks);
/* Gives the buffers of `blocks` back to the pool. */
void stream_give_blocks(const stream_state *stream, std::vector<cloud_block_fetch> &blocks);
/* The blocks of one fetch, through the backend's batched operation, or else
 * one read_range per block in ascending order, stopping at the first that
 * fails or comes short. With `object_size`, the one block starts at 0 and the
 * answer tells the size. */
void stream_run_batch(stream_state *stream, cloud_block_fetch *blocks, int32_t count, int64_t *object_size);
/* The stream's own failure for want of memory, said as a backend's would be. */
void stream_note_out_of_memory(cloud_stream *stream);
/* a + b for a >= 0, held at INT64_MAX instead of overflowing. */
int64_t stream_add_clamped(int64_t a, int64_t b);

#endif
