#include "stream/cloud_stream.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "stream/backend_extensions.h"
#include "stream/buffer_pool.h"
#include "stream/fetch_plan.h"
#include "stream/stream_registry.h"

namespace {

/* A fetch under way in the background: its blocks (buffers from the pool,
 * owned here until they land in the cache) and the backend's handle. */
struct inflight_fetch {
    void *handle = nullptr;
    std::vector<cloud_block_fetch> blocks;
    bool done = false; /* the backend reported it done; it lands at the next chance */
};

/* What the library keeps of a stream beyond the documented record. Streams
 * are allocated here only, so the record callers read is the base of this
 * one and its fields keep their documented places. */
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
    std::string link_key; /* learned at its first use */
    bool link_key_known = false;
    /* Fetches started and not yet landed in the cache, in order of start. */
    std::vector<std::unique_ptr<inflight_fetch>> inflight;
    int64_t inflight_bytes = 0;  /* their blocks, each counted at the block size */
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
    int serial = 0;              /* > 0 once published (a TARN file has it open) */
    void *owner = nullptr;       /* the publisher's handle for it */
    /* Selections fetched in planned pieces, which bypass the cache and so its
     * hits and misses (stream/range_reads.cpp counts them here). */
    cloud_planned_counts planned;
};

stream_state *state_of(cloud_stream *stream)
{
    return static_cast<stream_state *>(stream);
}

const transfer_settings built_in_settings;

/* The transport's settings once it handed them down; the defaults before. */
const transfer_settings *settings = &built_in_settings;

/* Every stream alive, in order of creation. Not owning. */
std::vector<stream_state *> streams;
int last_serial = 0;

} // namespace

const transfer_settings &cloud_stream_settings()
{
    return *settings;
}

/* Whether `stream` reads the serial way: exactly the blocks a read touches,
 * one request each, after a get_size probe, never pieces or read-ahead. The
 * serial settings ask for it; a caller's own backend always has it. */
static bool reads_serially(const stream_state *stream)
{
    return stream->documented_only || settings->serial();
}

/* The read-ahead limit for `stream`: none for a caller's own backend. */
static int64_t readahead_limit_of(const stream_state *stream)
{
    return stream->documented_only ? 0 : settings->readahead_bytes;
}

int64_t cloud_stream_cached_bytes(const cloud_stream *stream)
{
    return (int64_t)stream->cache.block_count * stream->cache.block_size + cache_piece_bytes(&stream->cache);
}

int64_t cloud_stream_total_cached_bytes()
{
    int64_t total = 0;
    for (const stream_state *stream : streams) {
        total += cloud_stream_cached_bytes(stream);
    }
    return total;
}

/* What the budgets count of a stream: its cache and the blocks it has in
 * flight, whose buffers are as real as the cached ones. */
static int64_t held_bytes(const cloud_stream *stream)
{
    return cloud_stream_cached_bytes(stream) + static_cast<const stream_state *>(stream)->inflight_bytes;
}

static int64_t total_held_bytes()
{
    int64_t total = 0;
    for (const stream_state *stream : streams) {
        total += held_bytes(stream);
    }
    return total;
}

int64_t cloud_stream_readahead(const cloud_stream *stream)
{
    return static_cast<const stream_state *>(stream)->readahead_bytes;
}

int cloud_stream_publish(cloud_stream *stream, void *owner)
{
    stream_state *state = state_of(stream);
    state->serial = ++last_serial;
    state->owner = owner;
    return state->serial;
}

std::vector<cloud_stream *> cloud_stream_open_list()
{
    std::vector<stream_state *> open;
    for (stream_state *stream : streams) {
        if (stream->serial > 0) {
            open.push_back(stream);
        }
    }
    std::sort(open.begin(), open.end(),
              [](const stream_state *a, const stream_state *b) { return a->serial < b->serial; });
    return std::vector<cloud_stream *>(open.begin(), open.end());
}

cloud_stream *cloud_stream_by_serial(int serial)
{
    if (serial <= 0) {
        return nullptr;
    }
    for (stream_state *stream : streams) {
        if (stream->serial == serial) {
            return stream;
        }
    }
    return nullptr;
}

void *cloud_stream_owner(const cloud_stream *stream)
{
    const stream_state *state = static_cast<const stream_state *>(stream);
    return state->serial > 0 ? state->owner : nullptr;
}

/* Copies at most capacity - 1 bytes of `text` into `out` and terminates it. */
static void copy_text(char *out, size_t capacity, const char *text)
{
    size_t n = strnlen(text, capacity - 1);
    memcpy(out, text, n);
    out[n] = '\0';
}

/* Keeps the backend's message when it has one; otherwise the previous text
 * stays, so a failure without a message never hides an earlier one. */
static void take_backend_error(cloud_stream *stream)
{
    if (stream->ops.last_error == NULL) {
        return;
    }
    const char *text = stream->ops.last_error(stream->ctx);
    if (text == NULL || text[0] == '\0') {
        return;
    }
    copy_text(stream->last_error, sizeof stream->last_error, text);
}

/* The stream's own failure, said as a backend's would be: a read that fails
 * for want of memory says so instead of leaving no reason. */
static void note_out_of_memory(cloud_stream *stream)
{
    copy_text(stream->last_error, sizeof stream->last_error, "out of memory: no room for the blocks of the read");
}

/* a + b for a >= 0, held at INT64_MAX instead of overflowing. */
static int64_t add_clamped(int64_t a, int64_t b)
{
    if (b > 0 && a > INT64_MAX - b) {
        return INT64_MAX;
    }
    return a + b;
}

/* A block or a piece of a stream's cache. */
struct cache_entry {
    cache_block *entry; /* null: none */
    bool piece;
};

/* The least recently used block or piece of `stream`, never a block keyed
 * within [pin_first, pin_last]; its entry is null when there is none. */
static cache_entry oldest_unpinned(cloud_stream *stream, int64_t pin_first, int64_t pin_last)
{
    cache_block *block = NULL;
    for (cache_block *b = stream->cache.tail; b != NULL; b = b->prev) {
        if (b->key < pin_first || b->key > pin_last) {
            block = b;
            break;
        }
    }
    cache_block *piece = cache_oldest_piece(&stream->cache);
    if (piece != NULL && (block == NULL || piece->last_use < block->last_use)) {
        return cache_entry{piece, true};
    }
    return cache_entry{block, false};
}

static void evict_entry(cloud_stream *stream, cache_entry victim)
{
    if (victim.piece) {
        cache_evict_piece(&stream->cache, victim.entry);
    } else {
        cache_evict(&stream->cache, victim.entry);
    }
}

/* Evicts the least recently used blocks and pieces of all streams until the
 * caches hold at most `limit` bytes with `wanted` more, never a block of
 * `stream` keyed within [pin_first, pin_last] (null stream: no pins). */
static void keep_total_within(int64_t limit, int64_t wanted, cloud_stream *stream, int64_t pin_first,
                              int64_t pin_last)
{
    while (total_held_bytes() + wanted > limit) {
        cloud_stream *owner = NULL;
        cache_entry victim = {NULL, false};
        for (stream_state *other : streams) {
            cache_entry candidate = other == stream ? oldest_unpinned(other, pin_first, pin_last)
                                                    : oldest_unpinned(other, 0, -1);
            if (candidate.entry != NULL &&
                (victim.entry == NULL || candidate.entry->last_use < victim.entry->last_use)) {
                victim = candidate;
                owner = other;
            }
        }
        if (victim.entry == NULL) {
            break;
        }
        evict_entry(owner, victim);
    }
}

void cloud_stream_use_settings(const transfer_settings *given)
{
    settings = given != NULL ? given : &built_in_settings;
    keep_total_within(settings->total_cache_bytes, 0, NULL, 0, -1);
}

/* Makes room for `incoming` more bytes of `stream`, within its own budget and
 * within the process-wide limit, evicting least recently used blocks and
 * pieces first but never a block of `stream` keyed within [pin_first,
 * pin_last] (those the read in progress still has to copy out). */
static void make_room(cloud_stream *stream, int64_t incoming, int64_t pin_first, int64_t pin_last)
{
    const int64_t budget = (int64_t)stream->cache.max_blocks * stream->cache.block_size;
    while (held_bytes(stream) + incoming > budget) {
        cache_entry victim = oldest_unpinned(stream, pin_first, pin_last);
        if (victim.entry == NULL) {
            break;
        }
        evict_entry(stream, victim);
    }
    keep_total_within(settings->total_cache_bytes, incoming, stream, pin_first, pin_last);
}

/* The bytes of the block at `key`: a full block, or what is left of the object. */
static int64_t block_length(const cloud_stream *stream, int64_t key)
{
    int64_t want = stream->cache.block_size;
    if (stream->file_size - key < want) {
        want = stream->file_size - key;
    }
    return want;
}

/* The blocks of one fetch, through the backend's batched operation, or else
 * one read_range per block in ascending order, stopping at the first that
 * fails or comes short (so the backend's last text is that block's). With
 * `object_size`, the one block starts at 0 and the answer tells the size. */
static void run_batch(stream_state *stream, cloud_block_fetch *blocks, int32_t count, int64_t *object_size)
{
    if (stream->read_blocks != NULL) {
        stream->read_blocks(stream->ctx, stream, blocks, count, object_size);
        return;
    }
    for (int32_t i = 0; i < count; i++) {
        blocks[i].stored = -1;
    }
    for (int32_t i = 0; i < count; i++) {
        int64_t got = stream->ops.read_range(stream->ctx, stream, blocks[i].offset, blocks[i].length,
                                             blocks[i].buffer);
        blocks[i].stored = got > 0 ? got : -1;
        if (got < blocks[i].length) {
            break;
        }
    }
}

const std::string &cloud_stream_link_key(cloud_stream *public_stream)
{
    stream_state *stream = state_of(public_stream);
    if (!stream->link_key_known) {
        char key[512];
        if (stream->endpoint_key != nullptr && stream->endpoint_key(stream->ctx, key, (int32_t)sizeof key) > 0) {
            key[sizeof key - 1] = '\0';
            stream->link_key = key;
        } else {
            stream->link_key = link_host(stream->url);
        }
        stream->link_key_known = true;
    }
    return stream->link_key;
}

cloud_planned_counts &cloud_stream_planned_counts(cloud_stream *stream)
{
    return state_of(stream)->planned;
}

const cloud_planned_counts &cloud_stream_planned_counts(const cloud_stream *stream)
{
    return static_cast<const stream_state *>(stream)->planned;
}

bool cloud_stream_has_batch(const cloud_stream *stream)
{
    return static_cast<const stream_state *>(stream)->read_blocks != NULL;
}

void cloud_stream_fetch_blocks(cloud_stream *stream, cloud_block_fetch *blocks, int32_t count,
                               int32_t connections)
{
    stream_state *state = state_of(stream);
    if (state->read_planned != NULL && connections > 0) {
        state->read_planned(state->ctx, stream, blocks, count, connections);
        return;
    }
    run_batch(state, blocks, count, NULL);
}

void cloud_stream_take_backend_error(cloud_stream *stream)
{
    take_backend_error(stream);
}

/* Whether the size comes with the first block: only a batched operation can
 * tell it, and the serial way asks get_size first. */
static bool size_with_first_block(const stream_state *stream)
{
    return stream->read_blocks != NULL && !reads_serially(stream);
}

/* The size, with the first block: block 0 is fetched and, when whole, cached;
 * its answer tells the size. Returns 0, or -1 with the backend's text taken. */
static int learn_size_with_first_block(stream_state *stream)
{
    const int64_t block_size = stream->cache.block_size;
    if (cache_find(&stream->cache, 0) != NULL) {
        cache_clear_all(&stream->cache); /* blocks of an unknown size cannot be trusted */
    }
    make_room(stream, block_size, 0, 0);
    unsigned char *buffer = buffer_pool_take(block_size);
    if (buffer == NULL) {
        note_out_of_memory(stream);
        return -1;
    }
    cloud_block_fetch first = {0, block_size, buffer, -1};
    int64_t size = -1;
    /* A block fetched because it was not cached, as any read's: opening a
     * file is a miss, and the header's read of it later a hit. */
    stream->cache.misses += 1;
    run_batch(stream, &first, 1, &size);
    if (size < 0) {
        buffer_pool_give(buffer, block_size);
        take_backend_error(stream);
        return -1;
    }
    stream->file_size = size;
    /* Only a whole block is kept; one answered short is asked for again. */
    const int64_t whole = size < block_size ? size : block_size;
    if (whole <= 0 || first.stored != whole || cache_put_owned(&stream->cache, 0, buffer, whole) == NULL) {
        buffer_pool_give(buffer, block_size);
    }
    return 0;
}

/* Stores whatever the backend answers; a negative answer keeps the size
 * unknown, so the next operation that needs it asks again. */
static void learn_size(stream_state *stream)
{
    if (size_with_first_block(stream)) {
        if (learn_size_with_first_block(stream) != 0) {
            stream->file_size = -1;
        }
        return;
    }
    stream->file_size = stream->ops.get_size(stream->ctx, stream);
}

/* The keys fetched by the read in progress, ascending: copying them out is
 * neither a hit nor a second miss. */
typedef std::vector<int64_t> key_list;

/* The fetch in flight that holds the block at `key`, or null. */
static inflight_fetch *fetch_holding(stream_state *stream, int64_t key)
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
static bool missing(stream_state *stream, int64_t key)
{
    return cache_find(&stream->cache, key) == NULL && fetch_holding(stream, key) == NULL;
}

/* The most blocks one read's fetch may hold: the stream's budget, within the
 * process's (one block at least). */
static int64_t read_cap(const stream_state *stream)
{
    const int64_t cap = stream->cache.max_blocks;
    const int64_t process_cap = settings->total_cache_bytes / stream->cache.block_size;
    if (process_cap < cap) {
        return process_cap > 0 ? process_cap : 1;
    }
    return cap;
}

/* The blocks of a read from `key` to `last_read_key`, looked at in order as
 * long as those to fetch and those at hand (cached or in flight) stay within
 * a cap. */
struct read_scan {
    key_list wanted;    /* to fetch */
    int64_t pinned = 0; /* at hand */
    int64_t last;       /* the last key looked at */
    int64_t next;       /* the key after it */
};

static read_scan scan_read(stream_state *stream, int64_t key, int64_t last_read_key, int64_t cap)
{
    const int64_t block_size = stream->cache.block_size;
    read_scan scan;
    scan.last = key;
    int64_t k = key;
    for (; k <= last_read_key && (int64_t)scan.wanted.size() + scan.pinned < cap; k += block_size) {
        if (missing(stream, k)) {
            scan.wanted.push_back(k);
        } else {
            scan.pinned += 1;
        }
        scan.last = k;
    }
    scan.next = k;
    return scan;
}

/* Gives the buffers of `blocks` back to the pool. */
static void give_blocks(const stream_state *stream, std::vector<cloud_block_fetch> &blocks)
{
    for (cloud_block_fetch &b : blocks) {
        buffer_pool_give((unsigned char *)b.buffer, stream->cache.block_size);
    }
}

/* Fills *blocks with one record per key, each with a buffer of the block size
 * from the pool. False, with every buffer given back, when memory ran out. */
static bool take_blocks(const stream_state *stream, const key_list &keys, std::vector<cloud_block_fetch> *blocks)
{
    try {
        blocks->resize(keys.size());
    } catch (const std::bad_alloc &) {
        return false;
    }
    bool ok = true;
    for (size_t i = 0; i < keys.size(); i++) {
        (*blocks)[i] = cloud_block_fetch{keys[i], block_length(stream, keys[i]),
                                         buffer_pool_take(stream->cache.block_size), -1};
        ok = ok && (*blocks)[i].buffer != NULL;
    }
    if (!ok) {
        give_blocks(stream, *blocks);
    }
    return ok;
}

/* One fetch for a read that missed the block at `key`: the missing blocks
 * from `key` to the read's end (as many as the budgets allow, never evicting
 * those still to copy; one block only in the serial way), then, when that
 * reaches the read's end, the missing blocks of the read-ahead window past
 * it. Blocks that fail or come short are not cached; the first such block the
 * read needs lowers *stop_at to its key. Returns false when memory ran out. */
static bool fetch_batch(stream_state *stream, int64_t key, int64_t read_end, int64_t window, key_list *fetched,
                        int64_t *stop_at)
{
    block_cache *cache = &stream->cache;
    const int64_t block_size = cache->block_size;
    const int64_t cap = reads_serially(stream) ? 1 : read_cap(stream);
    const int64_t last_read_key = ((read_end - 1) / block_size) * block_size;

    read_scan scan = scan_read(stream, key, last_read_key, cap);
    key_list &wanted = scan.wanted;
    const int64_t pinned = scan.pinned;
    const int64_t batch_last = scan.last;
    const size_t needed = wanted.size();
    if (scan.next > last_read_key && window > 0) {
        /* The window counts from the first block fetched, so that a refill is
         * a whole window: as many bytes as possible behind each round trip. */
        int64_t ahead_end = key + window > read_end ? key + window : read_end;
        if (ahead_end > stream->file_size) {
            ahead_end = stream->file_size;
        }
        for (int64_t k = last_read_key + block_size; k < ahead_end && (int64_t)wanted.size() + pinned < cap;
             k += block_size) {
            if (missing(stream, k)) {
                wanted.push_back(k);
            }
        }
    }

    make_room(stream, (int64_t)wanted.size() * block_size, key, batch_last);
    std::vector<cloud_block_fetch> blocks;
    if (!take_blocks(stream, wanted, &blocks)) {
        return false;
    }
    cache->misses += (int64_t)needed;
    run_batch(stream, blocks.data(), (int32_t)blocks.size(), NULL);

    /* Read-ahead first, then the needed blocks, which become the most recently
     * used as they are copied out. */
    bool failed = false;
    auto keep = [&](size_t i) {
        cloud_block_fetch &b = blocks[i];
        if (b.stored == b.length && cache_put_owned(cache, b.offset, (unsigned char *)b.buffer, b.length) != NULL) {
            if (i < needed) {
                fetched->push_back(b.offset);
            }
            return;
        }
        buffer_pool_give((unsigned char *)b.buffer, block_size);
        if (i < needed && b.offset < *stop_at) {
            *stop_at = b.offset;
            failed = true;
        }
    };
    for (size_t i = needed; i < blocks.size(); i++) {
        keep(i);
    }
    for (size_t i = 0; i < needed; i++) {
        keep(i);
    }
    std::sort(fetched->begin(), fetched->end());
    if (failed) {
        take_backend_error(stream);
    }
    return true;
}


/* -- fetches that go on between reads -------------------------------------
 *
 * Over a backend that can fetch in the background, read-ahead does not wait:
 * the blocks of the window are asked for in requests of a share of the
 * window each, one per connection, and every call of the stream (cache hits
 * included) moves them on and lands the finished ones in the cache, so the
 * next request starts as soon as one ends. A read waits only for the blocks
 * it needs. Blocks in flight are neither cached nor asked for twice, count
 * against the budgets and are never evicted; a stream whose window or budget
 * is full starts nothing more until the reader moves on. Read-ahead the
 * reader no longer wants (after a seek) is left to finish: at most a share of
 * the window per connection, it costs less than the new connection that
 * cancelling it would (a transfer cut short closes its connection), and no
 * read waits for it. Close cancels whatever is still in flight. */

static bool fetches_in_background(const stream_state *stream)
{
    return stream->start_blocks != nullptr && !reads_serially(stream);
}

/* Lands `f` (which must be done or be given up): its whole blocks go into the
 * cache, the others' buffers back to the pool. Returns the backend's result
 * for it (0, -1 with its text in the backend's last error, 1 given up). */
static int32_t land(stream_state *stream, inflight_fetch *f, int64_t *first_failed = nullptr)
{
    block_cache *cache = &stream->cache;
    const int64_t block_size = cache->block_size;
    std::unique_ptr<inflight_fetch> owned;
    for (auto it = stream->inflight.begin(); it != stream->inflight.end(); ++it) {
        if (it->get() == f) {
            owned = std::move(*it);
            stream->inflight.erase(it);
            break;
        }
    }
    const int32_t result = stream->finish_blocks(stream->ctx, stream, f->handle);
    stream->inflight_bytes -= (int64_t)f->blocks.size() * block_size;
    for (cloud_block_fetch &b : f->blocks) {
        if (b.stored == b.length && cache_find(cache, b.offset) == NULL &&
            cache_put_owned(cache, b.offset, (unsigned char *)b.buffer, b.length) != NULL) {
            continue;
        }
        buffer_pool_give((unsigned char *)b.buffer, block_size);
        if (result < 0 && b.stored != b.length && first_failed != nullptr && *first_failed < 0) {
            *first_failed = b.offset;
        }
        if (result < 0 && b.stored != b.length && stream->failed_ahead.size() < 4096) {
            try {
                stream->failed_ahead.push_back(b.offset);
            } catch (const std::bad_alloc &) {
            }
        }
    }
    return result;
}

/* The blocks a read still needs, [first, last] (keys), and where it must
 * stop: the first of them whose fetch failed, its text taken. */
struct read_need {
    int64_t first = -1;
    int64_t last = -2;
    int64_t *stop_at = nullptr;
};

/* Asks the backend which fetches are done (waiting for one when `wait`) and
 * lands them. A fetch whose first failed block is one the read needs stops
 * the read there, with its text (the backend's text is that block's); any
 * other failed block is asked for again by the read that needs it. Returns
 * the count of fetches reported done. */
static int32_t harvest(stream_state *stream, bool wait, const read_need &need = read_need())
{
    void *done[64];
    const int32_t n = stream->poll_blocks(stream->ctx, stream, wait ? 1 : 0, done, 64);
    for (int32_t i = 0; i < n; i++) {
        for (const std::unique_ptr<inflight_fetch> &f : stream->inflight) {
            if (f->handle == done[i]) {
                f->done = true;
            }
        }
    }
    for (size_t i = 0; i < stream->inflight.size();) {
        inflight_fetch *f = stream->inflight[i].get();
        if (!f->done) {
            i++;
            continue;
        }
        int64_t first_failed = -1;
        land(stream, f, &first_failed);
        if (first_failed >= need.first && first_failed <= need.last && need.stop_at != nullptr &&
            first_failed < *need.stop_at) {
            *need.stop_at = first_failed;
            take_backend_error(stream);
            stream->failed_ahead.erase(
                std::remove(stream->failed_ahead.begin(), stream->failed_ahead.end(), first_failed),
                stream->failed_ahead.end());
        }
    }
    return n;
}

/* Starts one fetch of `keys` (ascending) over up to `connections` requests,
 * with buffers from the pool. False when memory ran out or the backend could
 * not start it. */
static bool start_fetch(stream_state *stream, const key_list &keys, int32_t connections)
{
    std::unique_ptr<inflight_fetch> f(new (std::nothrow) inflight_fetch());
    if (f == nullptr) {
        return false;
    }
    try {
        stream->inflight.reserve(stream->inflight.size() + 1);
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (!take_blocks(stream, keys, &f->blocks)) {
        return false;
    }
    f->handle = stream->start_blocks(stream->ctx, stream, f->blocks.data(), (int32_t)keys.size(), connections);
    if (f->handle == nullptr) {
        give_blocks(stream, f->blocks);
        return false;
    }
    stream->inflight_bytes += (int64_t)keys.size() * stream->cache.block_size;
    stream->inflight.push_back(std::move(f));
    return true;
}

static bool failed_ahead(const stream_state *stream, int64_t key)
{
    return std::find(stream->failed_ahead.begin(), stream->failed_ahead.end(), key) != stream->failed_ahead.end();
}

/* Keeps the read-ahead window [from, from + window) in flight: while fewer
 * than max_connections fetches are under way, the next run of missing blocks
 * (a share of the window: window / connections) is started, within the
 * budgets and never evicting a block of the window or one the read in
 * progress (from the stream's position) has still to copy. A run cut short by the
 * window's end waits until the reader moves on, so that every request is
 * worth its round trip. */
static void run_ahead(stream_state *stream, int64_t from)
{
    if (!fetches_in_background(stream) || !stream->streaming || stream->readahead_bytes <= 0 ||
        stream->file_size < 0) {
        return;
    }
    const int64_t block_size = stream->cache.block_size;
    const int32_t connections = std::max<int32_t>(1, settings->max_connections);
    const int64_t first = (from / block_size) * block_size;
    /* The window is the bytes not yet at hand: blocks that have landed ahead
     * of the reader move its end on, so that a request that ends early (the
     * connections share the link, and the oldest need not be first) frees
     * its connection for the next share instead of leaving it idle until the
     * reader catches up. The budgets bound how far. */
    int64_t end = std::min(stream->file_size, add_clamped(from, stream->readahead_bytes));
    /* Never evicted for it: the window, and what the read in progress has
     * still to copy out. */
    const int64_t pin_first = (std::min(from, stream->position) / block_size) * block_size;
    const int64_t share = std::max<int64_t>(1, stream->readahead_bytes / block_size / connections);
    const int64_t budget = (int64_t)stream->cache.max_blocks * block_size;
    int64_t k = first;
    while ((int64_t)stream->inflight.size() < connections && k < end) {
        while (k < end && (!missing(stream, k) || failed_ahead(stream, k))) {
            if (cache_find(&stream->cache, k) != NULL) {
                end = std::min(stream->file_size, end + block_size);
            }
            k += block_size;
        }
        key_list run;
        while (k < end && (int64_t)run.size() < share && missing(stream, k) && !failed_ahead(stream, k)) {
            run.push_back(k);
            k += block_size;
        }
        if (run.empty()) {
            break;
        }
        if ((int64_t)run.size() < share && k >= end && k < stream->file_size) {
            break; /* the rest of this share once the window has moved */
        }
        const int64_t incoming = (int64_t)run.size() * block_size;
        make_room(stream, incoming, pin_first, end - 1);
        if (held_bytes(stream) + incoming > budget ||
            total_held_bytes() + incoming > settings->total_cache_bytes) {
            break; /* held back: nothing more until blocks are read or dropped */
        }
        if (!start_fetch(stream, run, 1)) {
            break;
        }
    }
}

/* Starts the fetch of the blocks a read misses from `key` on (those neither
 * cached nor in flight, to the read's end, as many as the budgets allow,
 * never evicting those still to copy), over max_connections requests. Adds
 * their keys to *fetched and counts them as misses. False when it could not
 * start them. */
static bool start_needed(stream_state *stream, int64_t key, int64_t read_end, key_list *fetched)
{
    block_cache *cache = &stream->cache;
    const int64_t block_size = cache->block_size;
    const int64_t last_read_key = ((read_end - 1) / block_size) * block_size;
    read_scan scan = scan_read(stream, key, last_read_key, read_cap(stream));
    const key_list &wanted = scan.wanted;
    const int64_t batch_last = scan.last;
    if (wanted.empty()) {
        return false;
    }
    make_room(stream, (int64_t)wanted.size() * block_size, key, batch_last);
    if (!start_fetch(stream, wanted, std::max<int32_t>(1, settings->max_connections))) {
        return false;
    }
    cache->misses += (int64_t)wanted.size();
    if (!stream->failed_ahead.empty()) {
        auto asked = [&wanted](int64_t k) { return std::binary_search(wanted.begin(), wanted.end(), k); };
        stream->failed_ahead.erase(std::remove_if(stream->failed_ahead.begin(), stream->failed_ahead.end(), asked),
                                   stream->failed_ahead.end());
    }
    fetched->insert(fetched->end(), wanted.begin(), wanted.end());
    std::sort(fetched->begin(), fetched->end());
    return true;
}

/* Waits until the block at `key` (in flight) has landed, landing every fetch
 * that ends meanwhile (see harvest) and starting the next read-ahead as each
 * one does, from `from`. */
static void await_block(stream_state *stream, int64_t key, const read_need &need, int64_t from)
{
    for (;;) {
        inflight_fetch *f = fetch_holding(stream, key);
        if (f == nullptr) {
            return;
        }
        const bool wait = !f->done;
        if (harvest(stream, wait, need) == 0 && wait) {
            /* A wait that brought nothing: the fetch is given up, and the
             * block asked for again. */
            land(stream, f);
            return;
        }
        if (need.stop_at == nullptr || *need.stop_at == INT64_MAX) {
            run_ahead(stream, from); /* not once the read is to stop */
        }
    }
}

/* The blocks of the read from `key` on that a fetch given up without an
 * answer held: they are no longer the read's to copy, nor its misses (the
 * fetch that brings them counts them), so the read asks for them again. */
static void forget_given_up(stream_state *stream, int64_t key, key_list *fetched)
{
    auto unfetched = [stream, key](int64_t k) {
        return k >= key && cache_find(&stream->cache, k) == NULL && fetch_holding(stream, k) == nullptr;
    };
    const key_list::iterator kept_end = std::remove_if(fetched->begin(), fetched->end(), unfetched);
    stream->cache.misses -= (int64_t)(fetched->end() - kept_end);
    fetched->erase(kept_end, fetched->end());
}

/* Cancels every fetch still in flight (at close). */
static void cancel_inflight(stream_state *stream)
{
    while (!stream->inflight.empty()) {
        land(stream, stream->inflight.back().get());
    }
}

/* A small read that is not sequential takes aligned pieces of this size from
 * blocks it misses, not the whole block: a reader hopping about the object
 * (an index, a header here and a value there) pays for a round trip either
 * way, but moves and keeps 64 KiB per read instead of a block. Pieces are
 * used only where a block holds at least two of them. */
static const int64_t kPieceBytes = 64 * 1024;

/* A read is small, for pieces, when it is no longer than this share of a
 * block: longer ones fetch whole blocks as before. */
static bool small_read(const cloud_stream *stream, int64_t length)
{
    const int64_t block_size = stream->cache.block_size;
    return block_size >= 2 * kPieceBytes && length <= block_size / 4;
}

/* One stretch of a read as the cache holds it: part of a whole block, a piece,
 * or a piece not held (`entry` null). Stretches are consecutive. */
struct held_part {
    int64_t key;        /* the block's or the piece's first byte */
    int64_t length;     /* the block's or the piece's bytes */
    cache_block *entry; /* null: a piece not held */
    bool piece;
};

/* The stretches that hold [from, to): whole blocks where they are cached,
 * otherwise the aligned pieces of the block (the last piece of a block or of
 * the object shorter). Looks up without counting. */
static std::vector<held_part> held_parts(cloud_stream *stream, int64_t from, int64_t to)
{
    block_cache *cache = &stream->cache;
    const int64_t block_size = cache->block_size;
    std::vector<held_part> parts;
    int64_t at = from;
    while (at < to) {
        const int64_t block_key = (at / block_size) * block_size;
        cache_block *block = cache_find(cache, block_key);
        if (block != NULL) {
            parts.push_back(held_part{block_key, block->length, block, false});
            at = block_key + block_size;
            continue;
        }
        const int64_t key = block_key + ((at - block_key) / kPieceBytes) * kPieceBytes;
        int64_t length = std::min(kPieceBytes, block_key + block_size - key);
        length = std::min(length, stream->file_size - key);
        parts.push_back(held_part{key, length, cache_find_piece(cache, key), true});
        at = key + length;
    }
    return parts;
}

/* Copies the bytes of `part` (held at `data`) that fall within [from, to) to
 * out + (byte - from). */
static void copy_part(const held_part &part, const unsigned char *data, int64_t from, int64_t to,
                      unsigned char *out)
{
    const int64_t lo = std::max(from, part.key);
    const int64_t hi = std::min(to, part.key + part.length);
    if (hi > lo) {
        memcpy(out + (lo - from), data + (lo - part.key), (size_t)(hi - lo));
    }
}

bool cloud_stream_copy_cached(cloud_stream *stream, int64_t offset, int64_t length, void *out)
{
    const std::vector<held_part> parts = held_parts(stream, offset, offset + length);
    for (const held_part &part : parts) {
        if (part.entry == NULL) {
            return false;
        }
    }
    for (const held_part &part : parts) {
        if (part.piece) {
            stream->cache.hits += 1;
            cache_touch_piece(&stream->cache, part.entry);
        } else {
            cache_get(&stream->cache, part.key);
        }
        copy_part(part, part.entry->data, offset, offset + length, (unsigned char *)out);
    }
    return true;
}

/* Serves the rest of a small read, [position, read_end), into `out` from the
 * blocks and pieces held, fetching the missing pieces in one batch (each run
 * of neighbouring ones as one range) and keeping them. Stops before the first
 * piece that failed or came short (its text taken). Returns the bytes copied;
 * throws std::bad_alloc. */
static int64_t read_from_pieces(stream_state *stream, unsigned char *out, int64_t read_end)
{
    block_cache *cache = &stream->cache;
    const int64_t from = stream->position;
    const std::vector<held_part> parts = held_parts(stream, from, read_end);

    /* One fetch per run of neighbouring pieces not held. */
    std::vector<cloud_block_fetch> fetches;
    std::vector<size_t> fetch_of(parts.size(), SIZE_MAX);
    std::vector<std::vector<unsigned char>> buffers;
    for (size_t i = 0; i < parts.size(); i++) {
        if (parts[i].entry != NULL) {
            continue;
        }
        if (i == 0 || fetch_of[i - 1] == SIZE_MAX) {
            fetches.push_back(cloud_block_fetch{parts[i].key, 0, NULL, -1});
        }
        fetches.back().length += parts[i].length;
        fetch_of[i] = fetches.size() - 1;
        cache->misses += 1;
    }
    buffers.resize(fetches.size());
    for (size_t f = 0; f < fetches.size(); f++) {
        buffers[f].resize((size_t)fetches[f].length);
        fetches[f].buffer = buffers[f].data();
    }
    if (!fetches.empty()) {
        run_batch(stream, fetches.data(), (int32_t)fetches.size(), NULL);
    }

    /* Out first, in order, up to the first piece that did not come; then the
     * pieces that came are kept (making room may evict what was copied from). */
    int64_t copied = 0;
    bool failed = false;
    for (size_t i = 0; i < parts.size() && !failed; i++) {
        const held_part &part = parts[i];
        const unsigned char *data;
        if (part.entry != NULL) {
            if (part.piece) {
                cache->hits += 1;
                cache_touch_piece(cache, part.entry);
            } else {
                cache_get(cache, part.key);
            }
            data = part.entry->data;
        } else {
            const cloud_block_fetch &f = fetches[fetch_of[i]];
            if (f.stored != f.length) {
                failed = true;
                break;
            }
            data = (const unsigned char *)f.buffer + (part.key - f.offset);
        }
        copy_part(part, data, from, read_end, out);
        copied = std::min(read_end, part.key + part.length) - from;
    }
    if (failed) {
        take_backend_error(stream);
    }

    int64_t incoming = 0;
    for (const cloud_block_fetch &f : fetches) {
        incoming += f.stored == f.length ? f.length : 0;
    }
    if (incoming > 0) {
        make_room(stream, incoming, 0, -1);
    }
    for (size_t i = 0; i < parts.size(); i++) {
        if (parts[i].entry != NULL || fetches[fetch_of[i]].stored != fetches[fetch_of[i]].length) {
            continue;
        }
        const cloud_block_fetch &f = fetches[fetch_of[i]];
        unsigned char *data = buffer_pool_take(parts[i].length);
        if (data == NULL) {
            continue; /* not kept: the next read asks again */
        }
        memcpy(data, (const unsigned char *)f.buffer + (parts[i].key - f.offset), (size_t)parts[i].length);
        if (cache_put_piece(cache, parts[i].key, data, parts[i].length) == NULL) {
            buffer_pool_give(data, parts[i].length);
        }
    }
    return copied;
}

extern "C" cloud_stream *cloud_stream_create_ex(const char *url, const cloud_backend_ops *ops,
                                                const cloud_backend_batch *batch, void *context,
                                                int64_t block_size, int64_t cache_bytes)
{
    if (ops == NULL || ops->read_range == NULL || ops->get_size == NULL) {
        return NULL;
    }
    stream_state *stream = new (std::nothrow) stream_state();
    if (stream == NULL) {
        return NULL;
    }
    try {
        streams.push_back(stream);
    } catch (const std::bad_alloc &) {
        delete stream;
        return NULL;
    }
    copy_text(stream->url, sizeof stream->url, url != NULL ? url : "");
    stream->file_size = -1;
    stream->position = 0;
    stream->ops = *ops;
    stream->ctx = context;
    /* Given no extension, the table's own one when its backend registered
     * it; none at all is a caller's own backend. */
    if (batch == NULL) {
        batch = cloud_stream_registered_batch(ops);
        stream->documented_only = batch == NULL;
    }
    /* A slot counts only when the caller's record reaches past it. */
    if (batch != NULL &&
        batch->size >= offsetof(cloud_backend_batch, read_blocks) + sizeof batch->read_blocks) {
        stream->read_blocks = batch->read_blocks;
    }
    if (batch != NULL &&
        batch->size >= offsetof(cloud_backend_batch, read_planned) + sizeof batch->read_planned) {
        stream->read_planned = batch->read_planned;
    }
    if (batch != NULL &&
        batch->size >= offsetof(cloud_backend_batch, finish_blocks) + sizeof batch->finish_blocks &&
        batch->start_blocks != NULL && batch->poll_blocks != NULL && batch->finish_blocks != NULL) {
        stream->start_blocks = batch->start_blocks;
        stream->poll_blocks = batch->poll_blocks;
        stream->finish_blocks = batch->finish_blocks;
    }
    if (batch != NULL &&
        batch->size >= offsetof(cloud_backend_batch, endpoint_key) + sizeof batch->endpoint_key) {
        stream->endpoint_key = batch->endpoint_key;
    }
    if (cache_bytes <= 0) {
        cache_bytes = settings->default_cache_bytes;
    }
    cache_init(&stream->cache, block_size, cache_bytes);
    return stream;
}

extern "C" cloud_stream *cloud_stream_create(const char *url, const cloud_backend_ops *ops, void *context,
                                             int64_t block_size, int64_t cache_bytes)
{
    return cloud_stream_create_ex(url, ops, NULL, context, block_size, cache_bytes);
}

/* cloud_stream_read, and with `pieces_allowed` false one that fetches whole
 * blocks whatever its size. */
static int64_t read_at_position(stream_state *stream, void *buffer, int64_t length, bool pieces_allowed)
{
    if (stream->file_size < 0) {
        learn_size(stream);
        if (stream->file_size < 0) {
            take_backend_error(stream);
            return -1;
        }
    }
    if (stream->position >= stream->file_size) {
        return 0;
    }
    int64_t remaining = length;
    if (stream->file_size - stream->position < remaining) {
        remaining = stream->file_size - stream->position;
    }

    const int64_t block_size = stream->cache.block_size;
    const int64_t readahead_limit = readahead_limit_of(stream);
    const bool sequential = stream->position == stream->next_sequential;
    /* A small read elsewhere than where the last one ended takes pieces of the
     * blocks it misses; the serial setting keeps whole blocks. */
    const bool pieces = pieces_allowed && !sequential && !reads_serially(stream) && small_read(stream, remaining);
    if (readahead_limit > 0 && sequential) {
        int64_t grown = stream->readahead_bytes > 0 ? stream->readahead_bytes * 2 : block_size;
        stream->readahead_bytes = grown < readahead_limit ? grown : readahead_limit;
    } else {
        stream->readahead_bytes = 0;
        stream->streaming = false;
    }
    unsigned char *out = (unsigned char *)buffer;
    const int64_t read_end = stream->position + remaining;
    key_list fetched;
    int64_t stop_at = INT64_MAX;
    int64_t copied = 0;
    const bool background = fetches_in_background(stream);
    if (background) {
        /* Every read moves the fetches under way on, and lands those done. */
        harvest(stream, false);
    } else if (!stream->inflight.empty()) {
        /* The settings turned serial since: what is in flight is dropped, and
         * read as that way reads. */
        cancel_inflight(stream);
    }
    int given_up = 0;    /* fetches of the read given up without an answer */
    bool outran = false; /* the read met a block not at hand */

    while (remaining > 0) {
        int64_t key = (stream->position / block_size) * block_size;
        if (key >= stop_at) {
            break;
        }
        int64_t offset_in_block = stream->position - key;
        cache_block *block = NULL;
        if (background && cache_find(&stream->cache, key) == NULL &&
            (fetch_holding(stream, key) != NULL || (!pieces && given_up < 2))) {
            stream->streaming = stream->readahead_bytes > 0;
            if (stream->streaming && !outran) {
                /* The reader has caught up with its window: the window
                 * grows once more, so that fewer of the next reads wait. */
                outran = true;
                stream->readahead_bytes = std::min(readahead_limit, 2 * stream->readahead_bytes);
            }
            if (fetch_holding(stream, key) == NULL) {
                if (start_needed(stream, key, read_end, &fetched)) {
                    run_ahead(stream, read_end);
                }
            }
            if (fetch_holding(stream, key) != NULL) {
                read_need need;
                need.first = key;
                need.last = ((read_end - 1) / block_size) * block_size;
                need.stop_at = &stop_at;
                await_block(stream, key, need, read_end);
                if (key >= stop_at) {
                    break; /* its text is taken */
                }
                if (cache_find(&stream->cache, key) == NULL) {
                    /* Given up without an answer (cancelled, or ended by an
                     * interrupt): not fetched after all. Asked for once more
                     * in the background, then in the foreground (below),
                     * which waits for its answer and reports what keeps it
                     * from coming. */
                    given_up += 1;
                    forget_given_up(stream, key, &fetched);
                    continue;
                }
            }
            block = cache_find(&stream->cache, key);
            if (block != NULL) {
                if (std::binary_search(fetched.begin(), fetched.end(), key)) {
                    cache_touch(&stream->cache, block);
                } else {
                    cache_get(&stream->cache, key); /* read ahead: a hit */
                }
            }
        }
        if (block != NULL) {
        } else if (std::binary_search(fetched.begin(), fetched.end(), key)) {
            block = cache_find(&stream->cache, key);
            if (block != NULL) {
                cache_touch(&stream->cache, block);
            }
        } else if (cache_find(&stream->cache, key) != NULL) {
            block = cache_get(&stream->cache, key);
        } else if (pieces) {
            int64_t n = 0;
            try {
                n = read_from_pieces(stream, out, read_end);
            } catch (const std::bad_alloc &) {
                n = 0;
                note_out_of_memory(stream);
            }
            stream->position += n;
            copied += n;
            break;
        } else if (fetch_batch(stream, key, read_end, stream->readahead_bytes, &fetched, &stop_at)) {
            block = cache_find(&stream->cache, key);
        } else {
            note_out_of_memory(stream);
        }
        if (block == NULL) {
            break;
        }
        /* Every cached block is whole (the object's end ends the last one). */
        int64_t n = block->length - offset_in_block;
        if (n > remaining) {
            n = remaining;
        }
        memcpy(out, block->data + offset_in_block, (size_t)n);
        out += n;
        stream->position += n;
        copied += n;
        remaining -= n;
    }
    stream->next_sequential = stream->position;
    if (background && stop_at == INT64_MAX) {
        run_ahead(stream, stream->position);
    }
    /* Here either everything was copied or a fetch stopped the loop early:
     * whatever was copied is the result, and nothing at all is a failure. */
    return copied > 0 ? copied : -1;
}

extern "C" int64_t cloud_stream_read(cloud_stream *stream, void *buffer, int64_t length)
{
    if (stream == NULL || length <= 0) {
        return 0;
    }
    return read_at_position(state_of(stream), buffer, length, true);
}

int64_t cloud_stream_read_whole_blocks(cloud_stream *stream, void *buffer, int64_t length)
{
    if (stream == NULL || length <= 0) {
        return 0;
    }
    return read_at_position(state_of(stream), buffer, length, false);
}

extern "C" int64_t cloud_stream_seek(cloud_stream *public_stream, int64_t offset, int whence)
{
    if (public_stream == NULL) {
        return -1;
    }
    stream_state *stream = state_of(public_stream);
    int64_t target = 0;
    switch (whence) {
    case 0:
        target = offset;
        break;
    case 1:
        target = add_clamped(stream->position, offset);
        break;
    case 2:
        if (stream->file_size < 0) {
            learn_size(stream);
            if (stream->file_size < 0) {
                take_backend_error(stream);
                return -1;
            }
        }
        target = add_clamped(stream->file_size, offset);
        break;
    default:
        return -1;
    }
    if (target < 0) {
        target = 0;
    }
    stream->position = target;
    return target;
}

extern "C" int64_t cloud_stream_getsize(cloud_stream *public_stream)
{
    if (public_stream == NULL) {
        return -1;
    }
    stream_state *stream = state_of(public_stream);
    if (stream->file_size >= 0) {
        return stream->file_size;
    }
    learn_size(stream);
    if (stream->file_size < 0) {
        take_backend_error(stream);
    }
    return stream->file_size;
}

extern "C" const char *cloud_stream_get_last_error(const cloud_stream *stream)
{
    if (stream == NULL) {
        return "";
    }
    return stream->last_error;
}

extern "C" void cloud_stream_close(cloud_stream *public_stream)
{
    if (public_stream == NULL) {
        return;
    }
    stream_state *stream = state_of(public_stream);
    streams.erase(std::remove(streams.begin(), streams.end(), stream), streams.end());
    cancel_inflight(stream);
    cache_free(&stream->cache);
    if (stream->ops.free != NULL) {
        stream->ops.free(stream->ctx);
    }
    delete stream;
    /* Block memory waits in the pool only while a stream may want it. */
    if (streams.empty()) {
        buffer_pool_release_idle();
    }
}
